-- 10_message_fts: owned by sync. The full-text rows the store's index functions and the
-- account erase write for sync, and the settings by which its segments merge, one
-- "<name>: <statement>" per line.
insert: INSERT INTO message_fts(rowid, subject, people, body, stems, attachments) VALUES(?1, ?2, ?3, ?4, ?5, ?6)
delete: DELETE FROM message_fts WHERE rowid = ?1
clear: INSERT INTO message_fts(message_fts) VALUES('delete-all')
erase_account: DELETE FROM message_fts WHERE rowid IN (SELECT id FROM message WHERE account_id = ?1)
setting: SELECT v FROM message_fts_config WHERE k = ?1
configure: INSERT INTO message_fts(message_fts, rank) VALUES(?1, ?2)
unset: DELETE FROM message_fts_config WHERE k = ?1
