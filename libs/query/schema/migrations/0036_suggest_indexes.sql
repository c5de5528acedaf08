-- The search palette reads these on every keystroke. The folded address and seen name of
-- each person are matched in the index without folding every row again; a person's live
-- messages are counted and dated from the index alone, as are the tallies of what the user
-- sent them. (The address book's indexes the palette reads, made here once, come with the
-- people schema's tables: migration 0064.)
CREATE INDEX IF NOT EXISTS participant_fold
  ON participant(orvel_fold(value_norm), orvel_fold(COALESCE(display_name_seen, '')));
CREATE INDEX IF NOT EXISTS message_from_live
  ON message(from_participant, deleted_at, account_id, sent_at);
CREATE INDEX IF NOT EXISTS sent_recipient_tally
  ON sent_recipient(participant_id, account_id, count, first_at, last_at);
