-- The next work of a sync (stubs to fetch, bodies to read) is picked newest first within
-- one body state: with the time in the index a page stops after its rows instead of
-- reading and sorting every message in that state. The old index is its prefix.
DROP INDEX IF EXISTS message_body_state;
CREATE INDEX IF NOT EXISTS message_state_time ON message(account_id, body_state, internal_at, id);
-- Messages whose labels must be read again are few; each pass asks for them.
CREATE INDEX IF NOT EXISTS message_stale_labels ON message(account_id, id) WHERE labels_stale = 1;
