#include "orvel/runtime/account_directory.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "orvel/base/expected.h"
#include "orvel/store/api_error.h"

namespace orvel::runtime {
namespace {

using store::Connection;
using store::StoreError;

bool is_space_at(std::string_view text, std::int32_t at, std::int32_t& next) {
  UChar32 c = 0;
  next = at;
  U8_NEXT(text.data(), next, static_cast<std::int32_t>(text.size()), c);
  return c >= 0 && u_isUWhiteSpace(c);
}

std::string_view trim_unicode(std::string_view text) {
  std::int32_t begin = 0;
  std::int32_t next = 0;
  const auto size = static_cast<std::int32_t>(text.size());
  while (begin < size && is_space_at(text, begin, next)) begin = next;
  std::int32_t end = size;
  while (end > begin) {
    std::int32_t start = end;
    U8_BACK_1(reinterpret_cast<const std::uint8_t*>(text.data()), begin, start);
    if (!is_space_at(text, start, next)) break;
    end = start;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string lower_unicode(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, void (*)(UCaseMap*)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(text.size() * 3 + 4, '\0');
  status = U_ZERO_ERROR;
  const auto n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                                      text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

template <class T>
std::expected<T, ApiError> api(std::expected<T, StoreError> result) {
  if (!result) return std::unexpected(store::to_api_error(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

std::expected<std::optional<std::string>, StoreError> text_of(const Connection& c,
                                                              std::string_view sql,
                                                              AccountKey account) {
  ORVEL_TRY(auto st, c.prepare(sql));
  ORVEL_TRY_VOID(st.bind(1, account));
  ORVEL_TRY(bool row, st.step());
  if (!row || st.is_null(0)) return std::optional<std::string>{};
  return std::optional<std::string>(st.column_text(0));
}

}  // namespace

std::string normalize_address(std::string_view address) {
  return lower_unicode(trim_unicode(address));
}

std::expected<std::optional<std::string>, ApiError> DbAccountDirectory::address(
    AccountKey account) {
  {
    std::lock_guard lock(mutex_);
    if (auto it = reserved_.find(account); it != reserved_.end()) return it->second;
  }
  return api(db_.read(
      [account](const Connection& c) -> std::expected<std::optional<std::string>, StoreError> {
        ORVEL_TRY(auto row, text_of(c, "SELECT address FROM account WHERE id = ?1", account));
        if (row) return row;
        return text_of(
            c, "SELECT address FROM erase_job WHERE account_id = ?1 ORDER BY id DESC LIMIT 1",
            account);
      }));
}

std::expected<std::optional<AccountKey>, ApiError> DbAccountDirectory::find(
    std::string_view address) {
  std::string wanted = normalize_address(address);
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, reserved] : reserved_) {
      if (reserved == wanted) return key;
    }
  }
  return api(db_.read(
      [&wanted](const Connection& c) -> std::expected<std::optional<AccountKey>, StoreError> {
        ORVEL_TRY(auto st,
                  c.prepare("SELECT id FROM account WHERE lower(address) = ?1 AND status != "
                            "'removing'"));
        ORVEL_TRY_VOID(st.bind(1, std::string_view(wanted)));
        ORVEL_TRY(bool row, st.step());
        if (!row) return std::optional<AccountKey>{};
        return std::optional<AccountKey>(st.column_int64(0));
      }));
}

std::expected<AccountKey, ApiError> DbAccountDirectory::reserve(std::string_view address) {
  // The high-water row outlives every erase, so an erased account's key stays retired even
  // after its erase job row is gone.
  ORVEL_TRY(const AccountKey highest,
            api(db_.read([](const Connection& c) -> std::expected<AccountKey, StoreError> {
              ORVEL_TRY(auto st,
                        c.prepare("SELECT MAX(COALESCE((SELECT MAX(id) FROM account), 0), "
                                  "COALESCE((SELECT MAX(account_id) FROM erase_job), 0), "
                                  "COALESCE((SELECT CAST(value AS INTEGER) FROM meta WHERE "
                                  "key = ?1), 0))"));
              ORVEL_TRY_VOID(st.bind(1, kAccountKeyHighWater));
              ORVEL_TRY(bool row, st.step());
              return row ? st.column_int64(0) : AccountKey{0};
            })));
  AccountKey key = 0;
  {
    std::lock_guard lock(mutex_);
    const AccountKey reserved = reserved_.empty() ? 0 : reserved_.rbegin()->first;
    key = std::max(highest, reserved) + 1;
    reserved_[key] = normalize_address(address);
  }
  ORVEL_TRY_VOID(api(db_.write([key](store::WriteTx& tx) -> std::expected<void, StoreError> {
    ORVEL_TRY(
        auto st,
        tx.conn().prepare("INSERT INTO meta(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO "
                          "UPDATE SET value = CAST(MAX(CAST(value AS INTEGER), CAST(excluded.value "
                          "AS INTEGER)) AS TEXT)"));
    ORVEL_TRY_VOID(st.bind(1, kAccountKeyHighWater));
    ORVEL_TRY_VOID(st.bind(2, std::to_string(key)));
    return st.run();
  })));
  return key;
}

std::expected<std::optional<AccountInfo>, ApiError> DbAccountDirectory::info(AccountKey account) {
  return api(db_.read(
      [account](const Connection& c) -> std::expected<std::optional<AccountInfo>, StoreError> {
        ORVEL_TRY(auto st,
                  c.prepare("SELECT address, status, can_write FROM account WHERE id = ?1"));
        ORVEL_TRY_VOID(st.bind(1, account));
        ORVEL_TRY(bool row, st.step());
        if (!row) return std::optional<AccountInfo>{};
        return std::optional<AccountInfo>(
            AccountInfo{account, st.column_text(0), st.column_text(1), st.column_int64(2) != 0});
      }));
}

}  // namespace orvel::runtime
