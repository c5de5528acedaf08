-- 10_blob_references: owned by store (the mailbox). The blobs an erased account's attachments
-- hold, one row per reference (column b), given back before the cascade deletes the attachments.
SELECT a.blob_id AS b FROM attachment a JOIN message m ON m.id = a.message_id WHERE m.account_id = ?1 AND a.blob_id IS NOT NULL
