-- The lanes read the queue kind by kind through ai_job_kind_due; the index of the same
-- columns without the kind served no read, yet each job's queuing, lease and end rewrote a
-- page of it, one or two more log frames per job finish during a first sync.
DROP INDEX IF EXISTS ai_job_due;
