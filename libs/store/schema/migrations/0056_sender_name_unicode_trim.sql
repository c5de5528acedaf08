-- The names senders' messages carried are trimmed of all white space, as every other name
-- is, not only of the ASCII space: the triggers are made again with orvel_trim, and the
-- names already stored are trimmed once, with the character pairs of their senders rebuilt.
DROP TRIGGER IF EXISTS sender_name_insert;
DROP TRIGGER IF EXISTS sender_name_update;
CREATE TRIGGER sender_name_insert AFTER INSERT ON message
  WHEN NEW.from_participant IS NOT NULL AND orvel_trim(COALESCE(NEW.from_name, '')) <> ''
BEGIN
  INSERT OR IGNORE INTO sender_name(participant_id, name)
    VALUES(NEW.from_participant, orvel_trim(NEW.from_name));
END;
CREATE TRIGGER sender_name_update AFTER UPDATE OF from_participant, from_name ON message
  WHEN NEW.from_participant IS NOT NULL AND orvel_trim(COALESCE(NEW.from_name, '')) <> ''
BEGIN
  INSERT OR IGNORE INTO sender_name(participant_id, name)
    VALUES(NEW.from_participant, orvel_trim(NEW.from_name));
END;
CREATE TEMP TABLE sender_name_retrimmed AS
  SELECT DISTINCT participant_id FROM sender_name WHERE orvel_trim(name) <> name;
DELETE FROM sender_name_bigram
  WHERE participant_id IN (SELECT participant_id FROM sender_name_retrimmed);
INSERT OR IGNORE INTO sender_name(participant_id, name)
  SELECT participant_id, orvel_trim(name) FROM sender_name
  WHERE orvel_trim(name) <> name AND orvel_trim(name) <> '';
DELETE FROM sender_name WHERE orvel_trim(name) <> name;
INSERT OR IGNORE INTO sender_name_bigram(bigram, participant_id)
  SELECT substr(s.t, j.key + 1, 2), s.participant_id FROM
    (SELECT participant_id, orvel_fold(name) AS t FROM sender_name
     WHERE participant_id IN (SELECT participant_id FROM sender_name_retrimmed)) s,
    json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
      || ']') j;
DROP TABLE sender_name_retrimmed;
