-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_action AS SELECT
  id, seq, kind, origin, caller, account_ids_json, target_json, params_json, undo_class,
  undo_deadline, status, undo_of, idempotency_key, suggestion_id, why, error_code, device_id,
  created_at
FROM action;
CREATE TEMP VIEW v_action_effect AS SELECT
  action_id, ord, entity, entity_key, field, before_json, after_json, after_version,
  reverted_by
FROM action_effect;
CREATE TEMP VIEW v_conversation_state AS SELECT
  conversation_id, pinned_at, aside_at, snoozed_until, snooze_returned_at, track_until,
  track_message_id, track_status, track_returned_at, category_override,
  override_anchor_participant, urgent_override, device_id, updated_at
FROM conversation_state;
CREATE TEMP VIEW v_outbox AS SELECT
  id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, send_id, mime_blob_id,
  payload_hash, send_at, state, attempts, verify_attempts, sent_remote_id, error_code,
  approval_id, track_days, action_id, created_at, cleanup_json
FROM outbox;
CREATE TEMP VIEW v_remote_job AS SELECT
  id, account_id, kind, payload_json, action_id, approval_id, state, attempts, next_at,
  result_code
FROM remote_job;
