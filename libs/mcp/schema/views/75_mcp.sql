-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_mcp_call AS SELECT
  id, client_id, tool, account_ids_json, args_digest, result_code, action_id, duration_ms,
  created_at
FROM mcp_call;
CREATE TEMP VIEW v_mcp_client AS SELECT
  id, name, kind, token_hash, scopes_json, accounts_json, send_allowlist_json, created_at,
  revoked_at
FROM mcp_client;
