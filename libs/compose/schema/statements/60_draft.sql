-- 60_draft: owned by compose. The drafts as the store's conversation projection reads them
-- inside the writer's transaction; it asks of each read whether it has a row.
-- The drafts of conversation ?1 the owner is editing (or that a send holds).
editing: SELECT 1 FROM draft WHERE conversation_id = ?1 AND state IN ('editing', 'locked')
-- The drafts of conversation ?1 a model proposed.
ai_proposed: SELECT 1 FROM draft WHERE conversation_id = ?1 AND state = 'ai_proposed'
-- The sends of drafts of conversation ?1 that may have left without our knowing, or wait for
-- the owner's review.
unknown_send: SELECT 1 FROM draft d JOIN v_outbox o ON o.draft_id = d.id WHERE d.conversation_id = ?1 AND o.state IN ('unknown', 'needs_review')
