// Moving the database to a new key generation, and finishing or undoing a move that was
// interrupted. A rotation records each step it completes in a journal ("rotation.json"
// beside the database); the next start's recover() reads it and rolls forward to the new
// key, back to the old one, or restores the rotation's backup copy. Both work on the
// file directly, before any Db is open on it.
//
//   auto outcome = rotation::recover(db_path, keys);             // before every open
//   auto generation = rotation::rotate_with_backups(db_path, keys, *DbKey::generate(), {});
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"
#include "orvel/store/key.h"

namespace orvel::store {

// The last step a rotation completed, in the order they happen.
enum class RotationStep : std::uint8_t {
  kBegin,
  kBackupWritten,
  kCandidateSaved,
  kRekeyed,
  kVerified,
  kSwitched,
  kBackupDeleted,
};

// "begin", "backup_written", "candidate_saved", "rekeyed", "verified", "switched",
// "backup_deleted".
std::string_view to_text(RotationStep step);
std::optional<RotationStep> rotation_step_from_text(std::string_view text);

struct RotationJournal {
  std::uint32_t old_generation = 0;
  std::uint32_t new_generation = 0;
  std::filesystem::path backup_path;
  RotationStep step = RotationStep::kBegin;
  // Backup files that follow the database key; re-keyed at the end.
  std::vector<std::filesystem::path> managed_backups;
  friend bool operator==(const RotationJournal&, const RotationJournal&) = default;
};

struct RecoveryOutcome {
  enum class Kind : std::uint8_t { kNoJournal, kRolledForward, kRolledBack, kRestored };
  Kind kind = Kind::kNoJournal;
  // The generation active afterwards (unused for kNoJournal).
  std::uint32_t generation = 0;
  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

namespace rotation {

// "rotation.json" in the folder of the database file.
std::filesystem::path journal_path(const std::filesystem::path& db_path);

// The journal's text: indented JSON with the fields in their fixed order. Json "path
// contains invalid UTF-8 characters" when a path is not UTF-8.
[[nodiscard]] std::expected<std::string, StoreError> journal_text(const RotationJournal& journal);
// Reads a journal text: an object with all five fields (others ignored) or an array of
// the five values in field order. Json on anything else.
[[nodiscard]] std::expected<RotationJournal, StoreError> parse_journal(std::string_view text);

// The journal beside `db_path`; none when there is no journal file.
[[nodiscard]] std::expected<std::optional<RotationJournal>, StoreError> read_journal(
    const std::filesystem::path& db_path);

// Re-encrypts the database under `new_key` as generation active + 1, then re-keys the
// listed backups and deletes the old key. Returns the new active generation. `new_key`
// is wiped when the call returns. With `stop_after`, the call returns
// SimulatedCrash right after the journal records that step, leaving the files as a crash would.
[[nodiscard]] std::expected<std::uint32_t, StoreError> rotate_with_backups(
    const std::filesystem::path& db_path, KeyStore& keys, DbKey new_key,
    const std::vector<std::filesystem::path>& managed_backups,
    std::optional<RotationStep> stop_after = std::nullopt);

// Finishes or undoes an interrupted rotation; NoJournal when none was under way.
[[nodiscard]] std::expected<RecoveryOutcome, StoreError> recover(
    const std::filesystem::path& db_path, KeyStore& keys);

// Whether `path` is an existing, non-empty store file that opens with `key`, passes the
// engine's quick check and carries a schema stamp. Never creates a file.
bool opens_with(const std::filesystem::path& path, const DbKey& key);

}  // namespace rotation

}  // namespace orvel::store
