// A process killed while it runs the whole-book enrichment job over 20,000 contacts leaves
// its dedup pass committed whole or not at all (the enrichment before it commits in short
// batches, each contact whole): the dedup version is 4 exactly when its merge suggestions
// and their notes are there, and the rerun files none of them twice. The child is this
// test binary started again with a filter and two variables; the parent kills it at points
// spread over the pass.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orvel/people/enrich.h"
#include "orvel/testing/crash_child.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/triage/suggestions.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

using ::orvel::testing::crash_after;
using ::orvel::testing::CrashChild;

// The child test needs this variable and the next one. If either is unset, it skips, so a plain
// run of the binary never enters its endless wait.
constexpr const char* kBookDirVariable = "ORVEL_PEOPLE_BOOK_CRASH_DIR";
constexpr const char* kBookFdVariable = "ORVEL_PEOPLE_BOOK_CRASH_FD";
constexpr int kBookContacts = 20'000;
constexpr std::int64_t kBookNow = 1'800'000'000'000;

// The filler, the child and the checker all open the database through here, so they share one key
// and one frozen clock. Times stored by the filler therefore keep the same age in every process
// and on the rerun.
store::DbOptions book_options(const std::filesystem::path& file) {
  store::DbOptions options(file, sync::testing::sync_test_key());
  options.clock = [] { return kBookNow; };
  return options;
}

Result<void> run_all(const store::Db& db) {
  auto suggestions = std::make_shared<triage::TriageSuggestions>();
  // Files each proposal through the transaction the hook is handed, not one of its own, so a
  // suggestion stands or falls with the rest of that transaction. A failed propose is returned to
  // the caller. The lambda holds its own reference to the suggestions object.
  const enrich::ProposalHook hook = [suggestions](store::WriteTx& tx,
                                                  const enrich::MergeProposal& p) -> Result<void> {
    kernel::SuggestionProposal k;
    k.account = contract::ids::AccountId(p.account);
    k.kind = "contact_merge";
    k.action = contract::actions::kind::ContactMerge{contract::ids::ContactId(p.into)};
    contract::actions::target::Contacts target;
    for (auto id : p.contacts) target.contact_ids.emplace_back(id);
    k.target = target;
    k.why = p.why;
    k.confidence = p.confidence;
    ORVEL_TRY_VOID(suggestions->propose(tx, k));
    return {};
  };
  // The gate and the check below say yes every time, so neither of them can cut the run short.
  const enrich::Gate gate = [](const store::Connection&,
                               std::optional<std::int64_t>) -> Result<bool> { return true; };
  const enrich::StillCurrent current = [](store::WriteTx&) -> Result<bool> { return true; };
  enrich::RunReport report;
  return enrich::run_book(db, 1, hook, gate, current, report);
}

