// The account directory: how the sign-in host, the token store and the provider hub turn
// addresses into account keys and back, read an account's status, and reserve the key of
// an account that is being connected but has no row yet. DbAccountDirectory reads the
// account and erase_job tables and keeps its reservations in memory for the process.
//
//   DbAccountDirectory directory(db);
//   auto key = directory.find("Ann@Example.com");   // none, or the account's key
//   auto fresh = directory.reserve("new@example.com");
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/store/db.h"

namespace orvel::runtime {

using kernel::AccountKey;
using kernel::ApiError;

struct AccountInfo {
  std::int64_t id = 0;
  std::string address;
  std::string status;  // as stored ("ok", "removing", "reauth_required", ...)
  bool can_write = false;
  friend bool operator==(const AccountInfo&, const AccountInfo&) = default;
};

class AccountDirectory {
 public:
  virtual ~AccountDirectory() = default;
  // The account's address; an erased account answers from its newest erase job.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, kernel::ApiError> address(
      std::int64_t account) const = 0;
  // The key of the account (not being removed) with this address, trimmed, any case.
  [[nodiscard]] virtual std::expected<std::optional<std::int64_t>, kernel::ApiError> find(
      std::string_view address) const = 0;
  // A key no account, erase job or earlier reservation uses.
  [[nodiscard]] virtual std::expected<std::int64_t, kernel::ApiError> reserve(
      std::string_view address) = 0;
  [[nodiscard]] virtual std::expected<std::optional<AccountInfo>, kernel::ApiError> info(
      std::int64_t account) const = 0;
};

// The meta row that keeps the highest account key ever handed out, so that an erased
// account's key is never given out again.
inline constexpr std::string_view kAccountKeyHighWater = "account.keyHighWater";

// Trimmed of white space, then lower-cased.
std::string normalize_address(std::string_view address);

class DbAccountDirectory final : public AccountDirectory {
 public:
  explicit DbAccountDirectory(store::Db db) : db_(std::move(db)) {}

  [[nodiscard]] std::expected<std::optional<std::string>, kernel::ApiError> address(
      std::int64_t account) const override;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, kernel::ApiError> find(
      std::string_view address) const override;
  [[nodiscard]] std::expected<std::int64_t, kernel::ApiError> reserve(
      std::string_view address) override;
  [[nodiscard]] std::expected<std::optional<AccountInfo>, kernel::ApiError> info(
      std::int64_t account) const override;

 private:
  store::Db db_;
  mutable std::mutex mutex_;
  std::map<std::int64_t, std::string> reserved_;  // never shrinks while the process runs
};

}  // namespace orvel::runtime
