-- The draft revisions, edit leases and signatures of the compose library.
-- One snapshot per accepted change of a draft; only the last 20 revision numbers are kept.
CREATE TABLE IF NOT EXISTS draft_revision(
  draft_id TEXT NOT NULL REFERENCES draft ON DELETE CASCADE,
  rev INTEGER NOT NULL,
  doc_json TEXT NOT NULL,
  headers_json TEXT NOT NULL,
  source TEXT NOT NULL CHECK(source IN ('local', 'remote', 'ai')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY(draft_id, rev)
) STRICT, WITHOUT ROWID;

-- The window that edits a draft, and until when.
CREATE TABLE IF NOT EXISTS draft_lease(
  draft_id TEXT PRIMARY KEY REFERENCES draft ON DELETE CASCADE,
  window_label TEXT NOT NULL,
  generation INTEGER NOT NULL,
  lease_until INTEGER NOT NULL
) STRICT;

-- is_default: the default signature of its identity (or of the account when identity_id is NULL).
CREATE TABLE IF NOT EXISTS signature(
  id INTEGER PRIMARY KEY,
  account_id INTEGER,
  identity_id INTEGER,
  name TEXT NOT NULL,
  doc_json TEXT NOT NULL,
  source TEXT NOT NULL CHECK(source IN ('gmail', 'local')),
  last_used_at INTEGER,
  updated_at INTEGER NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0
) STRICT;
