// Start-up catch-up: the pre-upgrade copy's conditions, and both catch-up steps inside a
// real start.
#include "startup/catchup.h"

#include <fstream>

#include "fixture.h"
#include "orvel/actions/runtime_jobs.h"
#include "orvel/store/backup.h"
#include "orvel/store/baseline.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;

// Milliseconds, like kMinute. Passing a fixed time makes both the age of an existing copy and the
// name of a new one exact.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;

TEST(PreUpgradeCopy, TakenOnlyWhenARepairIsPendingAndNoMigrationCopyIsRecent) {
  struct Case {
    std::string name;
    bool account;
    bool all_marks;
    std::optional<std::string> existing;  // a copy already in the folder
    std::optional<std::string> message;   // the one line logged
    bool written;
  };
  // The version this build migrates to.
  const std::string to =
      "v" + std::to_string(store::baseline::latest_version(store::baseline::builtin_migrations()));
  // The time is part of the name. The files made from these names hold only "x", and the 14 and 16
  // minute cases differ in nothing but the name, so the age has to be read from there.
  const auto copy_at = [](std::string_view versions, std::int64_t ms) {
    return "pre-migration-" + std::string(versions) + "-" + std::to_string(ms) + ".db";
  };
  // An existing copy counts when its target version is this build's and its time lies within 15
  // minutes of kNow on either side, limit included: 900,000 ms away still counts, 900,001 does
  // not. A name with the same version on both sides is an earlier pre-upgrade copy and does not
  // count. The fixed names need the latest version to be neither 10 nor 11, or they would change
  // meaning.
  const Case cases[] = {
      {"pending", true, false, std::nullopt, "pre-upgrade backup written", true},
      {"no accounts", false, false, std::nullopt, std::nullopt, false},
      {"every repair ran", true, true, std::nullopt, std::nullopt, false},
      {"migration copy 14 minutes ago", true, false, copy_at("v10-" + to, kNow - 14 * kMinute),
       "pre-upgrade copy already taken before the schema migration", false},
      {"migration copy 14 minutes ahead", true, false, copy_at("v11-" + to, kNow + 14 * kMinute),
       "pre-upgrade copy already taken before the schema migration", false},
      {"migration copy 16 minutes ago", true, false, copy_at("v10-" + to, kNow - 16 * kMinute),
       "pre-upgrade backup written", true},
      {"migration copy exactly 15 minutes ago", true, false,
       copy_at("v10-" + to, kNow - 15 * kMinute),
       "pre-upgrade copy already taken before the schema migration", false},
      {"migration copy 15 minutes and 1 ms ahead", true, false,
       copy_at("v10-" + to, kNow + 15 * kMinute + 1), "pre-upgrade backup written", true},
      {"earlier pre-upgrade copy", true, false, copy_at(to + "-" + to, kNow - kMinute),
       "pre-upgrade backup written", true},
      {"migration to another version", true, false, copy_at("v10-v11", kNow),
       "pre-upgrade backup written", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a copy written by one cannot count as recent in the next.
    orvel::testing::TempDir dir;
    const auto backups = dir.path() / "backups";
    std::filesystem::create_directories(backups);
    auto db = testing::open_store(dir.path() / "orvel.db");
    if (c.account) testing::add_account(db, 1, "ann@example.com", "ok");
    if (c.all_marks) {
      for (std::string_view mark : actions::runtime_jobs::kCarryOverMarks) {
        testing::exec_sql(db,
                          "INSERT INTO meta(key, value) VALUES('" + std::string(mark) + "', '1')");
      }
    } else {
      // Only the first mark is set, so the other repairs stay pending. This needs more than one
      // entry in kCarryOverMarks; with a single one, this branch would equal the one above.
      testing::exec_sql(db, "INSERT INTO meta(key, value) VALUES('" +
                                std::string(actions::runtime_jobs::kCarryOverMarks[0]) + "', '1')");
    }
    // The temporary stream closes at the end of the statement, so the file is on disk before the
    // call below.
    if (c.existing) std::ofstream(backups / *c.existing) << "x";

    orvel::testing::LogCapture logs;
    settings::pre_upgrade_copy(db, backups, kNow);
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
      // Other targets may log too; only this one's lines are held to the exact list.
      if (record.target == "orvel_runtime::settings") lines.push_back(record.message);
    }
    if (c.message) {
      EXPECT_THAT(lines, ::testing::ElementsAre(*c.message));
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    }
    // The version stands on both sides because nothing is migrated: for v12 the name would be
    // pre-migration-v12-v12-1700000000000.db.
    std::string written_name = "pre-migration-";
    written_name.append(to)
        .append("-")
        .append(to)
        .append("-")
        .append(std::to_string(kNow))
        .append(".db");
    const auto written = backups / written_name;
    EXPECT_EQ(std::filesystem::exists(written), c.written);
  }
}

