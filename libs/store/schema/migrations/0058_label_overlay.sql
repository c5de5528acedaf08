-- The pending-intent overlay, published for every area that lays label intents over the
-- provider's labels.
DROP VIEW IF EXISTS v_label_overlay;
CREATE VIEW v_label_overlay(message_id, label_id, desired, state) AS
SELECT li.message_id, li.label_id, li.desired, li.state
FROM label_intent li
WHERE li.state IN ('pending', 'in_flight', 'delivered');
