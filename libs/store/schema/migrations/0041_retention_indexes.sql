-- Retention reads, before each batch of 500, which of an account's threads hold a stored
-- raw copy or mail received since the cut-off, and removes the queued AI jobs of every
-- message it deletes; these indexes answer each without walking whole tables.
CREATE INDEX IF NOT EXISTS message_raw_conversation ON message(account_id, conversation_id)
  WHERE raw_blob_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS message_live_received ON message(account_id, internal_at)
  WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS ai_job_subject ON ai_job(subject_key);
