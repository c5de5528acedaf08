-- Address searches find senders by the character pairs of the names their messages carried;
-- a file made before gets the table, its triggers and the pairs of the names already stored.
CREATE TABLE IF NOT EXISTS sender_name_bigram(
  bigram TEXT NOT NULL,
  participant_id INTEGER NOT NULL,
  PRIMARY KEY(bigram, participant_id)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS sender_name_bigram_insert AFTER INSERT ON sender_name BEGIN
  INSERT OR IGNORE INTO sender_name_bigram(bigram, participant_id)
    SELECT substr(s.t, j.key + 1, 2), NEW.participant_id FROM
      (SELECT orvel_fold(NEW.name) AS t) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j;
END;
CREATE TRIGGER IF NOT EXISTS sender_name_bigram_delete AFTER DELETE ON participant BEGIN
  DELETE FROM sender_name_bigram WHERE participant_id = OLD.id;
END;
INSERT OR IGNORE INTO sender_name_bigram(bigram, participant_id)
  SELECT substr(s.t, j.key + 1, 2), s.participant_id FROM
    (SELECT participant_id, orvel_fold(name) AS t FROM sender_name) s,
    json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
      || ']') j;
