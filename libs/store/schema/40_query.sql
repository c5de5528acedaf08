-- 40_query: owner WP-13 (query). Embedding spaces and the records of stored vectors
-- (the vectors themselves live in embedding_vec, created at open).

CREATE TABLE embedding_space(
  id INTEGER PRIMARY KEY,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  dims INTEGER NOT NULL,
  metric TEXT NOT NULL,
  prep_version INTEGER NOT NULL
) STRICT;

-- id is also the rowid of the vector in embedding_vec.
CREATE TABLE embedding_record(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  context_group_id INTEGER NOT NULL,
  message_id INTEGER,
  knowledge_item_id INTEGER,
  space_id INTEGER NOT NULL,
  source_version INTEGER NOT NULL
) STRICT;
CREATE INDEX embedding_record_account ON embedding_record(account_id);
CREATE INDEX embedding_record_message ON embedding_record(message_id);
