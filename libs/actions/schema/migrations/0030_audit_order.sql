-- The AI audit reads each of its sources newest first and stops after a page: with the time
-- in an index a page no longer reads and sorts every row of the source. A draft is found by
-- the message it answers when a model call is matched to it, a suggestion by the action it
-- became.
CREATE INDEX IF NOT EXISTS action_time ON action(created_at, seq);
CREATE INDEX IF NOT EXISTS classification_time ON classification(created_at);
CREATE INDEX IF NOT EXISTS suggestion_time ON suggestion(created_at);
CREATE INDEX IF NOT EXISTS suggestion_action ON suggestion(action_id);
CREATE INDEX IF NOT EXISTS mcp_call_time ON mcp_call(created_at);
CREATE INDEX IF NOT EXISTS draft_reply_to ON draft(reply_to_message_id);
