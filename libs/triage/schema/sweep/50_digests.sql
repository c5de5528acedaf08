-- 50_digests: owned by triage. A digest whose last item went with an erased account's
-- messages is empty; the erase's sweep deletes it in the same transaction.
DELETE FROM digest WHERE NOT EXISTS (SELECT 1 FROM digest_item i WHERE i.digest_id = digest.id)
