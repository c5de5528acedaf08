// System notices on a real encrypted database: superseding by key, the account columns,
// listing under a caller's filter and requested accounts, deciding with expiry, unreadable
// rows, and the account erase through triage's erase hook.
#include "orvel/triage/notices.h"
#include "../fixture.h"
#include "orvel/testing/stored_json.h"
#include "orvel/triage/requeue.h"

namespace orvel::triage::testing {
namespace {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds no single quote, so the tests that insert rows by SQL can splice it straight into a quoted
// literal. The first test compares the stored payload with this text, so what is read back has to
// match it byte for byte.
constexpr std::string_view kPayload =
    R"({"type":"viewsProposal","proposal":{"summary":"","notes":[],"senders":[],"decisions":0}})";

// Sets up accounts 3 and 5 and wraps each notice call in a transaction of its own at a fixed time.
// The visibility cases depend on this pair: a caller limited to {3, 5} covers every account, a
// caller limited to {3} does not.
class NoticeTest : public TriageTest {
 protected:
  NoticeTest() {
    add_account(3);
    add_account(5);
  }

  // Posts a views proposal and returns its id, or 0 when the write fails. Leaving accounts empty
  // makes the notice one for every account. Two calls with the same key supersede each other, so a
  // test that wants several pending notices has to pass distinct keys.
  std::int64_t post(std::optional<std::vector<std::int64_t>> accounts, std::string key = "k",
                    std::optional<std::int64_t> expires = std::nullopt, std::int64_t at = kNow) {
    // Filled by position: expiry, dedup key, accounts, payload, kind.
    NewNotice n{expires, std::move(key), std::move(accounts), std::string(kPayload),
                NoticeKind::kViewsProposal};
    return writing([&](store::WriteTx& tx) { return notices::post(tx, n, at); }).value_or(0);
  }

  // Returns the ids in the order the list gave them, so callers check order and content at once.
  // The default for requested is "no accounts asked for", which narrows nothing; an empty vector
  // is a different request and matches nothing. A failed read comes back as an empty vector.
  std::vector<std::int64_t> listed(const store::AccountFilter& filter,
                                   std::optional<std::vector<std::int64_t>> requested = {},
                                   std::int64_t now = kNow) {
    auto got = reading(
        [&](const store::Connection& c) { return notices::list(c, filter, requested, now); });
    std::vector<std::int64_t> ids;
    if (got) {
      for (const auto& n : *got) ids.push_back(n.notice_id);
    }
    return ids;
  }

  // Reads the columns straight from the table as status|decided_at|account_id|account_ids_json, or
  // "gone" when the row does not exist. In SQL a NULL operand makes the whole concatenation NULL,
  // so each nullable column is turned into '-' first.
  std::string row(std::int64_t id) {
    return reading([&](const store::Connection& c) {
      return c
          .query_text(
              "SELECT status || '|' || COALESCE(decided_at, '-') || '|' || "
              "COALESCE(account_id, '-') || '|' || COALESCE(account_ids_json, '-') FROM "
              "system_notice WHERE id = " +
              std::to_string(id))
          ->value_or("gone");
    });
  }

