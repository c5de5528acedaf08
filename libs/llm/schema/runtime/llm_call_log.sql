-- The prompt log and the message references of chat calls (owner WP-09, only writer
-- orvel-llm). Ensured at every open, outside the schema lineage.

-- One row per chat llm_call row (same id); the texts only while the prompt log is on, and
-- expires_at NULL whenever no text is stored.
CREATE TABLE IF NOT EXISTS llm_call_log(
  call_id INTEGER PRIMARY KEY,
  account_id INTEGER,
  task TEXT NOT NULL,
  prompt_text TEXT,
  response_text TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER
) STRICT;
CREATE INDEX IF NOT EXISTS llm_call_log_account ON llm_call_log(account_id);
CREATE INDEX IF NOT EXISTS llm_call_log_expiry ON llm_call_log(expires_at);

-- Which messages a call read (ids only, never content).
CREATE TABLE IF NOT EXISTS llm_call_ref(
  message_id INTEGER NOT NULL,
  call_id INTEGER NOT NULL,
  PRIMARY KEY(message_id, call_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS llm_call_ref_call ON llm_call_ref(call_id);
