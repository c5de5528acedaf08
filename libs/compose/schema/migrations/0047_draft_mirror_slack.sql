-- Zero bytes sized so that an update of a draft's mirror columns alone keeps the record's
-- size: SQLite then rewrites in place only the pages that changed, where any other update
-- writes the body's overflow pages again.
ALTER TABLE draft ADD COLUMN mirror_slack BLOB;
