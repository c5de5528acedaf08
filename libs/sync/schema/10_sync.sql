-- 10_sync: owner WP-10 (sync). Only writer: the sync store (libs/sync); other areas read
-- these tables and write only the few columns their owners name.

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

CREATE TABLE identity(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  address TEXT NOT NULL,
  name TEXT,
  reply_to TEXT,
  is_default INTEGER NOT NULL,
  verified INTEGER NOT NULL,
  remote_signature_html TEXT,
  fetched_at INTEGER,
  UNIQUE(account_id, address)
) STRICT;

CREATE TABLE sync_cursor(
  account_id INTEGER PRIMARY KEY REFERENCES account ON DELETE CASCADE,
  phase TEXT NOT NULL,
  start_history_id TEXT,
  history_id TEXT,
  history_page_token TEXT,
  last_applied_record_id TEXT,
  ids_page_token TEXT,
  ids_role INTEGER NOT NULL DEFAULT 0,
  sent_page_token TEXT,
  metadata_cursor INTEGER,
  bodies_cursor INTEGER,
  reconcile_generation INTEGER NOT NULL DEFAULT 0,
  sent_scan_complete INTEGER NOT NULL DEFAULT 0,
  contacts_synced_at INTEGER,
  labels_synced_at INTEGER,
  identities_synced_at INTEGER,
  calendars_synced_at INTEGER,
  sent_scan_started_at INTEGER,
  last_reconcile_at INTEGER,
  last_success_at INTEGER,
  last_error_code TEXT,
  consecutive_failures INTEGER NOT NULL DEFAULT 0,
  engine_version INTEGER NOT NULL
) STRICT;

CREATE TABLE remote_contact(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  source TEXT NOT NULL,
  payload_json TEXT NOT NULL,
  UNIQUE(account_id, remote_id)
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
CREATE INDEX message_from ON message(from_participant, sent_at);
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

CREATE TABLE message_body(
  message_id INTEGER PRIMARY KEY REFERENCES message ON DELETE CASCADE,
  text_plain TEXT,
  reply_text TEXT,
  quote_spans_json TEXT,
  signature_span_json TEXT,
  quote_confidence REAL,
  html_sanitized TEXT,
  html_profile_json TEXT,
  image_tokens_json TEXT,
  links_json TEXT,
  hidden_text_flag INTEGER NOT NULL DEFAULT 0,
  sanitizer_version INTEGER NOT NULL,
  extractor_version INTEGER NOT NULL,
  image_blobs_json TEXT NOT NULL DEFAULT '[]'
) STRICT;

-- Contentless: rowid = message id; texts can be matched, never read back.
CREATE VIRTUAL TABLE message_fts USING fts5(subject, people, body, stems, attachments,
content='', contentless_delete=1, tokenize='unicode61 remove_diacritics 2');

CREATE TABLE calendar(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  name TEXT,
  color TEXT,
  is_primary INTEGER NOT NULL DEFAULT 0,
  selected_home INTEGER NOT NULL DEFAULT 1,
  selected_availability INTEGER NOT NULL DEFAULT 1,
  sync_token TEXT,
  access_role TEXT,
  time_zone TEXT,
  default_reminders_json TEXT,
  sync_from INTEGER,
  sync_to INTEGER,
  position INTEGER,
  UNIQUE(account_id, remote_id)
) STRICT;

CREATE TABLE calendar_event(
  id INTEGER PRIMARY KEY,
  calendar_id INTEGER NOT NULL REFERENCES calendar ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  ical_uid TEXT,
  title TEXT,
  starts_at INTEGER,
  ends_at INTEGER,
  all_day INTEGER NOT NULL,
  location TEXT,
  meet_url TEXT,
  status TEXT,
  my_partstat TEXT,
  event_type TEXT NOT NULL DEFAULT 'default',
  transparency TEXT,
  organizer_email TEXT,
  organizer_name TEXT,
  organizer_self INTEGER NOT NULL DEFAULT 0,
  attendees_json TEXT,
  attendees_omitted INTEGER NOT NULL DEFAULT 0,
  conference_json TEXT,
  start_tz TEXT,
  description TEXT,
  recurring_event_id TEXT,
  reminders_json TEXT,
  html_link TEXT,
  orvel_thread TEXT,
  etag TEXT,
  reminder_overrides_json TEXT,
  ai_event_id INTEGER,
  UNIQUE(calendar_id, remote_id)
) STRICT;
CREATE INDEX calendar_event_time ON calendar_event(starts_at);
CREATE INDEX calendar_event_series ON calendar_event(recurring_event_id);

CREATE TABLE calendar_series(
  id INTEGER PRIMARY KEY,
  calendar_id INTEGER NOT NULL REFERENCES calendar ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  recurrence_json TEXT NOT NULL,
  etag TEXT,
  fetched_at INTEGER NOT NULL,
  master_json TEXT,
  UNIQUE(calendar_id, remote_id)
) STRICT;
