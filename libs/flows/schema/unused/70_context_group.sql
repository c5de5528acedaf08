-- 70_context_group: owned by the flows library. A context group no account uses is deleted
-- only while no knowledge entity or item belongs to it; one condition per line, all of
-- which a deleted group meets.
NOT EXISTS (SELECT 1 FROM knowledge_entity e WHERE e.context_group_id = context_group.id)
NOT EXISTS (SELECT 1 FROM knowledge_item i WHERE i.context_group_id = context_group.id)
