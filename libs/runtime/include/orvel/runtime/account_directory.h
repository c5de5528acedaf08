// The account directory: addresses to account keys and back, an account's status, and the
// keys reserved for accounts being connected that have no row yet. A key is never given
// out twice, not even after its account was erased: the highest key ever handed out is
// kept in the meta table.
//
//   DbAccountDirectory directory(db);
//   auto key = directory.reserve(" Ann@Example.com ");   // next free key, address normalised
#pragma once

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/auth.h"
#include "orvel/store/db.h"

namespace orvel::runtime {

using kernel::AccountKey;
using kernel::ApiError;

struct AccountInfo {
  AccountKey id = 0;
  std::string address;
  std::string status;  // as stored: "ok", "removing", "reauth_required", ...
  bool can_write = false;
};

class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  virtual std::expected<std::optional<std::string>, ApiError> address(AccountKey account) = 0;
  virtual std::expected<std::optional<AccountKey>, ApiError> find(std::string_view address) = 0;
  virtual std::expected<AccountKey, ApiError> reserve(std::string_view address) = 0;
  virtual std::expected<std::optional<AccountInfo>, ApiError> info(AccountKey account) = 0;
};

// The meta row that keeps the highest account key ever handed out.
inline constexpr std::string_view kAccountKeyHighWater = "account.keyHighWater";

// Trimmed (Unicode white space) and lower-cased (full Unicode).
std::string normalize_address(std::string_view address);

class DbAccountDirectory final : public AccountDirectory {
 public:
  explicit DbAccountDirectory(store::Db db) : db_(std::move(db)) {}

  std::expected<std::optional<std::string>, ApiError> address(AccountKey account) override;
  std::expected<std::optional<AccountKey>, ApiError> find(std::string_view address) override;
  std::expected<AccountKey, ApiError> reserve(std::string_view address) override;
  std::expected<std::optional<AccountInfo>, ApiError> info(AccountKey account) override;

 private:
  store::Db db_;
  std::mutex mutex_;
  std::map<AccountKey, std::string> reserved_;
};

}  // namespace orvel::runtime
