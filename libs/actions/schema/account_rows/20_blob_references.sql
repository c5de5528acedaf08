-- 20_blob_references: owned by the actions library. The outgoing messages an erased
-- account's outbox holds, one row per reference (column b), given back before the cascade
-- deletes the outbox rows.
SELECT mime_blob_id AS b FROM outbox WHERE account_id = ?1
