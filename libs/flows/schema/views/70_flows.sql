-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_knowledge_entity AS SELECT
  id, context_group_id, kind, name, attributes_json, contact_id
FROM knowledge_entity;
CREATE TEMP VIEW v_knowledge_item AS SELECT
  id, context_group_id, account_id, tier, entity_id, content, source_message_id, origin,
  status, valid_from, valid_until, created_at, updated_at, source_id
FROM knowledge_item;
CREATE TEMP VIEW v_knowledge_source AS SELECT
  id, account_id, context_group_id, message_id, conversation_id, remote_message_id,
  rfc_message_id, verdict, state, subject, from_name, from_address, sent_at, text,
  raw_blob_id, note, created_at, updated_at
FROM knowledge_source;
