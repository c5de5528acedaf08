-- The auto-track checks of sent mail and the owner's Track labels; files made before have
-- no such tables.
CREATE TABLE IF NOT EXISTS ai_track_check(
  message_id INTEGER PRIMARY KEY REFERENCES message ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  checked_at INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  days INTEGER,
  why TEXT,
  attachments INTEGER NOT NULL DEFAULT 0,
  suggestion_id INTEGER,
  action_id TEXT
) STRICT;
CREATE INDEX IF NOT EXISTS ai_track_check_account ON ai_track_check(account_id);
CREATE TABLE IF NOT EXISTS track_label(
  message_id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  days INTEGER,
  note TEXT,
  source TEXT NOT NULL,
  labeled_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS track_label_account ON track_label(account_id, labeled_at);
