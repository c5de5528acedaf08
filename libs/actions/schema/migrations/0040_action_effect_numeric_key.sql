-- Knowledge items, kept sources and workflows take new ids above every key the journal names
-- for their entity; ordered by the key's number, the highest is one index entry away instead
-- of a read of every effect the entity ever had.
CREATE INDEX IF NOT EXISTS action_effect_numeric_key
  ON action_effect(entity, CAST(entity_key AS INTEGER));
