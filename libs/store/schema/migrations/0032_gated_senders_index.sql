-- The screener lists every sender with gated conversations, newest first, on each page. This
-- index holds exactly those conversations in that order with the sender and account, so the
-- list reads one index and sorts nothing.
CREATE INDEX IF NOT EXISTS ci_gated ON conv_index(last_message_at DESC, conversation_id DESC,
                                                 from_participant, account_id)
  WHERE placement = 'gated';
