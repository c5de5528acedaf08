-- 30_senders: owned by the people area. The people an erased account's trimmed mail named,
-- whose other conversations the erase recomputes; one query per line, ?1 the account.
SELECT participant_id FROM received_archive WHERE account_id = ?1
SELECT participant_id FROM sent_archive WHERE account_id = ?1
