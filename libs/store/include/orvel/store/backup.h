// Whole-database copies taken before risky steps. A copy is one self-contained file made
// with the engine's online backup under the database key, left in rollback-journal mode.
// Db::open takes a pre-migration copy before it migrates; the backups folder keeps the
// two newest such copies. Db::pre_upgrade_backup and Db::pre_resync_backup (db.h) take
// copies on the writer thread while the store runs. Passphrase backups carry all data
// under a key derived from the user's passphrase.
//
//   auto path = backup::pre_migration(conn, backups_dir, key, 10, 12, now_ms);
//   for (const auto& copy : backup::list_pre_migration(backups_dir)) show(copy.path);
//   auto rev = backup::verify(copy.path, key);  // before restoring it
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"
#include "orvel/store/rev.h"

namespace orvel::store {

class Connection;
class DbKey;

struct PreMigrationBackup {
  std::filesystem::path path;
  std::uint32_t from_version = 0;
  std::uint32_t to_version = 0;
  std::int64_t taken_at = 0;  // epoch milliseconds
  friend bool operator==(const PreMigrationBackup&, const PreMigrationBackup&) = default;
};

namespace backup {

inline constexpr std::string_view kLogTarget = "orvel_store::backup";

// Makes `dir` and its parents where missing.
[[nodiscard]] std::expected<void, StoreError> make_dir(const std::filesystem::path& dir);

// Copies the database of `source` into the new file `dest`, keyed with `key`. Invalid
// "backup destination exists" when `dest` is there already (it is left untouched).
[[nodiscard]] std::expected<void, StoreError> backup_connection(const Connection& source,
                                                                const std::filesystem::path& dest,
                                                                const DbKey& key);

// Writes "pre-migration-v<from>-v<to>-<taken_at>.db" into `dir`, then removes every
// pre-migration copy there but the two newest, never the one just written (a clock set
// back may make it look older). Returns the new copy's path.
[[nodiscard]] std::expected<std::filesystem::path, StoreError> pre_migration(
    const Connection& conn, const std::filesystem::path& dir, const DbKey& key, std::uint32_t from,
    std::uint32_t to, std::int64_t taken_at);

// The pre-migration copies in `dir` (regular files only), newest first; never fails.
std::vector<PreMigrationBackup> list_pre_migration(const std::filesystem::path& dir);

// Versions and time stamp of a pre-migration file name; none for any other name.
std::optional<PreMigrationBackup> parse_pre_migration_name(std::string_view name);

// "pre-resync-<taken_at>.db", or "pre-resync-<taken_at>-<n>.db" with the first n from 1
// whose name is free in `dir`.
std::filesystem::path pre_resync_path(const std::filesystem::path& dir, std::int64_t taken_at);
// Removes every pre-resync copy in `dir` but the newest and `keep` (the one just written).
[[nodiscard]] std::expected<void, StoreError> prune_pre_resync(const std::filesystem::path& dir,
                                                               const std::filesystem::path& keep);

// Tests a copy: it must open with `key`, pass the engine's quick check and carry a schema
// of this build's lineage that this build can open (current or migratable). Returns the
// copy's store revision. Invalid "backup failed quick_check" or "backup has no schema";
// WrongKey, SchemaMismatch, SchemaTooNew, SchemaTooOld.
[[nodiscard]] std::expected<Rev, StoreError> verify(const std::filesystem::path& path,
                                                    const DbKey& key);

// A copy of the database of `source` into the new file `dest`, encrypted with a key the
// engine derives from `passphrase`. Invalid "backup passphrase" for an empty passphrase or
// one with a NUL; Invalid "backup destination exists". The passphrase reaches the engine
// through its key interface only, never as SQL text.
[[nodiscard]] std::expected<void, StoreError> backup_with_passphrase(
    const Connection& source, const std::filesystem::path& dest, std::string_view passphrase);

// A read-only (query-only) connection to a passphrase backup, with orvel_fold. WrongKey
// for a wrong, empty or NUL-carrying passphrase.
[[nodiscard]] std::expected<Connection, StoreError> open_with_passphrase(
    const std::filesystem::path& path, std::string_view passphrase);

}  // namespace backup

}  // namespace orvel::store
