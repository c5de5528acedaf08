-- The effective labels as two disjoint halves the engine folds into each reader, so that a
-- message's labels cost key lookups; the intents' index by message and state goes, since
-- every reader reaches a message's intents through the table's key.
DROP INDEX IF EXISTS label_intent_message_state;
DROP VIEW IF EXISTS v_message_labels_effective;
CREATE VIEW v_message_labels_effective(message_id, label_id) AS
SELECT ml.message_id, ml.label_id
FROM message_label ml JOIN message m ON m.id = ml.message_id
WHERE m.deleted_at IS NULL
  AND NOT EXISTS (SELECT 1 FROM label_intent li
                  WHERE li.message_id = ml.message_id AND li.label_id = ml.label_id
                    AND (+li.state IN ('pending', 'in_flight') OR +li.state = 'delivered'))
UNION ALL
SELECT li.message_id, li.label_id
FROM label_intent li JOIN message m ON m.id = li.message_id
WHERE m.deleted_at IS NULL AND li.desired = 1
  AND (+li.state IN ('pending', 'in_flight') OR +li.state = 'delivered');
