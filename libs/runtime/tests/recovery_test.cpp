// Recovery: which copy is offered for a newer database, the dialog texts, and restoring a
// copy while the newer database is set aside.
#include "orvel/runtime/recovery.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <limits>

#include "fixture.h"
#include "orvel/store/baseline.h"
#include "orvel/store/key_store.h"
#include "orvel/testing/expected.h"

namespace orvel::runtime::recovery {
namespace {

using namespace std::chrono_literals;
using orvel::testing::IsOk;
using ::testing::HasSubstr;

// The database's version comes first and the build's second: newer(16, 13) is read back below as
// db_version 16 and app_version 13. Swapping the arguments would describe a database older than
// the build.
StartError newer(std::uint32_t db, std::uint32_t app) {
  return StartError{store::StoreError::schema_too_new(db, app)};
}

// Only the home directory is set in the environment, so every path derives from it. The result of
// resolve is dereferenced without a check, so the caller must pass a home that resolves.
Paths paths_in(const std::filesystem::path& home) {
  PathEnv env;
  env.home = home.string();
  return *Paths::resolve(env);
}

// An existing file is truncated and replaced, and missing parent folders are made on the way.
// Tests rely on both: one overwrites a key store's file, another gets a directory simply by
// touching a path inside it.
void touch(const std::filesystem::path& path, std::string_view text = "x") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Starts the runtime once, so that a database exists, and writes its copy to `copy`.
void write_copy(asio::thread_pool& pool, store::DirKeyStore& keys,
                const std::filesystem::path& copy) {
  // The ASSERT macros return from this helper alone, not from the test that called it, so a caller
  // has to check for a fatal failure itself, as SetUp does.
  auto runtime = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  // A first start leaves its key under generation 1. The outer value tells whether the load worked
  // and the inner one whether a key was found, hence the two checks here and the double
  // dereference below.
  auto key = keys.load(1);
  ASSERT_TRUE(key && *key);
  // The copy is taken through the runtime's own writer connection while the database is open, so
  // it must come before the shutdown.
  ASSERT_THAT(runtime->db().raw([&](store::Writer& writer) {
    return store::backup::backup_connection(store::writer_connection(writer), copy, **key);
  }),
              IsOk());
  // The tests move and reopen the database files, so the runtime that created them is shut down
  // first.
  runtime->shutdown(2s);
}

// A home whose database has been started once and copied to the backups folder.
class RecoveryFromACopy : public ::testing::Test {
 protected:
  // Without this wrapper a failed assertion in write_copy would end only the helper, and the test
  // body would go on without a copy.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(write_copy(pool, keys, copy)); }

  // Members are built in the order declared and destroyed in reverse. The home must come first
  // because keys reads its key folder, and copy needs paths; the home is also the last to go,
  // after the pool has ended.
  testing::TempHome home;
  asio::thread_pool pool{2};
  const Paths paths = testing::home_builder().paths;
  store::DirKeyStore keys{home.key_dir(), "orvel"};
  // The name claims an upgrade from v12 to v13, but the content is the database this build has
  // just made. That is why the restored file can be opened again without any v12 data at hand.
  const std::filesystem::path copy = paths.backups_dir / "pre-migration-v12-v13-1000.db";
};

// The build reads up to v13. The v15 copy has the highest last number, 4000, but is too new to
// open. Of the other two, v12 wins over v9 although its last number is lower, 2000 against 3000:
// the version ranks before the moment.
TEST(Recovery, CandidateIsTheNewestCopyThisBuildOpens) {
  orvel::testing::TempDir home;
  const Paths paths = paths_in(home.path());
  touch(paths.backups_dir / "pre-migration-v9-v10-3000.db");
  touch(paths.backups_dir / "pre-migration-v12-v13-2000.db");
  touch(paths.backups_dir / "pre-migration-v15-v16-4000.db");
  auto info = newer_database(newer(16, 13), paths);
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->candidate.has_value());
  EXPECT_EQ(info->candidate->from_version, 12u);
  EXPECT_EQ(info->db_version, 16u);
  EXPECT_EQ(info->app_version, 13u);
  EXPECT_FALSE(info->oldest_release.has_value());

