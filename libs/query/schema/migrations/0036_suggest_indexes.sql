-- The search palette reads these on every keystroke. The folded address and seen name of
-- each person, and the folded name of each unmerged contact, are matched in the index
-- without folding every row again; a person's live messages are counted and dated from
-- the index alone, as are the tallies of what the user sent them and their confirmed
-- contacts.
CREATE INDEX IF NOT EXISTS participant_fold
  ON participant(orvel_fold(value_norm), orvel_fold(COALESCE(display_name_seen, '')));
CREATE INDEX IF NOT EXISTS contact_fold ON contact(orvel_fold(COALESCE(name, '')))
  WHERE merged_into IS NULL;
CREATE INDEX IF NOT EXISTS message_from_live
  ON message(from_participant, deleted_at, account_id, sent_at);
CREATE INDEX IF NOT EXISTS sent_recipient_tally
  ON sent_recipient(participant_id, account_id, count, first_at, last_at);
CREATE INDEX IF NOT EXISTS contact_address_confirmed
  ON contact_address(participant_id, confirmed, contact_id);
