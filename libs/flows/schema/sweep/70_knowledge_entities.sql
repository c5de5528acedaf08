-- 70_knowledge_entities: owned by the flows library. An entity tied to no contact whose
-- last fact went with an erased account is an orphan; the erase's sweep deletes it in the
-- same transaction, before the context groups it may have kept.
DELETE FROM knowledge_entity WHERE contact_id IS NULL
  AND NOT EXISTS (SELECT 1 FROM knowledge_item i WHERE i.entity_id = knowledge_entity.id)
