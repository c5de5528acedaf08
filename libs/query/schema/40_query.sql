-- 40_query: owner WP-13 (query). Embedding spaces and the records of stored vectors
-- (the vectors themselves live in embedding_vec, created at open).

CREATE TABLE embedding_space(
  id INTEGER PRIMARY KEY,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  dims INTEGER NOT NULL,
  metric TEXT NOT NULL,
  prep_version INTEGER NOT NULL
) STRICT;

-- id is also the rowid of the vector in embedding_vec.
CREATE TABLE embedding_record(
  id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL,
  context_group_id INTEGER NOT NULL,
  message_id INTEGER,
  knowledge_item_id INTEGER,
  space_id INTEGER NOT NULL,
  source_version INTEGER NOT NULL
) STRICT;
CREATE INDEX embedding_record_account ON embedding_record(account_id);
CREATE INDEX embedding_record_message ON embedding_record(message_id);

-- Views (pills): the built-in views with fixed ids and the user's prompt and rule views.
-- rule is compiled again at every read (relative dates); rule_ast_json is kept for
-- diagnostics only. account_scope_json: a JSON array of account ids, NULL for every account.
CREATE TABLE view_def(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK(kind IN ('system', 'prompt', 'rule')),
  key TEXT UNIQUE,
  name TEXT NOT NULL,
  ord INTEGER NOT NULL,
  visible INTEGER NOT NULL,
  prompt TEXT,
  rule_ast_json TEXT,
  account_scope_json TEXT,
  activated_at INTEGER,
  created_at INTEGER NOT NULL,
  icon TEXT,
  rule TEXT
) STRICT;

INSERT OR IGNORE INTO view_def(id, kind, key, name, ord, visible, created_at) VALUES
  (1, 'system', 'primary', 'Primary', 1, 1, 0),
  (2, 'system', 'urgent', 'Urgent', 2, 1, 0),
  (11, 'system', 'other', 'Other', 3, 1, 0),
  (3, 'system', 'aside', 'Aside', 4, 1, 0),
  (4, 'system', 'gated', 'Gated', 5, 1, 0),
  (5, 'system', 'notifications', 'Notifications', 6, 1, 0),
  (10, 'system', 'deliveries', 'Deliveries', 7, 1, 0),
  (6, 'system', 'paper_trail', 'Paper trail', 8, 1, 0),
  (7, 'system', 'bullshit', 'Bullshit', 9, 1, 0),
  (8, 'system', 'spam', 'Spam', 10, 1, 0),
  (9, 'system', 'blocked', 'Blocked', 11, 1, 0);

-- Saved searches (the search chips). Ids are allocated past every id the action journal
-- still names, so an old undo never meets a newer row. account_scope_json as in view_def.
CREATE TABLE saved_search(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  account_scope_json TEXT,
  ord INTEGER NOT NULL
) STRICT;

