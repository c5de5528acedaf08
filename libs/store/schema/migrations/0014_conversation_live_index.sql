-- Label folder pages read each conversation's live messages from this index.
CREATE INDEX IF NOT EXISTS message_conversation_live ON message(conversation_id, deleted_at)
  WHERE deleted_at IS NULL;
