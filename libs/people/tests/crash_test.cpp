// A process killed while it merges 5,000 Google contacts leaves a store that a rerun puts
// right: every remote row then maps to exactly one Google contact and no confirmation the
// user gave is lost. The child is this test binary started again with a filter and two
// variables; the parent kills it at points spread over the merge.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "orvel/testing/crash_child.h"
#include "orvel/testing/mailbox_rows.h"
#include "people_fixture.h"

namespace orvel::people::testing {
namespace {

using ::orvel::testing::crash_after;
using ::orvel::testing::CrashChild;

// Only the parent sets these two, through crash_after, so a test that finds them set knows it is
// running as the child.
constexpr const char* kDirVariable = "ORVEL_PEOPLE_CRASH_DIR";
constexpr const char* kFdVariable = "ORVEL_PEOPLE_CRASH_FD";
constexpr int kContacts = 5'000;
// The confirming loop visits contacts 0, 10, 20 up to 4990, so 5,000 / 10 = 500 confirmations must
// survive.
constexpr int kConfirmedEvery = 10;

store::DbOptions crash_options(const std::filesystem::path& file) {
  return store::DbOptions(file, sync::testing::sync_test_key());
}

// The child and the rerun share this call, so the rerun repeats exactly the work that was cut
// short. The 1 is the account under which `fill` stores the remote contacts.
Result<std::uint64_t> merge_all(const store::Db& db) {
  return actions::write_job(db, [](store::WriteTx& tx) { return contacts::merge_remote(tx, 1); });
}

TEST(PeopleCrash, ChildMergesGoogleContacts) {
  const char* dir = std::getenv(kDirVariable);
  const char* fd = std::getenv(kFdVariable);
  if (!dir || !fd) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(crash_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  const int out = std::atoi(fd);
  // The parent blocks until these two bytes arrive and counts its delay from here, so the time
  // taken to open the store is not part of it.
  ASSERT_EQ(::write(out, "go", 2), 2);
  ASSERT_TRUE(merge_all(*db).has_value());
  ASSERT_EQ(::write(out, "ok", 2), 2);
  // The parent expects the child to die by a signal, so the child must not exit by itself. `pause`
  // returns after a handled signal, hence the loop.
  for (;;) ::pause();
}

// The third value becomes the child's gtest filter and must match the suite and name of the test
// above; otherwise no test runs and the parent reads end of file instead of the two bytes.
constexpr CrashChild kMergeChild{kDirVariable, kFdVariable, "PeopleCrash.ChildMergesGoogleContacts",
                                 "merge"};

// One account, 5,000 participants each listed by one remote contact; every tenth already
// has a derived contact on which the user confirmed the address.
void fill(const std::filesystem::path& file) {
  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore store(*db);
  auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
    for (int i = 0; i < kContacts; ++i) {
      const std::string address = "c" + std::to_string(i) + "@x.org";
      ORVEL_TRY_VOID(tx.participant(address, std::nullopt));
      ORVEL_TRY_VOID(tx.put_remote_contact(
          sync::AccountId(1), "people/" + std::to_string(i), "connections",
          R"({"names":["Person )" + std::to_string(i) + R"("],"emails":[")" + address + R"("]})"));
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
  auto confirmed = actions::write_job(*db, [](store::WriteTx& tx) -> Result<void> {
    for (int i = 0; i < kContacts; i += kConfirmedEvery) {
      ORVEL_TRY(auto p,
                contacts::participant_for_email(tx.conn(), "c" + std::to_string(i) + "@x.org"));
      ORVEL_TRY(auto c, contacts::ensure_derived(tx, *p, 1));
      auto st = tx.conn().prepare(
          "UPDATE contact_address SET user_confirmed = 1, confirmed = 1 WHERE contact_id = ?1");
      if (!st || !st->bind(1, *c) || !st->run()) {
        return std::unexpected(ApiError(ErrorCode::kInternal, "fill failed"));
      }
    }
    return {};
  });
  ASSERT_TRUE(confirmed.has_value());
}

void expect_repaired(const std::filesystem::path& file) {
  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  ASSERT_TRUE(merge_all(*db).has_value()) << "the rerun";
  // A failed or null read becomes -1, which no count can equal, so a broken query cannot pass as
  // the expected 0.
  auto one = [&](const std::string& sql) {
    auto v = db->read([&](const store::Connection& c) { return c.query_int64(sql); });
    return v && *v ? **v : -1;
  };
  // Counts remote rows with no Google contact as well as those with several. The CASE keeps
  // `json_extract` away from malformed provenance, which would fail the whole query.
  EXPECT_EQ(one("SELECT COUNT(*) FROM remote_contact rc WHERE (SELECT COUNT(*) FROM contact c "
                "WHERE c.source = 'google' AND CASE WHEN json_valid(c.provenance_json) THEN "
                "json_extract(c.provenance_json, '$.remote') END = 'google:1:' || rc.remote_id) "
                "<> 1"),
            0);
  // Together with the check above, this rules out extra Google contacts that belong to no remote
  // row.
  EXPECT_EQ(one("SELECT COUNT(*) FROM contact WHERE source = 'google'"), kContacts);
  EXPECT_EQ(one("SELECT COUNT(DISTINCT ca.participant_id) FROM contact_address ca JOIN contact c "
                "ON c.id = ca.contact_id WHERE ca.user_confirmed = 1 AND ca.confirmed = 1 AND "
                "c.merged_into IS NULL"),
            kContacts / kConfirmedEvery)
      << "every user confirmation lives on in the surviving contact";
}

TEST(PeopleCrash, KilledDuringAGoogleMergeIsRepairedByTheRerun) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  ::orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill(base);
  // A failed ASSERT inside `fill` returns only from `fill`, so without this check the rounds would
  // run on a half-filled store.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int round = 0;
  for (auto delay : {std::chrono::milliseconds(0), std::chrono::milliseconds(60),
                     std::chrono::milliseconds(200), std::chrono::milliseconds(500)}) {
    SCOPED_TRACE(delay.count());
    expect_repaired(crash_after(kMergeChild, base, dir.path(), delay, round++));
  }
  // With no delay the kill waits for "ok", so this round shows that merging again after a finished
  // merge adds and loses nothing.
  expect_repaired(crash_after(kMergeChild, base, dir.path(), std::nullopt, round));
}

}  // namespace
}  // namespace orvel::people::testing