-- The search palette reads these on every keystroke. The folded address and seen name of
-- each person are matched in the index without folding every row again, as are the tallies
-- of what the user sent them. A person's live messages are counted and dated, a `from:`
-- search gathers their conversations and the rule review counts a sender's incoming mail
-- from the mailbox's sender index alone (message_from), which carries every column those
-- reads test. (The address book's own indexes, the folded contact names and each person's
-- confirmed contacts, are the people schema's.)
CREATE INDEX participant_fold
  ON participant(orvel_fold(value_norm), orvel_fold(COALESCE(display_name_seen, '')));
CREATE INDEX sent_recipient_tally
  ON sent_recipient(participant_id, account_id, count, first_at, last_at);

-- What each person sent the user, per account and over live messages only, kept as the
-- messages come, go and change: the search palette ranks the people matching each keystroke
-- from one row each instead of reading every message of theirs. A first or last moment that
-- leaves is found again from the sender index, walked from that end.
CREATE TABLE received_tally(
  participant_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  count INTEGER NOT NULL,
  first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  PRIMARY KEY(participant_id, account_id)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER received_tally_insert AFTER INSERT ON message
WHEN NEW.from_participant IS NOT NULL AND NEW.deleted_at IS NULL BEGIN
  INSERT INTO received_tally(participant_id, account_id, count, first_at, last_at)
    VALUES(NEW.from_participant, NEW.account_id, 1, NEW.sent_at, NEW.sent_at)
    ON CONFLICT(participant_id, account_id) DO UPDATE SET count = count + 1,
      first_at = min(first_at, excluded.first_at), last_at = max(last_at, excluded.last_at);
END;
CREATE TRIGGER received_tally_delete AFTER DELETE ON message
WHEN OLD.from_participant IS NOT NULL AND OLD.deleted_at IS NULL BEGIN
  DELETE FROM received_tally WHERE participant_id = OLD.from_participant
    AND account_id = OLD.account_id AND count <= 1;
  UPDATE received_tally SET count = count - 1,
    first_at = CASE WHEN first_at < OLD.sent_at THEN first_at ELSE (SELECT MIN(m.sent_at)
      FROM message m WHERE m.from_participant = OLD.from_participant AND m.deleted_at IS NULL
      AND m.account_id = OLD.account_id) END,
    last_at = CASE WHEN last_at > OLD.sent_at THEN last_at ELSE (SELECT MAX(m.sent_at)
      FROM message m WHERE m.from_participant = OLD.from_participant AND m.deleted_at IS NULL
      AND m.account_id = OLD.account_id) END
    WHERE participant_id = OLD.from_participant AND account_id = OLD.account_id;
END;
CREATE TRIGGER received_tally_update AFTER UPDATE OF from_participant, account_id, sent_at,
  deleted_at ON message
WHEN (OLD.from_participant IS NOT NULL AND OLD.deleted_at IS NULL OR
      NEW.from_participant IS NOT NULL AND NEW.deleted_at IS NULL) AND
     (OLD.from_participant IS NOT NEW.from_participant OR OLD.account_id <> NEW.account_id OR
      OLD.sent_at <> NEW.sent_at OR OLD.deleted_at IS NOT NEW.deleted_at) BEGIN
  INSERT INTO received_tally(participant_id, account_id, count, first_at, last_at)
    SELECT NEW.from_participant, NEW.account_id, 1, NEW.sent_at, NEW.sent_at
    WHERE NEW.from_participant IS NOT NULL AND NEW.deleted_at IS NULL
    ON CONFLICT(participant_id, account_id) DO UPDATE SET count = count + 1,
      first_at = min(first_at, excluded.first_at), last_at = max(last_at, excluded.last_at);
  DELETE FROM received_tally WHERE OLD.from_participant IS NOT NULL AND OLD.deleted_at IS NULL
    AND participant_id = OLD.from_participant AND account_id = OLD.account_id AND count <= 1;
  UPDATE received_tally SET count = count - 1,
    first_at = CASE WHEN first_at < OLD.sent_at THEN first_at ELSE (SELECT MIN(m.sent_at)
      FROM message m WHERE m.from_participant = OLD.from_participant AND m.deleted_at IS NULL
      AND m.account_id = OLD.account_id) END,
    last_at = CASE WHEN last_at > OLD.sent_at THEN last_at ELSE (SELECT MAX(m.sent_at)
      FROM message m WHERE m.from_participant = OLD.from_participant AND m.deleted_at IS NULL
      AND m.account_id = OLD.account_id) END
    WHERE OLD.from_participant IS NOT NULL AND OLD.deleted_at IS NULL
      AND participant_id = OLD.from_participant AND account_id = OLD.account_id;
END;
-- Attachment names are matched folded, from the index, rather than folding every name.
CREATE INDEX attachment_fold ON attachment(orvel_fold(filename_safe), message_id)
  WHERE is_inline = 0;

-- Every pair of neighbouring characters of each person's folded address and seen name, so
-- that the search palette finds the people holding a two-letter text from one index range
-- in person order instead of matching every person. Kept by triggers as people come, are
-- renamed and go; a change of ICU's lower-casing would need the table filled again.
CREATE TABLE participant_bigram(
  bigram TEXT NOT NULL,
  participant_id INTEGER NOT NULL,
  PRIMARY KEY(bigram, participant_id)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER participant_bigram_insert AFTER INSERT ON participant BEGIN
  INSERT OR IGNORE INTO participant_bigram(bigram, participant_id)
    SELECT substr(s.t, j.key + 1, 2), NEW.id FROM (SELECT orvel_fold(NEW.value_norm) AS t
      UNION ALL SELECT orvel_fold(COALESCE(NEW.display_name_seen, ''))) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j;
END;
CREATE TRIGGER participant_bigram_delete AFTER DELETE ON participant BEGIN
  DELETE FROM participant_bigram WHERE participant_id = OLD.id AND bigram IN (
    SELECT substr(s.t, j.key + 1, 2) FROM (SELECT orvel_fold(OLD.value_norm) AS t
      UNION ALL SELECT orvel_fold(COALESCE(OLD.display_name_seen, ''))) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j);
END;
CREATE TRIGGER participant_bigram_update AFTER UPDATE OF value_norm,
  display_name_seen ON participant
WHEN OLD.value_norm IS NOT NEW.value_norm OR
     OLD.display_name_seen IS NOT NEW.display_name_seen BEGIN
  DELETE FROM participant_bigram WHERE participant_id = OLD.id AND bigram IN (
    SELECT substr(s.t, j.key + 1, 2) FROM (SELECT orvel_fold(OLD.value_norm) AS t
      UNION ALL SELECT orvel_fold(COALESCE(OLD.display_name_seen, ''))) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j);
  INSERT OR IGNORE INTO participant_bigram(bigram, participant_id)
    SELECT substr(s.t, j.key + 1, 2), NEW.id FROM (SELECT orvel_fold(NEW.value_norm) AS t
      UNION ALL SELECT orvel_fold(COALESCE(NEW.display_name_seen, ''))) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j;
END;
