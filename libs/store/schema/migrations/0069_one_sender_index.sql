-- A person's live messages are counted, dated and gathered by conversation from
-- message_from, which carries the same columns in sent order: a second index keyed by the
-- sender cost every stored message another page written in its commit, the sender keys of
-- one commit's messages being spread over the whole index. message_from now keeps the stubs
-- too, so that reads naming their senders by a sub-select can use it.
DROP INDEX IF EXISTS message_from_live;
DROP INDEX IF EXISTS message_from;
CREATE INDEX message_from ON message(from_participant, sent_at, id, deleted_at, is_outgoing,
  account_id, conversation_id);
