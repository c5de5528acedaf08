-- 60_messages: owned by compose. The messages an open draft, or a revision of one, still
-- points at (its quote, its forwarded parts), which the sync store's trim keeps; one query
-- per line of message ids. A document that does not read points at nothing.
SELECT CAST(j.value AS INTEGER) FROM draft d, json_tree(CASE WHEN json_valid(d.doc_json) THEN d.doc_json END) j WHERE d.state NOT IN ('sent','discarded') AND j.key = 'messageId' AND j.type = 'integer'
SELECT CAST(j.value AS INTEGER) FROM draft_revision r JOIN draft d ON d.id = r.draft_id, json_tree(CASE WHEN json_valid(r.doc_json) THEN r.doc_json END) j WHERE d.state NOT IN ('sent','discarded') AND j.key = 'messageId' AND j.type = 'integer'
