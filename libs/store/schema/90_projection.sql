-- 90_projection: owner WP-01 (store). The thread index: one row per conversation with a
-- live message, written only by the projection before each commit; conv_gone keeps the
-- revision at which a row was removed.

CREATE TABLE conv_index(
  conversation_id INTEGER PRIMARY KEY REFERENCES conversation ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  cluster_id INTEGER NOT NULL,
  last_message_at INTEGER NOT NULL,
  last_inbound_at INTEGER,
  in_inbox INTEGER NOT NULL,
  unread INTEGER NOT NULL,
  starred INTEGER NOT NULL,
  placement TEXT NOT NULL,
  urgent INTEGER NOT NULL,
  vip INTEGER NOT NULL,
  pinned INTEGER NOT NULL,
  tracked INTEGER NOT NULL,
  snoozed_until INTEGER,
  returned_flag TEXT,
  has_attachments INTEGER NOT NULL,
  has_otp INTEGER NOT NULL,
  has_invite INTEGER NOT NULL,
  has_draft INTEGER NOT NULL,
  has_pending_intent INTEGER NOT NULL,
  pending_suggestion_id INTEGER,
  from_participant INTEGER,
  subject TEXT,
  snippet TEXT,
  message_count INTEGER NOT NULL,
  badges_json TEXT NOT NULL,
  rev INTEGER NOT NULL
) STRICT;
-- A section's rows newest first; the columns after the order are the ones counts test, so
-- that a count over a section or view reads this index and no wide row.
CREATE INDEX ci_view ON conv_index(placement, in_inbox, last_message_at DESC, account_id, unread,
  starred, pinned, tracked, urgent, snoozed_until, cluster_id);
CREATE INDEX ci_account_view ON conv_index(account_id, placement, in_inbox, last_message_at DESC);
CREATE INDEX ci_cluster ON conv_index(cluster_id);
CREATE INDEX ci_from ON conv_index(from_participant);
-- The screener's pending senders: the gated conversations newest first, with their senders.
CREATE INDEX ci_gated ON conv_index(last_message_at DESC, conversation_id DESC, from_participant,
                                    account_id)
  WHERE placement = 'gated';
CREATE INDEX ci_rev ON conv_index(rev);
-- The launcher badge counts the unread inbox after every write; this holds only those rows,
-- with every thread column a custom view's test can read, so the count stays in the index.
CREATE INDEX ci_unread_inbox_flags ON conv_index(account_id, placement, urgent, cluster_id,
  in_inbox, unread, starred, pinned, vip, tracked, has_attachments, has_otp, has_invite,
  has_draft, has_pending_intent, from_participant, last_message_at, snoozed_until)
  WHERE in_inbox = 1 AND unread = 1;
-- Newest-first lists read their keyset pages straight from these, whatever the condition.
CREATE INDEX ci_recent ON conv_index(last_message_at);
CREATE INDEX ci_account_recent ON conv_index(account_id, last_message_at);
-- Classifying a message counts the account's inbox conversations with mail since midnight.
CREATE INDEX ci_inbox_inbound ON conv_index(account_id, last_inbound_at) WHERE in_inbox = 1;
-- Sent lists and counts ask of each conversation whether it holds a live outgoing message;
-- most hold none, and this answers that without reading the conversation's messages.
CREATE INDEX message_conv_outgoing ON message(conversation_id)
  WHERE deleted_at IS NULL AND is_outgoing = 1;
-- Folder counts map each labelled message to its conversation; read from this narrow index
-- rather than from the message rows.
CREATE INDEX message_live_conversation ON message(id, conversation_id) WHERE deleted_at IS NULL;

-- No reference to conversation: the tombstone outlives it.
CREATE TABLE conv_gone(
  conversation_id INTEGER PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  rev INTEGER NOT NULL
) STRICT;
CREATE INDEX conv_gone_rev ON conv_gone(rev);
CREATE INDEX conv_gone_account ON conv_gone(account_id);

