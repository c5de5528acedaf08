-- 20_actions as it stood at version 10 (before the journal's effects and field versions).
-- 20_actions: owner WP-11 (actions). Only writer: orvel-actions. The tables of this area
-- that the thread index reads; the actions library adds action_effect and field_version.
-- Its label intents are in the mailbox's baseline (10_mailbox).

CREATE TABLE action(
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  origin TEXT NOT NULL CHECK(origin IN ('user', 'ai', 'rule', 'workflow', 'mcp', 'system')),
  caller TEXT NOT NULL,
  account_ids_json TEXT NOT NULL,
  target_json TEXT NOT NULL,
  params_json TEXT NOT NULL,
  undo_class TEXT NOT NULL CHECK(undo_class IN ('reversible', 'local_reversible', 'compensatable',
                                                'window', 'none')),
  undo_deadline INTEGER,
  status TEXT NOT NULL CHECK(status IN ('applied', 'undone', 'partially_undone', 'failed',
                                        'partially_failed')),
  undo_of TEXT REFERENCES action,
  idempotency_key TEXT UNIQUE,
  suggestion_id INTEGER,
  why TEXT,
  error_code TEXT,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX action_origin_time ON action(origin, created_at);
CREATE INDEX action_undo_of ON action(undo_of);

CREATE TABLE conversation_state(
  conversation_id INTEGER PRIMARY KEY REFERENCES conversation ON DELETE CASCADE,
  pinned_at INTEGER,
  aside_at INTEGER,
  snoozed_until INTEGER,
  snooze_returned_at INTEGER,
  track_until INTEGER,
  track_message_id INTEGER,
  track_status TEXT,
  track_returned_at INTEGER,
  category_override TEXT,
  override_anchor_participant INTEGER,
  urgent_override INTEGER,
  device_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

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
  state TEXT NOT NULL CHECK(state IN ('holding', 'queued', 'sending', 'sent', 'failed', 'unknown',
                                      'cancelled', 'needs_review')),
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

CREATE TABLE remote_job(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  action_id TEXT NOT NULL,
  approval_id TEXT,
  state TEXT NOT NULL CHECK(state IN ('pending', 'running', 'done', 'unknown', 'failed',
                                      'cancelled')),
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL,
  result_code TEXT
) STRICT;
CREATE INDEX remote_job_due ON remote_job(state, next_at);
CREATE INDEX remote_job_account ON remote_job(account_id);
