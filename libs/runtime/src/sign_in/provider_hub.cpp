/*
 * Builds and caches Google's mail, calendar and contacts providers for each account and counts
 * what the mail side spends. A call to mail, calendar or contacts goes through providers, which
 * checks the account, then reuses or builds a set with its own rate gates, a token source bound to
 * the account and the shared transport. The mail gate reports to the account's UnitMeter, which
 * usage reads. clients_mutex_ guards the cached sets and meters_mutex_ the meters; where both are
 * held, clients_mutex_ is taken first.
 */
#include "orvel/runtime/provider_hub.h"

#include <array>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/base/url.h"
#include "orvel/google/calendar.h"
#include "orvel/google/gmail.h"
#include "orvel/google/people.h"

namespace orvel::runtime {
namespace {

// An http endpoint on this machine: 127.0.0.0/8, ::1 or "localhost".
bool loopback_http(std::string_view base) {
  const auto u = base::url::parse(base);
  if (!u || u->scheme != "http" || !u->host) return false;
  const auto& host = *u->host;
  switch (host.kind) {
    case base::url::HostKind::kIpv4:
      return (host.ipv4 >> 24) == 127;
    case base::url::HostKind::kIpv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
    case base::url::HostKind::kDomain:
      return host.text == "localhost";
    default:
      return false;
  }
}

using google::ApiMethod;
using google::MessageFormat;
using kernel::ErrorCode;

// Gmail's quota units per part, by endpoint in the order of ApiMethod, plain and raw.
struct Weight {
  std::uint16_t plain;
  std::uint16_t raw;
};
// Indexed by the numeric value of ApiMethod, so a row must move with its enumerator. A raw
// messages.get costs 60 where a plain one costs 20.
constexpr std::array<Weight, 24> kGmailWeights = {{
    {1, 1},      // users.getProfile
    {1, 1},      // labels.list
    {1, 1},      // labels.get
    {5, 5},      // labels.create
    {1, 1},      // settings.sendAs.list
    {100, 100},  // settings.sendAs.patch
    {1, 1},      // settings.filters.list
    {5, 5},      // settings.filters.create
    {5, 5},      // settings.filters.delete
    {5, 5},      // messages.list
    {20, 60},    // messages.get
    {40, 120},   // threads.get
    {2, 2},      // history.list
    {5, 5},      // messages.modify
    {50, 50},    // messages.batchModify
    {50, 50},    // messages.batchDelete
    {100, 100},  // messages.send
    {20, 20},    // attachments.get
    {5, 5},      // drafts.list
    {20, 60},    // drafts.get
    {10, 10},    // drafts.create
    {15, 15},    // drafts.update
    {10, 10},    // drafts.delete
    {100, 100},  // drafts.send
}};
// Catches a table whose length does not match the last Gmail method; two swapped rows would still
// compile.
static_assert(static_cast<std::size_t>(ApiMethod::kDraftsSend) + 1 == kGmailWeights.size());

// Rounded down, without stepping past the start of the range.
std::int64_t day_of(kernel::TimeMs now) {
  // Division truncates towards zero, so a negative remainder needs one day less: for now = -1 the
  // quotient is 0 and the result -1, while exactly one day before zero stays -1.
  return now / UnitMeter::kDay - (now % UnitMeter::kDay < 0 ? 1 : 0);
}

std::int64_t wall_now(const kernel::Clock& clock) { return clock.now(); }

}  // namespace

std::uint64_t UnitMeter::weight(ApiMethod method, MessageFormat format) {
  const auto index = static_cast<std::size_t>(method);
  if (index >= kGmailWeights.size()) return 0;  // People and Calendar
  return format == MessageFormat::kRaw ? kGmailWeights[index].raw : kGmailWeights[index].plain;
}

// The two mutexes are held one after the other, never nested. The totals are copied out under the
// first, so the running log line shows one consistent state.
void UnitMeter::record(kernel::TimeMs now, std::uint64_t units, std::uint64_t calls,
                       std::uint64_t rate_limited) {
  const std::int64_t day = day_of(now);
  std::uint64_t units_today = 0, calls_today = 0, limited_today = 0;
  {
    std::lock_guard lock(day_mutex_);
    // Any change of day resets the counts, a clock set back included. The old day is logged first,
    // because its totals are gone after the reset, and only if it had calls.
    if (day != day_) {
      if (calls_ != 0) {
        log::info(log_target::kProviderHub, "gmail units for the day",
                  {{"account", account_},
                   {"day", day_},
                   {"units", units_},
                   {"calls", calls_},
                   {"rate_limited", rate_limited_}});
      }
      day_ = day;
      units_ = calls_ = rate_limited_ = 0;
    }
    units_ += units;
    calls_ += calls;
    rate_limited_ += rate_limited;
    units_today = units_;
    calls_today = calls_;
    limited_today = rate_limited_;
  }
  std::lock_guard lock(log_mutex_);
  // The first record logs at once; later ones stay quiet until kLogEvery has passed since the last
  // line. The counts above are updated either way.
  if (logged_ && base::sat_sub(now, last_log_) < kLogEvery) return;
  logged_ = true;
  last_log_ = now;
  log::info(log_target::kProviderHub, "gmail units so far today",
            {{"account", account_},
             {"units_today", units_today},
             {"calls_today", calls_today},
             {"rate_limited_today", limited_today}});
}

kernel::ProviderUsage UnitMeter::usage(kernel::TimeMs now) const {
  kernel::ProviderUsage out;
  out.today = day_of(now);
  {
    std::lock_guard lock(day_mutex_);
    // Totals of an earlier day are not reported as today's; until today's first record the day's
    // fields keep their defaults.
    if (day_ == out.today) {
      out.units = units_;
      out.calls = calls_;
      out.rate_limited = rate_limited_;
    }
  }
  out.since_start = since_start_.load();
  return out;
}

void UnitMeter::record_units(ApiMethod method, MessageFormat format, std::size_t parts,
                             std::uint64_t units) {
  // The running total is reckoned from the table, the day's total from the units handed in. Three
  // parts of a raw messages.get add 3 * 60 = 180 here and count as one call.
  since_start_.fetch_add(parts * weight(method, format));
  record(wall_now(*clock_), units, 1, 0);
}

void UnitMeter::record_freeze(std::uint64_t, std::chrono::system_clock::time_point) {
  record(wall_now(*clock_), 0, 0, 1);
}

asio::awaitable<std::expected<std::string, google::TokenError>> HubTokens::token(
    bool force_refresh) {
  // The old token has to be invalidated before the request, or the request could be answered with
  // it again.
  if (force_refresh) co_await auth_->invalidate_access_token(account_);
  auto token = co_await auth_->access_token(account_);
  if (!token) {
    if (token.error().code == ErrorCode::kAuthReauthRequired) {
      co_return std::unexpected(google::TokenError::kReauth);
    }
    if (token.error().code == ErrorCode::kOffline) {
      co_return std::unexpected(google::TokenError::kOffline);
    }
    co_return std::unexpected(google::TokenError::kFailed);
  }
  co_return std::string(token->view());
}

std::expected<AccountInfo, ApiError> check_account(AccountDirectory& directory,
                                                   AccountKey account) {
  auto found = directory.info(account);
  if (!found) return std::unexpected(std::move(found.error()));
  auto& stored = *found;
  if (!stored) return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  AccountInfo info = std::move(*stored);
  // An account under removal is reported like one that does not exist, so no new provider is
  // handed out for it. A status other than the two tested here passes.
  if (info.status == "removing") {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "account not found"));
  }
  if (info.status == "reauth_required") {
    return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired, "reconnect required"));
  }
  return info;
}

