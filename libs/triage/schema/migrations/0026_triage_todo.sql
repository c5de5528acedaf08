-- The owner's to-dos; files made before have no such table.
CREATE TABLE IF NOT EXISTS todo(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  message_id INTEGER,
  text TEXT NOT NULL,
  due_at INTEGER,
  owner TEXT NOT NULL CHECK(owner IN ('me', 'them')),
  status TEXT NOT NULL,
  confidence REAL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS todo_account ON todo(account_id, status);
CREATE INDEX IF NOT EXISTS todo_message ON todo(message_id);
