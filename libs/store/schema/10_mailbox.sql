-- 10_mailbox: owner store (the mailbox module). The shared mailbox data every domain reads:
-- accounts and their context groups, labels, conversations, participants, logical and
-- stored messages, each message's labels, recipients and attachments, the per-account
-- counts of sent mail, the label intents laid over the labels until the provider has them,
-- and the field versions of journaled writes. Other areas read these
-- tables through the views over them and change their rows only through store::mailbox
-- (orvel/store/mailbox.h) and store::field_version, in their own transaction.

CREATE TABLE context_group(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  policy_json TEXT NOT NULL DEFAULT '{}'
) STRICT;

CREATE TABLE account(
  id INTEGER PRIMARY KEY,
  channel_kind TEXT NOT NULL,
  provider TEXT NOT NULL,
  address TEXT NOT NULL UNIQUE,
  display_name TEXT,
  sender_name TEXT,
  color_hue INTEGER NOT NULL,
  ord INTEGER NOT NULL,
  status TEXT NOT NULL CHECK(status IN ('connecting', 'syncing', 'ok', 'reauth_required',
                                        'paused', 'error', 'removing')),
  status_code TEXT,
  granted_scopes TEXT NOT NULL,
  can_write INTEGER NOT NULL,
  sync_depth_months INTEGER,
  context_group_id INTEGER NOT NULL REFERENCES context_group,
  default_identity_id INTEGER,
  created_at INTEGER NOT NULL,
  paused INTEGER NOT NULL DEFAULT 0,
  ai_enabled INTEGER NOT NULL DEFAULT 1,
  notifications_enabled INTEGER NOT NULL DEFAULT 1,
  notification_kinds_json TEXT NOT NULL DEFAULT '[]'
) STRICT;

CREATE TABLE label(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  color TEXT,
  hidden INTEGER NOT NULL DEFAULT 0,
  UNIQUE(account_id, remote_id)
) STRICT;

CREATE TABLE conversation(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  subject_norm TEXT,
  UNIQUE(account_id, remote_id)
) STRICT;

CREATE TABLE participant(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL,
  value_norm TEXT NOT NULL,
  domain TEXT,
  registrable_domain TEXT,
  display_name_seen TEXT,
  UNIQUE(kind, value_norm)
) STRICT;
CREATE INDEX participant_domain ON participant(registrable_domain);

CREATE TABLE logical_message(
  id INTEGER PRIMARY KEY,
  rfc_id_norm TEXT NOT NULL,
  from_participant INTEGER,
  date_minute INTEGER NOT NULL,
  subject_norm TEXT,
  body_hash BLOB,
  auth_key TEXT
) STRICT;
CREATE INDEX logical_rfc ON logical_message(rfc_id_norm);

CREATE TABLE message(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  conversation_id INTEGER NOT NULL REFERENCES conversation ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  rfc_message_id TEXT,
  in_reply_to TEXT,
  refs_json TEXT,
  logical_id INTEGER REFERENCES logical_message,
  from_participant INTEGER REFERENCES participant,
  from_name TEXT,
  sent_at INTEGER NOT NULL,
  internal_at INTEGER NOT NULL,
  subject TEXT,
  snippet TEXT,
  size INTEGER,
  has_attachments INTEGER NOT NULL DEFAULT 0,
  is_outgoing INTEGER NOT NULL,
  list_id TEXT,
  list_unsubscribe TEXT,
  list_unsubscribe_post TEXT,
  auto_submitted TEXT,
  precedence TEXT,
  auth_json TEXT,
  dkim_domain TEXT,
  lang TEXT,
  body_state TEXT NOT NULL CHECK(body_state IN ('stub', 'metadata', 'raw', 'failed')),
  raw_blob_id INTEGER REFERENCES blob,
  labels_history_id TEXT,
  labels_stale INTEGER NOT NULL DEFAULT 0,
  body_hash TEXT,
  send_id TEXT,
  deleted_at INTEGER,
  deleted_history_id TEXT,
  UNIQUE(account_id, remote_id)
) STRICT;
CREATE INDEX message_conv_time ON message(conversation_id, sent_at);
CREATE INDEX message_rfcid ON message(rfc_message_id);
-- A sender's mail newest first (the id breaks ties), live or not, incoming or not, with the
-- account and the conversation: the proposals of sender rules read their examples here, and
-- a person's live messages are counted and dated and their conversations gathered, from the
-- index alone, as each further index keyed by sender would cost a page in every commit that
-- stores a message. Not partial: a read that names its senders by a sub-select (`IN (SELECT
-- ...)`) could not use an index limited to messages with a sender. The stubs, which have no
-- sender yet, sit together at its start.
CREATE INDEX message_from ON message(from_participant, sent_at, id, deleted_at, is_outgoing,
  account_id, conversation_id);
