-- 20_actions: owner WP-11 (actions). The outbox of frozen sends.

-- One send; mime_blob_id holds one counted reference until the row is terminal.
CREATE TABLE outbox(
  id TEXT PRIMARY KEY,
  draft_id TEXT NOT NULL,
  draft_rev INTEGER NOT NULL,
  account_id INTEGER NOT NULL,
  identity_id INTEGER NOT NULL,
  rfc_message_id TEXT NOT NULL UNIQUE,
  send_id TEXT NOT NULL UNIQUE,
  mime_blob_id INTEGER REFERENCES blob,
  payload_hash BLOB NOT NULL,
  send_at INTEGER NOT NULL,
  state TEXT NOT NULL CHECK(state IN('holding','queued','sending','sent','failed','unknown','cancelled','needs_review')),
  attempts INTEGER NOT NULL DEFAULT 0,
  verify_attempts INTEGER NOT NULL DEFAULT 0,
  sent_remote_id TEXT,
  error_code TEXT,
  approval_id TEXT,
  track_days INTEGER,
  action_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  cleanup_json TEXT
) STRICT;
CREATE INDEX outbox_due ON outbox(state, send_at);
CREATE INDEX outbox_account ON outbox(account_id);
CREATE INDEX outbox_draft ON outbox(draft_id);
