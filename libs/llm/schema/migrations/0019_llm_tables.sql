-- The usage ledger, budget rows and response cache of the LLM library; files made before
-- have none of them.
-- One row per model call made (answered or failed) and per answer served from the cache.
-- Rows are never deleted: an account erase only clears account_id.
CREATE TABLE IF NOT EXISTS llm_call(
  id INTEGER PRIMARY KEY,
  task TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  account_id INTEGER,
  context_group_id INTEGER,
  input_tokens INTEGER,
  output_tokens INTEGER,
  cache_read INTEGER,
  cache_write INTEGER,
  cost_micro_usd INTEGER NOT NULL,
  status TEXT NOT NULL,
  lane TEXT NOT NULL DEFAULT 'classify',
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS llm_call_time ON llm_call(created_at);
CREATE INDEX IF NOT EXISTS llm_call_account ON llm_call(account_id);

-- One row per budget scope and local day; reserved holds the estimates of calls in flight.
CREATE TABLE IF NOT EXISTS budget_day(
  scope TEXT NOT NULL,
  day TEXT NOT NULL,
  limit_micro_usd INTEGER NOT NULL,
  reserved_micro_usd INTEGER NOT NULL,
  spent_micro_usd INTEGER NOT NULL,
  override_micro_usd INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(scope, day)
) STRICT, WITHOUT ROWID;

-- Answers of cacheable requests by their 32-byte key; expires_at NULL never expires.
CREATE TABLE IF NOT EXISTS llm_cache(
  cache_key BLOB PRIMARY KEY,
  context_group_id INTEGER NOT NULL,
  output_json TEXT NOT NULL,
  expires_at INTEGER
) STRICT;
CREATE INDEX IF NOT EXISTS llm_cache_group ON llm_cache(context_group_id);
CREATE INDEX IF NOT EXISTS llm_cache_expiry ON llm_cache(expires_at);
