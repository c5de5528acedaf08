// Conversations, message rows, the filtered state listing, the indexes and logical
// messages, on a real encrypted database through the sync store.
#include <limits>
#include <string>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::UnorderedElementsAre;

// Writes conversations, messages and logical messages through the sync store and reads them back,
// one transaction per step. States the store would not produce itself, such as unreadable numbers,
// foreign state names or archive rows, are put in by direct SQL between those steps. The cases fix
// which columns an update may touch, how unreadable values degrade to absent ones without losing
// the row, and which messages the listings and lookups return. Tombstones are left out of the
// state listing, but stay in the indexes, the conversation order and the Message-ID lookup.
class SyncMessages : public SyncRowsTest {
 protected:
  void SetUp() override {
    seed_account(1);
    seed_account(2);
  }

  // Keeps the order of the rows, so a comparison with a plain vector checks the sorting too.
  std::vector<std::int64_t> ids_of(const std::vector<MessageRow>& rows) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(row.id.value());
    return out;
  }
};

// A conversation is found by account and provider id together, so "t1" in account 2 is another
// one. The second call in the same transaction must already see the row that the first created.
TEST_F(SyncMessages, ConversationIsGotOrCreatedOnce) {
  ThreadId first;
  ThreadId second;
  ThreadId other;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(first, tx.conversation(AccountId(1), "t1"));
                ORVEL_TRY(second, tx.conversation(AccountId(1), "t1"));
                ORVEL_TRY(other, tx.conversation(AccountId(2), "t1"));
                ORVEL_TRY_VOID(tx.set_conversation_subject(first, "hello"));
                // A subject for a conversation that does not exist is dropped without an error.
                // The count of rows with a subject below stays at 1.
                return tx.set_conversation_subject(ThreadId(999), "nobody");
              }),
              IsOk());
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  EXPECT_EQ(count("SELECT count(*) FROM conversation"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM conversation WHERE subject_norm = 'hello'"), 1);

  // Getting an existing conversation writes nothing, so it works in a read. Only a name that would
  // have to be created is refused there.
  ThreadId stored;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(stored, tx.conversation(AccountId(1), "t1"));
                return {};
              }),
              IsOk());
  EXPECT_EQ(stored, first);
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.conversation(AccountId(1), "new")); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.set_conversation_subject(first, "x"); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

TEST_F(SyncMessages, RowsRoundTripAndUpdatesKeepTheirFixedColumns) {
  // Fills columns of each kind so that a mix-up between them shows in the comparison. It leaves
  // out the raw blob, which has a call of its own.
  auto full = [&](ThreadId thread) {
    auto row = message_row(AccountId(1), thread, "m1");
    row.rfc_message_id = "<a@x>";
    row.in_reply_to = "<b@x>";
    row.refs = {"<b@x>", "<c@x>"};
    row.from_name = "Ann";
    row.sent_at = 10;
    row.internal_at = 11;
    row.subject = "Hi";
    row.snippet = "snip";
    row.size = 1234;
    row.has_attachments = true;
    row.is_outgoing = true;
    row.list_id = "list";
    row.auth_json = "{}";
    row.lang = "en";
    row.body_state = BodyState::kRaw;
    // This value is above the largest integer SQLite can hold, so it has to survive a storage form
    // other than a plain integer column value.
    row.labels_history_id = std::numeric_limits<std::uint64_t>::max();
    row.deleted_at = 5;
    row.deleted_history_id = 7;
    row.labels_stale = true;
    row.body_hash = "h";
    row.send_id = "s";
    return row;
  };
  MessageRow row;
  std::optional<MessageRow> back;
  ThreadId moved;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto thread, tx.conversation(AccountId(1), "t1"));
                ORVEL_TRY(moved, tx.conversation(AccountId(1), "t2"));
                row = full(thread);
                // The new id goes back into the row that was inserted, so the comparison with the
                // stored message covers the id as well.
                ORVEL_TRY(row.id, tx.insert_message(row));
                ORVEL_TRY(back, tx.message(row.id));
                return {};
              }),
              IsOk());
  EXPECT_THAT(back, Optional(row));

  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(row.id, bytes_of("raw")); }), IsOk());
  auto raw_blob = count("SELECT raw_blob_id FROM message");
  // Copied from the row as it was before the raw blob was attached, so it still says there is
  // none. The update must not take that as an order to detach it: the blob id is compared before
  // and after.
  auto changed = row;
  changed.conversation_id = moved;
  changed.account_id = AccountId(2);  // never written by an update
  changed.remote_id = "other";
  changed.subject = "Re: Hi";
  std::optional<MessageRow> by_remote;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.update_message(changed));
                auto ghost = changed;
                // Updating an id without a row succeeds and creates nothing. The lookup after it
                // still runs, so the transaction was not spoiled.
                ghost.id = MessageId(999);
                ORVEL_TRY_VOID(tx.update_message(ghost));
                // Asks for the old provider id "m1" although the update carried "other". It is
                // found because the account and the provider id are fixed at the insert, while the
                // conversation and subject do change.
                ORVEL_TRY(by_remote, tx.message_by_remote(AccountId(1), "m1"));
                return {};
              }),
              IsOk());
  ASSERT_TRUE(by_remote.has_value());
  EXPECT_EQ(by_remote->conversation_id, moved);
  EXPECT_EQ(by_remote->account_id, AccountId(1));
  EXPECT_EQ(by_remote->remote_id, "m1");
  EXPECT_TRUE(by_remote->has_raw);
  EXPECT_EQ(by_remote->subject, "Re: Hi");
  EXPECT_EQ(count("SELECT raw_blob_id FROM message"), raw_blob);

  EXPECT_THAT(write([&](SyncTx& tx) { return done(tx.insert_message(row)); }),
              ErrorIs(SyncStoreTextIs(kSqlite)))
      << "one account holds a provider id once";
}

