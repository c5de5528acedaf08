-- The next work of a sync is picked newest first within one body state among live
-- messages; a selection that tests each message's labels walks this index alone, without
-- reading every message row it passes.
CREATE INDEX IF NOT EXISTS message_live_state_time ON message(account_id, body_state, internal_at, id)
  WHERE deleted_at IS NULL;
