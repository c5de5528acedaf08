// Trim protection and the account-wide release of inline-image claims.
#include <functional>
#include <string>

#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "orvel/testing/sync_fixture.h"
#include "sql/sql.h"

namespace orvel::sync::testing {
namespace {

// Checks which conversations and messages a trim has to leave in place, and how an account's
// claims on inline-image blobs are given back. The protection tests store rows, some through the
// fixture's calls and some through plain SQL, then ask for the protection at a cutoff and compare
// its two id sets, one of conversations and one of messages. Account 1 is seeded before each test,
// and the rows refer to it by that number. The release tests at the end run in a store write
// transaction instead, and compare blob refcounts with the claim lists left in the message bodies.
class SyncTrim : public SyncRowsTest {
 protected:
  void SetUp() override { seed_account(1); }

  TrimProtection protection(Ts cutoff) {
    TrimProtection out;
    // A failed read is reported here and the helper still returns, with whatever `out` holds.
    // ASSERT_THAT cannot be used, because it needs a function that returns void.
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(out, tx.trim_protection(AccountId(1), cutoff));
                  return {};
                }),
                IsOk());
    return out;
  }
  // The protection holds local conversation ids, not the thread names such as "t-old" given to
  // add_message, so the expected ids have to be looked up.
  std::int64_t thread_of(MessageId m) {
    return count("SELECT conversation_id FROM message WHERE id = " + std::to_string(m.value()));
  }
};

TEST_F(SyncTrim, AccountRulesProtectStarredRecentAndRawConversations) {
  // With the cutoff at 1000, the three messages dated 10 are too old to be kept by date. Two of
  // them are kept for another reason, a star and a stored raw source, and "old" has none.
  auto starred = add_message(1, "starred", "t-starred", 10);
  auto recent = add_message(1, "recent", "t-recent", 1000);
  auto dead = add_message(1, "dead", "t-dead", 5000);
  auto raw = add_message(1, "raw", "t-raw", 10);
  auto old = add_message(1, "old", "t-old", 10);
  exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (3, 1, 'STARRED', 's', "
      "'starred'); INSERT INTO message_label VALUES (" +
      std::to_string(starred.value()) + ", 3)");
  // The date 5000 is past the cutoff, so only the deletion mark can take this conversation out of
  // the result.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(dead.value()));
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_raw(raw, bytes_of("raw")); }), IsOk());

  auto keep = protection(1000);
  EXPECT_EQ(keep.conversations,
            (std::set<std::int64_t>{thread_of(starred), thread_of(recent), thread_of(raw)}));
  // The account's own rules protect whole conversations and add no single message ids.
  EXPECT_TRUE(keep.messages.empty());
  EXPECT_FALSE(keep.keeps(old, ThreadId(thread_of(old))));
  // keeps() accepts a message when its conversation is protected, even though this message id is
  // in neither set.
  EXPECT_TRUE(keep.keeps(old, ThreadId(thread_of(recent))));
  // The cutoff is inclusive: the message dated 1000 is kept at 1000 and dropped at 1001.
  EXPECT_FALSE(protection(1001).conversations.contains(thread_of(recent)));
}

TEST_F(SyncTrim, OtherSubsystemsRowsProtectWhatTheyName) {
  // Dated 0 against a cutoff of 1,000,000, the message gets no protection from its date, so what
  // is kept comes from the rows inserted below.
  auto m = add_message(1, "m", "t", 0);
  auto t = thread_of(m);
  exec(
      "INSERT INTO conversation_state(conversation_id, track_message_id, device_id, "
      "updated_at) VALUES (" +
      std::to_string(t) + ", " + std::to_string(m.value()) + ", 'd', 0)");
  // Both spellings of the keys are read, threadIds and message_ids, and ids are found inside a
  // nested object too: 345 sits under "x". The 99 under "other" must turn up in neither set.
  exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES ('a', 1, 'k', 'user', "
      "'c', '[]', '{\"threadIds\": [12, 13], \"message_ids\": {\"x\": [345]}, "
      "\"other\": [99]}', '{}', 'none', 'applied', 'd', 0)");
  auto keep = protection(1'000'000);
  EXPECT_EQ(keep.conversations, (std::set<std::int64_t>{t, 12, 13}));
  EXPECT_EQ(keep.messages, (std::set<std::int64_t>{m.value(), 345}));
  EXPECT_TRUE(keep.keeps(MessageId(345), ThreadId(1)));
}

