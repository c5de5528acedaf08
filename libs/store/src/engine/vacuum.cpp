/*
 * Rewrites the database with VACUUM on the writer's connection, then checkpoints and truncates the
 * write-ahead log.
 */
#include "orvel/store/vacuum.h"

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"

namespace orvel::store::db {

std::expected<VacuumOutcome, StoreError> erase_vacuum(const Db& db) {
  // A vacuum rewrites every page: never over a file known to be damaged.
  if (db.read_only()) return std::unexpected(StoreError::damaged());
  return db.raw([](Writer& writer) -> std::expected<VacuumOutcome, StoreError> {
    const Connection& conn = writer_connection(writer);
    ORVEL_TRY_VOID(conn.exec("VACUUM"));
    ORVEL_TRY(auto st, conn.prepare("PRAGMA wal_checkpoint(TRUNCATE)"));
    ORVEL_TRY(auto row, st.step());
    if (!row) return std::unexpected(StoreError::query("checkpoint gave no result"));
    if (st.column_int64(0) == 0) return VacuumOutcome::kComplete;
    log::debug("orvel_runtime::erase", "erase checkpoint busy");
    return VacuumOutcome::kCheckpointBusy;
  });
}

}  // namespace orvel::store::db
