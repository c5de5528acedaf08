-- 20_field_version: owned by actions. The version bump of one journaled field that the
-- store's field-version helpers run for actions and for the areas below it (query, people).
bump: INSERT INTO field_version(entity, entity_key, field, last_action_id, version) VALUES(?1, ?2, ?3, ?4, 1) ON CONFLICT(entity, entity_key, field) DO UPDATE SET last_action_id = excluded.last_action_id, version = field_version.version + 1 RETURNING version
