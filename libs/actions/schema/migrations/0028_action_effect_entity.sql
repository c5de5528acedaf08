-- Ids of views and saved searches are allocated past every key the journal names for
-- their entity; this index answers that without reading the whole journal.
CREATE INDEX IF NOT EXISTS action_effect_entity ON action_effect(entity, entity_key);
