-- The mailbox as other areas read it. The store alone writes these tables (store::mailbox,
-- the projection); every other area reads them through these views, which name the columns
-- it may rely on, so that a change of the tables' storage can keep what the readers see.
-- The engine reads through a plain view as through its table (same plans).
CREATE TEMP VIEW v_context_group AS SELECT
  id, name, policy_json
FROM context_group;
CREATE TEMP VIEW v_account AS SELECT
  id, channel_kind, provider, address, display_name, sender_name, color_hue, ord,
  status, status_code, granted_scopes, can_write, sync_depth_months, context_group_id,
  default_identity_id, created_at, paused, ai_enabled, notifications_enabled,
  notification_kinds_json
FROM account;
CREATE TEMP VIEW v_label AS SELECT
  id, account_id, remote_id, name, role, color, hidden
FROM label;
CREATE TEMP VIEW v_conversation AS SELECT
  id, account_id, remote_id, subject_norm
FROM conversation;
CREATE TEMP VIEW v_participant AS SELECT
  id, kind, value_norm, domain, registrable_domain, display_name_seen
FROM participant;
CREATE TEMP VIEW v_logical_message AS SELECT
  id, rfc_id_norm, from_participant, date_minute, subject_norm, body_hash, auth_key
FROM logical_message;
CREATE TEMP VIEW v_message AS SELECT
  id, account_id, conversation_id, remote_id, rfc_message_id, in_reply_to, refs_json,
  logical_id, from_participant, from_name, sent_at, internal_at, subject, snippet, size,
  has_attachments, is_outgoing, list_id, list_unsubscribe, list_unsubscribe_post,
  auto_submitted, precedence, auth_json, dkim_domain, lang, body_state, raw_blob_id,
  labels_history_id, labels_stale, body_hash, send_id, deleted_at, deleted_history_id
FROM message;
CREATE TEMP VIEW v_message_label AS SELECT
  message_id, label_id
FROM message_label;
CREATE TEMP VIEW v_message_recipient AS SELECT
  message_id, role, ord, participant_id, name
FROM message_recipient;
CREATE TEMP VIEW v_sent_recipient AS SELECT
  account_id, participant_id, first_at, last_at, count
FROM sent_recipient;
CREATE TEMP VIEW v_attachment AS SELECT
  id, message_id, part_id, remote_attachment_id, filename_raw, filename_safe, mime_declared,
  mime_sniffed, size, content_id, is_inline, danger, blob_id, sha256
FROM attachment;
CREATE TEMP VIEW v_label_intent AS SELECT
  message_id, label_id, desired, action_id, version, inflight_version, inflight_unresolved,
  baseline_history_id, state, attempts, next_at, delivered_at, last_error
FROM label_intent;
CREATE TEMP VIEW v_field_version AS SELECT
  entity, entity_key, field, last_action_id, version
FROM field_version;
CREATE TEMP VIEW v_conv_index AS SELECT
  conversation_id, account_id, cluster_id, last_message_at, last_inbound_at, in_inbox,
  unread, starred, placement, urgent, vip, pinned, tracked, snoozed_until,
  returned_flag, has_attachments, has_otp, has_invite, has_draft, has_pending_intent,
  pending_suggestion_id, from_participant, subject, snippet, message_count, badges_json,
  rev
FROM conv_index;
