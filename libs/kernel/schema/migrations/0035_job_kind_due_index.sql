-- A job lane takes only the kinds it has workers for: each kind's due rows are read from
-- this index in lease order, so a backlog of another kind costs the lane nothing.
CREATE INDEX IF NOT EXISTS ai_job_kind_due ON ai_job(kind, state, priority DESC, next_at);