TEST(PeopleBookCrash, ChildRunsTheWholeBook) {
  const char* dir = std::getenv(kBookDirVariable);
  const char* fd = std::getenv(kBookFdVariable);
  if (!dir || !fd) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(book_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  const int out = std::atoi(fd);
  // "go" is sent only once the database is open, which keeps startup time apart from the run
  // itself.
  ASSERT_EQ(::write(out, "go", 2), 2);
  ASSERT_TRUE(run_all(*db).has_value());
  ASSERT_EQ(::write(out, "ok", 2), 2);
  // After "ok" the child stays alive with the database open, so it never reaches a normal exit or
  // an orderly close.
  for (;;) ::pause();
}

constexpr CrashChild kBookChild{kBookDirVariable, kBookFdVariable,
                                "PeopleBookCrash.ChildRunsTheWholeBook", "pass"};

// 20,000 derived contacts in pairs of one name (letters only: digits make a role name) on
// two addresses, each written to lately.
void fill_book(const std::filesystem::path& file) {
  auto db = store::Db::open(book_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore store(*db);
  auto r = store.write_dyn(
      {}, [&](sync::SyncTx& tx) { return sync::testing::put_account(tx, {.labels = {}}); });
  ASSERT_TRUE(r.has_value());
  const std::string n = std::to_string(kBookContacts - 1);
  // One day before the frozen clock, in milliseconds.
  const std::string at = std::to_string(kBookNow - 86'400'000);
  auto w = db->write([&](store::WriteTx& tx) {
    return tx.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + n +
        ") INSERT INTO participant(kind, value_norm, domain) SELECT 'email', printf('p%d@%s', i, "
        "CASE i % 2 WHEN 0 THEN 'gmail.com' ELSE 'yahoo.com' END), CASE i % 2 WHEN 0 THEN "
        "'gmail.com' ELSE 'yahoo.com' END FROM n;"
        "INSERT INTO contact(id, name, source, device_id, updated_at) SELECT id, 'Person ' || "
        "char(65 + ((id - 1) / 2) % 26) || char(97 + ((id - 1) / 52) % 26) || char(97 + ((id - "
        "1) / 1352) % 26), 'derived', 'd', 0 FROM participant;"
        "INSERT INTO contact_address(contact_id, participant_id, confirmed, source_account_id, "
        "google_confirmed, user_confirmed) SELECT id, id, 0, 1, 0, 0 FROM participant;"
        "INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
        "SELECT 1, id, " +
        at + ", " + at + ", 1 FROM participant");
  });
  ASSERT_TRUE(w.has_value()) << w.error().display();
}

void expect_whole_or_nothing(const std::filesystem::path& file) {
  auto db = store::Db::open(book_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  // A failed or null query gives -1, which matches none of the expected counts.
  auto one = [&](const std::string& sql) {
    auto v = db->read([&](const store::Connection& c) { return c.query_int64(sql); });
    return v && *v ? **v : -1;
  };
  const auto version = one(
      "SELECT COUNT(*) FROM setting WHERE key = 'runtime.peopleDedupVersion' AND value_json = '4'");
  const auto filed = one("SELECT COUNT(*) FROM suggestion WHERE kind = 'contact_merge'");
  const auto noted = one("SELECT COUNT(*) FROM contact WHERE provenance_json LIKE '%proposed%'");
  // A finished pass files 50 merges, not all 10,000 pairs, with one noted contact for each. Any
  // other mix of version, suggestions and notes means a partial commit.
  if (version == 1) {
    EXPECT_EQ(filed, 50);
    EXPECT_EQ(noted, 50);
  } else {
    EXPECT_EQ(filed, 0);
    EXPECT_EQ(noted, 0);
  }
  // The rerun uses the database as the killed child left it, so it also shows that the job can
  // carry on from there.
  ASSERT_TRUE(run_all(*db).has_value()) << "the rerun";
  EXPECT_EQ(one("SELECT COUNT(*) FROM setting WHERE key = 'runtime.peopleDedupVersion' AND "
                "value_json = '4'"),
            1);
  // The rerun keeps what the pass filed and files the next 50.
  EXPECT_EQ(one("SELECT COUNT(*) FROM suggestion WHERE status = 'pending'"),
            version == 1 ? 100 : 50);
  // The total above could be right while one merge is repeated and another is lacking, so this
  // looks for action ids shared by several pending suggestions.
  EXPECT_EQ(one("SELECT COUNT(*) FROM (SELECT action_id FROM suggestion WHERE status = "
                "'pending' GROUP BY action_id HAVING COUNT(*) > 1)"),
            0)
      << "no merge is filed twice";
}

TEST(PeopleBookCrash, KilledDuringTheWholeBookCommitsItsMergesWholeOrNothing) {
  if (std::getenv(kBookDirVariable)) GTEST_SKIP() << "the child does not start children";
  ::orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill_book(base);
  // A fatal assertion inside fill_book returns only from that function, so the test has to stop
  // here itself.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int round = 0;
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(150),
                     std::chrono::milliseconds(700), std::chrono::milliseconds(1400)}) {
    SCOPED_TRACE(delay.count());
    expect_whole_or_nothing(crash_after(kBookChild, base, dir.path(), delay, round++));
  }
  // The loop used round numbers 0 to 3; this last run takes 4 and gives no delay.
  expect_whole_or_nothing(crash_after(kBookChild, base, dir.path(), std::nullopt, round));
}

}  // namespace
}  // namespace orvel::people::testing
