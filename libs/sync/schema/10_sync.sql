-- 10_sync: owner WP-10 (sync). Only writer: the sync store (libs/sync); other areas read
-- these tables and write only the few columns their owners name. The recipients, sent
-- counts and attachments are the mailbox's (10_mailbox.sql): sync changes them through
-- store::mailbox.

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
-- The index's blocks sized to the encrypted page: a page keeps 80 bytes for its IV and HMAC,
-- so blocks of the engine's default size (4,050 bytes, for a plain 4,096-byte page) each
-- spilled a few hundred bytes onto a second page, written and read with it.
INSERT INTO message_fts(message_fts, rank) VALUES('pgsz', 3970);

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

-- Series an occurrence of which changed since their rule was read, marked in the write that
-- stores the change: the rule is read again, by this import or a later one.
CREATE TABLE calendar_series_stale(
  series_id INTEGER PRIMARY KEY REFERENCES calendar_series ON DELETE CASCADE
) STRICT;

-- Fetches a background step recorded in the same write as what called for them, each kept
-- until the write that does it: a run cut short in between leaves them to the next one.
-- 'starred_thread': the thread of a new starred stub, whose other messages are to be
-- stubbed.
CREATE TABLE fetch_pending(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('starred_thread')),
  remote_id TEXT NOT NULL,
  UNIQUE(account_id, kind, remote_id)
) STRICT;
