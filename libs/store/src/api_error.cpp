/*
 * Turns store errors into the API's error codes, each with a short fixed message instead of the
 * engine's own text. to_api_error chooses by error kind and leaves engine failures to from_sqlite,
 * which goes by the primary result code. database_error is the other way out: it answers one and
 * the same error for every failure and puts the engine's code into a log warning.
 */
#include "orvel/store/api_error.h"

#include <sqlite3.h>

#include "orvel/base/log.h"

namespace orvel::store {

namespace {

using orvel::contract::error::ApiError;
using orvel::contract::error::ErrorCode;

ApiError from_sqlite(const SqliteError& e) {
  if (!e.engine) return {ErrorCode::kInternal, "store error"};
  // A constraint failure is the one engine error answered as a conflict; the others below count as
  // internal.
  if (e.primary == SQLITE_CONSTRAINT) return {ErrorCode::kConflict, "store constraint violated"};
  if (e.primary == SQLITE_BUSY || e.primary == SQLITE_LOCKED)
    return {ErrorCode::kInternal, "database busy"};
  return {ErrorCode::kInternal, "store error"};
}

}  // namespace

ApiError to_api_error(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::kWrongKey:
      return {ErrorCode::kInternal, "database key mismatch"};
    case StoreErrorKind::kSchemaMismatch:
      return {ErrorCode::kInternal, "schema mismatch"};
    case StoreErrorKind::kSchemaTooNew:
      return {ErrorCode::kInternal, "database is newer than the app"};
    case StoreErrorKind::kSchemaTooOld:
      return {ErrorCode::kInternal, "database is too old: install 0.7.6 first"};
    case StoreErrorKind::kClosed:
      return {ErrorCode::kInternal, "database closed"};
    case StoreErrorKind::kBlobTooLarge:
      return {ErrorCode::kValidationFailed, "blob too large"};
    case StoreErrorKind::kNotFound:
      return {ErrorCode::kNotFound, "not found"};
    case StoreErrorKind::kInvalid:
      return {ErrorCode::kValidationFailed, "invalid store argument"};
    case StoreErrorKind::kSqlite:
      return from_sqlite(error.sqlite_error());
    case StoreErrorKind::kDamaged:
      // The wire's codes have none of its own for this: a failure inside the system that the
      // caller cannot correct, with the way on in its words.
      return {ErrorCode::kInternal, std::string(kDamagedRefusal)};
    // These kinds share the general answer below. They are listed without a default label, so a
    // compiler that warns about unhandled enumerators points here when a kind is added.
    case StoreErrorKind::kCipherProvider:
    case StoreErrorKind::kReentrant:
    case StoreErrorKind::kKeyStore:
    case StoreErrorKind::kSimulatedCrash:
    case StoreErrorKind::kMigration:
    case StoreErrorKind::kIo:
    case StoreErrorKind::kJson:
      break;
  }
  return {ErrorCode::kInternal, "store error"};
}

// Only an engine failure has a primary code to log, so the kind is tested before sqlite_error() is
// read.
ApiError database_error(std::string_view target, std::string_view message,
                        const StoreError& error) {
  if (error.kind() == StoreErrorKind::kSqlite && error.sqlite_error().engine) {
    log::warn(target, message, {{"code", static_cast<std::int64_t>(error.sqlite_error().primary)}});
  } else {
    // The field stays, empty: readers of the log find it on every such warning.
    log::warn(target, message, {{"code", ""}});
  }
  return {ErrorCode::kInternal, "database error"};
}

}  // namespace orvel::store
