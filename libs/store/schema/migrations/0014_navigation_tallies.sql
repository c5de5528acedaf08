-- Navigation counts read maintained tallies; a file made before them gets the tables and
-- their first contents once.
CREATE TABLE IF NOT EXISTS conv_count_state(
  conversation_id INTEGER PRIMARY KEY REFERENCES conversation ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  placement TEXT NOT NULL,
  flags INTEGER NOT NULL,
  snoozed INTEGER NOT NULL,
  has_outgoing INTEGER NOT NULL,
  label_ids TEXT NOT NULL
) STRICT;
CREATE TABLE IF NOT EXISTS conv_count(
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  placement TEXT NOT NULL,
  flags INTEGER NOT NULL,
  snoozed INTEGER NOT NULL,
  has_outgoing INTEGER NOT NULL,
  n INTEGER NOT NULL,
  in_inbox INTEGER GENERATED ALWAYS AS (flags & 1) VIRTUAL,
  unread INTEGER GENERATED ALWAYS AS ((flags >> 1) & 1) VIRTUAL,
  starred INTEGER GENERATED ALWAYS AS ((flags >> 2) & 1) VIRTUAL,
  pinned INTEGER GENERATED ALWAYS AS ((flags >> 3) & 1) VIRTUAL,
  vip INTEGER GENERATED ALWAYS AS ((flags >> 4) & 1) VIRTUAL,
  urgent INTEGER GENERATED ALWAYS AS ((flags >> 5) & 1) VIRTUAL,
  tracked INTEGER GENERATED ALWAYS AS ((flags >> 6) & 1) VIRTUAL,
  has_attachments INTEGER GENERATED ALWAYS AS ((flags >> 7) & 1) VIRTUAL,
  has_otp INTEGER GENERATED ALWAYS AS ((flags >> 8) & 1) VIRTUAL,
  has_invite INTEGER GENERATED ALWAYS AS ((flags >> 9) & 1) VIRTUAL,
  has_draft INTEGER GENERATED ALWAYS AS ((flags >> 10) & 1) VIRTUAL,
  has_pending_intent INTEGER GENERATED ALWAYS AS ((flags >> 11) & 1) VIRTUAL,
  snoozed_until INTEGER GENERATED ALWAYS AS (CASE WHEN snoozed = 1 THEN 1 END) VIRTUAL,
  PRIMARY KEY(account_id, placement, flags, snoozed, has_outgoing)
) STRICT, WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS label_count(
  label_id INTEGER PRIMARY KEY REFERENCES label ON DELETE CASCADE,
  total INTEGER NOT NULL,
  unread INTEGER NOT NULL
) STRICT;
-- A deleted label's id may be given to a new label: conversations counted under it forget
-- it, so that they never take from the new label's count.
CREATE TRIGGER IF NOT EXISTS label_count_forget AFTER DELETE ON label
BEGIN
  UPDATE conv_count_state SET label_ids = trim(replace(',' || label_ids || ',', ',' || OLD.id ||
    ',', ','), ',') WHERE instr(',' || label_ids || ',', ',' || OLD.id || ',') > 0;
END;
-- Unified counts fold the copies of one message across accounts; these rows name the
-- clusters with more than one copy, the only ones that need it.
CREATE INDEX IF NOT EXISTS ci_shared ON conv_index(cluster_id) WHERE cluster_id <> conversation_id;
DELETE FROM conv_count_state;
DELETE FROM conv_count;
DELETE FROM label_count;
INSERT INTO conv_count_state(conversation_id, account_id, placement, flags, snoozed,
  has_outgoing, label_ids)
SELECT ci.conversation_id, ci.account_id, ci.placement,
  ci.in_inbox | (ci.unread << 1) | (ci.starred << 2) | (ci.pinned << 3) | (ci.vip << 4) |
    (ci.urgent << 5) | (ci.tracked << 6) | (ci.has_attachments << 7) | (ci.has_otp << 8) |
    (ci.has_invite << 9) | (ci.has_draft << 10) | (ci.has_pending_intent << 11),
  ci.snoozed_until IS NOT NULL,
  EXISTS (SELECT 1 FROM message m WHERE m.conversation_id = ci.conversation_id AND
    m.deleted_at IS NULL AND m.is_outgoing = 1 AND NOT EXISTS (SELECT 1 FROM message_label ml
    JOIN label l ON l.id = ml.label_id WHERE ml.message_id = m.id AND l.role = 'draft')),
  COALESCE(e.ids, '')
FROM conv_index ci LEFT JOIN (SELECT c, group_concat(label_id, ',') AS ids FROM (SELECT
  DISTINCT m.conversation_id AS c, v.label_id FROM v_message_labels_effective v JOIN message m
  ON m.id = v.message_id) GROUP BY c) e ON e.c = ci.conversation_id;
INSERT INTO conv_count(account_id, placement, flags, snoozed, has_outgoing, n)
SELECT account_id, placement, flags, snoozed, has_outgoing, COUNT(*) FROM conv_count_state
GROUP BY account_id, placement, flags, snoozed, has_outgoing;
INSERT INTO label_count(label_id, total, unread)
SELECT e.label_id, COUNT(*), SUM((s.flags >> 1) & 1) FROM (SELECT DISTINCT m.conversation_id
  AS c, v.label_id FROM v_message_labels_effective v JOIN message m ON m.id = v.message_id) e
  JOIN conv_count_state s ON s.conversation_id = e.c GROUP BY e.label_id;
