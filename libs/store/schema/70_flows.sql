-- 70_flows: owner WP-17 (flows). The knowledge base: entities and their facts, each
-- within one context group.

CREATE TABLE knowledge_entity(
  id INTEGER PRIMARY KEY,
  context_group_id INTEGER NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN('person','company','project')),
  name TEXT NOT NULL,
  attributes_json TEXT NOT NULL DEFAULT '{}',
  contact_id INTEGER
) STRICT;
CREATE INDEX knowledge_entity_group ON knowledge_entity(context_group_id, kind);

-- source_message_id is NULL only for items the user typed (AI items always link their source message).
-- status: 'proposed' (AI extraction awaiting accept) | 'accepted'.
CREATE TABLE knowledge_item(
  id INTEGER PRIMARY KEY,
  context_group_id INTEGER NOT NULL,
  account_id INTEGER,
  tier TEXT NOT NULL CHECK(tier IN('current','durable','historical')),
  entity_id INTEGER REFERENCES knowledge_entity,
  content TEXT NOT NULL,
  source_message_id INTEGER,
  origin TEXT NOT NULL CHECK(origin IN('ai','user')),
  status TEXT NOT NULL DEFAULT 'accepted' CHECK(status IN('proposed','accepted')),
  valid_from INTEGER,
  valid_until INTEGER,
  created_at INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  source_id INTEGER
) STRICT;
CREATE INDEX knowledge_item_group ON knowledge_item(context_group_id, tier);
CREATE INDEX knowledge_item_entity ON knowledge_item(entity_id);
CREATE INDEX knowledge_item_account ON knowledge_item(account_id); -- erase hook
CREATE INDEX knowledge_item_source ON knowledge_item(source_message_id); -- erase hook
CREATE INDEX knowledge_item_source_id ON knowledge_item(source_id);