  // Hands back the result unchanged, so tests can match the error code and message as well as
  // success.
  Result<void> decide(std::int64_t id, NoticeStatus status, std::int64_t now = kNow) {
    return writing([&](store::WriteTx& tx) { return notices::decide(tx, id, status, now); });
  }
};

// The single account column is filled just when the list has one entry: [3] also stores 3, while
// [3,5] leaves it NULL, and a notice for every account leaves both columns NULL.
TEST_F(NoticeTest, PostSupersedesThePendingNoticeOfTheSameKeyAndStoresTheAccounts) {
  const auto first = post(std::vector<std::int64_t>{3}, "views_proposal:g1");
  // Posted ten units later so that the time stamped on the first notice can be told apart: it must
  // be the time of the superseding post, not that of its own.
  const auto second =
      post(std::vector<std::int64_t>{3, 5}, "views_proposal:g1", std::nullopt, kNow + 10);
  const auto other = post(std::nullopt, "todos_proposal:g1");
  EXPECT_EQ(row(first), "superseded|" + std::to_string(kNow + 10) + "|3|[3]");
  EXPECT_EQ(row(second), "pending|-|-|[3,5]");
  EXPECT_EQ(row(other), "pending|-|-|-");
  // The notice with the other key has the higher id but the older time, so this order shows that
  // time is compared before id.
  EXPECT_EQ(listed(store::AccountFilter::all()), (std::vector{second, other}));
  auto got = reading([&](const store::Connection& c) { return notices::get(c, second); });
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->dedup_key, "views_proposal:g1");
  EXPECT_EQ((*got)->account_ids, (std::vector<std::int64_t>{3, 5}));
  EXPECT_EQ((*got)->notice.payload_json, kPayload);
  // A key is the kind's stored name, then ":g" and the group id, the same shape as the keys posted
  // by hand above.
  EXPECT_EQ(notices::group_key(NoticeKind::kTodosProposal, 7), "todos_proposal:g7");
}

// The two account arguments follow different rules. The caller's filter must cover all accounts of
// a notice, while one account shared with the requested list is enough.
TEST_F(NoticeTest, ListKeepsWhatTheCallerMaySeeAndTheRequestedAccountsShare) {
  // All three are posted at the same time, so the wanted lists below run from the highest id to
  // the lowest.
  const auto only3 = post(std::vector<std::int64_t>{3}, "a");
  const auto both = post(std::vector<std::int64_t>{3, 5}, "b");
  const auto every = post(std::nullopt, "c");
  struct Case {
    const char* name;
    store::AccountFilter filter;
    std::optional<std::vector<std::int64_t>> requested;
    std::vector<std::int64_t> want;
  };
  // A filter of {3} hides the [3,5] notice because account 5 is not covered, and hides the one for
  // every account for the same reason. Requesting 5 keeps both of those and drops [3]. An empty
  // request drops even the notice for every account.
  const std::vector<Case> cases = {
      {"unrestricted", store::AccountFilter::all(), std::nullopt, {every, both, only3}},
      {"restricted to 3", store::AccountFilter::only({3}), std::nullopt, {only3}},
      {"restricted to both",
       store::AccountFilter::only({3, 5}),
       std::nullopt,
       {every, both, only3}},
      {"requested 5 overlaps",
       store::AccountFilter::all(),
       std::vector<std::int64_t>{5},
       {every, both}},
      {"requested nothing", store::AccountFilter::all(), std::vector<std::int64_t>{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed(c.filter, c.requested), c.want) << c.name;
  }
  // With account 5 being removed, the notice for every account is one for account 3 alone.
  exec("UPDATE account SET status='removing' WHERE id=5");
  // The [3,5] notice stays hidden, because a list that names account 5 still needs a caller who
  // covers 5, whatever that account's status.
  EXPECT_EQ(listed(store::AccountFilter::only({3})), (std::vector{every, only3}));
  // With every account being removed, a restricted caller still sees it.
  exec("UPDATE account SET status='removing'");
  // With no account left to cover, the notice for every account asks nothing of the caller. The
  // two with stored lists both name account 3, so a caller limited to 5 still misses them.
  EXPECT_EQ(listed(store::AccountFilter::only({5})), (std::vector{every}));
}

TEST_F(NoticeTest, ListHoldsTheNewestFiftyNewestFirst) {
  // Ten older notices, then fifty at one time: those tie on the time and go by id.
  std::vector<std::int64_t> newer;
  for (int i = 0; i < 60; ++i) {
    // The first ten get kNow - 100 to kNow - 91, the other fifty all get kNow.
    const std::int64_t at = i < 10 ? kNow - 100 + i : kNow;
    // A key for each notice keeps them all pending; under one key only the last would be left.
    const auto id = post(std::nullopt, "k" + std::to_string(i), std::nullopt, at);
    // Inserting at the front builds the expected order directly: highest id first among the fifty
    // that share a time.
    if (i >= 10) newer.insert(newer.begin(), id);
  }
  EXPECT_EQ(listed(store::AccountFilter::all()), newer);
}

// Each refusal has its own answer: conflict for an expired or already decided notice, not found
// for an id that does not exist.
TEST_F(NoticeTest, DecideRefusesMissingDecidedAndExpiredNotices) {
  const auto live = post(std::nullopt, "a", kNow + 100);
  // Expires exactly at the time of the calls below, which pins the boundary: a notice whose expiry
  // equals now is already expired.
  const auto ending = post(std::nullopt, "b", kNow);
  // A notice whose time is up is not listed, yet stays pending until the sweep.
  EXPECT_EQ(listed(store::AccountFilter::all()), (std::vector{live}));
  EXPECT_THAT(decide(ending, NoticeStatus::kAccepted),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "notice expired")));
  // The refused decision changes nothing: no status and no decision time are written.
  EXPECT_EQ(row(ending), "pending|-|-|-");
  EXPECT_THAT(decide(live, NoticeStatus::kDismissed), IsOk());
  EXPECT_THAT(decide(live, NoticeStatus::kAccepted),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "notice already decided")));
  EXPECT_THAT(decide(999, NoticeStatus::kAccepted),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "notice not found")));
  // The sweep at kNow takes the notice that ends at kNow and stamps it with the sweep's time. The
  // other one ends at kNow + 100 and keeps its dismissal.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return notices::expire(tx, kNow); }), IsOk());
  EXPECT_EQ(row(ending), "expired|" + std::to_string(kNow) + "|-|-");
  EXPECT_EQ(row(live), "dismissed|" + std::to_string(kNow) + "|-|-");
}

