-- The incoming live mail of a sender is read from the two sender indexes beside it:
-- message_from, widened, walks it newest first with its conversations, and message_from_live,
-- which now carries whether each message is outgoing, counts it.
DROP INDEX IF EXISTS message_inbound_from;
DROP INDEX IF EXISTS message_from;
CREATE INDEX message_from ON message(from_participant, sent_at, id, deleted_at, is_outgoing,
  account_id, conversation_id) WHERE from_participant IS NOT NULL;
DROP INDEX IF EXISTS message_from_live;
CREATE INDEX message_from_live
  ON message(from_participant, deleted_at, account_id, sent_at, conversation_id, is_outgoing);
