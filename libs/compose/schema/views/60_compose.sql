-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_draft AS SELECT
  id, account_id, identity_id, conversation_id, reply_to_message_id, kind, subject, to_json,
  cc_json, bcc_json, doc_json, doc_version, signature_id, quote_ref_message_id,
  attachments_json, origin, ai_meta_json, commitments_json, state, remote_state, local_rev,
  pushed_rev, remote_draft_id, remote_message_id, remote_hash, push_generation, push_inflight,
  track_days, untouched_by_user, updated_at, created_at, locked_rev, frozen_json,
  conflict_copy_of, facts_changed_at, active_job_id, remote_check, edited_at, creator,
  signature_cleared, remote_orphan, mirror_slack,
  rowid AS rowid  -- the order drafts were made in, which readers list by
FROM draft;
CREATE TEMP VIEW v_draft_revision AS SELECT
  draft_id, rev, doc_json, headers_json, source, created_at
FROM draft_revision;
CREATE TEMP VIEW v_signature AS SELECT
  id, account_id, identity_id, name, doc_json, source, last_used_at, updated_at, is_default
FROM signature;
