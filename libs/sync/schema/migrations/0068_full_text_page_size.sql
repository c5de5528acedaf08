-- The full-text index's blocks sized to the encrypted page (see the table's definition); the
-- blocks written before keep their size until a merge writes them again.
INSERT INTO message_fts(message_fts, rank) VALUES('pgsz', 3970);
