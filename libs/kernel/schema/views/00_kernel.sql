-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_approval AS SELECT
  id, kind, caller, account_id, payload_hash, summary_json, state, expires_at, decided_at,
  created_at
FROM approval;
CREATE TEMP VIEW v_scheduled_job AS SELECT
  id, kind, target, due_at, generation, state, lease_until
FROM scheduled_job;