  // The same copies are still on disk, yet none is offered for a database that is too old. The
  // oldest release to install first is named instead.
  auto old = newer_database(StartError{store::StoreError::schema_too_old(8, 10)}, paths);
  ASSERT_TRUE(old.has_value());
  EXPECT_FALSE(old->candidate.has_value());
  EXPECT_EQ(old->oldest_release, "0.7.6");
  // Errors that are not about the schema version give no recovery info at all, whether they come
  // from the store or from resolving the paths.
  EXPECT_FALSE(newer_database(StartError{store::StoreError::wrong_key()}, paths).has_value());
  EXPECT_FALSE(newer_database(StartError{PathFailure{PathError::kNoHome, ""}}, paths).has_value());
}

TEST(Recovery, DialogTexts) {
  // 1'740'787'200'000 ms is exactly 20148 days after 1970-01-01, the first moment of 2025-03-01 in
  // UTC. A date taken in a time zone west of UTC would show 2025-02-28 and fail the comparison
  // below.
  RecoveryInfo info{
      .candidate =
          store::PreMigrationBackup{
              .path = {}, .from_version = 12, .to_version = 13, .taken_at = 1'740'787'200'000},
      .oldest_release = std::nullopt,
      .db_version = 14,
      .app_version = 12};
  // The second argument picks the language: false gives English, true Russian.
  auto en = dialog_text(info, false);
  EXPECT_EQ(en.title, "orvel can't open your data");
  EXPECT_EQ(en.quit_label, "Quit");
  EXPECT_EQ(en.restore_label, "Restore copy");
  EXPECT_EQ(en.message,
            "Your orvel data was last used by a newer version of the app (data format v14; this "
            "version reads up to v12). Nothing has been changed or deleted.\n\nInstall the newer "
            "version again to continue where you left off, or restore the copy saved "
            "automatically before that upgrade (2025-03-01). Changes made in the newer version "
            "since then are kept aside in the data folder (set-aside); mail syncs again from "
            "Gmail.");
  auto ru = dialog_text(info, true);
  EXPECT_EQ(ru.title, "orvel не может открыть данные");
  EXPECT_EQ(ru.restore_label, "Восстановить копию");
  EXPECT_THAT(ru.message, HasSubstr("(2025-03-01)"));

  // With the candidate gone the restore button has to go too, and the last paragraph must no
  // longer promise a copy. Only the ending is compared, since the opening paragraph was checked in
  // full above.
  info.candidate.reset();
  auto none = dialog_text(info, false);
  EXPECT_FALSE(none.restore_label.has_value());
  EXPECT_THAT(none.message, ::testing::EndsWith("\n\nInstall the orvel version that last used "
                                                "this data (or a newer one) and start it."));
  // Here oldest_release is set, which goes with the text for data that is too old. That text shows
  // v8 from db_version, while app_version 10 does not appear in it.
  RecoveryInfo old{
      .candidate = std::nullopt, .oldest_release = "0.7.6", .db_version = 8, .app_version = 10};
  auto too_old = dialog_text(old, false);
  EXPECT_FALSE(too_old.restore_label.has_value());
  EXPECT_EQ(too_old.message,
            "Your orvel data was last used by a version older than 0.7.6 (data format v8). This "
            "version opens data from orvel 0.7.6 or newer. Nothing has been changed or "
            "deleted.\n\nInstall orvel 0.7.6 first and start it once: it updates your data. Then "
            "install this version again.");
  EXPECT_EQ(restore_failed_text(false).title, "The copy could not be restored");
  EXPECT_EQ(restore_failed_text(true).title, "Не удалось восстановить копию");
}

// The Russian texts word for word, and the date of a copy at the edges of the calendar.
TEST(Recovery, RussianTextsAndCopyDates) {
  // Everything but the moment of the copy is fixed, so a difference between two of these messages
  // can come only from the date.
  const auto with_copy = [](std::int64_t taken_at) {
    return RecoveryInfo{
        .candidate =
            store::PreMigrationBackup{
                .path = {}, .from_version = 12, .to_version = 13, .taken_at = taken_at},
        .oldest_release = std::nullopt,
        .db_version = 14,
        .app_version = 12};
  };
  // This opening paragraph is the same with and without a copy; the cases append their own ending
  // to it.
  const std::string newer =
      "Ваши данные orvel в последний раз открывала более новая версия приложения (формат данных "
      "v14, эта версия читает до v12). Ничего не изменено и не удалено.\n\n";
  const auto restore_paragraph = [](const std::string& date) {
    return "Установите новую версию снова, чтобы продолжить с того же места, или восстановите "
           "копию, сохранённую автоматически перед обновлением (" +
           date +
           "). Изменения, сделанные в новой версии после этого, останутся в папке данных "
           "(set-aside); почта синхронизируется из Gmail заново.";
  };
  RecoveryInfo no_copy = with_copy(0);
  no_copy.candidate.reset();
  const RecoveryInfo too_old{
      .candidate = std::nullopt, .oldest_release = "0.7.6", .db_version = 8, .app_version = 10};
  struct Case {
    const char* what;
    RecoveryInfo info;
    std::string message;
  };
  // Days are rounded down, not toward zero: -1 ms belongs to 1969-12-31, while plain division
  // would give day 0, 1970-01-01. A moment outside the four-digit years falls back to 1970-01-01,
  // so 253'402'300'799'999 still shows 9999-12-31 and one millisecond more shows the fallback. The
  // two limits of the 64-bit range check that the fallback also holds at the extremes.
  const Case cases[] = {
      {"copy", with_copy(1'740'787'200'000), newer + restore_paragraph("2025-03-01")},
      {"copy a millisecond before 1970", with_copy(-1), newer + restore_paragraph("1969-12-31")},
      {"copy beyond the calendar", with_copy(std::numeric_limits<std::int64_t>::max()),
       newer + restore_paragraph("1970-01-01")},
      {"copy at the earliest moment", with_copy(std::numeric_limits<std::int64_t>::min()),
       newer + restore_paragraph("1970-01-01")},
      // The calendar of four-digit years runs from 0000-01-01 to 9999-12-31.
      {"copy on the first day of year 0", with_copy(-62'167'219'200'000),
       newer + restore_paragraph("0000-01-01")},
      {"copy on the last moment of year 0", with_copy(-62'135'596'800'001),
       newer + restore_paragraph("0000-12-31")},
      {"copy a millisecond before year 0", with_copy(-62'167'219'200'001),
       newer + restore_paragraph("1970-01-01")},
      {"copy on the last moment of 9999", with_copy(253'402'300'799'999),
       newer + restore_paragraph("9999-12-31")},
      {"copy a millisecond after 9999", with_copy(253'402'300'800'000),
       newer + restore_paragraph("1970-01-01")},
      {"no copy", no_copy,
       newer +
           "Установите версию orvel, которая открывала эти данные (или новее), и запустите её."},
      {"too old", too_old,
       "Ваши данные orvel в последний раз открывала версия старше 0.7.6 (формат данных v8). Эта "
       "версия открывает данные orvel 0.7.6 и новее. Ничего не изменено и не удалено.\n\nСначала "
       "установите orvel 0.7.6 и запустите её один раз: она обновит данные. Затем установите эту "
       "версию снова."},
  };
  for (const Case& c : cases) {
    const auto text = dialog_text(c.info, true);
    EXPECT_EQ(text.message, c.message) << c.what;
    EXPECT_EQ(text.title, "orvel не может открыть данные") << c.what;
    EXPECT_EQ(text.quit_label, "Выйти") << c.what;
    // The button must appear exactly when there is a copy to restore, otherwise the dialog would
    // offer an action that has nothing to act on.
    EXPECT_EQ(text.restore_label.has_value(), c.info.candidate.has_value()) << c.what;
  }
  EXPECT_EQ(restore_failed_text(true).message,
            "Копия не прошла проверку или не может быть открыта этой версией. Ничего не удалено: "
            "данные и копии остались в папке данных orvel. Установите новую версию приложения.");
  EXPECT_EQ(restore_failed_text(false).message,
            "The copy failed its check or cannot be opened by this version. Nothing was deleted: "
            "your data and the copies are still in the orvel data folder. Install the newer "
            "version of the app.");
}

TEST_F(RecoveryFromACopy, RestorePutsTheCopyInPlaceAndSetsTheNewerDatabaseAside) {
  // A write-ahead file with known content is put beside the database, so the test can see it move
  // whatever the shutdown left behind.
  touch(paths.data_dir / "orvel.db-wal", "wal");
  // Whether the store left its shared-memory file depends on which connection closed last.
  const bool had_shm = std::filesystem::exists(paths.data_dir / "orvel.db-shm");
  const auto before = std::filesystem::file_size(paths.db_path);

  // Refusals change nothing.
  touch(paths.backups_dir / "notes.db");
  // This file lies in the right folder but lacks the name of a pre-migration copy. The next
  // refusal is the reverse: a proper name in the wrong folder.
  auto refused = restore_with(paths, keys, paths.backups_dir / "notes.db", 5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "startup: not a managed pre-migration copy");
  touch(paths.data_dir / "pre-migration-v12-v13-1.db");
  EXPECT_FALSE(restore_with(paths, keys, paths.data_dir / "pre-migration-v12-v13-1.db", 5));
  EXPECT_EQ(std::filesystem::file_size(paths.db_path), before);

  // A half-written copy left by an interrupted restore is replaced, not restored.
  touch(paths.data_dir / "orvel.db.restoring", "stale");
  // The set-aside folder holds mail: whatever mode it had, only its owner may enter it.
  std::filesystem::create_directories(paths.set_aside_dir);
  // The mode is set explicitly because the one a new folder gets depends on the umask. Starting
  // from 0755 proves that the restore narrows an existing folder to 0700.
  std::filesystem::permissions(paths.set_aside_dir, std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_read |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_read |
                                                        std::filesystem::perms::others_exec);
  // On success the result is the folder that received the newer database. Its name ends in the
  // number passed as the last argument, here 5.
  auto aside = restore_with(paths, keys, copy, 5);
  ASSERT_TRUE(aside.has_value()) << aside.error().display();
  EXPECT_EQ(*aside, paths.set_aside_dir / "newer-db-5");
  EXPECT_EQ(std::filesystem::status(paths.set_aside_dir).permissions(),
            std::filesystem::perms::owner_all);
  EXPECT_TRUE(std::filesystem::exists(*aside / "orvel.db"));
  EXPECT_TRUE(std::filesystem::exists(*aside / "orvel.db-wal"));
  EXPECT_EQ(std::filesystem::exists(*aside / "orvel.db-shm"), had_shm);
  // SQLite finds these side files by the database's name. Left in place, they would be taken as
  // belonging to the restored database, although they were written for the one set aside.
  EXPECT_FALSE(std::filesystem::exists(paths.data_dir / "orvel.db-wal"));
  EXPECT_FALSE(std::filesystem::exists(paths.data_dir / "orvel.db-shm"));
  // The restore works from a duplicate, so the copy stays in the backups folder and can be used
  // again.
  EXPECT_TRUE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(paths.data_dir / "orvel.db.restoring"));
  // The restored database opens again.
  auto again = testing::home_builder().build(pool.get_executor());
  ASSERT_TRUE(again.has_value()) << again.error().display();
  again->shutdown(2s);