CREATE INDEX message_logical ON message(logical_id);
-- Messages whose labels must be read again are few; each pass asks for them.
CREATE INDEX message_stale_labels ON message(account_id, id) WHERE labels_stale = 1;
-- The next work of a sync is picked newest first within one body state among live
-- messages; a selection that tests each message's labels walks this index alone.
CREATE INDEX message_live_state_time ON message(account_id, body_state, internal_at, id)
  WHERE deleted_at IS NULL;
-- Retention's protection of threads with a stored raw copy or recent mail, read per batch.
CREATE INDEX message_raw_conversation ON message(account_id, conversation_id)
  WHERE raw_blob_id IS NOT NULL;
CREATE INDEX message_live_received ON message(account_id, internal_at) WHERE deleted_at IS NULL;

CREATE TABLE message_label(
  message_id INTEGER NOT NULL REFERENCES message ON DELETE CASCADE,
  label_id INTEGER NOT NULL REFERENCES label ON DELETE CASCADE,
  PRIMARY KEY(message_id, label_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX message_label_label ON message_label(label_id, message_id);

CREATE TABLE message_recipient(
  message_id INTEGER NOT NULL REFERENCES message ON DELETE CASCADE,
  role TEXT NOT NULL,
  ord INTEGER NOT NULL,
  participant_id INTEGER NOT NULL REFERENCES participant,
  name TEXT,
  PRIMARY KEY(message_id, role, ord)
) STRICT, WITHOUT ROWID;
CREATE INDEX recipient_participant ON message_recipient(participant_id);

CREATE TABLE sent_recipient(
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  participant_id INTEGER NOT NULL,
  first_at INTEGER,
  last_at INTEGER,
  count INTEGER NOT NULL,
  PRIMARY KEY(account_id, participant_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX sent_recipient_participant ON sent_recipient(participant_id);

CREATE TABLE attachment(
  id INTEGER PRIMARY KEY,
  message_id INTEGER NOT NULL REFERENCES message ON DELETE CASCADE,
  part_id TEXT NOT NULL,
  remote_attachment_id TEXT,
  filename_raw TEXT,
  filename_safe TEXT NOT NULL,
  mime_declared TEXT,
  mime_sniffed TEXT,
  size INTEGER,
  content_id TEXT,
  is_inline INTEGER NOT NULL,
  danger TEXT NOT NULL CHECK(danger IN ('openable', 'in_app', 'save_only')),
  blob_id INTEGER REFERENCES blob,
  sha256 BLOB,
  UNIQUE(message_id, part_id)
) STRICT;

CREATE TABLE field_version(
  entity TEXT NOT NULL,
  entity_key TEXT NOT NULL,
  field TEXT NOT NULL,
  last_action_id TEXT,
  version INTEGER NOT NULL,
  PRIMARY KEY(entity, entity_key, field)
) STRICT, WITHOUT ROWID;

CREATE TABLE label_intent(
  message_id INTEGER NOT NULL REFERENCES message ON DELETE CASCADE,
  label_id INTEGER NOT NULL REFERENCES label,
  desired INTEGER NOT NULL,
  action_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  inflight_version INTEGER,
  inflight_unresolved INTEGER NOT NULL DEFAULT 0,
  baseline_history_id TEXT,
  state TEXT NOT NULL CHECK(state IN ('pending', 'in_flight', 'delivered', 'failed')),
  attempts INTEGER NOT NULL DEFAULT 0,
  next_at INTEGER NOT NULL,
  delivered_at INTEGER,
  last_error TEXT,
  PRIMARY KEY(message_id, label_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX label_intent_due ON label_intent(state, next_at);
CREATE INDEX label_intent_label ON label_intent(label_id);
