-- The time index serves one reader, the audit, which lists only the actions of the AI, rules,
-- workflows and outside clients that no undo made. Every other action (each archive, label or
-- undo of the user's own) entered it for nothing: a page encrypted, logged and synced with
-- every such commit. It now holds only the rows the audit reads, in the same order.
DROP INDEX IF EXISTS action_time;
CREATE INDEX action_time ON action(created_at, seq)
  WHERE origin IN ('ai', 'rule', 'workflow', 'mcp') AND undo_of IS NULL;
