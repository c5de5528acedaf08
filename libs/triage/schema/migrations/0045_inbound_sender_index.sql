-- The incoming, live mail of each sender with all a proposed sender or domain rule counts,
-- so that the review queue reads no message row per matching message.
CREATE INDEX IF NOT EXISTS message_inbound_from ON message(from_participant, sent_at,
  conversation_id, account_id, is_outgoing, deleted_at)
  WHERE is_outgoing = 0 AND deleted_at IS NULL;
