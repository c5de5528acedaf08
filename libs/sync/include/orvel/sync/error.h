// SyncError: the one error of the sync store and the sync engine's transaction closures.
// A provider failure stays a provider failure until the operation edge, so that
// re-authentication, scope, rate-limit and offline conditions keep their own codes.
//
//   if (!row) return std::unexpected(SyncError::not_found());
//   return std::unexpected(SyncError::from(store_error));    // "store error", ...
//   api_error_of(SyncError::store(kWriteInReadOnly));        // INTERNAL, the same text
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "orvel/contract/error.h"
#include "orvel/kernel/errors.h"
#include "orvel/store/error.h"

namespace orvel::sync {

using contract::error::ApiError;
using kernel::PError;

// Fixed texts of SyncError::Store.
inline constexpr std::string_view kStoreError = "store error";
inline constexpr std::string_view kReentrantWrite = "re-entrant write";
inline constexpr std::string_view kDatabaseClosed = "database is closed";
inline constexpr std::string_view kBlobTooLarge = "blob too large for one transaction";
inline constexpr std::string_view kSqlite = "sqlite";
inline constexpr std::string_view kWriteInReadOnly = "write in a read-only sync transaction";
inline constexpr std::string_view kTxAborted = "sync transaction aborted";
inline constexpr std::string_view kThreadStart = "cannot start the sync transaction thread";
inline constexpr std::string_view kNotStaged = "large blob was not staged";
// Fixed texts of SyncError::Internal.
inline constexpr std::string_view kReplyType = "sync transaction reply type";
inline constexpr std::string_view kReadNotRun = "read closure did not run";
inline constexpr std::string_view kWriteNotRun = "write closure did not run";
inline constexpr std::string_view kReadRanTwice = "read closure ran twice";
inline constexpr std::string_view kWriteRanTwice = "write closure ran twice";

struct SyncError {
  struct Provider {
    PError error;
    bool operator==(const Provider&) const = default;
  };
  struct Api {
    ApiError error;
    bool operator==(const Api&) const = default;
  };
  struct Store {
    std::string text;
    bool operator==(const Store&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Internal {
    std::string text;
    bool operator==(const Internal&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  std::variant<Provider, Api, Store, NotFound, Internal, Cancelled> value;

  static SyncError provider(PError error) { return {Provider{std::move(error)}}; }
  static SyncError api(ApiError error) { return {Api{std::move(error)}}; }
  static SyncError store(std::string_view text) { return {Store{std::string(text)}}; }
  static SyncError not_found() { return {NotFound{}}; }
  static SyncError internal(std::string_view text) { return {Internal{std::string(text)}}; }
  static SyncError cancelled() { return {Cancelled{}}; }

  // The conversion of a store error: re-entrant write, database closed, blob too large and
  // not found keep their meaning; every other kind becomes "store error".
  static SyncError from(const store::StoreError& error);

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The fixed text of Store and Internal; "" for the other variants.
  std::string_view text() const;
  bool operator==(const SyncError&) const = default;
};

// A failed SQL statement of the sync store: logs "sync sql statement failed" (with the
// SQLite primary result code when the engine raised it) and gives Store "sqlite".
SyncError sql_error(const store::StoreError& error);

// The operation error at the edge of an operation.
ApiError api_error_of(const SyncError& error);

// For logs: "store: sqlite", "provider: rate limited", "not found", ...
std::string to_text(const SyncError& error);

}  // namespace orvel::sync
