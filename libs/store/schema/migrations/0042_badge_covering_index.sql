-- The primary badge tests each unread inbox row against the custom views, which read any of
-- the thread flags; with them all in the index the count never visits the wide rows.
DROP INDEX IF EXISTS ci_unread_inbox;
CREATE INDEX IF NOT EXISTS ci_unread_inbox_flags ON conv_index(account_id, placement, urgent,
  cluster_id, in_inbox, unread, starred, pinned, vip, tracked, has_attachments, has_otp,
  has_invite, has_draft, has_pending_intent, from_participant, last_message_at, snoozed_until)
  WHERE in_inbox = 1 AND unread = 1;
