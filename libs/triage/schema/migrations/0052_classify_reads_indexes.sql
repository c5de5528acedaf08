-- Classifying a message counts the account's inbox conversations with mail since midnight,
-- and its commit looks for unconsumed codes that expired in the last hour; these indexes
-- answer each from the rows asked about instead of walking every conversation or message.
CREATE INDEX IF NOT EXISTS ci_inbox_inbound ON conv_index(account_id, last_inbound_at)
  WHERE in_inbox = 1;
CREATE INDEX IF NOT EXISTS extraction_expiring ON extraction(expires_at)
  WHERE kind IN ('otp', 'magic_link') AND consumed_at IS NULL;
