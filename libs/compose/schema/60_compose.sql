-- 60_compose: owner WP-15 (compose). Only writer: orvel-compose. Drafts with their revisions
-- and edit leases, and the user's signatures.

-- mirror_slack: zero bytes sized so that an update of the mirror's columns alone keeps the
-- record's size; SQLite then rewrites in place only the pages that changed, not the body's
-- overflow pages.
CREATE TABLE draft(
  id TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL,
  identity_id INTEGER,
  conversation_id INTEGER,
  reply_to_message_id INTEGER,
  kind TEXT NOT NULL CHECK(kind IN ('new', 'reply', 'reply_all', 'forward')),
  subject TEXT,
  to_json TEXT NOT NULL,
  cc_json TEXT NOT NULL,
  bcc_json TEXT NOT NULL,
  doc_json TEXT NOT NULL,
  doc_version INTEGER NOT NULL,
  signature_id INTEGER,
  quote_ref_message_id INTEGER,
  attachments_json TEXT NOT NULL,
  origin TEXT NOT NULL CHECK(origin IN ('user', 'ai', 'mcp')),
  ai_meta_json TEXT,
  commitments_json TEXT,
  state TEXT NOT NULL CHECK(state IN ('editing', 'ai_proposed', 'locked', 'sent', 'discarded',
                                      'conflict_copy')),
  remote_state TEXT NOT NULL CHECK(remote_state IN ('local_only', 'dirty', 'pushing', 'synced',
                                                    'conflict')),
  local_rev INTEGER NOT NULL,
  pushed_rev INTEGER NOT NULL DEFAULT 0,
  remote_draft_id TEXT,
  remote_message_id TEXT,
  remote_hash BLOB,
  push_generation INTEGER NOT NULL DEFAULT 0,
  push_inflight INTEGER NOT NULL DEFAULT 0,
  track_days INTEGER,
  untouched_by_user INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0,
  locked_rev INTEGER,
  frozen_json TEXT,
  conflict_copy_of TEXT,
  facts_changed_at INTEGER,
  active_job_id TEXT,
  remote_check INTEGER NOT NULL DEFAULT 0,
  edited_at INTEGER,
  creator TEXT,
  signature_cleared INTEGER NOT NULL DEFAULT 0,
  remote_orphan INTEGER NOT NULL DEFAULT 0,
  mirror_slack BLOB
) STRICT;
CREATE INDEX draft_account ON draft(account_id, state);
CREATE INDEX draft_conversation ON draft(conversation_id);
CREATE INDEX draft_remote ON draft(account_id, remote_draft_id);
CREATE INDEX draft_reply_to ON draft(reply_to_message_id);
-- The remote-draft pass's queues, every 2 s: each index holds only the rows waiting in its
-- queue, so a quiet pass reads no draft row (a draft's state columns sit after its body).
CREATE INDEX draft_push_queue ON draft(updated_at)
  WHERE remote_state IN ('dirty','pushing') AND push_inflight=0;
CREATE INDEX draft_check_queue ON draft(updated_at) WHERE remote_check=1;
CREATE INDEX draft_cleanup_queue ON draft(updated_at)
  WHERE remote_draft_id IS NOT NULL AND (state='discarded' OR remote_orphan=1);
CREATE INDEX draft_purge_queue ON draft(updated_at)
  WHERE state='discarded' AND remote_draft_id IS NULL;

-- One snapshot per accepted change of a draft; only the last 20 revision numbers are kept.
-- A rowid table: its key index holds only (draft_id, rev), where a table keyed by the record
-- compared keys by reading the neighbours' whole bodies.
CREATE TABLE draft_revision(
  draft_id TEXT NOT NULL REFERENCES draft ON DELETE CASCADE,
  rev INTEGER NOT NULL,
  doc_json TEXT NOT NULL,
  headers_json TEXT NOT NULL,
  source TEXT NOT NULL CHECK(source IN ('local', 'remote', 'ai')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY(draft_id, rev)
) STRICT;

-- The window that edits a draft, and until when.
CREATE TABLE draft_lease(
  draft_id TEXT PRIMARY KEY REFERENCES draft ON DELETE CASCADE,
  window_label TEXT NOT NULL,
  generation INTEGER NOT NULL,
  lease_until INTEGER NOT NULL
) STRICT;

-- is_default: the default signature of its identity (or of the account when identity_id is NULL).
CREATE TABLE signature(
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