  // The same number leads to the same folder, newer-db-5, which now holds the first database set
  // aside. The restore refuses rather than mix or overwrite the two.
  auto twice = restore_with(paths, keys, copy, 5);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().display(), "startup: set-aside folder exists");
}

// A file operation of the restore that fails gives the store's input-output error with the
// system's own text, and the database stays where it was.
TEST_F(RecoveryFromACopy, RestoreFileFailuresCarryTheSystemError) {
  const auto size = std::filesystem::file_size(paths.db_path);
  // Each case puts an obstacle in the way, runs the restore, then takes the obstacle away so that
  // the next case meets only its own.
  struct Case {
    const char* what;
    std::function<void()> block;
    std::function<void()> unblock;
    std::errc reason;
  };
  // A plain file in place of the set-aside folder makes any path below it fail with "not a
  // directory". In the second case touching "inside" turns the temporary file's name into a
  // directory that is not empty, so no copy can be written there.
  const Case cases[] = {
      {"the set-aside folder cannot be made", [&] { touch(paths.set_aside_dir, "a file"); },
       [&] { std::filesystem::remove(paths.set_aside_dir); }, std::errc::not_a_directory},
      {"the copy cannot be written",
       [&] { touch(paths.data_dir / "orvel.db.restoring" / "inside"); },
       [&] { std::filesystem::remove_all(paths.data_dir / "orvel.db.restoring"); },
       std::errc::invalid_argument},
  };
  std::int64_t now = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.block();
    // The number grows with each case, 11 then 12, so a folder left by one attempt cannot make the
    // next one stop with "set-aside folder exists".
    auto failed = restore_with(paths, keys, copy, ++now);
    // The obstacle is removed before the assertions, because a failed ASSERT leaves the test at
    // once.
    c.unblock();
    ASSERT_FALSE(failed.has_value());
    // The database() pointer is set only for errors that come from the store; it must be checked
    // before the kind is read through it.
    ASSERT_NE(failed.error().database(), nullptr) << failed.error().display();
    EXPECT_EQ(failed.error().database()->kind(), store::StoreErrorKind::kIo);
    EXPECT_EQ(failed.error().display(),
              "database: io: " + std::make_error_code(c.reason).message());
    EXPECT_EQ(std::filesystem::file_size(paths.db_path), size);
  }
}

