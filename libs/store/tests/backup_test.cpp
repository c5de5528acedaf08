// Pre-migration copies: taken by open before pending migrations, named by both versions
// and the time, pruned to the two newest; and the online copy they are made with.
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/store/backup.h"
#include "orvel/store/baseline.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;

using testing::count;
using testing::raw_writer;

using testing::make_db;

// The clock is fixed at 5, so the time at the end of a copy's name is known in advance.
DbOptions options_for(const std::filesystem::path& path) {
  auto options = testing::lineage_options(path);
  options.clock = [] { return std::int64_t{5}; };
  return options;
}

// One byte is enough where only names matter: listing and pruning are tried on files that are no
// databases.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

// The file starts at version 10 and the options migrate it to 12 at time 5, which gives the name
// pre-migration-v10-v12-5.db. The copy must still hold version 10 and its two parent rows while
// the original has moved on to 12.
TEST(PreMigrationBackup, OpenCopiesTheFileBeforeMigratingIt) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  auto backups = dir.path() / "backups";
  make_db(path, 10);
  orvel::testing::LogCapture log;
  auto options = options_for(path);
  options.backups_dir = backups;
  {
    // The database lives only in this block, so it is closed before the copy and the original are
    // inspected.
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
  }
  auto copy = backups / "pre-migration-v10-v12-5.db";
  ASSERT_TRUE(std::filesystem::exists(copy));
  // With no -wal file beside it and journal mode "delete", the copy is complete as a single file.
  EXPECT_FALSE(std::filesystem::exists(copy.string() + "-wal"));
  auto conn = open_connection(copy, testing::test_key(), ConnectionRole::kReader);
  ASSERT_THAT(conn, IsOk());
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 10) << "the copy is the file before migration";
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM parent"), 2);
  EXPECT_EQ(conn->query_text("PRAGMA journal_mode")->value_or(""), "delete");
  EXPECT_EQ(log.line("pre-migration backup written"),
            "info orvel_store::backup pre-migration backup written from=10 to=12");
  EXPECT_EQ(count(raw_writer(path), "PRAGMA user_version"), 12);
}

// Each case lacks one of the two conditions for a copy: version 12 has nothing pending although a
// folder is given, and version 10 migrates without a folder. Both opens must still succeed.
TEST(PreMigrationBackup, NoCopyWithoutPendingMigrationsOrFolder) {
  struct Case {
    const char* name;
    int version;
    bool folder;
  };
  const Case cases[] = {{"current file", 12, true}, {"no folder given", 10, false}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto path = dir.path() / "orvel.db";
    make_db(path, c.version);
    auto options = options_for(path);
    if (c.folder) options.backups_dir = dir.path() / "backups";
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk()) << c.name;
    EXPECT_TRUE(backup::list_pre_migration(dir.path() / "backups").empty()) << c.name;
  }
}

// After the new copy is written there are three by name, with times 1, 2 and 3. Keeping two
// removes time 1 and leaves 3 and 2, newest first.
TEST(PreMigrationBackup, KeepsTheTwoNewestAndLeavesOtherFilesAlone) {
  orvel::testing::TempDir dir;
  auto backups = dir.path() / "backups";
  std::filesystem::create_directories(backups);
  touch(backups / "pre-migration-v10-v11-1.db");
  touch(backups / "pre-migration-v10-v11-2.db");
  touch(backups / "notes.txt");
  touch(dir.path() / "elsewhere.db");
  // By its name this link has time 0 and would be the first to be pruned. It must be neither
  // listed nor removed, because it is not a regular file of the folder.
  std::filesystem::create_symlink(dir.path() / "elsewhere.db",
                                  backups / "pre-migration-v10-v11-0.db");
  auto conn = raw_writer(dir.path() / "orvel.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x INTEGER) STRICT"));
  // The numbers are the from version, the to version and the time, here 11, 12 and 3, and they
  // appear in the file name in that order.
  auto written = backup::pre_migration(conn, backups, testing::test_key(), 11, 12, 3);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(*written, backups / "pre-migration-v11-v12-3.db");
  auto listed = backup::list_pre_migration(backups);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (PreMigrationBackup{*written, 11, 12, 3}));
  EXPECT_EQ(listed[1].path, backups / "pre-migration-v10-v11-2.db");
  EXPECT_FALSE(std::filesystem::exists(backups / "pre-migration-v10-v11-1.db"));
  EXPECT_TRUE(std::filesystem::exists(backups / "notes.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(backups / "pre-migration-v10-v11-0.db"));
}

// Time 9 comes first and time 1 last. The two copies of time 7 tie, and the greater path wins, so
// v11-v12 precedes v10-v11.
TEST(PreMigrationBackup, ListingOrdersByTimeThenPathDescending) {
  orvel::testing::TempDir dir;
  for (const char* name : {"pre-migration-v10-v11-7.db", "pre-migration-v11-v12-7.db",
                           "pre-migration-v10-v12-9.db", "pre-migration-v10-v12-1.db"})
    touch(dir.path() / name);
  std::vector<std::string> names;
  for (const auto& copy : backup::list_pre_migration(dir.path()))
    names.push_back(copy.path.filename().string());
  EXPECT_EQ(names,
            (std::vector<std::string>{"pre-migration-v10-v12-9.db", "pre-migration-v11-v12-7.db",
                                      "pre-migration-v10-v11-7.db", "pre-migration-v10-v12-1.db"}));
  // A folder that does not exist lists as empty and is not an error.
  EXPECT_TRUE(backup::list_pre_migration(dir.path() / "missing").empty());
}

TEST(PreMigrationBackup, ParsesOnlyItsOwnNames) {
  struct Case {
    const char* name;
    std::optional<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> parsed;
  };
  // Text after the time is accepted when a dash sets it off, so "5-extra" still gives 5. The "v"
  // marks, all three numbers and the .db ending are required. 4294967296 is 2^32, one more than a
  // 32-bit version can hold, and is refused, not wrapped to 0.
  const Case cases[] = {
      {"pre-migration-v11-v12-5.db", std::tuple{11u, 12u, 5}},
      {"pre-migration-v11-v12-5-extra.db", std::tuple{11u, 12u, 5}},
      {"pre-migration-v11-v12.db", std::nullopt},
      {"pre-migration-11-12-5.db", std::nullopt},
      {"pre-migration-v11-v12-5.sqlite", std::nullopt},
      {"pre-migration-v11-v12-x.db", std::nullopt},
      {"pre-migration-v4294967296-v12-5.db", std::nullopt},
      {"pre-resync-5.db", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = backup::parse_pre_migration_name(c.name);
    // Comparing presence first means that past the continue both sides hold a value to compare.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(std::tuple(parsed->from_version, parsed->to_version, parsed->taken_at), *c.parsed)
        << c.name;
  }
}

TEST(BackupConnection, RefusesAnExistingDestinationAndLeavesIt) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  auto dest = dir.path() / "copy.db";
  // The destination holds plain text, so overwriting or even opening it as a database for writing
  // would show in the final byte comparison.
  std::ofstream(dest) << "keep me";
  auto r = backup::backup_connection(conn, dest, testing::test_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid argument: backup destination exists");
  EXPECT_EQ(testing::file_bytes(dest), "keep me");
}

}  // namespace
}  // namespace orvel::store
