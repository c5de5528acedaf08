-- What each person sent the user, per account and over live messages only, kept as the
-- messages come, go and change: the search palette ranks the people matching each keystroke
-- from one row each instead of reading every message of theirs. A first or last moment that
-- leaves is found again from message_from_live, one index probe.
CREATE TABLE IF NOT EXISTS received_tally(
  participant_id INTEGER NOT NULL,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  count INTEGER NOT NULL,
  first_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL,
  PRIMARY KEY(participant_id, account_id)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS received_tally_insert AFTER INSERT ON message
WHEN NEW.from_participant IS NOT NULL AND NEW.deleted_at IS NULL BEGIN
  INSERT INTO received_tally(participant_id, account_id, count, first_at, last_at)
    VALUES(NEW.from_participant, NEW.account_id, 1, NEW.sent_at, NEW.sent_at)
    ON CONFLICT(participant_id, account_id) DO UPDATE SET count = count + 1,
      first_at = min(first_at, excluded.first_at), last_at = max(last_at, excluded.last_at);
END;
CREATE TRIGGER IF NOT EXISTS received_tally_delete AFTER DELETE ON message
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
CREATE TRIGGER IF NOT EXISTS received_tally_update AFTER UPDATE OF from_participant, account_id, sent_at,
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
INSERT OR REPLACE INTO received_tally(participant_id, account_id, count, first_at, last_at)
  SELECT from_participant, account_id, COUNT(*), MIN(sent_at), MAX(sent_at) FROM message
  WHERE from_participant IS NOT NULL AND deleted_at IS NULL GROUP BY from_participant, account_id;
-- Attachment names are matched folded, from the index, rather than folding every name.
CREATE INDEX IF NOT EXISTS attachment_fold ON attachment(orvel_fold(filename_safe), message_id)
  WHERE is_inline = 0;
