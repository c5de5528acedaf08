-- Few actions carry an idempotency key, yet the column's UNIQUE constraint gave every action
-- a NULL entry in its index: a page written per apply for nothing. The key's uniqueness now
-- lives in a partial index over the keyed rows. A column constraint cannot be dropped in
-- place, so the table is rebuilt: a new table, the rows copied (rowids kept), the old one
-- dropped, the new one renamed, its indexes made again. Foreign keys are off while the
-- migrations run (so dropping the old table takes no effect row with it) and are checked
-- afterwards; action_effect and undo_of name the table, not its rowids.
CREATE TABLE action_rebuilt(
  id TEXT PRIMARY KEY,
  seq INTEGER NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  origin TEXT NOT NULL CHECK(origin IN ('user', 'ai', 'rule', 'workflow', 'mcp', 'system')),
  caller TEXT NOT NULL,
  account_ids_json TEXT NOT NULL,
  target_json TEXT NOT NULL,
  params_json TEXT NOT NULL,
  undo_class TEXT NOT NULL CHECK(undo_class IN ('reversible', 'local_reversible', 'compensatable',
                                                'window', 'none')),
  undo_deadline INTEGER,
  status TEXT NOT NULL CHECK(status IN ('applied', 'undone', 'partially_undone', 'failed',
                                        'partially_failed')),
  undo_of TEXT REFERENCES action,
  idempotency_key TEXT,
  suggestion_id INTEGER,
  why TEXT,
  error_code TEXT,
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
INSERT INTO action_rebuilt(rowid, id, seq, kind, origin, caller, account_ids_json, target_json,
                           params_json, undo_class, undo_deadline, status, undo_of,
                           idempotency_key, suggestion_id, why, error_code, device_id,
                           created_at)
  SELECT rowid, id, seq, kind, origin, caller, account_ids_json, target_json, params_json,
         undo_class, undo_deadline, status, undo_of, idempotency_key, suggestion_id, why,
         error_code, device_id, created_at
  FROM action;
DROP TABLE action;
ALTER TABLE action_rebuilt RENAME TO action;
CREATE INDEX action_origin_time ON action(origin, created_at);
CREATE INDEX action_undo_of ON action(undo_of) WHERE undo_of IS NOT NULL;
CREATE INDEX action_time ON action(created_at, seq);
CREATE UNIQUE INDEX action_idempotency_key ON action(idempotency_key)
  WHERE idempotency_key IS NOT NULL;

-- The numeric-key index serves the journaled tables that take new ids above their highest
-- key (views, saved searches, workflows). Label effects, most of the journal, have keys of
-- two numbers that nobody asks that of: leaving them out saves each archive or label change
-- a page or two. Readers name the excluded entity so that the planner may use the index.
DROP INDEX action_effect_numeric_key;
CREATE INDEX action_effect_numeric_key ON action_effect(entity, CAST(entity_key AS INTEGER))
  WHERE entity <> 'message_label';
