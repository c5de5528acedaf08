// Copies of the database: pre-migration copies taken by open before pending migrations,
// pre-upgrade and pre-resync copies taken while the store runs, their names and pruning,
// the test of a copy before it is restored, and passphrase backups.
#include <gtest/gtest.h>

#include "../fixture.h"
#include "orvel/store/backup.h"
#include "orvel/store/baseline.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

using testing::count;
using testing::raw_writer;

using testing::make_db;

// Makes database copies by three routes and then inspects what is left in the folder: through
// Db::open with migrations pending, through the backup functions on a raw writer connection, and
// through a Db already running in the RunningStore fixture. Time stamps come from the test, by an
// argument or by the clock set here, so file names can be compared exactly. Listing and pruning
// are tested mostly with one-byte dummy files, while verify and the passphrase functions get real
// databases, some of them deliberately unusable. Each test works in its own TempDir, and a
// LogCapture has to exist before the call whose line it looks up.
DbOptions backup_options(const std::filesystem::path& path) {
  auto options = testing::lineage_options(path);
  // The constant clock becomes the last part of the copy's name, as in
  // "pre-migration-v10-v12-5.db".
  options.clock = [] { return std::int64_t{5}; };
  return options;
}

// Writes a single byte, which is no database. Tests that list or prune such files therefore show
// that names are enough and that no copy has to be opened.
void touch(const std::filesystem::path& path) { std::ofstream(path) << "x"; }

TEST(PreMigrationBackup, OpenCopiesTheFileBeforeMigratingIt) {
  orvel::testing::TempDir dir;
  auto path = dir.path() / "orvel.db";
  auto backups = dir.path() / "backups";
  make_db(path, 10);
  orvel::testing::LogCapture log;
  auto options = backup_options(path);
  options.backups_dir = backups;
  {
    // The store lives only in this block, so the copy and the migrated file are inspected after it
    // has closed.
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk());
  }
  // v10 is the version make_db gave the file, v12 the version the open migrates it to, and 5 the
  // clock's value.
  auto copy = backups / "pre-migration-v10-v12-5.db";
  ASSERT_TRUE(std::filesystem::exists(copy));
  // The copy has to be complete as one file. Together with the "delete" journal mode checked
  // below, this shows that no content is waiting in a log beside it.
  EXPECT_FALSE(std::filesystem::exists(copy.string() + "-wal"));
  auto conn = open_connection(copy, testing::test_key(), ConnectionRole::kReader);
  ASSERT_THAT(conn, IsOk());
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 10) << "the copy is the file before migration";
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM parent"), 2);
  EXPECT_EQ(conn->query_text("PRAGMA journal_mode")->value_or(""), "delete");
  EXPECT_EQ(log.line("pre-migration backup written"),
            "info orvel_store::backup pre-migration backup written from=10 to=12");
  // The source is now at 12 while the copy is still at 10, which proves the copy was taken before
  // the first migration ran.
  EXPECT_EQ(count(raw_writer(path), "PRAGMA user_version"), 12);
}

// Each case lacks just one of the two conditions for a copy: the first has a folder but nothing to
// migrate, the second has migrations from 10 to 12 but no folder.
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
    auto options = backup_options(path);
    if (c.folder) options.backups_dir = dir.path() / "backups";
    auto db = Db::open(std::move(options));
    ASSERT_THAT(db, IsOk()) << c.name;
    // This holds whether or not the folder was ever made, because listing a missing folder gives
    // an empty list.
    EXPECT_TRUE(backup::list_pre_migration(dir.path() / "backups").empty()) << c.name;
  }
}

