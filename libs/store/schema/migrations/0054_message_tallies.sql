-- Progress reports read the per-state message tallies; a file made before them gets the table,
-- its triggers and its first contents once.
CREATE TABLE IF NOT EXISTS message_count(
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  body_state TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(account_id, body_state)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS message_count_insert AFTER INSERT ON message WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO message_count(account_id, body_state, n) VALUES(NEW.account_id, NEW.body_state, 1)
    ON CONFLICT(account_id, body_state) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER IF NOT EXISTS message_count_delete AFTER DELETE ON message WHEN OLD.deleted_at IS NULL
BEGIN
  UPDATE message_count SET n = n - 1
    WHERE account_id = OLD.account_id AND body_state = OLD.body_state;
END;
CREATE TRIGGER IF NOT EXISTS message_count_update AFTER UPDATE OF account_id, body_state, deleted_at ON message
  WHEN OLD.account_id <> NEW.account_id OR OLD.body_state <> NEW.body_state
    OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)
BEGIN
  UPDATE message_count SET n = n - 1
    WHERE OLD.deleted_at IS NULL AND account_id = OLD.account_id AND body_state = OLD.body_state;
  INSERT INTO message_count(account_id, body_state, n)
    SELECT NEW.account_id, NEW.body_state, 1 WHERE NEW.deleted_at IS NULL
    ON CONFLICT(account_id, body_state) DO UPDATE SET n = n + 1;
END;
DELETE FROM message_count;
INSERT INTO message_count(account_id, body_state, n)
  SELECT account_id, body_state, count(*) FROM message WHERE deleted_at IS NULL
  GROUP BY account_id, body_state;
