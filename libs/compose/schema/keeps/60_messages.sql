-- 60_messages: owned by compose. The messages an open draft, or a revision of one, still
-- points at (its quote, its forwarded parts), which the sync store's trim keeps; one query
-- per line of message ids.
SELECT CAST(j.value AS INTEGER) FROM draft d, json_tree(d.doc_json) j WHERE d.state NOT IN ('sent','discarded') AND j.key = 'messageId' AND j.type = 'integer'
SELECT CAST(j.value AS INTEGER) FROM draft_revision r JOIN draft d ON d.id = r.draft_id, json_tree(r.doc_json) j WHERE d.state NOT IN ('sent','discarded') AND j.key = 'messageId' AND j.type = 'integer'
