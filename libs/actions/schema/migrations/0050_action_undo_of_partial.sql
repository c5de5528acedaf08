-- Only undo rows name the action they revert; indexing the NULLs of every other action
-- cost each apply a page write for nothing.
DROP INDEX IF EXISTS action_undo_of;
CREATE INDEX action_undo_of ON action(undo_of) WHERE undo_of IS NOT NULL;