GoogleProviderHub::GoogleProviderHub(asio::any_io_executor executor,
                                     std::shared_ptr<kernel::AuthHost> auth,
                                     std::shared_ptr<AccountDirectory> directory,
                                     std::shared_ptr<const kernel::Clock> clock,
                                     google::Endpoints endpoints,
                                     std::shared_ptr<google::Transport> transport, HubPace pace)
    : executor_(std::move(executor)),
      auth_(std::move(auth)),
      directory_(std::move(directory)),
      clock_(std::move(clock)),
      endpoints_(std::move(endpoints)),
      transport_(std::move(transport)),
      pace_(pace) {}

std::expected<std::shared_ptr<GoogleProviderHub>, ApiError> GoogleProviderHub::create(
    asio::any_io_executor executor, std::shared_ptr<kernel::AuthHost> auth,
    std::shared_ptr<AccountDirectory> directory, std::shared_ptr<const kernel::Clock> clock,
    google::Endpoints endpoints, HubPace pace) {
  // Plain http only when every endpoint is a loopback peer (the tests' fake server): tokens
  // never leave over http to anywhere else, whatever host an endpoint names.
  const bool https = !(loopback_http(endpoints.gmail) && loopback_http(endpoints.people) &&
                       loopback_http(endpoints.www));
  auto transport = google::GoogleTransport::for_endpoints(endpoints, https);
  if (!transport) return std::unexpected(net::to_api_error(transport.error()));
  return std::shared_ptr<GoogleProviderHub>(
      new GoogleProviderHub(std::move(executor), std::move(auth), std::move(directory),
                            std::move(clock), std::move(endpoints), std::move(*transport), pace));
}

