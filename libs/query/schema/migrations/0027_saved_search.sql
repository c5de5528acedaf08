-- Saved searches (the search chips): the table the catalogue named without a script.
CREATE TABLE IF NOT EXISTS saved_search(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  query TEXT NOT NULL,
  account_scope_json TEXT,
  ord INTEGER NOT NULL
) STRICT;