// An update writes the sender every time, so a message with a sender leaves the archives even
// when nothing of it changed; one without a sender keeps its archive rows.
TEST_F(SyncMessages, UpdatesOfAMessageWithASenderTakeItOutOfTheArchives) {
  // The sender is set by SQL on one message, and both messages get a row in each archive. The
  // archives know messages by account and provider id and not by message id.
  exec("INSERT INTO participant(id, kind, value_norm) VALUES (5, 'email', 'ann@x')");
  auto sender = add_message(1, "with");
  auto none = add_message(1, "without");
  exec("UPDATE message SET from_participant = 5 WHERE id = " + std::to_string(sender.value()));
  for (const char* remote : {"with", "without"}) {
    exec(std::string("INSERT INTO received_archive(account_id, remote_id, participant_id, "
                     "sent_at, internal_at) VALUES (1, '") +
         remote + "', 5, 0, 0)");
    exec(std::string("INSERT INTO sent_archive(account_id, remote_id, participant_id, role, "
                     "from_participant, sent_at, internal_at, archived_at) VALUES (1, '") +
         remote + "', 5, 'to', 5, 0, 0, 0)");
  }
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                for (MessageId id : {sender, none}) {
                  // The row is written back exactly as read. Both messages were just seeded, so
                  // the optional is filled and may be dereferenced.
                  ORVEL_TRY(auto row, tx.message(id));
                  ORVEL_TRY_VOID(tx.update_message(*row));
                }
                return {};
              }),
              IsOk());
  for (const char* table : {"received_archive", "sent_archive"}) {
    SCOPED_TRACE(table);
    const std::string rows = std::string("SELECT count(*) FROM ") + table + " WHERE remote_id = ";
    EXPECT_EQ(count(rows + "'with'"), 0);
    EXPECT_EQ(count(rows + "'without'"), 1);
  }
}

// References that are not UTF-8 cannot be written as JSON: the row is still stored, with none.
TEST_F(SyncMessages, ReferencesThatDoNotEncodeAreStoredAsNone) {
  std::optional<MessageRow> back;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto thread, tx.conversation(AccountId(1), "t1"));
                auto row = message_row(AccountId(1), thread, "m1");
                // The byte 0xff cannot occur in UTF-8. One such entry costs the whole list, the
                // good "<a@x>" included, and the column gets an empty array, not NULL.
                row.refs = {"<a@x>", "\xff"};
                ORVEL_TRY(auto id, tx.insert_message(row));
                ORVEL_TRY(back, tx.message(id));
                return {};
              }),
              IsOk());
  ASSERT_TRUE(back.has_value());
  EXPECT_THAT(back->refs, IsEmpty());
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE refs_json = '[]'"), 1);
}

