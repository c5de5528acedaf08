-- 50_triage: owner WP-14 (triage). The daily digest and its items.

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
