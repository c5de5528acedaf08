-- 10_sync_cursor: owned by sync. Where an account's sync stands, as the store's conversation
-- projection and its one-time rechecks read it inside the writer's transaction; the store
-- reads each one as a subquery beside the settings it keeps.
-- The cursor of account ?1: whether its sent-mail scan finished, whether its contacts synced.
progress: SELECT account_id, sent_scan_complete != 0 AS scan_complete, contacts_synced_at IS NOT NULL AS contacts_synced FROM sync_cursor WHERE account_id = ?1
-- The accounts whose sent-mail scan has not finished.
scan_open: SELECT account_id FROM sync_cursor WHERE sent_scan_complete = 0
