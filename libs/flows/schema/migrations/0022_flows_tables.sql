-- Workflows with their runs and steps, the messages kept for the knowledge base, and the
-- outside MCP servers workflows call.

CREATE TABLE IF NOT EXISTS flow(
  id INTEGER PRIMARY KEY,
  template_id TEXT NOT NULL,
  template_version INTEGER NOT NULL,
  name TEXT NOT NULL,
  params_json TEXT NOT NULL,
  scope_json TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  created_at INTEGER NOT NULL
) STRICT;

-- state: running|paused|done|failed|unknown|cancelled. account_ids_json: scope snapshot at start.
CREATE TABLE IF NOT EXISTS flow_run(
  id INTEGER PRIMARY KEY,
  flow_id INTEGER NOT NULL REFERENCES flow ON DELETE CASCADE,
  trigger_key TEXT NOT NULL,
  dry_run INTEGER NOT NULL,
  state TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  finished_at INTEGER,
  account_ids_json TEXT NOT NULL DEFAULT '[]',
  message_id INTEGER,
  thread_id INTEGER,
  error_code TEXT
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS flow_trigger_once ON flow_run(flow_id, trigger_key) WHERE dry_run = 0;
CREATE INDEX IF NOT EXISTS flow_run_flow ON flow_run(flow_id, created_at);
CREATE INDEX IF NOT EXISTS flow_run_thread ON flow_run(thread_id);

-- step_id = zero-padded step index. state: pending|running|awaiting_approval|done|skipped|failed|unknown.
-- An external write is marked 'running' (committed) before the call; a crash/timeout leaves it 'unknown', never retried.
CREATE TABLE IF NOT EXISTS flow_step(
  run_id INTEGER NOT NULL REFERENCES flow_run ON DELETE CASCADE,
  step_id TEXT NOT NULL,
  state TEXT NOT NULL,
  input_hash BLOB NOT NULL,
  result_json TEXT,
  approval_id TEXT,
  action_id TEXT,
  error_code TEXT,
  finished_at INTEGER,
  PRIMARY KEY(run_id, step_id)
) STRICT, WITHOUT ROWID;

-- A message the owner rated for the knowledge base. Verdict 'in' ("Add to Knowledge Base")
-- keeps a copy: the message's text with quotes (at most 64 KB) and one counted claim on the
-- raw MIME blob (raw_blob_id, released when the copy goes), until the owner removes it, also
-- after the message was deleted at the provider; verdict 'not' ("Not for KB") keeps only the
-- rating. The flows erase hook releases the claim and deletes the account's rows; a clean
-- resynchronisation keeps the rows and attaches message_id again by the provider id.
CREATE TABLE IF NOT EXISTS knowledge_source(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  context_group_id INTEGER NOT NULL,
  message_id INTEGER,
  conversation_id INTEGER,
  remote_message_id TEXT,
  rfc_message_id TEXT,
  verdict TEXT NOT NULL CHECK(verdict IN('in','not')),
  state TEXT NOT NULL CHECK(state IN('extracting','done','failed','skipped')),
  subject TEXT NOT NULL DEFAULT '',
  from_name TEXT,
  from_address TEXT,
  sent_at INTEGER,
  text TEXT NOT NULL DEFAULT '',
  raw_blob_id INTEGER,
  note TEXT CHECK(note IS NULL OR length(note) <= 280),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS knowledge_source_remote ON knowledge_source(account_id, remote_message_id);
CREATE INDEX IF NOT EXISTS knowledge_source_message ON knowledge_source(message_id);

-- tools_cache_json: [{name, description, inputSchema(text), fingerprint}] from the last successful tools/list.
-- approved_tools_json: [{name, fingerprint}] — a grant is valid only while the live fingerprint equals the pinned one.
CREATE TABLE IF NOT EXISTS mcp_server(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  transport TEXT NOT NULL CHECK(transport IN('stdio','http')),
  command_json TEXT,
  url TEXT,
  secret_ref TEXT,
  enabled INTEGER NOT NULL,
  tools_cache_json TEXT,
  schema_fingerprint BLOB,
  approved_tools_json TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'needs_approval'
    CHECK(status IN('ok','error','needs_approval','disabled')),
  last_error_code TEXT,
  created_at INTEGER NOT NULL DEFAULT 0
) STRICT;
