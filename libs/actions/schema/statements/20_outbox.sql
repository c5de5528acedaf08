-- 20_outbox: owned by actions. The queued sends as the store's conversation projection reads
-- them inside the writer's transaction.
-- The drafts whose send may have left without our knowing, or waits for the owner's review.
unknown: SELECT draft_id FROM outbox WHERE state IN ('unknown', 'needs_review')
