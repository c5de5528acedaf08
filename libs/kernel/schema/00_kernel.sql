-- 00_kernel: owner WP-07 (kernel). The kernel's row store is the only writer of these
-- tables: the AI job queue, the due timers and the user approvals.

-- Kernel: one row per queued, running or failed AI job; one job per kind and subject.
CREATE TABLE ai_job(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  subject_key TEXT NOT NULL,
  account_id INTEGER,
  priority INTEGER NOT NULL,
  input_version INTEGER NOT NULL,
  state TEXT NOT NULL,
  lease_until INTEGER,
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE(kind, subject_key)
) STRICT;
-- Every index here is written again by each job's queuing, lease and end. An account's
-- erase finds its jobs here; jobs without an account never enter it.
CREATE INDEX ai_job_account ON ai_job(account_id) WHERE account_id IS NOT NULL;
-- A lane reads only the kinds it has workers for, each in lease order. Forgetting a
-- subject finds its jobs of every kind through the unique (kind, subject_key) index.
CREATE INDEX ai_job_kind_due ON ai_job(kind, state, priority DESC, next_at);

-- Kernel: one row per pending or claimed one-shot timer; one timer per kind and target.
CREATE TABLE scheduled_job(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  target TEXT NOT NULL,
  due_at INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  state TEXT NOT NULL,
  lease_until INTEGER,
  UNIQUE(kind, target)
) STRICT;
CREATE INDEX scheduled_due ON scheduled_job(state, due_at);

-- Kernel: one row per approval request, bound to the SHA-256 of its payload.
CREATE TABLE approval(
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  caller TEXT NOT NULL,
  account_id INTEGER,
  payload_hash BLOB NOT NULL,
  summary_json TEXT NOT NULL,
  state TEXT NOT NULL CHECK(state IN ('pending', 'approved', 'rejected', 'expired', 'consumed')),
  expires_at INTEGER NOT NULL,
  decided_at INTEGER,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX approval_pending ON approval(state, expires_at);
