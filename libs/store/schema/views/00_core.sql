-- What other areas read of this area's tables: every column, in the table's order.
CREATE TEMP VIEW v_blob AS SELECT
  id, sha256, kind, size, state, refcount, created_at
FROM blob;
CREATE TEMP VIEW v_meta AS SELECT
  key, value
FROM meta;