TEST_F(SyncMessages, StoredValuesThatDoNotParseReadAsAbsent) {
  auto id = add_message(1, "m1");
  // The number is given as text and goes into both history columns. The references are a piece of
  // SQL that is pasted in unchanged, so they bring their own quotes, or stand as a bare NULL.
  struct Case {
    const char* stored;
    std::optional<std::uint64_t> history;
    const char* refs;
  };
  // The number must fit 64 bits unsigned: 18446744073709551615 reads, one more does not. A single
  // plus sign and leading zeros are accepted, while a minus, a second plus, a space or an empty
  // text makes it absent. For the references, one element that is not a string is enough to drop
  // the list, so '["a", 1]' reads as empty.
  const Case cases[] = {
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "NULL"},
      {"18446744073709551616", std::nullopt, "'{\"a\":1}'"},
      {"-1", std::nullopt, "'[1]'"},
      {"abc", std::nullopt, "'not json'"},
      {"+42", 42, "NULL"},
      {"007", 7, "'[\"a\", 1]'"},
      {"++1", std::nullopt, "'[\"a\"'"},
      {" 1", std::nullopt, "'\"a\"'"},
      // A byte-order mark is not JSON: the text is no array, as every other reader finds.
      {"9", 9, "'\xEF\xBB\xBF[\"a\"]'"},
      {"", std::nullopt, "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The same text in both columns checks that they are parsed by one rule.
    exec(std::string("UPDATE message SET labels_history_id = '") + c.stored +
         "', deleted_history_id = '" + c.stored + "', refs_json = " + c.refs);
    std::optional<MessageRow> back;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(back, tx.message(id));
                  return {};
                }),
                IsOk());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->labels_history_id, c.history);
    EXPECT_EQ(back->deleted_history_id, c.history);
    EXPECT_THAT(back->refs, IsEmpty());
  }
  // Only the exact names read as themselves; the schema's check is lifted to store the others.
  exec("PRAGMA ignore_check_constraints = ON");
  // A state differing in case or by a trailing space is unknown and reads as a stub. The exact
  // "raw" comes last and shows that a proper name is still recognised after the others.
  for (const char* state : {"RAW", "Metadata", "failed ", "stub", "raw"}) {
    SCOPED_TRACE(state);
    exec(std::string("UPDATE message SET body_state = '") + state + "'");
    std::optional<MessageRow> back;
    std::vector<MessageWindowEntry> window;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(back, tx.message(id));
                  // The window index reads the state column in its own listing, so it is checked
                  // next to the full row and must come to the same answer.
                  ORVEL_TRY(window, tx.message_window_index(AccountId(1)));
                  return {};
                }),
                IsOk());
    const BodyState want = std::string_view(state) == "raw" ? BodyState::kRaw : BodyState::kStub;
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->body_state, want);
    ASSERT_EQ(window.size(), 1u);
    EXPECT_EQ(window[0].body_state, want);
  }
  exec("PRAGMA ignore_check_constraints = OFF");
}

