#include "orvel/store/error.h"

#include <fmt/format.h>

#include <utility>

namespace orvel::store {

StoreError StoreError::schema_mismatch(std::string stored, std::string compiled) {
  StoreError e(StoreErrorKind::SchemaMismatch);
  e.text_ = std::move(stored);
  e.text2_ = std::move(compiled);
  return e;
}

StoreError StoreError::schema_too_new(std::uint32_t db, std::uint32_t app) {
  StoreError e(StoreErrorKind::SchemaTooNew);
  e.first_ = db;
  e.second_ = app;
  return e;
}

StoreError StoreError::schema_too_old(std::uint32_t db, std::uint32_t min) {
  StoreError e(StoreErrorKind::SchemaTooOld);
  e.first_ = db;
  e.second_ = min;
  return e;
}

StoreError StoreError::invalid(const char* message) {
  StoreError e(StoreErrorKind::Invalid);
  e.invalid_ = message;
  return e;
}

StoreError StoreError::key_store(std::string message) {
  StoreError e(StoreErrorKind::KeyStore);
  e.text_ = std::move(message);
  return e;
}

StoreError StoreError::sqlite(SqliteError error) {
  StoreError e(StoreErrorKind::Sqlite);
  e.sqlite_ = std::move(error);
  return e;
}

StoreError StoreError::query(std::string message) {
  return sqlite(
      SqliteError{.engine = false, .primary = 0, .extended = 0, .message = std::move(message)});
}

StoreError StoreError::io(std::error_code ec, std::string context) {
  StoreError e(StoreErrorKind::Io);
  e.text_ = context.empty() ? ec.message() : context + ": " + ec.message();
  return e;
}

StoreError StoreError::io(std::string message) {
  StoreError e(StoreErrorKind::Io);
  e.text_ = std::move(message);
  return e;
}

StoreError StoreError::json(std::string message) {
  StoreError e(StoreErrorKind::Json);
  e.text_ = std::move(message);
  return e;
}

std::string StoreError::display() const {
  switch (kind_) {
    case StoreErrorKind::WrongKey:
      return "database key does not match (wrong key or not a orvel database)";
    case StoreErrorKind::SchemaMismatch:
      return fmt::format(
          "schema lineage mismatch: run `{}` (pre-freeze dev databases cannot be migrated)",
          kDevResetCommand);
    case StoreErrorKind::SchemaTooNew:
      return fmt::format("database schema v{} is newer than this app (v{}); update orvel", first_,
                         second_);
    case StoreErrorKind::SchemaTooOld:
      return fmt::format(
          "database schema v{} predates this app's oldest supported version (v{}); install orvel "
          "0.7.6 first",
          first_, second_);
    case StoreErrorKind::CipherProvider:
      return "unexpected SQLCipher crypto provider";
    case StoreErrorKind::Reentrant:
      return "re-entrant db.write from the writer thread";
    case StoreErrorKind::Closed:
      return "database is closed";
    case StoreErrorKind::BlobTooLarge:
      return "blob too large for one transaction";
    case StoreErrorKind::NotFound:
      return "not found";
    case StoreErrorKind::Invalid:
      return fmt::format("invalid argument: {}", invalid_message());
    case StoreErrorKind::KeyStore:
      return "key store: " + text_;
    case StoreErrorKind::SimulatedCrash:
      return "simulated crash at rotation step";
    case StoreErrorKind::Migration:
      return "migration failed";
    case StoreErrorKind::Sqlite:
      if (!sqlite_.engine) return "sqlite: " + sqlite_.message;
      return fmt::format("sqlite: {} (code {})", sqlite_.message, sqlite_.extended);
    case StoreErrorKind::Io:
      return "io: " + text_;
    case StoreErrorKind::Json:
      return "json: " + text_;
  }
  return "store error";
}

}  // namespace orvel::store
