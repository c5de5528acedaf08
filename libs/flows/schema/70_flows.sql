-- 70_flows: owner WP-17 (flows). Only the flows library writes these tables; a new or
-- changed table needs a matching entry in the store's schema catalogue. Workflows with
-- their runs and steps; the knowledge base (entities and their facts, each within one
-- context group, and the messages kept for it); the outside MCP servers workflows call.

CREATE TABLE flow(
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
CREATE TABLE flow_run(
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
CREATE UNIQUE INDEX flow_trigger_once ON flow_run(flow_id, trigger_key) WHERE dry_run = 0;
CREATE INDEX flow_run_flow ON flow_run(flow_id, created_at);
CREATE INDEX flow_run_thread ON flow_run(thread_id);
CREATE INDEX flow_run_created ON flow_run(created_at);
CREATE INDEX flow_run_message ON flow_run(message_id);
CREATE INDEX flow_run_trigger ON flow_run(trigger_key);

-- step_id = zero-padded step index. state: pending|running|awaiting_approval|done|skipped|failed|unknown.
-- An external write is marked 'running' (committed) before the call; a crash/timeout leaves it 'unknown', never retried.
CREATE TABLE flow_step(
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
  source_id INTEGER -- R10-06 (0004): kept source
) STRICT;
CREATE INDEX knowledge_item_group ON knowledge_item(context_group_id, tier);
CREATE INDEX knowledge_item_entity ON knowledge_item(entity_id);
CREATE INDEX knowledge_item_account ON knowledge_item(account_id); -- erase hook
CREATE INDEX knowledge_item_source ON knowledge_item(source_message_id); -- erase hook
CREATE INDEX knowledge_item_source_id ON knowledge_item(source_id);
CREATE INDEX knowledge_item_recent ON knowledge_item(context_group_id, updated_at DESC, id DESC);

-- A message the owner rated for the knowledge base. Verdict 'in' ("Add to Knowledge Base")
-- keeps a copy: the message's text with quotes (at most 64 KB) and one counted claim on the
-- raw MIME blob (raw_blob_id, released when the copy goes), until the owner removes it, also
-- after the message was deleted at the provider; verdict 'not' ("Not for KB") keeps only the
-- rating. The flows erase hook releases the claim and deletes the account's rows; a clean
-- resynchronisation keeps the rows and attaches message_id again by the provider id.
CREATE TABLE knowledge_source(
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
CREATE UNIQUE INDEX knowledge_source_remote ON knowledge_source(account_id, remote_message_id);
CREATE INDEX knowledge_source_message ON knowledge_source(message_id);
-- The Teach AI lane's unrated candidates, newest first from a point in time.
CREATE INDEX message_inbound_sent ON message(sent_at, id)
  WHERE is_outgoing = 0 AND deleted_at IS NULL AND body_state = 'raw';

-- tools_cache_json: [{name, description, inputSchema(text), fingerprint}] from the last successful tools/list.
-- approved_tools_json: [{name, fingerprint}] — a grant is valid only while the live fingerprint equals the pinned one.
CREATE TABLE mcp_server(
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
