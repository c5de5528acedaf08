-- Retention reads, before each batch of 500, which of an account's threads hold a stored
-- raw copy or mail received since the cut-off; these two indexes answer both without
-- walking every message of the account.
CREATE INDEX IF NOT EXISTS message_raw_conversation ON message(account_id, conversation_id)
  WHERE raw_blob_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS message_live_received ON message(account_id, internal_at)
  WHERE deleted_at IS NULL;
