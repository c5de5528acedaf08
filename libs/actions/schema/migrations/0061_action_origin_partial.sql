-- The origin index serves the journal's pages that ask for some origins. Each of the user's
-- own actions (each archive, label change or undo) entered it as well: a page encrypted,
-- logged and synced with every such commit, where a page that asks for the user's actions
-- reads the sequence order. It now holds the other origins only; readers that leave the
-- user out repeat the condition so that the planner may use it.
DROP INDEX IF EXISTS action_origin_time;
CREATE INDEX action_origin_time ON action(origin, created_at) WHERE origin <> 'user';
