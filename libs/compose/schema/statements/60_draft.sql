-- 60_draft: owned by compose. The drafts as the store's conversation projection reads them
-- inside the writer's transaction.
-- Whether conversation ?1 has a draft the owner is editing (or that a send holds).
editing: SELECT EXISTS(SELECT 1 FROM draft WHERE conversation_id = ?1 AND state IN ('editing', 'locked'))
-- Whether conversation ?1 has a draft a model proposed.
ai_proposed: SELECT EXISTS(SELECT 1 FROM draft WHERE conversation_id = ?1 AND state = 'ai_proposed')
-- Whether a send of a draft of conversation ?1 may have left without our knowing, or waits
-- for the owner's review.
unknown_send: SELECT EXISTS(SELECT 1 FROM draft d JOIN v_outbox o ON o.draft_id = d.id WHERE d.conversation_id = ?1 AND o.state IN ('unknown', 'needs_review'))
