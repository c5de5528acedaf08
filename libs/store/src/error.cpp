/*
 * Builds the store's error values and turns them into text. Each factory fixes the kind and fills
 * only the fields that kind needs, and display later picks its wording by kind from those same
 * fields, so a factory and its case there must agree on what each field holds. Engine failures
 * enter through engine_error, which reads the connection's error state.
 */
#include "orvel/store/error.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <utility>

namespace orvel::store {

// Both lineages stay in the error, but display shows neither: its text names only the reset
// command.
StoreError StoreError::schema_mismatch(std::string stored, std::string compiled) {
  StoreError e(StoreErrorKind::kSchemaMismatch);
  e.text_ = std::move(stored);
  e.text2_ = std::move(compiled);
  return e;
}

// The order matters to display: with db 9 and app 7 it reads "database schema v9 is newer than
// this app (v7)".
StoreError StoreError::schema_too_new(std::uint32_t db, std::uint32_t app) {
  StoreError e(StoreErrorKind::kSchemaTooNew);
  e.first_ = db;
  e.second_ = app;
  return e;
}

StoreError StoreError::schema_too_old(std::uint32_t db, std::uint32_t min) {
  StoreError e(StoreErrorKind::kSchemaTooOld);
  e.first_ = db;
  e.second_ = min;
  return e;
}

StoreError StoreError::invalid(const char* message) {
  StoreError e(StoreErrorKind::kInvalid);
  e.invalid_ = message;
  return e;
}

StoreError StoreError::key_store(std::string message) {
  StoreError e(StoreErrorKind::kKeyStore);
  e.text_ = std::move(message);
  return e;
}

StoreError StoreError::sqlite(SqliteError error) {
  StoreError e(StoreErrorKind::kSqlite);
  e.sqlite_ = std::move(error);
  return e;
}

// A failure the store itself found, reported under the SQLite kind. With engine false and both
// codes 0, the writer's disk_full cannot take it for a full disk by its codes, and display prints
// no code.
StoreError StoreError::query(std::string message) {
  return sqlite(
      SqliteError{.engine = false, .primary = 0, .extended = 0, .message = std::move(message)});
}

StoreError StoreError::io(std::error_code ec, std::string context) {
  StoreError e(StoreErrorKind::kIo);
  if (context.empty()) {
    e.text_ = ec.message();
  } else {
    // Context "open" with a permission error gives "open: Permission denied", which display
    // prefixes with "io: ".
    e.text_ = std::move(context);
    e.text_.append(": ").append(ec.message());
  }
  return e;
}

StoreError StoreError::io(std::string message) {
  StoreError e(StoreErrorKind::kIo);
  e.text_ = std::move(message);
  return e;
}

StoreError StoreError::json(std::string message) {
  StoreError e(StoreErrorKind::kJson);
  e.text_ = std::move(message);
  return e;
}

std::string StoreError::display() const {
  switch (kind_) {
    case StoreErrorKind::kWrongKey:
      return "database key does not match (wrong key or not a orvel database)";
    case StoreErrorKind::kSchemaMismatch:
      return fmt::format(
          "schema lineage mismatch: run `{}` (pre-freeze dev databases cannot be migrated)",
          kDevResetCommand);
    case StoreErrorKind::kSchemaTooNew:
      return fmt::format("database schema v{} is newer than this app (v{}); update orvel", first_,
                         second_);
    case StoreErrorKind::kSchemaTooOld:
      return fmt::format(
          "database schema v{} predates this app's oldest supported version (v{}); install orvel "
          "0.7.6 first",
          first_, second_);
    case StoreErrorKind::kCipherProvider:
      return "unexpected SQLCipher crypto provider";
    case StoreErrorKind::kReentrant:
      return "re-entrant db.write from the writer thread";
    case StoreErrorKind::kClosed:
      return "database is closed";
    case StoreErrorKind::kBlobTooLarge:
      return "blob too large for one transaction";
    case StoreErrorKind::kNotFound:
      return "not found";
    case StoreErrorKind::kInvalid:
      return fmt::format("invalid argument: {}", invalid_message());
    case StoreErrorKind::kKeyStore:
      return "key store: " + text_;
    case StoreErrorKind::kSimulatedCrash:
      return "simulated crash at rotation step";
    case StoreErrorKind::kMigration:
      return "migration failed";
    case StoreErrorKind::kSqlite:
      if (!sqlite_.engine) return "sqlite: " + sqlite_.message;
      return fmt::format("sqlite: {} (code {})", sqlite_.message, sqlite_.extended);
    case StoreErrorKind::kIo:
      return "io: " + text_;
    case StoreErrorKind::kJson:
      return "json: " + text_;
    case StoreErrorKind::kDamaged:
      return std::string(kDamagedText);
  }
  // Reached only by a kind that has no case above.
  return "store error";
}

// Call it before anything else runs on the connection, since the code and message are read from
// the connection's latest call.
StoreError engine_error(sqlite3* db, int rc) {
  SqliteError e;
  e.engine = true;
  // The low byte is the primary code: 266 (SQLITE_IOERR_READ) gives 10 (SQLITE_IOERR).
  e.primary = rc & 0xFF;
  e.extended = db ? sqlite3_extended_errcode(db) : rc;
  // The connection may hold the code of a different failure. With rc 5 and a stored 266, the low
  // bytes 5 and 10 differ, so rc itself is kept as the extended code.
  if ((e.extended & 0xFF) != e.primary) e.extended = rc;
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  e.message = msg ? msg : sqlite3_errstr(rc);
  return StoreError::sqlite(std::move(e));
}

}  // namespace orvel::store