// The names present carry stamps 0, 1 and 2, and the new copy gets 3. Keeping two leaves 3 and 2
// and removes 1. Stamp 0 belongs to a symbolic link, which is neither listed, counted nor removed
// although its name fits the pattern.
TEST(PreMigrationBackup, KeepsTheTwoNewestAndLeavesOtherFilesAlone) {
  orvel::testing::TempDir dir;
  auto backups = dir.path() / "backups";
  std::filesystem::create_directories(backups);
  touch(backups / "pre-migration-v10-v11-1.db");
  touch(backups / "pre-migration-v10-v11-2.db");
  touch(backups / "notes.txt");
  touch(dir.path() / "elsewhere.db");
  std::filesystem::create_symlink(dir.path() / "elsewhere.db",
                                  backups / "pre-migration-v10-v11-0.db");
  auto conn = raw_writer(dir.path() / "orvel.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE t(x INTEGER) STRICT"));
  // The versions 11 and 12 and the stamp 3 are handed in by the caller and reappear unchanged in
  // the name and in the listed entry.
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

// The stamps are 7, 7, 9 and 1. Newest first gives 9, then the two 7s, then 1; between equal
// stamps the greater path wins, so v11-v12 comes before v10-v11.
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
  // A folder that does not exist counts as one without copies, not as an error.
  EXPECT_TRUE(backup::list_pre_migration(dir.path() / "missing").empty());
}

TEST(PreMigrationBackup, ParsesOnlyItsOwnNames) {
  struct Case {
    const char* name;
    // Holds from version, to version and time stamp, or nullopt when the name must be rejected.
    std::optional<std::tuple<std::uint32_t, std::uint32_t, std::int64_t>> parsed;
  };
  // The limits are those of the field types. 4294967295 is the largest 32-bit unsigned version and
  // one more is rejected; 9223372036854775807 is the largest 64-bit signed stamp and one more is
  // rejected. A piece after the stamp is ignored, as in "-5-extra". The two versions are not
  // compared with each other, so v4294967295 to v0 parses.
  const Case cases[] = {
      {"pre-migration-v11-v12-5.db", std::tuple{11u, 12u, 5}},
      {"pre-migration-v11-v12-5-extra.db", std::tuple{11u, 12u, 5}},
      {"pre-migration-v11-v12.db", std::nullopt},
      {"pre-migration-11-12-5.db", std::nullopt},
      {"pre-migration-v11-v12-5.sqlite", std::nullopt},
      {"pre-migration-v11-v12-x.db", std::nullopt},
      {"pre-migration-v4294967296-v12-5.db", std::nullopt},
      // Split at "-", a time stamp before the epoch leaves an empty third piece.
      {"pre-migration-v11-v12--5.db", std::nullopt},
      {"pre-migration-v11-v12-9223372036854775808.db", std::nullopt},
      {"pre-migration-v4294967295-v0-9223372036854775807.db",
       std::tuple{4294967295u, 0u, std::int64_t{9223372036854775807}}},
      {"pre-resync-5.db", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = backup::parse_pre_migration_name(c.name);
    // Has to be a fatal check: past it both sides are known to agree, so c.parsed is dereferenced
    // only when it holds a value.
    ASSERT_EQ(parsed.has_value(), c.parsed.has_value()) << c.name;
    if (!parsed) continue;
    EXPECT_EQ(std::tuple(parsed->from_version, parsed->to_version, parsed->taken_at), *c.parsed)
        << c.name;
  }
}

TEST(PreMigrationBackup, PruningNeverRemovesTheCopyJustWritten) {
  // A clock set back makes the new copy the oldest in the folder.
  orvel::testing::TempDir dir;
  auto backups = dir.path() / "backups";
  std::filesystem::create_directories(backups);
  touch(backups / "pre-migration-v10-v11-1000.db");
  touch(backups / "pre-migration-v10-v11-2000.db");
  touch(backups / "pre-migration-v10-v11-3000.db");
  auto conn = raw_writer(dir.path() / "orvel.db");
  // Stamp 5 is older than 1000, 2000 and 3000. The two newest, 3000 and 2000, stay and 1000 goes;
  // the new copy is kept on top of those two, so three files remain.
  auto written = backup::pre_migration(conn, backups, testing::test_key(), 11, 12, 5);
  ASSERT_THAT(written, IsOk());
  std::vector<std::string> names;
  for (const auto& copy : backup::list_pre_migration(backups))
    names.push_back(copy.path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"pre-migration-v10-v11-3000.db",
                                             "pre-migration-v10-v11-2000.db",
                                             "pre-migration-v11-v12-5.db"}));
}

