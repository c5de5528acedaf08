// Recovery from the one start failure the user can act on: a database written by a newer
// build (or older than the oldest schema this build opens). It tells which pre-migration
// copy can be restored, gives the dialog texts (English or Russian), and restores a copy
// while setting the newer database aside untouched.
//
//   if (auto info = recovery::newer_database(error, paths)) show(recovery::dialog_text(*info, ru));
//   auto aside = recovery::restore(paths, info->candidate->path, now_ms);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orvel/runtime/paths.h"
#include "orvel/runtime/start_error.h"
#include "orvel/store/backup.h"
#include "orvel/store/key.h"

namespace orvel::store {
class Db;
}  // namespace orvel::store

namespace orvel::runtime::recovery {

// The oldest release whose data this build opens.
inline constexpr std::string_view kOldestRelease = "0.7.6";

struct RecoveryInfo {
  std::optional<store::PreMigrationBackup> candidate;  // newer databases only
  std::optional<std::string> oldest_release;           // too old databases only
  std::uint32_t db_version = 0;
  std::uint32_t app_version = 0;  // the app's schema, or the oldest it opens
  bool operator==(const RecoveryInfo&) const = default;
};

struct DialogText {
  std::string title;
  std::string message;
  std::string quit_label;
  std::optional<std::string> restore_label;
};

struct FailedText {
  std::string title;
  std::string message;
};

// Present only for a database error of a newer or too old schema.
std::optional<RecoveryInfo> newer_database(const StartError& error, const Paths& paths);
// The newest pre-migration copy whose schema lies between the baseline and `app_version`.
std::optional<store::PreMigrationBackup> restore_candidate(const Paths& paths,
                                                           std::uint32_t app_version);
DialogText dialog_text(const RecoveryInfo& info, bool russian);
FailedText restore_failed_text(bool russian);

// YYYY-MM-DD of epoch milliseconds (UTC), the date a copy is named by; 1970-01-01 outside
// the calendar's range.
std::string date_text(std::int64_t ms);
// The newest copy in the backups folder that this build can open, for a damaged database.
std::optional<store::PreMigrationBackup> latest_copy(const Paths& paths);

// Puts `copy` (a managed pre-migration copy in the backups folder) in place of the
// database, after checking it opens with the active key; the current database files move
// to set-aside/newer-db-<now_ms>. Gives that folder.
[[nodiscard]] std::expected<std::filesystem::path, StartError> restore(
    const Paths& paths, const std::filesystem::path& copy, std::int64_t now_ms);
[[nodiscard]] std::expected<std::filesystem::path, StartError> restore_with(
    const Paths& paths, store::KeyStore& keys, const std::filesystem::path& copy,
    std::int64_t now_ms);
// The set-aside folder names (then the time in ms) of the files a restore_damaged replaced:
// known to be damaged (a damage marker lay beside them), or not.
inline constexpr std::string_view kDamagedAside = "damaged-db-";
inline constexpr std::string_view kReplacedAside = "replaced-db-";

struct Restored {
  std::filesystem::path aside;     // the folder the files in place moved to
  store::PreMigrationBackup copy;  // the copy put back
  bool damaged = false;            // the files in place were known to be damaged
};

// Puts the newest copy (latest_copy) in place of the database; the files in place and any
// damage marker move untouched to set-aside/damaged-db-<now_ms> (known damaged) or
// set-aside/replaced-db-<now_ms>. "no copy to restore" (NOT_FOUND) when the backups folder
// holds none.
[[nodiscard]] std::expected<Restored, StartError> restore_damaged(const Paths& paths,
                                                                  store::KeyStore& keys,
                                                                  std::int64_t now_ms);
// The files a clean resync over a new database set aside.
struct ResyncAside {
  std::filesystem::path aside;  // the folder that keeps them
  std::filesystem::path db;     // the database file in it
  bool damaged = false;         // known to be damaged
};
// Moves the database files in place (and any damage marker) untouched to
// set-aside/damaged-db-<now_ms> or replaced-db-<now_ms>, so that a new database under the
// same key takes their place. NOT_FOUND when there is no database file.
[[nodiscard]] std::expected<ResyncAside, StartError> set_aside_for_resync(const Paths& paths,
                                                                          std::int64_t now_ms);

struct Carried {
  std::vector<std::string> tables;   // copied whole
  std::vector<std::string> skipped;  // could not be read to the end: left out
};
// Copies into the new database `db` every table of the set-aside file `from` (opened
// read-only with `key`) that still reads, each table whole or not at all, foreign keys off.
[[nodiscard]] std::expected<Carried, store::StoreError> carry_over(
    const store::Db& db, const std::filesystem::path& from, const store::DbKey& key);
// The terminal's line of a clean resync over a new database; `not_cleared`: why the mail
// carried over could not be cleared.
std::string resynced_text(const ResyncAside& aside, const Carried& carried,
                          const std::optional<std::string>& not_cleared);

// The terminal's line: the copy put back, where the replaced files are and what they were.
std::string restored_text(const Restored& restored);

}  // namespace orvel::runtime::recovery
