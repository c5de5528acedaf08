// ProviderHub: where synchronisation and the domain services get an account's mail,
// calendar and contacts providers, and how much of the provider's daily quota the account
// used.
//
//   auto mail = hub->mail(7);   // the shared provider, or NOT_FOUND / AUTH_REAUTH_REQUIRED
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "orvel/kernel/auth.h"
#include "orvel/kernel/provider.h"

namespace orvel::kernel {

// One account's quota use: today's counters (UTC day number) and the total since start.
struct ProviderUsage {
  std::int64_t today = 0;
  std::uint64_t units = 0;
  std::uint64_t calls = 0;
  std::uint64_t rate_limited = 0;
  std::uint64_t since_start = 0;
  bool operator==(const ProviderUsage&) const = default;
};

class ProviderHub {
 public:
  virtual ~ProviderHub() = default;
  virtual std::expected<std::shared_ptr<provider::MailProvider>, ApiError> mail(
      AccountKey account) = 0;
  virtual std::expected<std::shared_ptr<provider::CalendarProvider>, ApiError> calendar(
      AccountKey account) = 0;
  virtual std::expected<std::shared_ptr<provider::ContactsProvider>, ApiError> contacts(
      AccountKey account) = 0;
  // None when the account has no meter yet.
  virtual std::optional<ProviderUsage> usage(AccountKey account) = 0;
  // The mail provider for a change: READ_ONLY_ACCOUNT "account is read-only" when the
  // provider may not write.
  virtual std::expected<std::shared_ptr<provider::MailProvider>, ApiError> writable_mail(
      AccountKey account) {
    auto found = mail(account);
    if (found && (*found)->capabilities()[0] == 0) {
      return std::unexpected(ApiError(ErrorCode::kReadOnlyAccount, "account is read-only"));
    }
    return found;
  }
};

}  // namespace orvel::kernel