TEST_F(NoticeTest, UnreadableRowsAreSkippedAndAnsweredAsMissing) {
  const auto good = post(std::nullopt, "a");
  // Written by SQL, because these rows have to hold what a normal post would not give. Each is
  // wrong in one way: 100 has an unknown kind, 101 a payload that is not JSON, 102 a payload type
  // that does not fit its kind, 103 a proposal without the expected fields.
  exec(
      "INSERT INTO system_notice(id, kind, dedup_key, payload_json, status, created_at) VALUES "
      "(100, 'other', 'x', '{\"type\":\"viewsProposal\",\"proposal\":{}}', 'pending', 1), "
      "(101, 'views_proposal', 'y', 'not json', 'pending', 2), "
      "(102, 'todos_proposal', 'z', '{\"type\":\"other\",\"proposal\":{}}', 'pending', 3), "
      "(103, 'views_proposal', 'w', '{\"type\":\"viewsProposal\",\"proposal\":{\"notes\":[]}}', "
      "'pending', 4)");
  // One bad row must not fail the whole list; the readable notice still comes back.
  EXPECT_EQ(listed(store::AccountFilter::all()), (std::vector{good}));
  // A proposal that does not read as one is as unreadable as a row of another kind.
  EXPECT_THAT(decide(103, NoticeStatus::kDismissed),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "notice not found")));
  EXPECT_THAT(decide(100, NoticeStatus::kDismissed),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "notice not found")));
  EXPECT_THAT(decide(101, NoticeStatus::kDismissed),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "notice not found")));
  // A plain read reports such a row as no value, not as an error, whereas deciding on it answers
  // not found.
  EXPECT_THAT(reading([&](const store::Connection& c) { return notices::get(c, 102); }),
              IsOkAndHolds(std::nullopt));
}

// An account list that does not read as ids (a number past the 64-bit range among them)
// reads as none: the notice is one for every account.
TEST_F(NoticeTest, AnAccountListThatDoesNotReadMakesANoticeForEveryAccount) {
  // So does a list a document parser would take but that is no JSON text.
  std::vector<std::string> stored = {"[18446744073709551613]"};
  // Built from [5], while the request below is for account 3. A lenient reader that took a copy as
  // [5] would therefore miss the request and fail the check.
  for (const auto& d : ::orvel::testing::not_json_copies("[5]")) stored.push_back(d.text);
  for (const auto& text : stored) {
    // Each round reuses id 200, so the row of the round before has to go first.
    exec("DELETE FROM system_notice");
    exec(
        "INSERT INTO system_notice(id, kind, dedup_key, account_ids_json, payload_json, status, "
        "created_at) VALUES (200, 'views_proposal', 'u', " +
        ::orvel::testing::sql_text(text) + ", '" + std::string(kPayload) + "', 'pending', 1)");
    auto got = reading([&](const store::Connection& c) { return notices::get(c, 200); });
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ((*got)->account_ids, std::nullopt);
    // The big number is 2^64 - 3, which a wrapping conversion would turn into -3. That would make
    // it a notice for an account nobody asked about, instead of one for every account that a
    // request for 3 finds.
    EXPECT_EQ(listed(store::AccountFilter::all(), std::vector<std::int64_t>{3}),
              std::vector<std::int64_t>{200});
  }
}