// Even a file that is no database blocks the copy. The bytes are compared afterwards because an
// error returned after truncating the file would still have lost its content.
TEST(BackupConnection, RefusesAnExistingDestinationAndLeavesIt) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  auto dest = dir.path() / "copy.db";
  std::ofstream(dest) << "keep me";
  auto r = backup::backup_connection(conn, dest, testing::test_key());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid argument: backup destination exists");
  EXPECT_EQ(testing::file_bytes(dest), "keep me");
}

// A running store over the built-in schema with a few committed revisions.
class RunningStore : public ::testing::Test {
 protected:
  // A fatal failure in here makes GoogleTest skip the test body, so the tests can use db_ without
  // checking that it is set.
  void SetUp() override {
    auto options = testing::test_options(dir_.path() / "orvel.db");
    auto opened = Db::open(std::move(options));
    ASSERT_THAT(opened, IsOk());
    db_.emplace(std::move(*opened));
    // mark_changed makes each of the three writes count as a revision even though no row is
    // touched. This is where the Rev(3) that verify returns for the copies comes from.
    for (int i = 0; i < 3; ++i) {
      ASSERT_THAT(db_->write([](WriteTx& tx) -> std::expected<void, StoreError> {
        tx.mark_changed();
        return {};
      }),
                  IsOk());
    }
  }

  // Declared before db_ so that it is destroyed after it: the store closes while its directory
  // object still exists.
  orvel::testing::TempDir dir_;
  std::optional<Db> db_;
};

TEST_F(RunningStore, PreUpgradeCopyCarriesTheCurrentVersionTwiceAndVerifies) {
  auto backups = dir_.path() / "backups";
  orvel::testing::LogCapture log;
  // Nothing is migrated here, so the from and to versions are both the store's current one. The
  // name keeps the pre-migration form, and 77 is the stamp passed in.
  auto written = db_->pre_upgrade_backup(backups, 77);
  ASSERT_THAT(written, IsOk());
  auto version = baseline::latest_version(baseline::builtin_migrations());
  auto v = std::to_string(version);
  EXPECT_EQ(written->filename().string(), "pre-migration-v" + v + "-v" + v + "-77.db");
  EXPECT_FALSE(std::filesystem::exists(written->string() + "-wal"));
  EXPECT_THAT(backup::verify(*written, testing::test_key()), IsOkAndHolds(Rev(3)));
  EXPECT_EQ(log.line("pre-migration backup written"),
            "info orvel_store::backup pre-migration backup written from=" + v + " to=" + v);
}

// Pruning differs from that of pre-migration copies: it keeps the newest by stamp plus the one
// just written. After the second call those are 9000 and 50-1, so the first copy, stamped 50, is
// gone.
TEST_F(RunningStore, PreResyncCopiesTakeTheNextFreeNameAndKeepNewestAndNew) {
  auto backups = dir_.path() / "resync";
  std::filesystem::create_directories(backups);
  touch(backups / "pre-resync-9000.db");  // newest by its time stamp: always kept
  // A trailing word puts this name outside the pre-resync pattern, so pruning skips it. The
  // pre-migration parser, by contrast, accepts such an extra piece.
  touch(backups / "pre-resync-10-extra.db");
  touch(backups / "notes.txt");
  orvel::testing::LogCapture log;
  auto first = db_->pre_resync_backup(backups, 50);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, backups / "pre-resync-50.db");
  // The same stamp again: "pre-resync-50.db" is taken, so the copy gets number 1 instead of
  // overwriting it.
  auto second = db_->pre_resync_backup(backups, 50);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(*second, backups / "pre-resync-50-1.db");
  EXPECT_FALSE(std::filesystem::exists(backups / "pre-resync-50.db"));
  EXPECT_TRUE(std::filesystem::exists(backups / "pre-resync-9000.db"));
  EXPECT_TRUE(std::filesystem::exists(backups / "pre-resync-10-extra.db")) << "not our name";
  EXPECT_TRUE(std::filesystem::exists(backups / "notes.txt"));
  EXPECT_THAT(backup::verify(*second, testing::test_key()), IsOkAndHolds(Rev(3)));
  EXPECT_EQ(log.line("pre-resync backup written"),
            "info orvel_store::backup pre-resync backup written");
}