TEST(Recovery, NewerOrTooOldDatabaseStopsTheStartUnchangedAndIsExplained) {
  struct Case {
    int version;
    store::StoreErrorKind kind;
    std::string message_part;
    bool restore_offered;
  };
  // The upper version is computed from the built-in migrations, so adding a migration does not
  // break this text. No restore is offered for v99 because this fresh home has no copies.
  const Case cases[] = {
      {99, store::StoreErrorKind::kSchemaTooNew,
       "data format v99; this version reads up to v" +
           std::to_string(store::baseline::latest_version(store::baseline::builtin_migrations())),
       false},
      {5, store::StoreErrorKind::kSchemaTooOld,
       "older than 0.7.6 (data format v5). This version opens data from orvel 0.7.6 or newer",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    testing::TempHome home;
    asio::thread_pool pool(2);
    const Paths paths = testing::home_builder().paths;
    {
      auto runtime = testing::home_builder().build(pool.get_executor());
      ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
      // Only the version number in the file changes; the tables remain those this build made. The
      // refusal below therefore rests on the number alone.
      ASSERT_THAT(runtime->db().raw([&](store::Writer& writer) {
        return store::writer_connection(writer).exec("PRAGMA user_version = " +
                                                     std::to_string(c.version));
      }),
                  IsOk());
      runtime->shutdown(2s);
    }
    const auto size = std::filesystem::file_size(paths.db_path);
    // The second start has to stop at the version check. The size of the file is compared with the
    // one taken after shutdown to show that the refused start did not migrate or rebuild it.
    auto refused = testing::home_builder().build(pool.get_executor());
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().database(), nullptr) << refused.error().display();
    EXPECT_EQ(refused.error().database()->kind(), c.kind);
    EXPECT_EQ(std::filesystem::file_size(paths.db_path), size);
    auto info = newer_database(refused.error(), paths);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->db_version, static_cast<std::uint32_t>(c.version));
    const auto text = dialog_text(*info, false);
    EXPECT_THAT(text.message, HasSubstr(c.message_part));
    EXPECT_EQ(text.restore_label.has_value(), c.restore_offered);
  }
}