// Dismissing applies the same cover rule as listing, through the filter passed in. A notice the
// caller may not see gets the same answer as an id that does not exist.
TEST_F(NoticeTest, DismissAnswersANoticeOutsideTheCallersAccountsAsMissing) {
  const auto both = post(std::vector<std::int64_t>{3, 5}, "a");
  const auto every = post(std::nullopt, "b");
  const auto dismiss = [&](const store::AccountFilter& f, std::int64_t id) {
    return writing([&](store::WriteTx& tx) { return notices::dismiss(tx, f, id, kNow); });
  };
  EXPECT_THAT(dismiss(store::AccountFilter::only({3}), both),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "notice not found")));
  // Account 3 exists too, so a caller limited to 5 does not cover a notice for every account.
  EXPECT_THAT(dismiss(store::AccountFilter::only({5}), every),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "notice not found")));
  EXPECT_THAT(dismiss(store::AccountFilter::only({3, 5}), both), IsOk());
  EXPECT_EQ(row(both), "dismissed|" + std::to_string(kNow) + "|-|[3,5]");
  // A caller who may see the notice learns its real state: conflict, not missing.
  EXPECT_THAT(dismiss(store::AccountFilter::all(), both),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "notice already decided")));
}

TEST_F(NoticeTest, AccountEraseShrinksMultiAccountNoticesAndDropsEmptiedOnes) {
  const auto only5 = post(std::vector<std::int64_t>{5}, "a");
  const auto both = post(std::vector<std::int64_t>{3, 5}, "b");
  const auto every = post(std::nullopt, "c");
  const auto only3 = post(std::vector<std::int64_t>{3}, "d");
  // Goes through triage's erase hook and not a notice call, so this also checks that the hook
  // reaches the notice table.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 5); }), IsOk());
  EXPECT_EQ(row(only5), "gone");
  // Shrinking [3,5] to [3] must also fill the single account column, or the two columns would
  // disagree about a notice with one account.
  EXPECT_EQ(row(both), "pending|-|3|[3]");
  EXPECT_EQ(row(every), "pending|-|-|-");
  EXPECT_EQ(row(only3), "pending|-|3|[3]");
  EXPECT_THAT(listed(store::AccountFilter::only({5})), IsEmpty());
  // The shrunk notice now counts as one for account 3. All share one time, so the order is by
  // descending id.
  EXPECT_THAT(listed(store::AccountFilter::all(), std::vector<std::int64_t>{3}),
              ElementsAre(only3, every, both));
}

// Every occurrence of the erased account goes; a list that does not read is left as stored.
TEST_F(NoticeTest, AccountEraseRemovesEveryOccurrenceAndLeavesUnreadableListsAlone) {
  struct Case {
    std::string stored;
    std::string want;
  };
  // A list emptied by the erase takes its row with it, and one left with a single id gets the
  // account column: [5,3,5] becomes 3 and [3]. One element that is not an id makes the whole list
  // unreadable, so [5,"x"] keeps its 5.
  const std::vector<Case> cases = {
      {"[5,5]", "gone"},
      {"[5,3,5]", "pending|-|3|[3]"},
      {"[3,5,7,5]", "pending|-|-|[3,7]"},
      {"{", "pending|-|-|{"},
      {"[5,\"x\"]", "pending|-|-|[5,\"x\"]"},
  };
  std::int64_t id = 300;
  for (const auto& c : cases) {
    // These rows share one key and all stay pending, which inserting by SQL allows; posted
    // normally, each would supersede the one before.
    exec(
        "INSERT INTO system_notice(id, kind, dedup_key, account_ids_json, payload_json, status, "
        "created_at) VALUES (" +
        std::to_string(id++) + ", 'views_proposal', 'e', '" + c.stored + "', '" +
        std::string(kPayload) + "', 'pending', 1)");
  }
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 5); }), IsOk());
  // Starts again at the first id, so each case meets the row it inserted.
  id = 300;
  for (const auto& c : cases) {
    EXPECT_EQ(row(id++), c.want) << c.stored;
  }
}

