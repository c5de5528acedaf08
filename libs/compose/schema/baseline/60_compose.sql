-- 60_compose as it stood at version 10 (the draft table alone; signatures, revisions and
-- leases came with migration 16).
-- 60_compose: owner WP-15 (compose). Only writer: orvel-compose. The draft table, which the
-- thread index reads; the compose library adds signature, draft_revision and draft_lease.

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
  remote_orphan INTEGER NOT NULL DEFAULT 0
) STRICT;
CREATE INDEX draft_account ON draft(account_id, state);
CREATE INDEX draft_conversation ON draft(conversation_id);
CREATE INDEX draft_remote ON draft(account_id, remote_draft_id);
