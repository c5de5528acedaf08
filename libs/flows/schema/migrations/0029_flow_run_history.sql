-- The run history is read newest first across all workflows; this index answers a page
-- from its keys (created_at, then the row id) instead of sorting every run.
CREATE INDEX IF NOT EXISTS flow_run_created ON flow_run(created_at);
