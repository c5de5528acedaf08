CREATE TABLE IF NOT EXISTS calendar_series_stale(
  series_id INTEGER PRIMARY KEY REFERENCES calendar_series ON DELETE CASCADE
) STRICT;
CREATE TABLE IF NOT EXISTS fetch_pending(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('starred_thread')),
  remote_id TEXT NOT NULL,
  UNIQUE(account_id, kind, remote_id)
) STRICT;
