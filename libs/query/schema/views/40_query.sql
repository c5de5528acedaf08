-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_embedding_record AS SELECT
  id, account_id, context_group_id, message_id, knowledge_item_id, space_id, source_version
FROM embedding_record;
CREATE TEMP VIEW v_view_def AS SELECT
  id, kind, key, name, ord, visible, prompt, rule_ast_json, account_scope_json, activated_at,
  created_at, icon, rule
FROM view_def;
