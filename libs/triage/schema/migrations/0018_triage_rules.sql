-- The triage rules and the owner's corrections; files made before have neither table.
CREATE TABLE IF NOT EXISTS rule(id INTEGER PRIMARY KEY, scope_json TEXT NOT NULL, priority INTEGER NOT NULL, predicate_ast_json TEXT NOT NULL,
  route TEXT NOT NULL, enabled INTEGER NOT NULL, origin TEXT NOT NULL, created_at INTEGER NOT NULL) STRICT;

CREATE TABLE IF NOT EXISTS feedback(
  id INTEGER PRIMARY KEY,
  account_id INTEGER,
  message_id INTEGER,
  participant_id INTEGER,
  kind TEXT NOT NULL,
  from_value TEXT,
  to_value TEXT,
  note TEXT,
  draft_id TEXT,
  edit_ratio REAL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS feedback_account ON feedback(account_id);
