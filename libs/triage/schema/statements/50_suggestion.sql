-- 50_suggestion: owned by triage. The suggestions as the store's conversation projection
-- reads and expires them inside the writer's transaction, and its one-time rechecks read them.
-- The expiry of a pending or deferred suggestion the conversation's new state made pointless.
expire: UPDATE suggestion SET status = 'expired', decided_at = ?2 WHERE id = ?1 AND status IN ('pending', 'deferred')
-- The open suggestions of conversation ?1 that its new state may make pointless: id, kind, the
-- action's kind and view from the parameters, the state of the reply's draft, status.
open: SELECT s.id, s.kind, CASE WHEN json_valid(s.params_json) THEN json_extract(s.params_json, '$.kind') END, CASE WHEN json_valid(s.params_json) THEN json_extract(s.params_json, '$.view') END, (SELECT d.state FROM v_draft d WHERE d.id = s.draft_id), s.status FROM suggestion s WHERE s.conversation_id = ?1 AND s.status IN ('pending', 'deferred') AND s.kind IN ('action', 'recategorize', 'reply')
-- The conversations with such a suggestion open.
open_conversations: SELECT DISTINCT conversation_id FROM suggestion WHERE status IN ('pending', 'deferred') AND conversation_id IS NOT NULL AND kind IN ('action', 'recategorize', 'reply')
-- Whether conversation ?1 received a live message after suggestion ?2 was made.
answered_after: SELECT EXISTS(SELECT 1 FROM v_message m JOIN suggestion s ON s.id = ?2 WHERE m.conversation_id = ?1 AND m.is_outgoing = 0 AND m.deleted_at IS NULL AND m.internal_at > s.created_at)
-- The conversation suggestion ?1 is about.
conversation: SELECT conversation_id FROM suggestion WHERE id = ?1
-- The first suggestion of conversation ?1 still pending, if any.
first_pending: SELECT MIN(id) FROM suggestion WHERE conversation_id = ?1 AND status = 'pending'
