/*
 * Sorts sync errors into classes and decides what follows from each: a stored failure record, a
 * notification, or only a note that the device is offline. classify reduces an error to a code and
 * flags, which record_failure acts on. FailureBook holds the state in memory (online, retry times,
 * rate limits, strikes, notices already given), and its methods take its mutex one call at a time.
 * Failures joins that book with writes to the store and with the notifier, and record_success
 * undoes what a success disproves.
 */
#include "orvel/sync/failures.h"

#include <algorithm>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/account_write.h"

namespace orvel::sync::engine {
namespace {

constexpr std::string_view kFailuresTarget = "orvel_sync::engine";
// Compared with >, so the first sync error notification can come at the third failure, not the
// second.
constexpr std::int64_t kNotifyAfterFailures = 2;

// The values after the code are positional: auth failure, rate limited, offline; those left out
// keep their defaults. A provider error not listed here, a transient one included, ends as
// kProviderUnavailable.
FailureClass of_provider(const PError& error) {
  if (error.is<PError::ReauthRequired>()) return {ErrorCode::kAuthReauthRequired, true};
  if (error.is<PError::InsufficientScope>()) return {ErrorCode::kInsufficientScope};
  if (error.is<PError::RateLimited>()) return {ErrorCode::kRateLimited, false, true};
  if (error.is<PError::NotFound>()) return {ErrorCode::kNotFound};
  if (error.is<PError::Offline>()) return {ErrorCode::kOffline, false, false, true};
  return {ErrorCode::kProviderUnavailable};
}

// An API error carries only its code, so the flags are derived from it and agree with those
// of_provider sets for the same code.
FailureClass of_api(const ApiError& error) {
  const ErrorCode code = error.code;
  return {code, code == ErrorCode::kAuthReauthRequired, code == ErrorCode::kRateLimited,
          code == ErrorCode::kOffline};
}

Ts saturating_add(Ts now, std::chrono::nanoseconds wait) {
  // The cast cuts toward zero: a wait of 1,999,999 ns adds 1 ms. The sum saturates, so a huge wait
  // ends at the clock's limit instead of wrapping into the past.
  const std::int64_t wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return base::sat_add(now, wait_ms);
}

std::string_view kind_name(NotificationKind kind) {
  return kind == NotificationKind::kReauth ? "reauth" : "sync_error";
}

}  // namespace

FailureClass classify(const SyncError& error) {
  return std::visit(
      [](const auto& e) -> FailureClass {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SyncError::Provider>) {
          return of_provider(e.error);
        } else if constexpr (std::is_same_v<E, SyncError::Api>) {
          return of_api(e.error);
        } else if constexpr (std::is_same_v<E, SyncError::NotFound>) {
          return {ErrorCode::kNotFound};
        } else if constexpr (std::is_same_v<E, SyncError::Cancelled>) {
          return {ErrorCode::kCancelled};
        } else {
          // Store and Internal errors end here. A new alternative would too, without a compile
          // error, so give it a branch of its own if it needs another code.
          return {ErrorCode::kInternal};
        }
      },
      error.value);
}

// ---- FailureBook ----------------------------------------------------------------------

bool FailureBook::online() const {
  std::lock_guard lock(mu_);
  return online_;
}

void FailureBook::set_online(bool online) {
  std::lock_guard lock(mu_);
  online_ = online;
}

// The newest wait replaces the account's earlier one, even when it ends sooner.
void FailureBook::note_retry(AccountId account, std::chrono::nanoseconds wait, Ts now) {
  std::lock_guard lock(mu_);
  retry_at_[account] = saturating_add(now, wait);
}

std::optional<Ts> FailureBook::retry_at(AccountId account) const {
  std::lock_guard lock(mu_);
  const auto it = retry_at_.find(account);
  if (it == retry_at_.end()) return std::nullopt;
  // A time that has already passed is still returned, since succeeded() and not the clock removes
  // it; compare it with the present.
  return it->second;
}

void FailureBook::note_rate_limited(AccountId account, Ts now) {
  std::lock_guard lock(mu_);
  // Old moments are dropped only when a new one is added, which keeps the list to one window. An
  // age of exactly kRateWindowMs is already too old, as it is in rate_limited_recent.
  auto& moments = rate_limited_[account];
  // Ages saturate: moments at the clock's two ends would wrap into a recent one.
  std::erase_if(moments, [&](Ts t) { return base::sat_sub(now, t) >= kRateWindowMs; });
  moments.push_back(now);
}

std::uint32_t FailureBook::rate_limited_recent(AccountId account, Ts now) const {
  std::lock_guard lock(mu_);
  const auto it = rate_limited_.find(account);
  if (it == rate_limited_.end()) return 0;
  // Counts by age again instead of taking the list's size, because moments may have aged out since
  // the last one was added.
  return static_cast<std::uint32_t>(std::count_if(it->second.begin(), it->second.end(), [&](Ts t) {
    return base::sat_sub(now, t) < kRateWindowMs;
  }));
}

// Marks the account's history as unproven until history_read clears it. Repeating either call
// changes nothing.
void FailureBook::history_adopted(AccountId account) {
  std::lock_guard lock(mu_);
  history_unproven_.insert(account);
}

void FailureBook::history_read(AccountId account) {
  std::lock_guard lock(mu_);
  history_unproven_.erase(account);
}

bool FailureBook::history_unproven(AccountId account) const {
  std::lock_guard lock(mu_);
  return history_unproven_.contains(account);
}

bool FailureBook::first_reauth_notice(AccountId account) {
  std::lock_guard lock(mu_);
  // insert reports true only when the account was not yet in the set, so asking also marks the
  // notice as given. Call it only when a notice is really about to go out.
  return reauth_notified_.insert(account).second;
}

