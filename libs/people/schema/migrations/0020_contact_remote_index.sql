-- A Google contact is found by the remote row it mirrors; without an index every upsert of
-- a contacts merge read every contact's provenance.
CREATE INDEX IF NOT EXISTS contact_remote ON contact(
  CASE WHEN json_valid(provenance_json) THEN json_extract(provenance_json, '$.remote') END)
  WHERE source = 'google';