TEST_F(SyncMessages, StateListingAppliesEveryFilter) {
  // The label ids are fixed at 7 and 9 because the filter setters below are plain function
  // pointers, whose lambdas cannot capture an id made at run time.
  exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES "
      "(7, 1, 'A', 'A', 'user'), (9, 1, 'B', 'B', 'user')");
  // Conversation t1: m1 (old), m2 (newest); t2: m3 alone, tombstoned m4 newer.
  auto m1 = add_message(1, "m1", "t1", 100);
  auto m2 = add_message(1, "m2", "t1", 200);
  auto m3 = add_message(1, "m3", "t2", 300);
  auto m4 = add_message(1, "m4", "t2", 400);
  // Newer than the rest and in a conversation of the same name, but in the other account. No case
  // may list it.
  add_message(2, "other", "t1", 500);
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m4.value()));
  exec("UPDATE message SET size = 50 WHERE id IN (" + std::to_string(m1.value()) + ", " +
       std::to_string(m3.value()) + ")");
  exec("UPDATE message SET size = 5000 WHERE id = " + std::to_string(m2.value()));
  exec("INSERT INTO message_label VALUES (" + std::to_string(m1.value()) + ", 7), (" +
       std::to_string(m2.value()) + ", 7), (" + std::to_string(m2.value()) + ", 9)");
  // Neither attachment has its bytes. The one on m1 is inline and does not count as missing, so
  // that filter gives m3 alone.
  exec("INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) VALUES (" +
       std::to_string(m3.value()) + ", '1', 'a.pdf', 0, 'save_only'), (" +
       std::to_string(m1.value()) + ", '1', 'i.png', 1, 'save_only')");

  using Set = void (*)(MessageFilter&);
  // A setter changes an otherwise empty filter, and the ids wanted are in the order of the
  // listing, newest first.
  struct Case {
    const char* name;
    Set set;
    std::uint64_t limit;
    std::vector<std::int64_t> want;
  };
  const Set none = [](MessageFilter&) {};
  // Some cases sit on a boundary. Since 200 keeps m2, whose time is exactly 200, and drops m1 at
  // 100. The size limit of 100 keeps the two messages of 50 and drops the one of 5000. The newest
  // live message of t2 is m3, since m4 above it is tombstoned.
  const Case cases[] = {
      {"all live, newest first", none, 10, {m3.value(), m2.value(), m1.value()}},
      {"limit", none, 2, {m3.value(), m2.value()}},
      {"limit 0", none, 0, {}},
      {"huge limit",
       none,
       std::numeric_limits<std::uint64_t>::max(),
       {m3.value(), m2.value(), m1.value()}},
      {"with a label",
       [](MessageFilter& f) { f.with_labels = {LabelId(7)}; },
       10,
       {m2.value(), m1.value()}},
      {"with and without",
       [](MessageFilter& f) {
         // Both m1 and m2 carry label 7, and m2 also carries 9. Excluding 9 therefore leaves m1.
         f.with_labels = {LabelId(7)};
         f.without_labels = {LabelId(9)};
       },
       10,
       {m1.value()}},
      {"since", [](MessageFilter& f) { f.since = 200; }, 10, {m3.value(), m2.value()}},
      {"size", [](MessageFilter& f) { f.max_size = 100; }, 10, {m3.value(), m1.value()}},
      {"missing attachment bytes",
       [](MessageFilter& f) { f.missing_attachment_blobs = true; },
       10,
       {m3.value()}},
      {"newest live of its conversation",
       [](MessageFilter& f) { f.latest_only = true; },
       10,
       {m3.value(), m2.value()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that no condition carries over to the next one.
    MessageFilter filter;
    c.set(filter);
    std::vector<MessageRow> rows;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(rows, tx.messages_in_state(AccountId(1), BodyState::kMetadata, filter,
                                                       c.limit));
                  return {};
                }),
                IsOk());
    EXPECT_EQ(ids_of(rows), c.want);
  }

  // The newest live message of t1 in another state: t1 contributes nothing.
  exec("UPDATE message SET body_state = 'raw' WHERE id = " + std::to_string(m2.value()));
  std::vector<MessageRow> rows;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                MessageFilter latest;
                latest.latest_only = true;
                ORVEL_TRY(rows,
                          tx.messages_in_state(AccountId(1), BodyState::kMetadata, latest, 10));
                return {};
              }),
              IsOk());
  // With m2 now raw, m1 is the newest message of t1 in the wanted state, but still not its newest
  // live one. The newest is thus chosen first and its state tested afterwards, and m1 does not
  // move up.
  EXPECT_EQ(ids_of(rows), std::vector<std::int64_t>{m3.value()});
}

TEST_F(SyncMessages, IndexesAndConversationOrder) {
  // The message with the later time is stored first and has the smaller id, so sorting by id and
  // sorting by time give opposite results in the conversation check.
  auto late = add_message(1, "late", "t1", 50);
  auto early = add_message(1, "early", "t1", 10);
  exec("UPDATE message SET deleted_at = 1, body_state = 'failed' WHERE id = " +
       std::to_string(late.value()));
  std::vector<MessageIndexEntry> index;
  std::vector<MessageWindowEntry> window;
  std::vector<MessageRow> thread;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(index, tx.message_index(AccountId(1)));
                ORVEL_TRY(window, tx.message_window_index(AccountId(1)));
                // Allowed in a read because "t1" already exists. A missing conversation would have
                // to be created and would end the transaction with an error.
                ORVEL_TRY(auto conversation, tx.conversation(AccountId(1), "t1"));
                ORVEL_TRY(thread, tx.conversation_messages(conversation));
                return {};
              }),
              IsOk());
  // The last field tells whether the message is tombstoned. The deleted one is still listed, with
  // its provider id.
  EXPECT_THAT(index, ElementsAre(MessageIndexEntry{late, "late", true},
                                 MessageIndexEntry{early, "early", false}));
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0].body_state, BodyState::kFailed);
  EXPECT_TRUE(window[0].tombstoned);
  EXPECT_EQ(window[1].internal_at, 10);
  EXPECT_EQ(ids_of(thread), (std::vector<std::int64_t>{early.value(), late.value()}))
      << "by sent time, tombstones included";
}

// A stored id matches when it equals either the text asked for, as given, or its normal form,
// which here is "abc@x". The first finds "exact", the second finds "normal" and the tombstoned
// "gone", across both accounts. The stored "<ABC@X>" equals neither, as the text asked for has
// spaces around it.
TEST_F(SyncMessages, MessageIdLookupNormalisesBothSides) {
  auto exact = add_message(1, "exact");
  auto normal = add_message(2, "normal");
  auto bracketed = add_message(1, "bracketed");
  auto gone = add_message(2, "gone");
  exec("UPDATE message SET rfc_message_id = ' <ABC@X> ' WHERE id = " +
       std::to_string(exact.value()));
  exec("UPDATE message SET rfc_message_id = 'abc@x' WHERE id IN (" +
       std::to_string(normal.value()) + ", " + std::to_string(gone.value()) + ")");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(gone.value()));
  exec("UPDATE message SET rfc_message_id = '<ABC@X>' WHERE id = " +
       std::to_string(bracketed.value()));
  std::vector<MessageRow> rows;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(rows, tx.messages_by_rfc_id(" <ABC@X> "));
                return {};
              }),
              IsOk());
  EXPECT_THAT(ids_of(rows), UnorderedElementsAre(exact.value(), normal.value(), gone.value()));
}