TEST_F(NoticeTest, AccountEraseDropsTheLearningRunsOfGroupsNoAccountUses) {
  // One run for the group of each account, then one with no group at all, which has to outlive the
  // erase.
  exec(
      "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
      "SELECT 'views', context_group_id, 1, 0, 'not_enough' FROM account;"
      "INSERT INTO learning_run(kind, context_group_id, started_at, decisions, outcome) "
      "VALUES ('views', NULL, 1, 0, 'off')");
  // Names each run by the account that uses its group, or "0" when there is none, so the test
  // needs no knowledge of the group ids.
  const auto groups = [&] {
    std::vector<std::string> out;
    reading([&](const store::Connection& c) {
      auto st = c.prepare(
          "SELECT COALESCE((SELECT a.id FROM account a WHERE a.context_group_id = "
          "r.context_group_id), 0) FROM learning_run r ORDER BY r.id");
      while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
      return 0;
    });
    return out;
  };
  ASSERT_THAT(groups(), ElementsAre("3", "5", "0"));
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return hooks::erase_account(tx, 5); }), IsOk());
  // The run of account 5's group must be deleted, not merely orphaned: left behind, it would show
  // as a third entry.
  EXPECT_THAT(groups(), ElementsAre("3", "0"));
}

// A payload that is not JSON is refused before anything is written, and the pending notice
// it would have superseded stays pending once the poster's transaction rolls back; a post
// and a decision each note the suggestion topic with the notice's id.
TEST_F(NoticeTest, APayloadThatDoesNotEncodeWritesNothingAndEachWriteNotesTheTopic) {
  // Gives the ids the transaction has recorded under the suggestion topic, or an empty set when
  // the topic was not noted at all.
  const auto topic_ids = [](const store::WriteTx& tx) {
    const auto& ids = tx.record().ids;
    const auto it = ids.find(contract::enums::Topic::kSuggestion);
    return it == ids.end() ? std::set<std::string>{} : it->second;
  };
  std::set<std::string> noted;
  auto kept = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    NewNotice n{std::nullopt, "k", std::nullopt, std::string(kPayload), NoticeKind::kViewsProposal};
    ORVEL_TRY(auto id, notices::post(tx, n, kNow));
    // Copied out while the transaction is still open, because the record is reached through it.
    noted = topic_ids(tx);
    return id;
  });
  ASSERT_THAT(kept, IsOk());
  EXPECT_EQ(noted, std::set<std::string>{std::to_string(*kept)});
  auto refused = writing([&](store::WriteTx& tx) {
    // Uses the key of the notice kept above, so a post that got past the broken payload would
    // supersede that notice and show in its row.
    NewNotice n{std::nullopt, "k", std::vector<std::int64_t>{3},
                "{\"type\":", NoticeKind::kViewsProposal};
    return notices::post(tx, n, kNow + 5);
  });
  EXPECT_THAT(refused, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "notice encode")));
  EXPECT_EQ(row(*kept), "pending|-|-|-");
  EXPECT_EQ(listed(store::AccountFilter::all()), (std::vector{*kept}));
  // Emptied so that the ids checked next can come only from the decision.
  noted.clear();
  auto decided = writing([&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(notices::decide(tx, *kept, NoticeStatus::kAccepted, kNow));
    noted = topic_ids(tx);
    return true;
  });
  ASSERT_THAT(decided, IsOk());
  EXPECT_EQ(noted, std::set<std::string>{std::to_string(*kept)});
  EXPECT_EQ(row(*kept), "accepted|" + std::to_string(kNow) + "|-|-");
}

}  // namespace
}  // namespace orvel::triage::testing
