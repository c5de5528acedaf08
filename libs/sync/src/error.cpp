/*
 * Translates errors at the borders of sync. Store errors enter through SyncError::from, which
 * keeps their kind as a fixed text, or through sql_error, which logs the statement's failure and
 * returns one text for them all. On the way out api_error_of gives the code and message for API
 * callers and to_text gives a line with a prefix for the source, both by visiting the error's
 * variant.
 */
#include "orvel/sync/error.h"

#include "orvel/base/log.h"

namespace orvel::sync {

namespace {
constexpr std::string_view kSqlTarget = "orvel_sync::sql";

// Joins the lambdas into one overload set, so that std::visit picks a case by the alternative's
// type. An alternative that no lambda accepts does not compile.
template <class... F>
struct ErrorCases : F... {
  using F::operator()...;
};
}  // namespace

SyncError SyncError::from(const store::StoreError& error) {
  using store::StoreErrorKind;
  switch (error.kind()) {
    case StoreErrorKind::kReentrant:
      return store(kReentrantWrite);
    case StoreErrorKind::kClosed:
      return store(kDatabaseClosed);
    case StoreErrorKind::kBlobTooLarge:
      return store(kBlobTooLarge);
    // Kept as its own alternative, so that api_error_of answers kNotFound; the store texts around
    // it all end as kInternal.
    case StoreErrorKind::kNotFound:
      return not_found();
    default:
      return store(kStoreError);
  }
}

std::string_view SyncError::text() const {
  // The view may point into this error, so use it only while the error lives unchanged.
  // Alternatives other than Store and Internal give an empty view.
  if (auto* s = std::get_if<Store>(&value)) return s->text;
  if (auto* i = std::get_if<Internal>(&value)) return i->text;
  return {};
}

SyncError sql_error(const store::StoreError& error) {
  // The kind is tested first, so sqlite_error() is read only for a kSqlite error. The code goes to
  // the log alone; the returned error is the same on both branches.
  if (error.kind() == store::StoreErrorKind::kSqlite && error.sqlite_error().engine) {
    log::warn(kSqlTarget, "sync sql statement failed", {{"code", error.sqlite_error().primary}});
  } else {
    log::warn(kSqlTarget, "sync sql statement failed");
  }
  return SyncError::store(kSqlite);
}

ApiError api_error_of(const SyncError& error) {
  using contract::error::ErrorCode;
  return std::visit(
      ErrorCases{
          [](const SyncError::Provider& p) { return kernel::to_api_error(p.error); },
          [](const SyncError::Api& a) { return a.error; },
          [](const SyncError::Store& s) { return ApiError(ErrorCode::kInternal, s.text); },
          [](const SyncError::NotFound&) { return ApiError(ErrorCode::kNotFound, "not found"); },
          [](const SyncError::Internal& i) { return ApiError(ErrorCode::kInternal, i.text); },
          [](const SyncError::Cancelled&) { return ApiError(ErrorCode::kCancelled, "cancelled"); },
      },
      error.value);
}

std::string to_text(const SyncError& error) {
  return std::visit(
      ErrorCases{
          [](const SyncError::Provider& p) { return "provider: " + kernel::to_text(p.error); },
          [](const SyncError::Api& a) { return "api: " + a.error.message; },
          [](const SyncError::Store& s) { return "store: " + s.text; },
          [](const SyncError::NotFound&) { return std::string("not found"); },
          [](const SyncError::Internal& i) { return "internal: " + i.text; },
          [](const SyncError::Cancelled&) { return std::string("cancelled"); },
      },
      error.value);
}

}  // namespace orvel::sync
