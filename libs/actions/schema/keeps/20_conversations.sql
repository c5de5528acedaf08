-- 20_conversations: owned by actions. The conversations a journaled action or one of its
-- state effects names, which the sync store's trim keeps; one query per line of
-- conversation ids. The snake-case keys are matched in both spellings, as for messages; a
-- target that does not read names nothing.
SELECT CAST(j.value AS INTEGER) FROM action a, json_tree(CASE WHEN json_valid(a.target_json) THEN a.target_json END) j WHERE j.type = 'integer' AND (j.path LIKE '$.threadIds%' OR j.path LIKE '$.thread_ids%' OR j.path LIKE '$."thread_ids"%')
SELECT CAST(entity_key AS INTEGER) FROM action_effect WHERE entity = 'conversation_state'
