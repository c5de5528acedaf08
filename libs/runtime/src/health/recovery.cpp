/*
 * Handles a database that this build cannot open or that has been damaged: it sorts the start
 * error, words the dialog, and swaps the files in place for a pre-migration copy or just moves
 * them away for a resync. The restore functions all end in put_back, which checks the copy, stages
 * it beside the database, and only then moves the old files and renames the staged copy into
 * place. set_aside_for_resync shares the moving part but puts nothing back. Old database files are
 * renamed into a set-aside folder, not deleted. No state is kept between calls; everything follows
 * from Paths and the arguments.
 */
#include "orvel/runtime/recovery.h"
#include "orvel/runtime/paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "health/db_keys.h"
#include "log_targets.h"
#include "orvel/base/log.h"
#include "orvel/store/baseline.h"

namespace orvel::runtime::recovery {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ErrorCode;

StartError startup(ErrorCode code, std::string message) {
  return StartError{ApiError(code, std::move(message))};
}
// The error carries the system's text alone; the step that failed goes to the log.
StartError io_error(const std::error_code& ec, std::string_view step) {
  log::warn(log_target::kRecovery, "database file step failed",
            {{"step", std::string(step)}, {"reason", ec.message()}});
  return StartError{store::StoreError::io(ec)};
}

// Equal text settles it at once; otherwise two spellings count as the same folder when
// named_components gives equal results for both.
bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  return named_components(a) == named_components(b);
}

// A read-only descriptor is enough for fsync and is the only kind a folder can be opened with, so
// the same helper flushes both the staged copy and the data folder after its renames.
std::expected<void, std::error_code> flush_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  const int rc = ::fsync(fd);
  // Saved before close, which may set errno itself and hide why fsync failed.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(std::error_code(err, std::generic_category()));
  return {};
}

}  // namespace

