-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_conv_count AS SELECT
  account_id, placement, flags, snoozed, has_outgoing, n, in_inbox, unread, starred, pinned,
  vip, urgent, tracked, has_attachments, has_otp, has_invite, has_draft, has_pending_intent,
  snoozed_until
FROM conv_count;
CREATE TEMP VIEW v_label_count AS SELECT
  label_id, total, unread
FROM label_count;
CREATE TEMP VIEW v_sender_name AS SELECT
  participant_id, name
FROM sender_name;
