-- A staged blob is adopted only once all its chunks are there. Counting them through the
-- chunk rows reads every chunk's bytes; this index answers the count from the keys alone.
CREATE INDEX IF NOT EXISTS blob_chunk_count ON blob_chunk(blob_id, n);