// Copy numbers sort as numbers (10 after 2), and a time stamp before the epoch is a name too.
TEST_F(RunningStore, PreResyncNumbersSortAsNumbers) {
  auto backups = dir_.path() / "resync";
  std::filesystem::create_directories(backups);
  touch(backups / "pre-resync-5.db");
  touch(backups / "pre-resync-5-2.db");
  touch(backups / "pre-resync-5-10.db");
  touch(backups / "pre-resync--7.db");
  // The plain name for stamp 5 is taken, and so are numbers 2 and 10. The copy gets 1, the lowest
  // free number, rather than one past the highest.
  auto first = db_->pre_resync_backup(backups, 5);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(*first, backups / "pre-resync-5-1.db");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(backups))
    names.push_back(e.path().filename().string());
  // A directory iterator gives entries in no particular order, so the names are sorted as text
  // before they are compared.
  std::sort(names.begin(), names.end());
  // 5-10 survives as the newest and 5-1 as the copy just written. Had numbers been compared as
  // text, 5-2 would have ranked above 5-10 and been kept in its place.
  EXPECT_EQ(names, (std::vector<std::string>{"pre-resync-5-1.db", "pre-resync-5-10.db"}));
  // The minus sign of the stamp follows the separator, hence the double dash in the name. The
  // stamp is older than what is in the folder, yet the call succeeds.
  auto neg = db_->pre_resync_backup(backups, -9);
  ASSERT_THAT(neg, IsOk());
  EXPECT_EQ(*neg, backups / "pre-resync--9.db");
}

TEST_F(RunningStore, CopiesFromTheWriterThreadAreReentrant) {
  auto backups = dir_.path() / "backups";
  // This job already occupies the writer. A copy that waited here for its own turn on the writer
  // would never get it, so both calls must return kReentrant at once. The outer job itself still
  // succeeds.
  auto inner = db_->raw([&](Writer&) -> std::expected<void, StoreError> {
    EXPECT_THAT(db_->pre_resync_backup(backups, 1),
                ErrorIs(testing::HasKind(StoreErrorKind::kReentrant)));
    EXPECT_THAT(db_->pre_upgrade_backup(backups, 1),
                ErrorIs(testing::HasKind(StoreErrorKind::kReentrant)));
    return {};
  });
  ASSERT_THAT(inner, IsOk());
  // The pre-resync copy makes its folder before it hands its job to the writer.
  EXPECT_TRUE(std::filesystem::is_directory(backups));
  EXPECT_FALSE(std::filesystem::exists(backups / "pre-resync-1.db"));
}

