-- 30_received_archive: owned by people. The archive of trimmed inbound mail as the store's
-- conversation projection reads it inside the writer's transaction.
-- The archived messages from participant ?1, counted up to two: the new-sender test asks
-- only whether there is more than one.
received_two: SELECT COUNT(*) FROM (SELECT 1 FROM received_archive r WHERE r.participant_id = ?1 LIMIT 2)