-- Navigation counts read these tallies instead of counting conv_index. The projection moves
-- each conversation between them as it rewrites its row, in the same transaction:
-- conv_count_state remembers what was last counted for each conversation, conv_count holds
-- how many conversations of an account share one combination of the tested columns (read
-- under their conv_index names, so a view's compiled condition runs on it unchanged), and
-- label_count how many conversations have a live message effectively carrying the label.
-- flags holds the thread flags one bit each, in_inbox lowest.
CREATE TABLE conv_count_state(
  conversation_id INTEGER PRIMARY KEY REFERENCES conversation ON DELETE CASCADE,
  account_id INTEGER NOT NULL,
  placement TEXT NOT NULL,
  flags INTEGER NOT NULL,
  snoozed INTEGER NOT NULL,
  has_outgoing INTEGER NOT NULL,
  label_ids TEXT NOT NULL
) STRICT;
CREATE TABLE conv_count(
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
CREATE TABLE label_count(
  label_id INTEGER PRIMARY KEY REFERENCES label ON DELETE CASCADE,
  total INTEGER NOT NULL,
  unread INTEGER NOT NULL
) STRICT;
-- A deleted label's id may be given to a new label: conversations counted under it forget
-- it, so that they never take from the new label's count.
CREATE TRIGGER label_count_forget AFTER DELETE ON label
BEGIN
  UPDATE conv_count_state SET label_ids = trim(replace(',' || label_ids || ',', ',' || OLD.id ||
    ',', ','), ',') WHERE instr(',' || label_ids || ',', ',' || OLD.id || ',') > 0;
END;
-- Unified counts fold the copies of one message across accounts; these rows name the
-- clusters with more than one copy, the only ones that need it.
CREATE INDEX ci_shared ON conv_index(cluster_id) WHERE cluster_id <> conversation_id;

-- How many of each account's live messages are in each body state, kept in step by the
-- triggers below with every insert, state change, deletion mark and delete, so that progress
-- reports read a few rows instead of counting the mailbox.
CREATE TABLE message_count(
  account_id INTEGER NOT NULL REFERENCES account ON DELETE CASCADE,
  body_state TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(account_id, body_state)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER message_count_insert AFTER INSERT ON message WHEN NEW.deleted_at IS NULL
BEGIN
  INSERT INTO message_count(account_id, body_state, n) VALUES(NEW.account_id, NEW.body_state, 1)
    ON CONFLICT(account_id, body_state) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER message_count_delete AFTER DELETE ON message WHEN OLD.deleted_at IS NULL
BEGIN
  UPDATE message_count SET n = n - 1
    WHERE account_id = OLD.account_id AND body_state = OLD.body_state;
END;
CREATE TRIGGER message_count_update AFTER UPDATE OF account_id, body_state, deleted_at ON message
  WHEN OLD.account_id <> NEW.account_id OR OLD.body_state <> NEW.body_state
    OR (OLD.deleted_at IS NULL) <> (NEW.deleted_at IS NULL)
BEGIN
  UPDATE message_count SET n = n - 1
    WHERE OLD.deleted_at IS NULL AND account_id = OLD.account_id AND body_state = OLD.body_state;
  INSERT INTO message_count(account_id, body_state, n)
    SELECT NEW.account_id, NEW.body_state, 1 WHERE NEW.deleted_at IS NULL
    ON CONFLICT(account_id, body_state) DO UPDATE SET n = n + 1;
END;

-- The names each sender's messages carried, one row per distinct name trimmed of white
-- space (Unicode, as names are everywhere else): an address search
-- finds its senders here and in participant, then their messages through message_from,
-- instead of reading every message for its name.
CREATE TABLE sender_name(
  participant_id INTEGER NOT NULL REFERENCES participant ON DELETE CASCADE,
  name TEXT NOT NULL,
  PRIMARY KEY(participant_id, name)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER sender_name_insert AFTER INSERT ON message
  WHEN NEW.from_participant IS NOT NULL AND orvel_trim(COALESCE(NEW.from_name, '')) <> ''
BEGIN
  INSERT OR IGNORE INTO sender_name(participant_id, name)
    VALUES(NEW.from_participant, orvel_trim(NEW.from_name));
END;
CREATE TRIGGER sender_name_update AFTER UPDATE OF from_participant, from_name ON message
  WHEN NEW.from_participant IS NOT NULL AND orvel_trim(COALESCE(NEW.from_name, '')) <> ''
BEGIN
  INSERT OR IGNORE INTO sender_name(participant_id, name)
    VALUES(NEW.from_participant, orvel_trim(NEW.from_name));
END;
-- Every pair of neighbouring characters of each of those names, folded, so that an address
-- search finds the senders of a text from a few index ranges instead of folding every name
-- (bigrams::holding). Names only come, and go with their sender.
CREATE TABLE sender_name_bigram(
  bigram TEXT NOT NULL,
  participant_id INTEGER NOT NULL,
  PRIMARY KEY(bigram, participant_id)
) STRICT, WITHOUT ROWID;
CREATE TRIGGER sender_name_bigram_insert AFTER INSERT ON sender_name BEGIN
  INSERT OR IGNORE INTO sender_name_bigram(bigram, participant_id)
    SELECT substr(s.t, j.key + 1, 2), NEW.participant_id FROM
      (SELECT orvel_fold(NEW.name) AS t) s,
      json_each('[' || substr(replace(hex(zeroblob(max(length(s.t) - 1, 0))), '00', ',0'), 2)
        || ']') j;
END;
CREATE TRIGGER sender_name_bigram_delete AFTER DELETE ON participant BEGIN
  DELETE FROM sender_name_bigram WHERE participant_id = OLD.id;
END;
