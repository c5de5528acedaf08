// GoogleProviderHub: each account's Gmail, Calendar and People providers, built once over
// one shared transport and kept until the account is forgotten or its write permission
// changes, with the account's quota schedulers, its access tokens from the sign-in host,
// and a meter of the Gmail quota units it uses per UTC day.
//
//   auto hub = GoogleProviderHub::create(executor, auth, directory, clock);
//   auto mail = (*hub)->mail(7);
//   auto used = (*hub)->usage(7);   // today's units, calls and rate limits
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "orvel/google/providers.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/runtime/directory.h"

namespace orvel::runtime {

// One account's Gmail units per UTC day, and a weighted total since the process started.
class UnitMeter final : public google::UnitMeter {
 public:
  static constexpr kernel::TimeMs kDay = 86'400'000;
  static constexpr kernel::TimeMs kLogEvery = 600'000;

  UnitMeter(AccountKey account, std::shared_ptr<const kernel::Clock> clock)
      : account_(account), clock_(std::move(clock)) {}

  void record(kernel::TimeMs now, std::uint64_t units, std::uint64_t calls,
              std::uint64_t rate_limited);
  kernel::ProviderUsage usage(kernel::TimeMs now) const;

  void record_units(google::ApiMethod method, google::MessageFormat format, std::size_t parts,
                    std::uint64_t units) override;
  void record_freeze(std::uint64_t ms, std::chrono::system_clock::time_point at) override;

  // The weight of one part of a request of that endpoint and format.
  static std::uint64_t weight(google::ApiMethod method, google::MessageFormat format);

 private:
  AccountKey account_;
  std::shared_ptr<const kernel::Clock> clock_;
  mutable std::mutex day_mutex_;
  std::int64_t day_ = 0;
  std::uint64_t units_ = 0;
  std::uint64_t calls_ = 0;
  std::uint64_t rate_limited_ = 0;
  std::atomic<std::uint64_t> since_start_{0};
  std::mutex log_mutex_;
  kernel::TimeMs last_log_ = 0;
  bool logged_ = false;
};

// The account's access tokens from the sign-in host.
class HubTokens final : public google::TokenSource {
 public:
  HubTokens(std::shared_ptr<kernel::AuthHost> auth, AccountKey account)
      : auth_(std::move(auth)), account_(account) {}
  asio::awaitable<std::expected<std::string, google::TokenError>> token(
      bool force_refresh) override;

 private:
  std::shared_ptr<kernel::AuthHost> auth_;
  AccountKey account_;
};

// The account's info: NOT_FOUND "account not found" when it is missing or being removed,
// AUTH_REAUTH_REQUIRED "reconnect required" when it needs reconnecting.
std::expected<AccountInfo, ApiError> check_account(AccountDirectory& directory, AccountKey account);

// How fast each account's quota schedulers hand out units: one unit per interval, Gmail's
// per-user ceiling by default. Only a development or test server lifts it.
struct HubPace {
  std::chrono::nanoseconds mail_unit{11'112'000};
  std::chrono::nanoseconds other_unit{12'000'000};
};

class GoogleProviderHub final : public kernel::ProviderHub {
 public:
  static std::expected<std::shared_ptr<GoogleProviderHub>, ApiError> create(
      asio::any_io_executor executor, std::shared_ptr<kernel::AuthHost> auth,
      std::shared_ptr<AccountDirectory> directory, std::shared_ptr<const kernel::Clock> clock,
      google::Endpoints endpoints = google::Endpoints::defaults(), HubPace pace = {});

  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
      AccountKey account) override;
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
      AccountKey account) override;
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
      AccountKey account) override;
  std::optional<kernel::ProviderUsage> usage(AccountKey account) override;
  // Drops the account's providers; its meter stays.
  void forget(AccountKey account);

 private:
  GoogleProviderHub(asio::any_io_executor executor, std::shared_ptr<kernel::AuthHost> auth,
                    std::shared_ptr<AccountDirectory> directory,
                    std::shared_ptr<const kernel::Clock> clock, google::Endpoints endpoints,
                    std::shared_ptr<google::Transport> transport, HubPace pace);
  std::expected<google::GoogleProviders, ApiError> providers(AccountKey account);

  asio::any_io_executor executor_;
  std::shared_ptr<kernel::AuthHost> auth_;
  std::shared_ptr<AccountDirectory> directory_;
  std::shared_ptr<const kernel::Clock> clock_;
  google::Endpoints endpoints_;
  std::shared_ptr<google::Transport> transport_;
  HubPace pace_;
  std::mutex clients_mutex_;
  std::map<AccountKey, std::pair<google::GoogleProviders, bool>> clients_;
  std::mutex meters_mutex_;
  std::map<AccountKey, std::shared_ptr<UnitMeter>> meters_;
};

}  // namespace orvel::runtime
