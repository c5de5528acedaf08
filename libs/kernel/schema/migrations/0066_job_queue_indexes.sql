-- Each job's queuing, lease and end rewrote a page of every index of the job queue, a few
-- thousand times during a first sync. A subject's jobs are found kind by kind through the
-- unique index, so the index that served only that read goes; jobs without an account, most
-- of them, no longer enter the account index.
DROP INDEX IF EXISTS ai_job_subject;
DROP INDEX IF EXISTS ai_job_account;
CREATE INDEX ai_job_account ON ai_job(account_id) WHERE account_id IS NOT NULL;