// Copy matching folds Message-IDs with full Unicode case and white space; the lookup it asks
// must fold the same way, or copies with a non-ASCII capital never meet.
TEST_F(SyncMessages, MessageIdLookupFoldsUnicodeCaseAndSpace) {
  auto capital = add_message(1, "capital");
  auto lower = add_message(2, "lower");
  // Its id is what folding ASCII letters alone would make of the question. Such a lookup would
  // return this message and miss "lower", so it must not appear in either result.
  auto other = add_message(2, "other");
  exec("UPDATE message SET rfc_message_id = '<ÄBC@X>' WHERE id = " +
       std::to_string(capital.value()));
  exec("UPDATE message SET rfc_message_id = 'äbc@x' WHERE id = " + std::to_string(lower.value()));
  exec("UPDATE message SET rfc_message_id = 'Äbc@x' WHERE id = " + std::to_string(other.value()));
  const struct {
    std::string_view asked;
    std::vector<std::int64_t> found;
  } cases[] = {
      {"<ÄBC@X>", {capital.value(), lower.value()}},
      {"\u00a0<ÄBC@X>\u2003", {lower.value()}},
  };
  for (const auto& c : cases) {
    std::vector<MessageRow> rows;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(rows, tx.messages_by_rfc_id(c.asked));
                  return {};
                }),
                IsOk());
    EXPECT_THAT(ids_of(rows), ::testing::UnorderedElementsAreArray(c.found)) << c.asked;
  }
}

// Storing the same fields twice with id 0 gives two rows, so the caller decides which one the
// copies share. Both messages here point to the first, and the second is kept for the update and
// for the unreadable hash.
TEST_F(SyncMessages, LogicalMessagesLinkCopiesInTwoAccounts) {
  std::int64_t first = 0;
  std::int64_t second = 0;
  LogicalRow logical{.id = 0,
                     .rfc_id_norm = "abc@x",
                     .from_participant = ParticipantId(3),
                     .date_minute = 28'000'000,
                     .subject_norm = "hi",
                     .body_hash = "hash",
                     .auth_key = "dkim:x"};
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(first, tx.put_logical(logical));
                ORVEL_TRY(second, tx.put_logical(logical));
                for (auto [account, remote] : {std::pair{1, "a"}, std::pair{2, "b"}}) {
                  ORVEL_TRY(auto thread, tx.conversation(AccountId(account), "t"));
                  auto row = message_row(AccountId(account), thread, remote);
                  row.logical_id = first;
                  ORVEL_TRY_VOID(done(tx.insert_message(row)));
                }
                auto changed = logical;
                // A real id turns the same call into an update. The second row gets the new
                // subject, and the first, which both copies name, stays as it was.
                changed.id = second;
                changed.subject_norm = "other";
                return done(tx.put_logical(changed));
              }),
              IsOk());
  EXPECT_NE(first, second) << "no uniqueness on the Message-ID";
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE logical_id = " + std::to_string(first)), 2);
  // The hash is text in the row but bytes in the table, which is why the next statement can put in
  // bytes that are no text.
  EXPECT_EQ(count("SELECT typeof(body_hash) = 'blob' FROM logical_message WHERE id = " +
                  std::to_string(first)),
            1);
  std::optional<LogicalRow> back;
  std::optional<LogicalRow> bad;
  // The byte ff makes the hash invalid UTF-8. Reading must lose the hash and keep the rest of the
  // row, such as its subject.
  exec("UPDATE logical_message SET body_hash = x'ff00' WHERE id = " + std::to_string(second));
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(back, tx.logical(first));
                ORVEL_TRY(bad, tx.logical(second));
                return {};
              }),
              IsOk());
  // The row was sent with id 0, so it takes the id it was given before the whole rows are
  // compared.
  logical.id = first;
  EXPECT_THAT(back, Optional(logical));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->subject_norm, "other");
  EXPECT_EQ(bad->body_hash, std::nullopt) << "bytes that are not UTF-8 read as no hash";
}

}  // namespace
}  // namespace orvel::sync::testing