// An open draft's quoted message and the messages and conversations the journal's effects
// name are kept; a discarded draft keeps nothing, nor does a label effect without a message.
TEST_F(SyncTrim, OpenDraftsAndJournalEffectsKeepWhatTheyName) {
  // The quoted id lies inside the document's content array, so it is found only by walking the
  // JSON.
  const auto draft = [&](const std::string& id, const std::string& state, std::int64_t quoted) {
    exec(
        "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
        "VALUES ('" +
        id + "', 1, 'reply', '[]', '[]', '[]', '{\"content\": [{\"messageId\": " +
        std::to_string(quoted) + "}]}', 1, '[]', 'user', '" + state + "', 'local_only', 1, 0)");
  };
  draft("open", "editing", 501);
  draft("gone", "discarded", 502);
  // The action's own target is empty, so these ids can come only from its effects. In a
  // message_label key the message id stands before the colon: '503:7' gives 503, while ':8' gives
  // nothing. A conversation_state key is the conversation id itself.
  exec(
      "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
      "params_json, undo_class, status, device_id, created_at) VALUES ('a', 1, 'k', 'user', "
      "'c', '[]', '{}', '{}', 'none', 'applied', 'd', 0);"
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
      "VALUES ('a', 0, 'message_label', '503:7', 'present', 1), "
      "('a', 1, 'conversation_state', '44', 'tracked', 1), "
      "('a', 2, 'message_label', ':8', 'present', 1)");
  auto keep = protection(1'000'000);
  EXPECT_EQ(keep.messages, (std::set<std::int64_t>{501, 503}));
  EXPECT_EQ(keep.conversations, (std::set<std::int64_t>{44}));
}

// A draft document, a revision or an action target whose JSON does not read (a damaged page,
// an older version's row) names nothing: the rows that read still keep what they name, and the
// protection is still given, so that the trim of old mail does not stop for good.
TEST_F(SyncTrim, JsonThatDoesNotReadNamesNothing) {
  const auto draft = [&](const std::string& id, const std::string& doc) {
    exec(
        "INSERT INTO draft(id, account_id, kind, to_json, cc_json, bcc_json, doc_json, "
        "doc_version, attachments_json, origin, state, remote_state, local_rev, updated_at) "
        "VALUES ('" +
        id + "', 1, 'reply', '[]', '[]', '[]', '" + doc +
        "', 1, '[]', 'user', 'editing', 'local_only', 1, 0)");
  };
  const auto revision = [&](const std::string& id, int rev, const std::string& doc) {
    exec(
        "INSERT INTO draft_revision(draft_id, rev, doc_json, headers_json, source, created_at) "
        "VALUES ('" +
        id + "', " + std::to_string(rev) + ", '" + doc + "', '{}', 'local', 0)");
  };
  const auto action = [&](const std::string& id, int seq, const std::string& target) {
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES ('" +
        id + "', " + std::to_string(seq) + ", 'k', 'user', 'c', '[]', '" + target +
        "', '{}', 'none', 'applied', 'd', 0)");
  };
  const struct {
    const char* name;
    // Run only in the loop, after the readable rows have been stored.
    std::function<void()> add;
  } cases[] = {
      {"a draft", [&] { draft("bad", "{\"content\": ["); }},
      {"a revision", [&] { revision("good", 2, "not json"); }},
      {"an action", [&] { action("b", 2, "{"); }},
  };
  // Each readable source names ids of its own, so a missing id tells which source was lost: 501
  // the draft, 502 the revision, 503 and 12 the action.
  draft("good", "{\"content\": [{\"messageId\": 501}]}");
  revision("good", 1, "{\"content\": [{\"messageId\": 502}]}");
  action("a", 1, "{\"threadIds\": [12], \"messageIds\": [503]}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damaged rows are not removed between cases, so the last pass reads with all three in place.
    c.add();
    auto keep = protection(1'000'000);
    EXPECT_EQ(keep.messages, (std::set<std::int64_t>{501, 502, 503}));
    EXPECT_EQ(keep.conversations, (std::set<std::int64_t>{12}));
  }
}

