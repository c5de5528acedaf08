-- 20_actions.sql — owner WP-11 (actions). Only writer: orvel-actions.
-- The action journal with every field an action changed, conversation state, the outbox and
-- remote jobs. The label intents and the field versions the journal bumps are the mailbox's
-- (10_mailbox.sql); actions changes them through store::mailbox and store::field_version.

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
  idempotency_key TEXT,
  suggestion_id INTEGER,
  why TEXT,
  error_code TEXT,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
-- The journal's pages by origin. The user's own actions are most of the journal and a page
-- that asks for them reads the sequence order anyway; leaving them out saves each archive,
-- label or undo of the user's a page. Readers that leave the user out say so.
CREATE INDEX action_origin_time ON action(origin, created_at) WHERE origin <> 'user';
CREATE INDEX action_undo_of ON action(undo_of) WHERE undo_of IS NOT NULL;
-- The audit's newest-first list of the actions it shows, and only those: the user's own
-- actions and undos stay out.
CREATE INDEX action_time ON action(created_at, seq)
  WHERE origin IN ('ai', 'rule', 'workflow', 'mcp') AND undo_of IS NULL;
-- Replay by key; few actions carry one, and the rest stay out of the index.
CREATE UNIQUE INDEX action_idempotency_key ON action(idempotency_key)
  WHERE idempotency_key IS NOT NULL;

CREATE TABLE action_effect(
  action_id TEXT NOT NULL REFERENCES action ON DELETE CASCADE,
  ord INTEGER NOT NULL,
  entity TEXT NOT NULL,
  entity_key TEXT NOT NULL,
  field TEXT NOT NULL,
  before_json TEXT,
  after_json TEXT,
  after_version INTEGER NOT NULL,
  reverted_by TEXT,
  PRIMARY KEY(action_id, ord)
) STRICT, WITHOUT ROWID;
-- Id allocation of views and saved searches reads the keys of one entity.
CREATE INDEX action_effect_entity ON action_effect(entity, entity_key);
-- Journaled tables of the workflows take new ids above the highest numeric key of theirs.
-- Label effects (keys "message:label") are never asked that and stay out; readers repeat
-- the condition so that the planner may use the index.
CREATE INDEX action_effect_numeric_key ON action_effect(entity, CAST(entity_key AS INTEGER))
  WHERE entity <> 'message_label';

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