// A copy that cannot be written is logged with its error and start-up goes on.
TEST(PreUpgradeCopy, AFailedBackupIsLoggedWithItsError) {
  orvel::testing::TempDir dir;
  const auto backups = dir.path() / "backups";
  // A regular file at this path makes the write fail whatever the user's permissions.
  std::ofstream(backups) << "a file where the folder should be";
  auto db = testing::open_store(dir.path() / "orvel.db");
  // With an account and no marks set, a copy is due; otherwise nothing would be tried and nothing
  // logged.
  testing::add_account(db, 1, "ann@example.com", "ok");
  orvel::testing::LogCapture logs;
  settings::pre_upgrade_copy(db, backups, kNow);
  std::vector<std::string> lines;
  for (const auto& record : logs.records()) {
    if (record.target != "orvel_runtime::settings") continue;
    lines.push_back(record.message);
    // A missing field becomes an empty string, so missing and empty both fail.
    EXPECT_FALSE(record.field("error").value_or("").empty());
  }
  EXPECT_THAT(lines, ::testing::ElementsAre("pre-upgrade backup failed; startup goes on"));
  EXPECT_TRUE(std::filesystem::is_regular_file(backups));
}

TEST(StartUpCatchUp, ErasureIsResumedAndThePreUpgradeCopyTakenDuringStart) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  {
    auto runtime = testing::home_builder().build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    // The first start is already over, so this half-removed account is left for the second one to
    // erase.
    testing::add_account(runtime->db(), 1, "gone@example.com", "removing");
    testing::add_account(runtime->db(), 2, "kept@example.com", "ok");
    // A repair the next version brings is still to run.
    auto unmarked = runtime->db().write([](store::WriteTx& tx) {
      // One missing mark is enough to make a copy due at the next start.
      return tx.conn().exec("DELETE FROM meta WHERE key = 'assist.emptyAiDraftsCleanup.r4'");
    });
    ASSERT_TRUE(unmarked.has_value());
    runtime->shutdown(2s);
  }
  // Created after the first run has shut down, so the lines found belong to the second start.
  orvel::testing::LogCapture logs;
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  auto resumed = logs.find("erase jobs resumed");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->field("jobs"), "1");
  EXPECT_TRUE(logs.find("pre-upgrade backup written").has_value());
  // Read straight after build without waiting, so the erasure must be finished by the time build
  // returns. Were account 1 still there, the text would hold both ids.
  auto ids = runtime->db().read([](const store::Connection& conn) {
    return conn.query_text("SELECT group_concat(id) FROM account");
  });
  EXPECT_THAT(ids, orvel::testing::IsOkAndHolds(std::optional<std::string>("2")));
  // The first start had no accounts and so took no copy; the one listed comes from the second.
  EXPECT_EQ(store::backup::list_pre_migration(runtime->services()->paths.backups_dir).size(), 1u);
  runtime->shutdown(2s);
}

}  // namespace
}  // namespace orvel::runtime
