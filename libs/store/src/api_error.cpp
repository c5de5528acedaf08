#include "orvel/store/api_error.h"

#include <sqlite3.h>

namespace orvel::store {

namespace {

using orvel::contract::error::ApiError;
using orvel::contract::error::ErrorCode;

ApiError from_sqlite(const SqliteError& e) {
  if (!e.engine) return {ErrorCode::Internal, "store error"};
  if (e.primary == SQLITE_CONSTRAINT) return {ErrorCode::Conflict, "store constraint violated"};
  if (e.primary == SQLITE_BUSY || e.primary == SQLITE_LOCKED)
    return {ErrorCode::Internal, "database busy"};
  return {ErrorCode::Internal, "store error"};
}

}  // namespace

ApiError to_api_error(const StoreError& error) {
  switch (error.kind()) {
    case StoreErrorKind::WrongKey:
      return {ErrorCode::Internal, "database key mismatch"};
    case StoreErrorKind::SchemaMismatch:
      return {ErrorCode::Internal, "schema mismatch"};
    case StoreErrorKind::SchemaTooNew:
      return {ErrorCode::Internal, "database is newer than the app"};
    case StoreErrorKind::SchemaTooOld:
      return {ErrorCode::Internal, "database is too old: install 0.7.6 first"};
    case StoreErrorKind::Closed:
      return {ErrorCode::Internal, "database closed"};
    case StoreErrorKind::BlobTooLarge:
      return {ErrorCode::ValidationFailed, "blob too large"};
    case StoreErrorKind::NotFound:
      return {ErrorCode::NotFound, "not found"};
    case StoreErrorKind::Invalid:
      return {ErrorCode::ValidationFailed, "invalid store argument"};
    case StoreErrorKind::Sqlite:
      return from_sqlite(error.sqlite_error());
    case StoreErrorKind::CipherProvider:
    case StoreErrorKind::Reentrant:
    case StoreErrorKind::KeyStore:
    case StoreErrorKind::SimulatedCrash:
    case StoreErrorKind::Migration:
    case StoreErrorKind::Io:
    case StoreErrorKind::Json:
      break;
  }
  return {ErrorCode::Internal, "store error"};
}

}  // namespace orvel::store