// The day is counted in UTC, so it can differ from the local date: 01:30 on the 5th in a zone
// three hours ahead prints the 4th.
std::string date_text(std::int64_t ms) {
  using namespace std::chrono;
  constexpr std::int64_t kLimitDays = 2'932'896;  // 9999-12-31
  // Floor division without subtracting first: the earliest moments would overflow.
  std::int64_t days = ms / 86'400'000;
  // Integer division rounds toward zero, so a negative remainder means the true day is one lower:
  // -1 ms gives day 0 with remainder -1, hence day -1, which prints as 1969-12-31.
  if (ms % 86'400'000 < 0) --days;
  // A moment outside the range prints as 1970-01-01 instead of failing. The limit also keeps the
  // year to four digits without a sign, so the text is always ten characters and fits the buffer.
  if (days < -719'528 || days > kLimitDays) days = 0;  // 0000-01-01 .. 9999-12-31
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

// Despite the name, it answers for both kinds of version mismatch: data too new for this build and
// data too old for it. Other errors, including those that carry no database error, give nullopt,
// so the caller has to report them another way.
std::optional<RecoveryInfo> newer_database(const StartError& error, const Paths& paths) {
  const auto* db = error.database();
  if (db == nullptr) return std::nullopt;
  RecoveryInfo info;
  info.db_version = db->db_version();
  if (db->kind() == store::StoreErrorKind::kSchemaTooNew) {
    info.app_version = db->app_version();
    // A copy is looked for only when the data is too new. Having none is not an error: dialog_text
    // then advises installing the newer version and sets no restore label.
    info.candidate = restore_candidate(paths, info.app_version);
    return info;
  }
  if (db->kind() == store::StoreErrorKind::kSchemaTooOld) {
    // Here app_version carries the lowest version this build accepts, not the highest. dialog_text
    // does not print it in this case.
    info.app_version = db->min_version();
    // This field is what makes dialog_text choose the wording for old data, so it must stay unset
    // in the too-new case.
    info.oldest_release = std::string(kOldestRelease);
    return info;
  }
  return std::nullopt;
}

// Returns the first copy in the listing's order whose from_version lies between the baseline and
// app_version, both ends included. Nothing is sorted here, so which of several fitting copies wins
// depends on list_pre_migration. With a baseline of 5 and an app_version of 9, a listing of
// versions 10, 9, 4 would give the copy from 9.
std::optional<store::PreMigrationBackup> restore_candidate(const Paths& paths,
                                                           std::uint32_t app_version) {
  for (auto& copy : store::backup::list_pre_migration(paths.backups_dir)) {
    if (copy.from_version >= store::baseline::kBaselineVersion &&
        copy.from_version <= app_version) {
      return copy;
    }
  }
  return std::nullopt;
}

// The two languages must stay in step: each branch builds the same message twice, with the same
// values put in. restore_label is set only when there is a candidate, so it also tells whether a
// restore can be offered.
DialogText dialog_text(const RecoveryInfo& info, bool ru) {
  DialogText text;
  text.title = ru ? "orvel не может открыть данные" : "orvel can't open your data";
  text.quit_label = ru ? "Выйти" : "Quit";
  const std::string db = std::to_string(info.db_version);
  const std::string app = std::to_string(info.app_version);
  // Data that is too old ends here without a restore offer; the way forward is through the
  // intermediate release, which upgrades the data in place.
  if (info.oldest_release) {
    const std::string& r = *info.oldest_release;
    text.message =
        ru ? "Ваши данные orvel в последний раз открывала версия старше " + r +
                 " (формат данных v" + db + "). Эта версия открывает данные orvel " + r +
                 " и новее. Ничего не изменено и не удалено.\n\nСначала установите orvel " + r +
                 " и запустите её один раз: она обновит данные. Затем установите эту версию снова."
           : "Your orvel data was last used by a version older than " + r + " (data format v" + db +
                 "). This version opens data from orvel " + r +
                 " or newer. Nothing has been changed or deleted.\n\nInstall orvel " + r +
                 " first and start it once: it updates your data. Then install this version again.";
    return text;
  }
  text.message =
      ru ? "Ваши данные orvel в последний раз открывала более новая версия приложения (формат "
           "данных v" +
               db + ", эта версия читает до v" + app + "). Ничего не изменено и не удалено."
         : "Your orvel data was last used by a newer version of the app (data format v" + db +
               "; this version reads up to v" + app + "). Nothing has been changed or deleted.";
  text.message += "\n\n";
  if (info.candidate) {
    const std::string date = date_text(info.candidate->taken_at);
    text.message +=
        ru ? "Установите новую версию снова, чтобы продолжить с того же места, или восстановите "
             "копию, сохранённую автоматически перед обновлением (" +
                 date +
                 "). Изменения, сделанные в новой версии после этого, останутся в папке данных "
                 "(set-aside); почта синхронизируется из Gmail заново."
           : "Install the newer version again to continue where you left off, or restore the copy "
             "saved automatically before that upgrade (" +
                 date +
                 "). Changes made in the newer version since then are kept aside in the data "
                 "folder (set-aside); mail syncs again from Gmail.";
    text.restore_label = ru ? "Восстановить копию" : "Restore copy";
  } else {
    text.message += ru ? "Установите версию orvel, которая открывала эти данные (или новее), и "
                         "запустите её."
                       : "Install the orvel version that last used this data (or a newer one) and "
                         "start it.";
  }
  return text;
}

// Both texts promise that nothing was deleted. put_back keeps that promise by renaming the
// database files, so a change there that removed them would make this message untrue.
FailedText restore_failed_text(bool ru) {
  if (ru) {
    return {"Не удалось восстановить копию",
            "Копия не прошла проверку или не может быть открыта этой версией. Ничего не удалено: "
            "данные и копии остались в папке данных orvel. Установите новую версию приложения."};
  }
  return {"The copy could not be restored",
          "The copy failed its check or cannot be opened by this version. Nothing was deleted: "
          "your data and the copies are still in the orvel data folder. Install the newer version "
          "of the app."};
}

// Gets the key store from the paths and leaves the rest to restore_with; if the keys cannot be
// opened, put_back is never reached and the database stays where it is.
std::expected<fs::path, StartError> restore(const Paths& paths, const fs::path& copy,
                                            std::int64_t now_ms) {
  auto keys = database_keys(paths);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return restore_with(paths, **keys, copy, now_ms);
}

// Serves callers that have no StartError to take a version from: the newest built-in migration
// sets the upper limit, so a copy from a schema beyond it is passed over.
std::optional<store::PreMigrationBackup> latest_copy(const Paths& paths) {
  return restore_candidate(paths,
                           store::baseline::latest_version(store::baseline::builtin_migrations()));
}

namespace {

// The fallback covers a db_path that is empty or ends in a separator. Without it the names built
// by adding suffixes would shrink to a bare "-wal" or ".restoring".
std::string database_name(const Paths& paths) {
  return paths.db_path.has_filename() ? paths.db_path.filename().string() : "orvel.db";
}

// A new folder set-aside/<prefix><now_ms>; CONFLICT when it exists already.
std::expected<fs::path, StartError> make_aside(const Paths& paths, std::string_view prefix,
                                               std::int64_t now_ms) {
  // With the prefix "newer-db-" and now_ms 1700000000000 the folder is newer-db-1700000000000, so
  // two calls clash only if they share both prefix and millisecond.
  fs::path target = paths.set_aside_dir / (std::string(prefix) + std::to_string(now_ms));
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link of that name counts as taken too.
  if (fs::exists(fs::symlink_status(target, ec))) {
    return std::unexpected(startup(ErrorCode::kConflict, "set-aside folder exists"));
  }
  fs::create_directories(target, ec);
  if (ec) return std::unexpected(io_error(ec, "create set-aside folder"));
  // Closing the parent folder to others is enough, since nobody can reach the new folder except
  // through it.
  fs::permissions(paths.set_aside_dir, fs::perms::owner_all, ec);  // best effort
  return target;
}

// Moves the database files in place into `target` untouched, under their own names. The
// damage marker describes the file it lies beside and goes with it.
std::expected<void, StartError> move_aside(const Paths& paths, const fs::path& target) {
  // The -wal file has to travel with its database: it can hold committed changes that are not in
  // the main file yet, and left behind it would lie beside whatever database takes the name next.
  const std::string db_name = database_name(paths);
  std::error_code ec;
  for (const std::string& file :
       {db_name, db_name + "-wal", db_name + "-shm", db_name + std::string(kDamageMarkerSuffix)}) {
    const fs::path from = paths.data_dir / file;
    // Missing files are normal: SQLite usually removes -wal and -shm when the last connection
    // closes, and the marker exists only for a damaged database.
    if (!fs::exists(from, ec)) continue;
    // A rename keeps the bytes as they are but works only within one file system; across two it
    // fails and the error is returned.
    fs::rename(from, target / file, ec);
    if (ec) return std::unexpected(io_error(ec, "set aside " + file));
  }
  return {};
}

// Whether a damage marker lies beside the database: asked for over a file nothing found
// damaged, the set-aside folder must not call it so.
bool marked_damaged(const Paths& paths) {
  std::error_code ec;
  // If the lookup itself fails the answer is no, so the folder gets the prefix that makes no claim
  // of damage.
  return fs::exists(paths.db_path.string() + std::string(kDamageMarkerSuffix), ec) && !ec;
}

// The restore of both cases: the files in place move to set-aside/<aside_prefix><now_ms>.
std::expected<fs::path, StartError> put_back(const Paths& paths, store::KeyStore& keys,
                                             const fs::path& copy, std::int64_t now_ms,
                                             std::string_view aside_prefix,
                                             std::string_view restored) {
  // Only a managed copy directly inside the backups folder.
  const fs::path name = copy.filename();
  // The path comes from the caller, so both halves are checked before the key is loaded: the
  // parent must be the backups folder itself, which rules out a subfolder, and the name must parse
  // as a pre-migration copy. A path ending in a separator has an empty filename and is refused.
  if (!same_path(copy.parent_path(), paths.backups_dir) || name.empty() || name == "." ||
      name == ".." || !store::backup::parse_pre_migration_name(name.string())) {
    return std::unexpected(
        startup(ErrorCode::kValidationFailed, "not a managed pre-migration copy"));
  }
  auto generation = keys.active();
  if (!generation) return std::unexpected(StartError{std::move(generation.error())});
  // Loading has three outcomes: an error, success without a key for this generation, and the key.
  // The first two end the restore while the database is still in place.
  auto loaded = keys.load(*generation);
  if (!loaded) return std::unexpected(StartError{std::move(loaded.error())});
  const auto& key = *loaded;
  if (!key) return std::unexpected(startup(ErrorCode::kInternal, "database key missing"));
  // It must open with the key, pass the engine's check and hold a schema this build opens.
  if (auto verified = store::backup::verify(copy, *key); !verified) {
    return std::unexpected(StartError{std::move(verified.error())});
  }

  // Up to here the database folder has not been changed by this function; a copy that fails its
  // check is turned away above this line.
  auto target = make_aside(paths, aside_prefix, now_ms);
  if (!target) return std::unexpected(std::move(target.error()));

  const std::string db_name = database_name(paths);
  // Staged in the data folder itself, for example as orvel.db.restoring, so that the last step is
  // a rename within one folder instead of a long copy that could stop halfway.
  const fs::path restoring = paths.data_dir / (db_name + ".restoring");
  std::error_code ec;
  // A leftover from an interrupted attempt has to go first, because copy_file without options
  // refuses an existing target. If the removal fails, the copy below reports it.
  fs::remove(restoring, ec);
  if (!fs::copy_file(copy, restoring, ec) || ec) return std::unexpected(io_error(ec, "copy"));
  // The contents must reach the disk before the file gets the database's name; otherwise a power
  // loss could leave that name on an incomplete file.
  if (auto flushed = flush_file(restoring); !flushed) {
    return std::unexpected(io_error(flushed.error(), "flush copy"));
  }
  // The old files move only once the staged copy is complete and flushed, so any earlier failure
  // leaves the database in place. They must also be gone before the rename below, or the old -wal
  // would sit beside the restored file.
  if (auto moved = move_aside(paths, *target); !moved) return std::unexpected(moved.error());
  // If this fails, the old files are already in the set-aside folder and the copy keeps its
  // .restoring name. The folder flush that follows makes the renames durable; its result is
  // dropped because the swap is done by then.
  fs::rename(restoring, paths.data_dir / db_name, ec);
  if (ec) return std::unexpected(io_error(ec, "rename restored copy"));
  (void)flush_file(paths.data_dir);
  log::info(log_target::kRecovery, restored,
            {{"copy", copy.string()}, {"aside", target->string()}});
  return *target;
}

}  // namespace

std::expected<fs::path, StartError> restore_with(const Paths& paths, store::KeyStore& keys,
                                                 const fs::path& copy, std::int64_t now_ms) {
  return put_back(paths, keys, copy, now_ms, "newer-db-",
                  "database restored from a pre-migration copy; the newer database was set aside");
}

// Unlike restore_with, it picks the copy itself, and it also runs when no marker is present; the
// flag then changes only the folder prefix, the log line and the wording of restored_text.
std::expected<Restored, StartError> restore_damaged(const Paths& paths, store::KeyStore& keys,
                                                    std::int64_t now_ms) {
  const auto copy = latest_copy(paths);
  if (!copy) {
    return std::unexpected(startup(ErrorCode::kNotFound, "no copy to restore in " +
                                                             paths.backups_dir.string() + "; " +
                                                             std::string(kCleanResyncAdvice)));
  }
  // Asked before put_back, because move_aside takes the marker away together with the database;
  // afterwards the answer would be no.
  const bool damaged = marked_damaged(paths);
  auto aside = damaged
                   ? put_back(paths, keys, copy->path, now_ms, kDamagedAside,
                              "database restored from a copy; the damaged database was set aside")
                   : put_back(paths, keys, copy->path, now_ms, kReplacedAside,
                              "database restored from a copy; the database in place, not known to "
                              "be damaged, was set aside");
  if (!aside) return std::unexpected(std::move(aside.error()));
  return Restored{.aside = std::move(*aside), .copy = *copy, .damaged = damaged};
}

// Needs no key store, since the files are moved without being read. On success nothing lies under
// the database's name any more.
std::expected<ResyncAside, StartError> set_aside_for_resync(const Paths& paths,
                                                            std::int64_t now_ms) {
  // Checked first so that a call without a database does not leave an empty set-aside folder
  // behind.
  if (std::error_code ec; !fs::exists(paths.db_path, ec)) {
    return std::unexpected(
        startup(ErrorCode::kNotFound, "no database to resync at " + paths.db_path.string()));
  }
  // Read before move_aside carries the marker off, as in restore_damaged.
  const bool damaged = marked_damaged(paths);
  auto target = make_aside(paths, damaged ? kDamagedAside : kReplacedAside, now_ms);
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto moved = move_aside(paths, *target); !moved) return std::unexpected(moved.error());
  (void)flush_file(paths.data_dir);
  log::warn(log_target::kRecovery, "database set aside for a clean resync into a new one",
            {{"aside", target->string()}, {"damaged", damaged}});
  return ResyncAside{.aside = *target, .db = *target / database_name(paths), .damaged = damaged};
}

// Builds one line of English text from the result of restore_damaged. The damaged flag picks the
// wording, so a database without a marker is not called damaged.
std::string restored_text(const Restored& restored) {
  std::string text = "orvel: the copy of " + date_text(restored.copy.taken_at) + " (" +
                     restored.copy.path.string() + ") was put back; ";
  text += restored.damaged ? "the damaged database is kept untouched in "
                           : "the database it replaced was not known to be damaged and is kept "
                             "as it was in ";
  return text + restored.aside.string();
}

}  // namespace orvel::runtime::recovery