// A column that holds something other than an integer is a broken source: trimming must not
// go on with a protection that silently misses (or misreads) what it names.
TEST_F(SyncTrim, AValueThatIsNoIntegerFailsTheWholeProtection) {
  // The table's owner creates it at run time; a loose one takes any value.
  exec(
      "DROP TABLE IF EXISTS view_decision; CREATE TABLE view_decision(conversation_id, "
      "message_id)");
  // Text, text that looks like a number, a real and a blob. The columns have no declared type, so
  // SQLite stores '12' as text; an INTEGER column would have turned it into the number 12.
  for (const std::string value : {"'abc'", "'12'", "1.5", "x'01'"}) {
    SCOPED_TRACE(value);
    exec("DELETE FROM view_decision; INSERT INTO view_decision(message_id) VALUES (" + value + ")");
    // Reads directly, since protection() would report the expected failure as a test failure.
    auto got = read([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto keep, tx.trim_protection(AccountId(1), 0));
      (void)keep;
      return {};
    });
    EXPECT_THAT(got, Not(IsOk()));
  }
  // The same loose table with a real integer is accepted, so the failures above come from the
  // values and not from the table. The conversation_id left NULL does no harm.
  exec("DELETE FROM view_decision; INSERT INTO view_decision(message_id) VALUES (77)");
  EXPECT_TRUE(protection(0).messages.contains(77));
}

// The protection asked for a list of conversations decides each of them as the whole
// account's does: a starred message even deleted, a live message at or after the cutoff, a
// stored raw source; a tombstone, an old message and another account's mail protect nothing.
TEST_F(SyncTrim, ListedConversationsAreDecidedAsTheWholeAccount) {
  seed_account(2);
  const struct {
    const char* name;
    std::function<MessageId()> add;
    bool kept;
  } cases[] = {
      {"starred and deleted",
       [&] {
         auto m = add_message(1, "s", "t-s", 10);
         exec(
             "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (3, 1, 'STARRED', "
             "'s', 'starred'); INSERT INTO message_label VALUES (" +
             std::to_string(m.value()) +
             ", 3); UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m.value()));
         return m;
       },
       true},
      {"at the cutoff", [&] { return add_message(1, "c", "t-c", 1000); }, true},
      {"a tombstone after the cutoff",
       [&] {
         auto m = add_message(1, "d", "t-d", 5000);
         exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m.value()));
         return m;
       },
       false},
      {"raw source kept",
       [&] {
         auto m = add_message(1, "r", "t-r", 10);
         EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_raw(m, bytes_of("raw")); }), IsOk());
         return m;
       },
       true},
      {"old", [&] { return add_message(1, "o", "t-o", 999); }, false},
      {"another account's", [&] { return add_message(2, "x", "t-x", 5000); }, false},
  };
  std::vector<std::int64_t> threads;
  // Threads are stored in the order of the cases, which lets the loop below pair them by index.
  for (const auto& c : cases) threads.push_back(thread_of(c.add()));
  const auto listed = [&](const std::vector<std::int64_t>& ids) {
    TrimProtection out;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  // trim_protection_of is called on SqlTx, and the static_cast is unchecked: it
                  // holds only while the fixture's transactions really are SqlTx objects. The
                  // cutoff of 1000 must match the one used for `whole`.
                  ORVEL_TRY(out,
                            static_cast<SqlTx&>(tx).trim_protection_of(AccountId(1), 1000, ids));
                  return {};
                }),
                IsOk());
    return out.conversations;
  };
  // Taken after every case has added its rows, so one result answers for all of them.
  const auto whole = protection(1000).conversations;
  std::set<std::int64_t> kept;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(whole.contains(threads[i]), cases[i].kept);
    EXPECT_EQ(listed({threads[i]}).contains(threads[i]), cases[i].kept);
    if (cases[i].kept) kept.insert(threads[i]);
  }
  // Asking for all the conversations at once must give the same answers as asking one by one, with
  // nothing extra.
  EXPECT_EQ(listed(threads), kept);
}

