-- Address searches find senders by the names their messages carried; a file made before
-- gets the table, its triggers and the names already stored once.
CREATE TABLE IF NOT EXISTS sender_name(
  participant_id INTEGER NOT NULL REFERENCES participant ON DELETE CASCADE,
  name TEXT NOT NULL,
  PRIMARY KEY(participant_id, name)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS sender_name_insert AFTER INSERT ON message
  WHEN NEW.from_participant IS NOT NULL AND trim(COALESCE(NEW.from_name, '')) <> ''
BEGIN
  INSERT OR IGNORE INTO sender_name(participant_id, name)
    VALUES(NEW.from_participant, trim(NEW.from_name));
END;
CREATE TRIGGER IF NOT EXISTS sender_name_update AFTER UPDATE OF from_participant, from_name ON message
  WHEN NEW.from_participant IS NOT NULL AND trim(COALESCE(NEW.from_name, '')) <> ''
BEGIN
  INSERT OR IGNORE INTO sender_name(participant_id, name)
    VALUES(NEW.from_participant, trim(NEW.from_name));
END;
INSERT OR IGNORE INTO sender_name(participant_id, name)
  SELECT DISTINCT from_participant, trim(from_name) FROM message
  WHERE from_participant IS NOT NULL AND trim(COALESCE(from_name, '')) <> '';
