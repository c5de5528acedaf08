-- Ensured at every open, outside the schema lineage. One row per message the background
-- reply job tried: the row, not a draft, is what stops a second model call for a message.
CREATE TABLE IF NOT EXISTS assist_draft_attempt(
  message_id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  conversation_id INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  reason TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  prompt_version INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS assist_draft_attempt_account ON assist_draft_attempt(account_id);
CREATE INDEX IF NOT EXISTS assist_draft_attempt_deferred ON assist_draft_attempt(updated_at)
  WHERE outcome = 'deferred';

-- One row per automatic AI draft generation sent to the model, for the per-conversation
-- daily cap; rows older than two days are pruned at each booking.
CREATE TABLE IF NOT EXISTS assist_auto_draft(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  conversation_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS assist_auto_draft_conversation ON assist_auto_draft(conversation_id, created_at);
CREATE INDEX IF NOT EXISTS assist_auto_draft_account ON assist_auto_draft(account_id);
