-- The outside MCP clients and their call journal; files made before have neither table.
CREATE TABLE IF NOT EXISTS mcp_client(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  scopes_json TEXT NOT NULL,
  accounts_json TEXT NOT NULL,
  send_allowlist_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
) STRICT;

CREATE TABLE IF NOT EXISTS mcp_call(
  id INTEGER PRIMARY KEY,
  client_id INTEGER NOT NULL,
  tool TEXT NOT NULL,
  account_ids_json TEXT NOT NULL,
  args_digest BLOB NOT NULL,
  result_code TEXT NOT NULL,
  action_id TEXT,
  duration_ms INTEGER NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS mcp_call_client_time ON mcp_call(client_id, created_at);