std::expected<google::GoogleProviders, ApiError> GoogleProviderHub::providers(AccountKey account) {
  // Run before the cache is looked at, so a cached set is not handed out once the account needs a
  // new sign-in or is being removed.
  ORVEL_TRY(auto info, check_account(*directory_, account));
  // Held until the new set is stored, so two callers at once cannot build two sets with separate
  // rate gates for one account.
  std::lock_guard lock(clients_mutex_);
  // A set counts only while its write permission matches the account's; a change builds a new set
  // with new gates.
  if (auto it = clients_.find(account);
      it != clients_.end() && it->second.second == info.can_write) {
    return it->second.first;
  }
  auto mail_gate = std::make_shared<google::SchedulerGate>(
      net::QuotaScheduler::spawn(executor_, {.unit_interval = pace_.mail_unit,
                                             .max_in_flight = 8,
                                             .burst = 250,
                                             .background_percent = 70}));
  auto other_gate = std::make_shared<google::SchedulerGate>(
      net::QuotaScheduler::spawn(executor_, {.unit_interval = pace_.other_unit,
                                             .max_in_flight = 8,
                                             .burst = 250,
                                             .background_percent = 70}));
  std::shared_ptr<UnitMeter> meter;
  {
    std::lock_guard meters(meters_mutex_);
    auto& slot = meters_[account];
    // The meter outlives the cached set: forget and a rebuild leave it in place, so the day's
    // counts go on.
    if (!slot) slot = std::make_shared<UnitMeter>(account, clock_);
    meter = slot;
  }
  google::ProviderConfig config{
      .endpoints = endpoints_,
      .transport = transport_,
      .tokens = std::make_shared<HubTokens>(auth_, account),
      .mail_gate = std::make_shared<google::MeteredGate>(mail_gate, meter),
      .calendar_gate = other_gate,
      .base_delay_ms = 500,
      .max_delay_ms = 30'000,
      .max_retry_after_ms = 30'000,
      .timeout_ms = 60'000,
      .send_timeout_ms = 120'000,
      .max_attempts = 4,
      .writable = info.can_write,
  };
  auto built = google::GoogleProviders::build(config);
  // Replaces a set built with the old permission; a plain insert would leave it there and force a
  // rebuild at each call.
  clients_.insert_or_assign(account, std::make_pair(built, info.can_write));
  return built;
}

std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> GoogleProviderHub::mail(
    AccountKey account) {
  ORVEL_TRY(auto set, providers(account));
  return std::shared_ptr<kernel::provider::MailProvider>(set.mail);
}

std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError>
GoogleProviderHub::calendar(AccountKey account) {
  ORVEL_TRY(auto set, providers(account));
  return std::shared_ptr<kernel::provider::CalendarProvider>(set.calendar);
}

std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError>
GoogleProviderHub::contacts(AccountKey account) {
  ORVEL_TRY(auto set, providers(account));
  return std::shared_ptr<kernel::provider::ContactsProvider>(set.contacts);
}

// Empty until providers has built a set for the account once. The pointer is copied out so that
// the meter's own lock is taken after meters_mutex_ is released.
std::optional<kernel::ProviderUsage> GoogleProviderHub::usage(AccountKey account) {
  std::shared_ptr<UnitMeter> meter;
  {
    std::lock_guard lock(meters_mutex_);
    auto it = meters_.find(account);
    if (it == meters_.end()) return std::nullopt;
    meter = it->second;
  }
  return meter->usage(clock_->now());
}

// Drops the cached set only. A provider already handed out stays alive through its holder's shared
// pointer.
void GoogleProviderHub::forget(AccountKey account) {
  std::lock_guard lock(clients_mutex_);
  clients_.erase(account);
}

}  // namespace orvel::runtime