// The copy must be named directly inside the backups folder, compared component by
// component: a ".." that steps back into it may pass through a link to anywhere.
TEST(Recovery, OnlyACopyNamedDirectlyInTheBackupsFolderIsRestored) {
  testing::TempHome home;
  const Paths paths = testing::home_builder().paths;
  orvel::testing::TempDir elsewhere;
  const std::string name = "pre-migration-v12-v13-1.db";
  // backups/link/../../backups/<name> is elsewhere/backups/<name> on the disk.
  touch(elsewhere.path() / "a" / "inner" / "x");
  touch(elsewhere.path() / "backups" / name);
  std::filesystem::create_directories(paths.backups_dir);
  // The link points to elsewhere/a/inner, so on disk link/.. is elsewhere/a and not the backups
  // folder. Removing ".." from the text of the path alone would hide that step.
  std::filesystem::create_directory_symlink(elsewhere.path() / "a" / "inner",
                                            paths.backups_dir / "link");
  touch(paths.backups_dir / "notes.db");
  touch(paths.data_dir / name);
  store::DirKeyStore keys(home.key_dir(), "orvel");
  // The last two paths contain a proper copy name, but their final component is ".." or ".", so
  // the name stands where the folder should be. They must be refused like the others.
  const std::filesystem::path refused_paths[] = {
      paths.backups_dir / "notes.db",
      paths.data_dir / name,
      paths.backups_dir / "link" / ".." / ".." / "backups" / name,
      paths.backups_dir / "link" / ".." / name,
      paths.backups_dir / name / "..",
      paths.backups_dir / name / ".",
  };
  for (const auto& copy : refused_paths) {
    SCOPED_TRACE(copy.string());
    auto refused = restore_with(paths, keys, copy, 5);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), "startup: not a managed pre-migration copy");
  }
  // The refusals come before the set-aside folder is made, so a wrong path leaves no trace.
  EXPECT_FALSE(std::filesystem::exists(paths.set_aside_dir));
}

