-- The Teach AI lane pages incoming downloaded mail newest first from a point in time:
-- walked in this order, a page reads about its own rows instead of sorting a month of mail.
CREATE INDEX IF NOT EXISTS message_inbound_sent
  ON message(sent_at, id) WHERE is_outgoing = 0 AND deleted_at IS NULL AND body_state = 'raw';