// Tables their owners make at run time may be missing: their columns are passed over.
TEST_F(SyncTrim, TablesMadeAtRunTimeMayBeMissing) {
  auto m = add_message(1, "m", "t", 5000);
  exec(
      "DROP TABLE IF EXISTS view_decision; DROP TABLE IF EXISTS assist_draft_attempt; "
      "DROP TABLE IF EXISTS llm_call_ref");
  EXPECT_EQ(protection(0).conversations, (std::set<std::int64_t>{thread_of(m)}));
}

TEST_F(SyncTrim, AccountClaimsAreReleasedOnce) {
  auto a = add_message(1, "a");
  auto b = add_message(1, "b");
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                for (auto m : {a, b}) {
                  // The claims are listed in the body row's image_blobs_json, so the body is
                  // stored before its image.
                  ORVEL_TRY_VOID(tx.put_body(m, BodyRow{}));
                  ORVEL_TRY_VOID(tx.put_inline_image(m, "t", "image/png", bytes_of("same")));
                }
                return {};
              }),
              IsOk());
  auto blob = count("SELECT id FROM blob WHERE kind LIKE 'img:%'");
  // Both messages store the same bytes, which share one blob with a reference for each.
  EXPECT_EQ(refcount(blob), 2);
  // The first release gives back both claims; the second finds the lists empty and returns 0, so
  // the refcount is not lowered twice.
  for (std::uint64_t want : {2u, 0u}) {
    // A value that neither pass expects, so a release that fails cannot pass for one that returned
    // 0.
    std::uint64_t released = 99;
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto n = sql::release_image_claims(tx, AccountId(1));
      EXPECT_TRUE(n.has_value());
      if (n) released = *n;
      return {};
    });
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(released, want);
  }
  EXPECT_EQ(refcount(blob), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_body WHERE image_blobs_json = '[]'"), 2);
}

// A blob whose release fails stops the release before any body gives its claims up.
TEST_F(SyncTrim, AFailedReleaseClearsNoBody) {
  auto a = add_message(1, "a");
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.put_body(a, BodyRow{}));
                return tx.put_inline_image(a, "t", "image/png", bytes_of("img"));
              }),
              IsOk());
  // The result is carried out of the transaction instead of being returned from it, so the write
  // itself succeeds and the checks below see what the release left behind.
  std::optional<Result<std::uint64_t>> released;
  auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
    // Makes every update of a blob row fail. ABORT undoes only the failing statement and leaves
    // the transaction open.
    ORVEL_TRY_VOID(tx.conn().exec(
        "CREATE TEMP TRIGGER refuse BEFORE UPDATE ON blob BEGIN SELECT RAISE(ABORT, 'no'); END"));
    released = sql::release_image_claims(tx, AccountId(1));
    // A temp trigger lasts as long as its connection, so it is dropped before later blob updates
    // can run into it.
    return tx.conn().exec("DROP TRIGGER temp.refuse");
  });
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(released.has_value());
  EXPECT_THAT(*released, ErrorIs(Eq(SyncError::store(kStoreError))));
  // The body still lists its claim and the blob still counts it, so the two agree after the
  // failure.
  EXPECT_EQ(count("SELECT count(*) FROM message_body WHERE image_blobs_json <> '[]'"), 1);
  EXPECT_EQ(refcount(count("SELECT id FROM blob WHERE kind LIKE 'img:%'")), 1);
}

}  // namespace
}  // namespace orvel::sync::testing