TEST(BackupVerify, RefusesCopiesThatCannotBeRestored) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    // Seeds the key given to verify, not the one the file was made with; only the wrong-key case
    // departs from 0x11.
    std::uint8_t key_seed;
    std::string error;
  };
  // One version past the newest this build migrates to.
  const auto next =
      static_cast<std::int64_t>(baseline::latest_version(baseline::builtin_migrations())) + 1;
  // The returned function runs later, in the loop below, so it captures version and hash by value;
  // a captured reference to the hash would outlive the temporary it was bound to.
  auto lineage = [](std::int64_t version, const std::optional<std::string>& hash) {
    return [=](const std::filesystem::path& p) { make_db(p, version, hash); };
  };
  // Each file is wrong in a single respect, so the error text shows which check refused it. For
  // example, "too old" has the right key and lineage hash and fails only because 9 is below 10.
  // Expected texts come from the StoreError factories where there is one, so a change of wording
  // does not break the table.
  const Case cases[] = {
      {"no meta table",
       [](const std::filesystem::path& p) {
         ASSERT_TRUE(raw_writer(p).exec("CREATE TABLE t(x INTEGER) STRICT"));
       },
       0x11, "invalid argument: backup has no schema"},
      {"wrong key", lineage(12, std::string(baseline::kLineageHash)), 0x22,
       StoreError::wrong_key().display()},
      {"other lineage", lineage(12, std::string("feed")), 0x11,
       StoreError::schema_mismatch("feed", "").display()},
      {"too new", lineage(next, std::string(baseline::kLineageHash)), 0x11,
       StoreError::schema_too_new(static_cast<std::uint32_t>(next),
                                  static_cast<std::uint32_t>(next - 1))
           .display()},
      {"too old", lineage(9, std::string(baseline::kLineageHash)), 0x11,
       StoreError::schema_too_old(9, 10).display()},
  };
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto path = dir.path() / "copy.db";
    c.make(path);
    auto verified = backup::verify(path, testing::test_key(c.key_seed));
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().display(), c.error) << c.name;
  }
  // An older copy of this lineage can still be migrated, so it passes.
  orvel::testing::TempDir dir;
  // Version 11 lies between the oldest accepted, 10, and the newest, 12.
  make_db(dir.path() / "old.db", 11);
  EXPECT_THAT(backup::verify(dir.path() / "old.db", testing::test_key()), IsOkAndHolds(Rev()));
}

TEST(BackupVerify, DamagedCopyFailsTheQuickCheck) {
  orvel::testing::TempDir dir;
  auto source = dir.path() / "orvel.db";
  make_db(source, 12);
  {
    auto conn = raw_writer(source);
    // 400 rows of 200 digits are about 80,000 bytes, or some 20 pages of 4096. The table is
    // created last, so its pages fill the end of the file.
    ASSERT_TRUE(
        conn.exec("CREATE TABLE filler(x TEXT) STRICT; WITH RECURSIVE n(i) AS (SELECT 1 "
                  "UNION ALL SELECT i + 1 FROM n WHERE i < 400) INSERT INTO filler SELECT "
                  "printf('%0200d', i) FROM n"));
    ASSERT_THAT(backup::backup_connection(conn, dir.path() / "copy.db", testing::test_key()),
                IsOk());
  }
  // Swap two pages of the filler table: a page is bound to its place, so neither reads.
  std::string bytes = testing::file_bytes(dir.path() / "copy.db");
  // Has to equal the copy's page size, or the swap would cut across page borders.
  const std::size_t page = 4096;
  ASSERT_GT(bytes.size(), 12 * page);
  // A zero-based index: in a file of 30 pages last is 29, and the pages at 28 and 29 change
  // places.
  auto last = bytes.size() / page - 1;
  // Saved first, because the next line overwrites this range.
  std::string a = bytes.substr(page * (last - 1), page);
  bytes.replace(page * (last - 1), page, bytes.substr(page * last, page));
  bytes.replace(page * last, page, a);
  // Binary mode keeps the encrypted bytes from being altered by newline translation.
  std::ofstream(dir.path() / "copy.db", std::ios::binary | std::ios::trunc) << bytes;
  auto verified = backup::verify(dir.path() / "copy.db", testing::test_key());
  ASSERT_FALSE(verified);
  // Getting as far as quick_check means that the key was accepted and the schema read; the damage
  // lies beyond the pages those steps need.
  EXPECT_EQ(verified.error().display(), "invalid argument: backup failed quick_check");
}

