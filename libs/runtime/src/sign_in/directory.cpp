#include "orvel/runtime/directory.h"

#include <algorithm>
#include <limits>
#include <string>
#include <type_traits>

#include "orvel/base/expected.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/store/api_error.h"
#include "orvel/store/meta.h"

namespace orvel::runtime {
namespace {

using kernel::ApiError;
using store::Connection;
using store::StoreError;

// Store errors reach callers in the store's fixed operation form.
template <class T>
std::expected<T, ApiError> to_api(std::expected<T, StoreError> result) {
  if (!result) return std::unexpected(store::to_api_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The first column of the first row as text; none without a row.
std::expected<std::optional<std::string>, StoreError> text_row(const Connection& conn,
                                                               std::string_view sql,
                                                               std::int64_t key) {
  ORVEL_TRY(auto st, conn.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, key));
  ORVEL_TRY(bool row, st.step());
  if (!row) return std::nullopt;
  return st.column_text(0);
}

}  // namespace

std::string normalize_address(std::string_view address) {
  // Folded as the account row's address is, so a capital outside ASCII still matches.
  return base::unicode_lower(base::trim_unicode_space(address), base::IllFormedUtf8::kKeep);
}

std::expected<std::optional<std::string>, ApiError> DbAccountDirectory::address(
    std::int64_t account) const {
  {
    std::lock_guard lock(mutex_);
    if (auto it = reserved_.find(account); it != reserved_.end()) return it->second;
  }
  return to_api(db_.read(
      [account](const Connection& conn) -> std::expected<std::optional<std::string>, StoreError> {
        ORVEL_TRY(auto stored,
                  text_row(conn, "SELECT address FROM v_account WHERE id = ?1", account));
        if (stored) return stored;
        // An erased account's address lives on in its newest erase job.
        return text_row(conn,
                        "SELECT address FROM erase_job WHERE account_id = ?1 ORDER BY id DESC "
                        "LIMIT 1",
                        account);
      }));
}

std::expected<std::optional<std::int64_t>, ApiError> DbAccountDirectory::find(
    std::string_view address) const {
  const std::string normalized = normalize_address(address);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, reserved] : reserved_) {
      if (reserved == normalized) return key;
    }
  }
  return to_api(db_.read([&normalized](const Connection& conn)
                             -> std::expected<std::optional<std::int64_t>, StoreError> {
    ORVEL_TRY(auto st, conn.prepare("SELECT id FROM v_account WHERE lower(address) = ?1 AND "
                                    "status != 'removing'"));
    ORVEL_TRY_VOID(st.bind(1, std::string_view(normalized)));
    ORVEL_TRY(bool row, st.step());
    if (!row) return std::nullopt;
    return st.column_int64(0);
  }));
}

std::expected<std::int64_t, ApiError> DbAccountDirectory::reserve(std::string_view address) {
  // Read first: the mutex is never held across a store job. The high-water row outlives
  // every erase, so an erased account's key stays retired after its erase job row is gone.
  ORVEL_TRY(auto highest, to_api(db_.read([](const Connection& conn) {
              return conn.query_int64(
                  "SELECT MAX(COALESCE((SELECT MAX(id) FROM v_account), 0), "
                  "COALESCE((SELECT MAX(account_id) FROM erase_job), 0), "
                  "COALESCE((SELECT CAST(value AS INTEGER) FROM v_meta WHERE key = '" +
                  std::string(kAccountKeyHighWater) + "'), 0))");
            })));
  std::int64_t key = 0;
  {
    std::lock_guard lock(mutex_);
    const std::int64_t reserved = reserved_.empty() ? 0 : reserved_.rbegin()->first;
    const std::int64_t top = std::max(highest.value_or(0), reserved);
    // One past the largest key would wrap round to a negative one, handed out again each time.
    if (top == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(ApiError(kernel::ErrorCode::kInternal, "no account key left"));
    }
    key = top + 1;
    reserved_.emplace(key, normalize_address(address));
  }
  auto raised = db_.write([key](store::WriteTx& tx) -> std::expected<void, StoreError> {
    return store::meta::raise(tx.conn(), kAccountKeyHighWater, key);
  });
  if (!raised) {
    // The key was never made durable: it goes, so a failed reservation leaves nothing behind.
    // A later key reserved meanwhile stays above it, so no two reservations ever share one.
    std::lock_guard lock(mutex_);
    reserved_.erase(key);
    return std::unexpected(store::to_api_error(raised.error()));
  }
  return key;
}

std::expected<std::optional<AccountInfo>, ApiError> DbAccountDirectory::info(
    std::int64_t account) const {
  return to_api(db_.read(
      [account](const Connection& conn) -> std::expected<std::optional<AccountInfo>, StoreError> {
        ORVEL_TRY(auto st,
                  conn.prepare("SELECT address, status, can_write FROM v_account WHERE id = ?1"));
        ORVEL_TRY_VOID(st.bind(1, account));
        ORVEL_TRY(bool row, st.step());
        if (!row) return std::nullopt;
        return AccountInfo{.id = account,
                           .address = st.column_text(0),
                           .status = st.column_text(1),
                           .can_write = st.column_int64(2) != 0};
      }));
}

}  // namespace orvel::runtime
