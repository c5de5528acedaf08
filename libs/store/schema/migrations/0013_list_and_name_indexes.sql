-- Newest-first list pages, counts and the sender-name rule read these
-- indexes. A file made before them gets each one once; one made fresh after the list
-- indexes joined the schema already has those two.
CREATE INDEX IF NOT EXISTS ci_recent ON conv_index(last_message_at);
CREATE INDEX IF NOT EXISTS ci_account_recent ON conv_index(account_id, last_message_at);
CREATE INDEX IF NOT EXISTS message_from_named ON message(from_participant, sent_at)
  WHERE deleted_at IS NULL AND trim(COALESCE(from_name, '')) <> '';
CREATE INDEX IF NOT EXISTS message_conv_outgoing ON message(conversation_id)
  WHERE deleted_at IS NULL AND is_outgoing = 1;
CREATE INDEX IF NOT EXISTS ci_counts ON conv_index(placement, in_inbox, account_id, unread,
  starred, pinned, tracked, urgent, snoozed_until, cluster_id);
CREATE INDEX IF NOT EXISTS message_live_conversation ON message(id, conversation_id)
  WHERE deleted_at IS NULL;
