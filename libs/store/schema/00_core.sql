-- 00_core: owners WP-01 (store: meta, blob, blob_chunk) and WP-19 (runtime: setting,
-- erase_job); the kernel's ai_job, scheduled_job and approval are in its own 00_kernel.sql.
-- Each owner is the only writer of its tables.

-- Store: small key-value rows (revision, lineage hash, one-time markers).
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;

-- Runtime: settings by scope ("global", "account:<id>", "contact:<id>").
CREATE TABLE setting(
  scope TEXT NOT NULL,
  key TEXT NOT NULL,
  value_json TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(scope, key)
) STRICT;

-- Store: content-addressed blobs in fixed-size chunks, reference counted.
CREATE TABLE blob(
  id INTEGER PRIMARY KEY,
  sha256 BLOB NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  size INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('partial', 'complete')),
  refcount INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
) STRICT;

CREATE INDEX blob_refcount_state ON blob(refcount, state);

CREATE TABLE blob_chunk(
  blob_id INTEGER NOT NULL REFERENCES blob(id) ON DELETE CASCADE,
  n INTEGER NOT NULL,
  bytes BLOB NOT NULL,
  PRIMARY KEY(blob_id, n)
) STRICT, WITHOUT ROWID;
-- Chunk counts from the keys alone, without reading the chunks' bytes.
CREATE INDEX blob_chunk_count ON blob_chunk(blob_id, n);

-- Runtime: the journal of account erasures. No foreign key to account: the row outlives
-- the account row so the later steps can still finish.
CREATE TABLE erase_job(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  address TEXT NOT NULL,
  token_ref TEXT NOT NULL,
  inventory_json TEXT NOT NULL,
  step TEXT NOT NULL CHECK(step IN('stopping','rows_deleted','secrets_deleted','files_deleted','done')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
