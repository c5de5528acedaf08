-- The action journal's effects and field versions; files made before have the action rows
-- only.
CREATE TABLE IF NOT EXISTS action_effect(
  action_id TEXT NOT NULL REFERENCES action ON DELETE CASCADE,
  ord INTEGER NOT NULL,
  entity TEXT NOT NULL,
  entity_key TEXT NOT NULL,
  field TEXT NOT NULL,
  before_json TEXT,
  after_json TEXT,
  after_version INTEGER NOT NULL,
  reverted_by TEXT,
  PRIMARY KEY(action_id, ord)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS field_version(
  entity TEXT NOT NULL,
  entity_key TEXT NOT NULL,
  field TEXT NOT NULL,
  last_action_id TEXT,
  version INTEGER NOT NULL,
  PRIMARY KEY(entity, entity_key, field)
) STRICT, WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS label_intent_message_state ON label_intent(message_id, state, desired);
