-- The representative of a cluster is the conversation addressed to the account's own
-- address; participants' addresses are stored lower-cased beyond ASCII, so the account's
-- address is folded the same way rather than by the engine's ASCII-only lower().
DROP VIEW IF EXISTS v_unified_row;
CREATE VIEW v_unified_row AS
WITH ranked AS (
  SELECT ci.conversation_id, ci.cluster_id,
    ROW_NUMBER() OVER (
      PARTITION BY ci.cluster_id
      ORDER BY EXISTS (SELECT 1 FROM message m
                       JOIN message_recipient r ON r.message_id = m.id AND r.role = 'to'
                       JOIN participant p ON p.id = r.participant_id
                       JOIN account a ON a.id = ci.account_id
                       WHERE m.conversation_id = ci.conversation_id AND m.deleted_at IS NULL
                         AND p.value_norm = orvel_fold(a.address)) DESC,
               (SELECT MIN(m.sent_at) FROM message m
                WHERE m.conversation_id = ci.conversation_id AND m.deleted_at IS NULL),
               ci.conversation_id) AS pick
  FROM conv_index ci)
SELECT ci.*,
  (SELECT json_group_array(account_id) FROM (SELECT DISTINCT c2.account_id FROM conv_index c2
   WHERE c2.cluster_id = ci.cluster_id ORDER BY c2.account_id)) AS account_ids_json,
  (SELECT json_group_array(conversation_id) FROM (SELECT c2.conversation_id FROM conv_index c2
   WHERE c2.cluster_id = ci.cluster_id ORDER BY c2.conversation_id)) AS conversation_ids_json,
  (SELECT COUNT(*) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS cluster_size,
  (SELECT MAX(c2.unread) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS any_unread,
  (SELECT MAX(c2.starred) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS any_starred,
  (SELECT MAX(c2.pinned) FROM conv_index c2 WHERE c2.cluster_id = ci.cluster_id) AS any_pinned
FROM ranked r JOIN conv_index ci ON ci.conversation_id = r.conversation_id
WHERE r.pick = 1;
