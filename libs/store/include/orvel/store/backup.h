// Whole-database copies taken before risky steps. A copy is one self-contained file made
// with the engine's online backup under the database key, left in rollback-journal mode.
// Db::open takes a pre-migration copy before it migrates; the backups folder keeps the
// two newest such copies.
//
//   auto path = backup::pre_migration(conn, backups_dir, key, 10, 12, now_ms);
//   for (const auto& copy : backup::list_pre_migration(backups_dir)) show(copy.path);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"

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

// Copies the database of `source` into the new file `dest`, keyed with `key`. Invalid
// "backup destination exists" when `dest` is there already (it is left untouched).
[[nodiscard]] std::expected<void, StoreError> backup_connection(const Connection& source,
                                                                const std::filesystem::path& dest,
                                                                const DbKey& key);

// Writes "pre-migration-v<from>-v<to>-<taken_at>.db" into `dir`, then removes every
// pre-migration copy there but the two newest. Returns the new copy's path.
[[nodiscard]] std::expected<std::filesystem::path, StoreError> pre_migration(
    const Connection& conn, const std::filesystem::path& dir, const DbKey& key, std::uint32_t from,
    std::uint32_t to, std::int64_t taken_at);

// The pre-migration copies in `dir` (regular files only), newest first; never fails.
std::vector<PreMigrationBackup> list_pre_migration(const std::filesystem::path& dir);

// Versions and time stamp of a pre-migration file name; none for any other name.
std::optional<PreMigrationBackup> parse_pre_migration_name(std::string_view name);

}  // namespace backup

}  // namespace orvel::store