// Without the key the copy cannot be checked: the restore ends before anything moves.
TEST(Recovery, KeyFailuresEndTheRestoreUntouched) {
  testing::TempHome home;
  const Paths paths = testing::home_builder().paths;
  const auto copy = paths.backups_dir / "pre-migration-v12-v13-7.db";
  touch(copy);
  touch(paths.db_path, "newer");
  orvel::testing::TempDir empty;
  // Three ways to have no usable key: an empty store, a store whose active generation 7 has no key
  // saved, and one whose record of the active generation is overwritten with the word "seven".
  store::DirKeyStore no_key(empty.path(), "orvel");
  orvel::testing::TempDir named;
  store::DirKeyStore absent_key(named.path(), "orvel");
  ASSERT_THAT(absent_key.set_active(7), IsOk());
  orvel::testing::TempDir unreadable;
  store::DirKeyStore bad_active(unreadable.path(), "orvel");
  ASSERT_THAT(bad_active.set_active(1), IsOk());
  touch(bad_active.active_path(), "seven");
  // The stores are held by reference, so they must outlive the cases. An empty display means the
  // text is not compared.
  struct Case {
    const char* what;
    store::KeyStore& keys;
    bool database_error;
    std::string display;
  };
  // A record that cannot be read is an error of the store, while a key that is simply not there is
  // a startup error, with the same text whether or not a generation is active.
  const Case cases[] = {
      {"unreadable active generation", bad_active, true, ""},
      {"no key at all", no_key, false, "startup: database key missing"},
      {"active key missing", absent_key, false, "startup: database key missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto failed = restore_with(paths, c.keys, copy, 9);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().database() != nullptr, c.database_error) << failed.error().display();
    if (!c.display.empty()) {
      EXPECT_EQ(failed.error().display(), c.display);
    }
    EXPECT_TRUE(std::filesystem::exists(paths.db_path));
    EXPECT_FALSE(std::filesystem::exists(paths.set_aside_dir));
  }
}

// The runtime is started once so that a real key and database exist. With the key present and the
// name and folder right, the failure can come only from the content of the copy.
TEST(Recovery, CopyThatFailsVerificationLeavesTheDatabase) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  const Paths paths = testing::home_builder().paths;
  {
    auto runtime = testing::home_builder().build(pool.get_executor());
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    runtime->shutdown(2s);
  }
  const auto bogus = paths.backups_dir / "pre-migration-v12-v13-7.db";
  touch(bogus, "not a database at all");
  store::DirKeyStore keys(home.key_dir(), "orvel");
  auto failed = restore_with(paths, keys, bogus, 9);
  ASSERT_FALSE(failed.has_value());
  // The failed check is reported as an error of the store, unlike the startup error for a path
  // that is not a managed copy.
  EXPECT_NE(failed.error().database(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(paths.db_path));
  // Only the folder for this attempt is ruled out, newer-db-9 from the number passed in; the test
  // makes no demand on the set-aside folder above it.
  EXPECT_FALSE(std::filesystem::exists(paths.set_aside_dir / "newer-db-9"));
}

}  // namespace
}  // namespace orvel::runtime::recovery
