-- 30_people: owned by the people area, its only writer. Contacts and their addresses,
-- sender and domain policies, and the archives of trimmed mail with the triggers that keep
-- them free of messages stored again.

CREATE TABLE contact(
  id INTEGER PRIMARY KEY,
  name TEXT,
  company TEXT,
  title TEXT,
  notes TEXT,
  source TEXT NOT NULL CHECK(source IN ('google', 'ai', 'manual', 'derived')),
  provenance_json TEXT,
  merged_into INTEGER,
  device_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

CREATE TABLE contact_address(
  contact_id INTEGER NOT NULL REFERENCES contact ON DELETE CASCADE,
  participant_id INTEGER NOT NULL,
  confirmed INTEGER NOT NULL,
  source_account_id INTEGER,
  google_confirmed INTEGER NOT NULL DEFAULT 0,
  user_confirmed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(contact_id, participant_id)
) STRICT, WITHOUT ROWID;
-- A Google contact by the remote row it mirrors (read only from valid provenance).
CREATE INDEX contact_remote ON contact(
  CASE WHEN json_valid(provenance_json) THEN json_extract(provenance_json, '$.remote') END)
  WHERE source = 'google';
CREATE INDEX contact_address_participant ON contact_address(participant_id);
CREATE INDEX contact_address_account ON contact_address(source_account_id);
-- The search palette matches the folded name of each unmerged contact in the index, without
-- folding every row again, and reads a person's confirmed contacts from the index alone.
CREATE INDEX contact_fold ON contact(orvel_fold(COALESCE(name, ''))) WHERE merged_into IS NULL;
CREATE INDEX contact_address_confirmed ON contact_address(participant_id, confirmed, contact_id);

-- 'gated' is COMPUTED, never stored.
CREATE TABLE sender_policy(
  participant_id INTEGER PRIMARY KEY,
  vip INTEGER NOT NULL DEFAULT 0,
  blocked INTEGER NOT NULL DEFAULT 0,
  gate_decision TEXT NOT NULL DEFAULT 'none' CHECK(gate_decision IN ('none', 'approved', 'blocked')),
  route_view TEXT,
  never_ai INTEGER NOT NULL DEFAULT 0,
  image_policy TEXT,
  decided_at INTEGER,
  device_id TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  lookalike INTEGER NOT NULL DEFAULT 0,
  lookalike_of TEXT,
  lookalike_at INTEGER
) STRICT;

CREATE TABLE domain_policy(
  domain TEXT PRIMARY KEY,
  image_policy TEXT,
  never_ai INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE TABLE received_archive(
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  participant_id INTEGER NOT NULL,
  from_name TEXT,
  sent_at INTEGER NOT NULL,
  internal_at INTEGER NOT NULL,
  junk INTEGER NOT NULL DEFAULT 0,
  personal INTEGER NOT NULL DEFAULT 1,
  automated INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(account_id, remote_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX received_archive_participant ON received_archive(participant_id, sent_at);
-- The sender-name rule asks for a person's newest From name; most of a person's messages may
-- carry none, so only the named live ones are indexed and the answer is the first entry.
CREATE INDEX message_from_named ON message(from_participant, sent_at)
  WHERE deleted_at IS NULL AND trim(COALESCE(from_name, '')) <> '';

-- A message stored again leaves the archive.
CREATE TRIGGER received_archive_stored AFTER INSERT ON message
WHEN NEW.from_participant IS NOT NULL BEGIN
  DELETE FROM received_archive WHERE account_id = NEW.account_id AND remote_id = NEW.remote_id;
END;
CREATE TRIGGER received_archive_hydrated AFTER UPDATE OF from_participant ON message
WHEN NEW.from_participant IS NOT NULL BEGIN
  DELETE FROM received_archive WHERE account_id = NEW.account_id AND remote_id = NEW.remote_id;
END;
-- The owner's sent mail that retention trimmed, one row per message and recipient.
CREATE TABLE sent_archive(
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  remote_id TEXT NOT NULL,
  participant_id INTEGER NOT NULL,
  role TEXT NOT NULL,
  name TEXT,
  from_participant INTEGER NOT NULL,
  rfc_message_id TEXT,
  draft INTEGER NOT NULL DEFAULT 0,
  sent_at INTEGER NOT NULL,
  internal_at INTEGER NOT NULL,
  archived_at INTEGER NOT NULL,
  PRIMARY KEY(account_id, remote_id, participant_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX sent_archive_participant ON sent_archive(participant_id, sent_at);
CREATE TRIGGER sent_archive_stored AFTER INSERT ON message
WHEN NEW.from_participant IS NOT NULL BEGIN
  DELETE FROM sent_archive WHERE account_id = NEW.account_id AND remote_id = NEW.remote_id;
END;
CREATE TRIGGER sent_archive_hydrated AFTER UPDATE OF from_participant ON message
WHEN NEW.from_participant IS NOT NULL BEGIN
  DELETE FROM sent_archive WHERE account_id = NEW.account_id AND remote_id = NEW.remote_id;
END;
