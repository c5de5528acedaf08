-- Every pair of neighbouring characters of each person's folded address and seen name, so
-- that the search palette finds the people holding a two-letter text from one index range
-- in person order instead of matching every person. Kept by triggers as people come, are
-- renamed and go; a change of ICU's lower-casing would need the table filled again.
CREATE TABLE IF NOT EXISTS participant_bigram(
  bigram TEXT NOT NULL,
  participant_id INTEGER NOT NULL,
  PRIMARY KEY(bigram, participant_id)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS participant_bigram_insert AFTER INSERT ON participant BEGIN
  INSERT OR IGNORE INTO participant_bigram(bigram, participant_id)
    SELECT substr(s.t, j.key + 1, 2), NEW.id FROM (SELECT orvel_fold(NEW.value_norm) AS t
      UNION ALL SELECT orvel_fold(COALESCE(NEW.display_name_seen, ''))) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j;
END;
CREATE TRIGGER IF NOT EXISTS participant_bigram_delete AFTER DELETE ON participant BEGIN
  DELETE FROM participant_bigram WHERE participant_id = OLD.id AND bigram IN (
    SELECT substr(s.t, j.key + 1, 2) FROM (SELECT orvel_fold(OLD.value_norm) AS t
      UNION ALL SELECT orvel_fold(COALESCE(OLD.display_name_seen, ''))) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j);
END;
CREATE TRIGGER IF NOT EXISTS participant_bigram_update AFTER UPDATE OF value_norm,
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
INSERT OR IGNORE INTO participant_bigram(bigram, participant_id)
  SELECT substr(s.t, j.key + 1, 2), s.id FROM (SELECT id, orvel_fold(value_norm) AS t
    FROM participant UNION ALL
    SELECT id, orvel_fold(COALESCE(display_name_seen, '')) FROM participant) s,
    json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
      || ']') j;