TEST(PassphraseBackup, RoundTripsUnderThePassphraseOnlyAndReadsOnly) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  ASSERT_TRUE(conn.exec("CREATE TABLE note(body TEXT) STRICT; INSERT INTO note VALUES ('Ärger')"));
  // Quotes and SQL in the passphrase are only key material.
  const std::string passphrase = "it's \"x'00'\"; DROP TABLE note; --";
  auto dest = dir.path() / "export.orvelbackup";
  ASSERT_THAT(backup::backup_with_passphrase(conn, dest, passphrase), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dest.string() + "-wal"));
  auto opened = backup::open_with_passphrase(dest, passphrase);
  ASSERT_THAT(opened, IsOk());
  // SQLite's own lower() folds only ASCII letters by default. Getting "ärger" back shows that the
  // opened backup has the orvel_fold function registered as well as readable content.
  EXPECT_EQ(opened->query_text("SELECT orvel_fold(body) FROM note")->value_or(""), "ärger");
  EXPECT_EQ(opened->query_text("PRAGMA journal_mode")->value_or(""), "delete");
  EXPECT_FALSE(opened->exec("INSERT INTO note VALUES ('more')")) << "the backup is read-only";
  // Tries a prefix of the real passphrase, an empty one and one with a NUL inside; the explicit
  // length 3 keeps the string from ending at the NUL. On opening, all three are reported as a
  // wrong key.
  for (const std::string& wrong : {std::string("it's"), std::string(), std::string("a\0b", 3)}) {
    EXPECT_THAT(backup::open_with_passphrase(dest, wrong),
                ErrorIs(testing::HasKind(StoreErrorKind::kWrongKey)));
  }
  // Neither the raw database key nor a plain open reads it.
  EXPECT_THAT(open_connection(dest, testing::test_key(), ConnectionRole::kReader),
              ErrorIs(testing::HasKind(StoreErrorKind::kWrongKey)));
  // A database that is not encrypted is no copy of that passphrase either.
  const auto plain = dir.path() / "plain.db";
  ASSERT_TRUE(conn.exec("ATTACH DATABASE '" + plain.string() +
                        "' AS plain KEY ''; SELECT sqlcipher_export('plain'); DETACH DATABASE "
                        "plain;"));
  // An unencrypted database starts with this 16-byte header, 15 characters and a NUL. The check
  // makes sure the file really is plain before its refusal is tested.
  ASSERT_TRUE(testing::file_bytes(plain).starts_with(std::string("SQLite format 3\0", 16)));
  EXPECT_THAT(backup::open_with_passphrase(plain, passphrase),
              ErrorIs(testing::HasKind(StoreErrorKind::kWrongKey)));
}

TEST(PassphraseBackup, RefusesUnusablePassphrasesAndExistingFiles) {
  orvel::testing::TempDir dir;
  auto conn = raw_writer(dir.path() / "orvel.db");
  auto dest = dir.path() / "export.db";
  // Creating a backup rejects these as an invalid argument, whereas opening one reports kWrongKey.
  // The length 9 counts the NUL between the two words.
  for (const std::string& bad : {std::string(), std::string("pass\0word", 9)}) {
    auto r = backup::backup_with_passphrase(conn, dest, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid argument: backup passphrase");
    // Both rounds use the same destination, so a file left by the first would make the second fail
    // for a different reason.
    EXPECT_FALSE(std::filesystem::exists(dest));
  }
  std::ofstream(dest) << "keep me";
  // The passphrase is usable this time, which leaves the existing file as the only ground for
  // refusal.
  auto r = backup::backup_with_passphrase(conn, dest, "secret");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid argument: backup destination exists");
  EXPECT_EQ(testing::file_bytes(dest), "keep me");
}

}  // namespace
}  // namespace orvel::store
