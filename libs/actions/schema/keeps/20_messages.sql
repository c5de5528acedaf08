-- 20_messages: owned by actions. The messages a journaled action or one of its label effects
-- names, which the sync store's trim keeps so that the action can still be undone; one query
-- per line of message ids. json_tree quotes keys that hold an underscore in its paths
-- ($."message_ids"), so the snake-case keys are matched in both spellings. A target that
-- does not read names nothing.
SELECT CAST(j.value AS INTEGER) FROM action a, json_tree(CASE WHEN json_valid(a.target_json) THEN a.target_json END) j WHERE j.type = 'integer' AND (j.path LIKE '$.messageIds%' OR j.path LIKE '$.message_ids%' OR j.path LIKE '$."message_ids"%')
SELECT CAST(substr(entity_key, 1, instr(entity_key, ':') - 1) AS INTEGER) FROM action_effect WHERE entity = 'message_label' AND instr(entity_key, ':') > 1
