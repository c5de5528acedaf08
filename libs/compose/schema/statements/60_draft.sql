-- 60_draft: owned by compose. The drafts as the store's conversation projection reads them
-- inside the writer's transaction; it asks of each read whether it has a row.
-- The drafts of conversation ?1 the owner is editing (or that a send holds).
editing: SELECT 1 FROM draft WHERE conversation_id = ?1 AND state IN ('editing', 'locked')
-- The drafts of conversation ?1 a model proposed.
ai_proposed: SELECT 1 FROM draft WHERE conversation_id = ?1 AND state = 'ai_proposed'
-- The drafts of conversation ?1, by id: the store matches them with their sends.
of_conversation: SELECT id FROM draft WHERE conversation_id = ?1
