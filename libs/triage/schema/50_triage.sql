-- 50_triage: owner WP-14 (triage). Only writer: orvel-triage. Placements, prompt-view answers,
-- rules, suggestions, the owner's corrections, extractions, the digest and AI calendar events.

-- decided_by: triage writes the contract DecidedBy wire strings; legacy 'ai' (= llm) is
-- still accepted.
CREATE TABLE classification(
  message_id INTEGER PRIMARY KEY REFERENCES message ON DELETE CASCADE,
  category TEXT NOT NULL,
  urgent INTEGER NOT NULL,
  confidence REAL,
  scores_json TEXT,
  why TEXT,
  needs_reply INTEGER,
  decided_by TEXT NOT NULL CHECK(decided_by IN ('rule', 'gate', 'llm', 'ai', 'user', 'fallback',
                                                'vip')),
  model TEXT,
  prompt_version INTEGER,
  one_liner TEXT,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX classification_time ON classification(created_at);

CREATE TABLE view_membership(
  view_id INTEGER NOT NULL,
  message_id INTEGER NOT NULL REFERENCES message ON DELETE CASCADE,
  yes INTEGER NOT NULL,
  confidence REAL,
  why TEXT,
  source_version INTEGER NOT NULL,
  PRIMARY KEY(view_id, message_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX view_membership_message ON view_membership(message_id);

-- status 'deferred': an AI apply waiting until the conversation leaves the screen.
-- scope_json: {"accountIds": null | [ids]}; predicate_ast_json: archive, kind, learned, lift,
-- matcher (compact, keys sorted).
CREATE TABLE rule(id INTEGER PRIMARY KEY, scope_json TEXT NOT NULL, priority INTEGER NOT NULL, predicate_ast_json TEXT NOT NULL,
  route TEXT NOT NULL, enabled INTEGER NOT NULL, origin TEXT NOT NULL, created_at INTEGER NOT NULL) STRICT;

-- It also holds eval labels (kind 'eval_label').
CREATE TABLE feedback(
  id INTEGER PRIMARY KEY,
  account_id INTEGER,
  message_id INTEGER,
  participant_id INTEGER,
  kind TEXT NOT NULL,
  from_value TEXT,
  to_value TEXT,
  note TEXT,
  draft_id TEXT,
  edit_ratio REAL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX feedback_account ON feedback(account_id);

CREATE TABLE suggestion(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  conversation_id INTEGER,
  message_id INTEGER,
  kind TEXT NOT NULL,
  params_json TEXT,
  why TEXT,
  confidence REAL,
  draft_id TEXT,
  source_version INTEGER NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('pending', 'accepted', 'rejected', 'expired', 'superseded',
                                        'auto_applied', 'deferred')),
  action_id TEXT,
  created_at INTEGER NOT NULL,
  decided_at INTEGER
) STRICT;
CREATE INDEX suggestion_pending ON suggestion(status, kind) WHERE status = 'pending';
CREATE INDEX suggestion_account ON suggestion(account_id);
CREATE INDEX suggestion_conversation ON suggestion(conversation_id);
CREATE INDEX suggestion_time ON suggestion(created_at);
CREATE INDEX suggestion_action ON suggestion(action_id);

-- The owner's to-dos. message_id has no foreign key: a to-do outlives its message.
-- status is 'open', 'done' or 'dismissed'; a NULL confidence marks a row the owner edited.
CREATE TABLE todo(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  message_id INTEGER,
  text TEXT NOT NULL,
  due_at INTEGER,
  owner TEXT NOT NULL CHECK(owner IN ('me', 'them')),
  status TEXT NOT NULL,
  confidence REAL,
  created_at INTEGER NOT NULL
) STRICT;
CREATE INDEX todo_account ON todo(account_id, status);
CREATE INDEX todo_message ON todo(message_id);

CREATE TABLE extraction(
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES message ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('otp', 'magic_link', 'paper', 'invite', 'meeting')),
  data_json TEXT NOT NULL,
  trusted INTEGER NOT NULL,
  expires_at INTEGER,
  consumed_at INTEGER,
  UNIQUE(message_id, kind)
) STRICT;
-- The unconsumed codes by when they expire, for the sweep before each classify commit.
CREATE INDEX extraction_expiring ON extraction(expires_at)
  WHERE kind IN ('otp', 'magic_link') AND consumed_at IS NULL;

CREATE TABLE digest(
  id INTEGER PRIMARY KEY,
  day TEXT NOT NULL UNIQUE,
  view_key TEXT NOT NULL,
  seen_at INTEGER,
  archived_at INTEGER
) STRICT;

-- Items of deleted messages stay until removed; every read hides them.
CREATE TABLE digest_item(
  digest_id INTEGER NOT NULL REFERENCES digest ON DELETE CASCADE,
  message_id INTEGER NOT NULL,
  one_liner TEXT NOT NULL,
  PRIMARY KEY(digest_id, message_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX digest_item_message ON digest_item(message_id);

-- One row per meeting read out of mail; shown beside the provider's events while proposed.
CREATE TABLE calendar_ai_event(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  thread_id INTEGER,
  title TEXT NOT NULL,
  starts_at INTEGER NOT NULL,
  ends_at INTEGER,
  all_day INTEGER NOT NULL DEFAULT 0,
  location TEXT,
  status TEXT NOT NULL DEFAULT 'proposed' CHECK(status IN ('proposed', 'linked', 'confirmed',
                                                          'dismissed')),
  event_id INTEGER,
  match_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  dismissed_at INTEGER,
  notes TEXT,
  details_at INTEGER
) STRICT;
CREATE INDEX calendar_ai_event_account ON calendar_ai_event(account_id, starts_at);
CREATE INDEX calendar_ai_event_thread ON calendar_ai_event(thread_id);

-- The letters of each AI event; a message is a letter of at most one.
CREATE TABLE calendar_ai_event_source(
  message_id INTEGER PRIMARY KEY REFERENCES message ON DELETE CASCADE,
  ai_event_id INTEGER NOT NULL REFERENCES calendar_ai_event ON DELETE CASCADE,
  thread_id INTEGER NOT NULL,
  added_at INTEGER NOT NULL
) STRICT;
CREATE INDEX calendar_ai_event_source_event ON calendar_ai_event_source(ai_event_id);

-- One row per sent message the AI looked at, with the outcome and the suggestion or AI
-- action it made; never checked twice.
CREATE TABLE ai_track_check(
  message_id INTEGER PRIMARY KEY REFERENCES message ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  checked_at INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  days INTEGER,
  why TEXT,
  attachments INTEGER NOT NULL DEFAULT 0,
  suggestion_id INTEGER,
  action_id TEXT
) STRICT;
CREATE INDEX ai_track_check_account ON ai_track_check(account_id);

-- The owner's explicit Track labels (Teach AI pills and comments; days NULL = not track; no
-- foreign key: the rows survive Clean and resync and are re-attached to the new message
-- rows, and the triage erase hook deletes them).
CREATE TABLE track_label(
  message_id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  days INTEGER,
  note TEXT,
  source TEXT NOT NULL,
  labeled_at INTEGER NOT NULL
) STRICT;
-- Erase hook and rules range.
CREATE INDEX track_label_account ON track_label(account_id, labeled_at);

-- Where each invitation or mail meeting starts and which invitation it is a version of: the
-- Home list reads only the rows of its window and the other versions of those.
CREATE INDEX extraction_invite_start ON extraction((CASE WHEN json_valid(data_json)
  THEN COALESCE(json_extract(data_json, '$.invite.startsAt'),
                json_extract(data_json, '$.meeting.when')) END))
  WHERE kind IN ('invite', 'meeting');
CREATE INDEX extraction_invite_uid ON extraction((CASE WHEN json_valid(data_json)
  THEN json_extract(data_json, '$.uid') END))
  WHERE kind IN ('invite', 'meeting');
