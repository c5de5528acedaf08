-- A person's live messages are counted and dated from message_from_live; a `from:` search
-- gathers their conversations from it too, so the index carries each message's conversation
-- rather than the search reading one message row per message. Widened in place rather than
-- added beside it: one index less for every message the sync writes.
DROP INDEX IF EXISTS message_from_live;
CREATE INDEX IF NOT EXISTS message_from_live
  ON message(from_participant, deleted_at, account_id, sent_at, conversation_id);
