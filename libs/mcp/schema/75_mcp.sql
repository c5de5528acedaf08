-- 75_mcp: owned by the MCP server, the only writer of both tables. The outside clients the
-- user admitted (only the SHA-256 of each token is kept) and the journal of their calls.

CREATE TABLE mcp_client(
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

CREATE TABLE mcp_call(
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
CREATE INDEX mcp_call_client_time ON mcp_call(client_id, created_at);
CREATE INDEX mcp_call_time ON mcp_call(created_at);