bool FailureBook::first_error_notice(AccountId account) {
  std::lock_guard lock(mu_);
  return error_notified_.insert(account).second;
}

void FailureBook::forget_reauth_notice(AccountId account) {
  std::lock_guard lock(mu_);
  reauth_notified_.erase(account);
}

// One account's success sets the online flag that all accounts share. Strikes, rate-limit moments
// and the unproven history mark stay, since a successful pass does not settle them.
void FailureBook::succeeded(AccountId account) {
  std::lock_guard lock(mu_);
  online_ = true;
  reauth_notified_.erase(account);
  error_notified_.erase(account);
  retry_at_.erase(account);
}

std::vector<std::string> FailureBook::item_strikes(AccountId account,
                                                   std::span<const FetchedMessage> batch,
                                                   std::span<const std::string> give_up) {
  std::vector<std::string> given_up;
  {
    std::lock_guard lock(mu_);
    for (const FetchedMessage& item : batch) {
      if (const auto* fetched = std::get_if<kernel::provider::RemoteMessage>(&item)) {
        // A message that arrived loses its strikes, so only failures without a success between
        // them add up.
        strikes_.erase({account, fetched->id});
        continue;
      }
      const auto& failure = std::get<kernel::provider::FetchFailure>(item);
      // Other failures neither add a strike nor clear the ones already there.
      if (!failure.error.is<PError::Transient>()) continue;
      const auto key = std::make_pair(account, failure.id);
      const bool at_once = std::find(give_up.begin(), give_up.end(), failure.id) != give_up.end();
      // A new key starts at zero, so the first failure counts as one. An id in give_up skips the
      // count, and either way the entry is erased, so a later failure of that message starts from
      // one again.
      if (at_once || ++strikes_[key] >= kStrikesToGiveUp) {
        strikes_.erase(key);
        given_up.push_back(failure.id);
      }
    }
  }
  // Logged after the block has released the mutex, so that logging does not hold up other callers
  // of the book.
  if (!given_up.empty()) {
    log::warn(kFailuresTarget, "gave up on messages that keep failing; skipped",
              {{"account", account.value()}, {"count", given_up.size()}});
  }
  return given_up;
}

std::vector<std::string> FailureBook::struck(AccountId account) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // Keys sort by account and then by id, and an empty string sorts before any other. For account 7
  // the walk starts at {7, ""}, passes {7, "a"} and {7, "b"}, and stops at the first key of
  // account 8.
  for (auto it = strikes_.lower_bound({account, std::string()});
       it != strikes_.end() && it->first.first == account; ++it) {
    out.push_back(it->first.second);
  }
  return out;
}

// ---- Failures -------------------------------------------------------------------------

Result<void> Failures::record_failure(AccountId account, const SyncError& error) {
  const FailureClass cls = classify(error);
  // Being offline says nothing about the account: no failure is stored, nobody is notified, and
  // the caller gets success.
  if (cls.offline) {
    book_.set_online(false);
    return {};
  }
  // If this write fails, the method returns its error at once, with no rate-limit moment, log
  // record or notification.
  ORVEL_TRY(const FailureRecord outcome, access_.write([&](SyncTx& tx) {
    return write_failure(tx, account, cls.code, !cls.rate_limited, cls.auth_failure);
  }));
  if (cls.code == ErrorCode::kRateLimited) book_.note_rate_limited(account, clock_->now());
  log::warn(kFailuresTarget, "sync failure recorded",
            {{"account", account.value()},
             {"code", contract::error::wire_name(cls.code)},
             {"failures", outcome.failures}});
  // A reauth notice goes out at the first such failure, once until it is forgotten. For other
  // errors first_error_notice must stay last in the condition: it marks the notice as given, and
  // asked at failure 1 it would leave none for failure 3.
  if (cls.auth_failure) {
    if (book_.first_reauth_notice(account)) {
      notify(account, NotificationKind::kReauth, "Reconnect your account", outcome.address);
    }
  } else if (outcome.failures > kNotifyAfterFailures && !cls.rate_limited &&
             book_.first_error_notice(account)) {
    notify(account, NotificationKind::kSyncError, "Sync is failing", outcome.address);
  }
  return {};
}

Result<void> Failures::record_success(AccountId account, bool caught_up) {
  // The book is updated before the write, so the account's notices and retry time are cleared even
  // when the write then fails.
  book_.succeeded(account);
  const Ts now = clock_->now();
  return access_.write([&](SyncTx& tx) { return write_success(tx, account, now, caught_up); });
}

Result<void> Failures::fail_struck_stubs(AccountId account,
                                         std::span<const std::string> remote_ids) {
  // Returns before opening a write transaction that would have nothing to do.
  if (remote_ids.empty()) return {};
  return access_.write([&](SyncTx& tx) { return write_struck_stubs(tx, account, remote_ids); });
}

void Failures::notify(AccountId account, NotificationKind kind, std::string_view title,
                      std::string body) {
  if (!notifier_) return;
  const std::string id = std::to_string(account.value());
  // The identifier joins kind and account, such as "reauth:7", so the two kinds stay apart for one
  // account.
  kernel::Notification n{.account = account.value(),
                         .title = std::string(title),
                         .body = std::move(body),
                         .actions = {{"open", "notifications.action.open"}},
                         .identifier = std::string(kind_name(kind)) + ":" + id,
                         .link = "orvel://settings/accounts/" + id,
                         .kind = kind};
  // A failed notification is only logged; the failure it tells of is already stored, and
  // record_failure still returns success.
  if (auto sent = notifier_->notify(n); !sent) {
    log::warn(kFailuresTarget, "notification failed", {{"account", account.value()}});
  }
}

}  // namespace orvel::sync::engine
