-- 20_remote_job: owned by actions. The unsubscribe requests a journaled, applied and not undone
-- action queued and did not give up on, as the store's suggestion expiry reads them: the
-- suggestion the action came from, and whether the action's targets name conversation ?1.
unsubscribed: SELECT a.suggestion_id, EXISTS(SELECT 1 FROM json_each(CASE WHEN json_valid(a.target_json) THEN a.target_json END, '$.threadIds') t WHERE t.value = ?1) FROM remote_job j JOIN action a ON a.id = j.action_id WHERE j.kind IN ('unsubscribe_post', 'unsubscribe_mailto') AND j.state NOT IN ('cancelled', 'failed') AND a.undo_of IS NULL AND a.status IN ('applied', 'partially_failed', 'partially_undone')
