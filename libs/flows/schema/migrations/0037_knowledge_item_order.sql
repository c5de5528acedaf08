-- The knowledge list shows a group's newest 500 items: walked in this order, the read stops
-- after the page instead of sorting every item of the group.
CREATE INDEX IF NOT EXISTS knowledge_item_recent
  ON knowledge_item(context_group_id, updated_at DESC, id DESC);
