-- The owner's decisions about which view a message belongs to (source move, sort or review);
-- ai_view is the model's own verdict, NULL when a rule, a VIP placement or a fallback placed
-- the message; action_id is the journaled Recategorize when the decision moved the message
-- (undoing it deletes the row); ids and view keys only, never content.
CREATE TABLE IF NOT EXISTS view_decision(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  message_id INTEGER NOT NULL,
  conversation_id INTEGER NOT NULL,
  participant_id INTEGER,
  source TEXT NOT NULL CHECK(source IN ('move', 'sort', 'review')),
  before_view TEXT,
  ai_view TEXT,
  user_view TEXT NOT NULL,
  action_id TEXT,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX IF NOT EXISTS view_decision_account ON view_decision(account_id);
CREATE INDEX IF NOT EXISTS view_decision_time ON view_decision(created_at);
CREATE INDEX IF NOT EXISTS view_decision_message ON view_decision(message_id);

-- Local items shown in the Inbox, never synced nor sent; one pending notice per dedup_key.
CREATE TABLE IF NOT EXISTS system_notice(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  dedup_key TEXT NOT NULL,
  account_id INTEGER,
  account_ids_json TEXT,
  payload_json TEXT NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending', 'accepted', 'dismissed', 'superseded',
                                        'expired')),
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  decided_at INTEGER
) STRICT;
CREATE INDEX IF NOT EXISTS system_notice_account ON system_notice(account_id);
CREATE INDEX IF NOT EXISTS system_notice_pending ON system_notice(status, dedup_key);

-- One row per learning check (per context group): outcome code, counts, the notice it produced.
CREATE TABLE IF NOT EXISTS learning_run(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  context_group_id INTEGER,
  started_at INTEGER NOT NULL,
  decisions INTEGER NOT NULL,
  agreement REAL,
  outcome TEXT NOT NULL,
  notice_id INTEGER
) STRICT;
CREATE INDEX IF NOT EXISTS learning_run_group ON learning_run(context_group_id);
