CREATE VIRTUAL TABLE IF NOT EXISTS embedding_vec USING vec0(
  embedding float[512],
  context_group_id integer partition key
);
