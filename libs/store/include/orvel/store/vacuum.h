// The compaction that follows the deletion of an account's rows: the file gives the
// erased pages back to the disk instead of keeping them for later rows.
//
//   auto compacted = db::erase_vacuum(db);  // kCheckpointBusy: repeat it later
#pragma once

#include <cstdint>
#include <expected>

#include "orvel/store/error.h"

namespace orvel::store {

class Db;

namespace db {

enum class VacuumOutcome : std::uint8_t {
  kComplete,
  // VACUUM ran, but a reader inside an older snapshot kept the log from being truncated:
  // the file has not shrunk yet and the compaction is worth repeating.
  kCheckpointBusy,
};

// Compacts the database after an erase (VACUUM, then a truncating checkpoint) on the
// writer thread outside any transaction; blocks until done. A busy checkpoint is no
// error but its own outcome.
[[nodiscard]] std::expected<VacuumOutcome, StoreError> erase_vacuum(const Db& db);
}  // namespace db

}  // namespace orvel::store
