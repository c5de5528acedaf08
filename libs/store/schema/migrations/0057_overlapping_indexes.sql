-- Each index is one more page to encrypt, log and sync whenever a row it covers changes.
-- The state query asks only for live messages, which message_live_state_time orders the
-- same way; its twin over every message served no statement.
DROP INDEX IF EXISTS message_state_time;
