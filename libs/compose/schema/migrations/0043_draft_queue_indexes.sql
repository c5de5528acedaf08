-- The remote-draft pass reads its push, check, clean-up and purge queues every 2 s; each of
-- these indexes holds only the rows waiting in its queue, so a quiet pass reads no draft row.
CREATE INDEX IF NOT EXISTS draft_push_queue ON draft(updated_at)
  WHERE remote_state IN ('dirty','pushing') AND push_inflight=0;
CREATE INDEX IF NOT EXISTS draft_check_queue ON draft(updated_at) WHERE remote_check=1;
CREATE INDEX IF NOT EXISTS draft_cleanup_queue ON draft(updated_at)
  WHERE remote_draft_id IS NOT NULL AND (state='discarded' OR remote_orphan=1);
CREATE INDEX IF NOT EXISTS draft_purge_queue ON draft(updated_at)
  WHERE state='discarded' AND remote_draft_id IS NULL;
