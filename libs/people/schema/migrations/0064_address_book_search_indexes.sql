-- The search palette's indexes over the address book, the folded name of each unmerged
-- contact and each person's confirmed contacts, are made with the address book's tables. A
-- file that already has them (every file past version 36) keeps them as they are.
CREATE INDEX IF NOT EXISTS contact_fold ON contact(orvel_fold(COALESCE(name, '')))
  WHERE merged_into IS NULL;
CREATE INDEX IF NOT EXISTS contact_address_confirmed
  ON contact_address(participant_id, confirmed, contact_id);
