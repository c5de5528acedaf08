-- 10_senders: owned by store (the mailbox). The people an erased account sent mail to, whose
-- other conversations the erase recomputes; one query per line, ?1 the account.
SELECT participant_id FROM sent_recipient WHERE account_id = ?1
