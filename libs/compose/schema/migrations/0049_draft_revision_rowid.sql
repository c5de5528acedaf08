-- Revisions become an ordinary table with a small key index. Each revision carries a body of
-- up to 2 MiB; keyed by its record alone, every lookup on the way to a new revision read
-- whole bodies of its neighbours to compare keys, and every split copied one into a parent.
CREATE TABLE draft_revision_by_row(
  draft_id TEXT NOT NULL REFERENCES draft ON DELETE CASCADE,
  rev INTEGER NOT NULL,
  doc_json TEXT NOT NULL,
  headers_json TEXT NOT NULL,
  source TEXT NOT NULL CHECK(source IN ('local', 'remote', 'ai')),
  created_at INTEGER NOT NULL,
  PRIMARY KEY(draft_id, rev)
) STRICT;
INSERT INTO draft_revision_by_row(draft_id, rev, doc_json, headers_json, source, created_at)
  SELECT draft_id, rev, doc_json, headers_json, source, created_at FROM draft_revision;
DROP TABLE draft_revision;
ALTER TABLE draft_revision_by_row RENAME TO draft_revision;
