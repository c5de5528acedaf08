// Failure accounting of the account loops: how a tick ended moves the account's failure
// count, last error and status in the store, flips the online flag, remembers rate limits
// and retry times, tells the user once per failure streak, and gives up on messages whose
// fetch keeps failing. The in-memory memory (FailureBook) is lost on restart by design.
//
//   Failures failures(access, clock, notifier);
//   auto r = tick(account);
//   r ? failures.record_success(account, r->caught_up) : failures.record_failure(account,
//   r.error());
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/notifier.h"
#include "orvel/kernel/provider.h"
#include "orvel/sync/probe.h"

namespace orvel::sync::engine {

using kernel::Notifier;
using kernel::provider::FetchedMessage;

// How an error counts for the account.
struct FailureClass {
  ErrorCode code = ErrorCode::kInternal;
  bool auth_failure = false;
  bool rate_limited = false;
  bool offline = false;  // only clears the online flag
  friend bool operator==(const FailureClass&, const FailureClass&) = default;
};
[[nodiscard]] FailureClass classify(const SyncError& error);

// The in-memory bookkeeping, behind its own lock.
class FailureBook {
 public:
  static constexpr std::int64_t kRateWindowMs = 900'000;
  static constexpr std::uint32_t kStrikesToGiveUp = 2;

  bool online() const;
  void set_online(bool online);
  // Retry time = now + wait in milliseconds, saturating.
  void note_retry(AccountId account, std::chrono::nanoseconds wait, Ts now);
  std::optional<Ts> retry_at(AccountId account) const;
  void note_rate_limited(AccountId account, Ts now);
  std::uint32_t rate_limited_recent(AccountId account, Ts now) const;
  // True the first time per streak; the caller notifies then.
  bool first_reauth_notice(AccountId account);
  bool first_error_notice(AccountId account);
  // A reconnected account may be told again.
  void forget_reauth_notice(AccountId account);
  // A successful tick: online, notices may come again, no retry time.
  void succeeded(AccountId account);
  // Counts transient failures per message; gives the ids given up on, in batch order.
  std::vector<std::string> item_strikes(AccountId account, std::span<const FetchedMessage> batch,
                                        std::span<const std::string> give_up);
  // The account's messages with a transient failure counted and not yet given up on.
  std::vector<std::string> struck(AccountId account) const;
  // A history position that a reconcile adopted after an expiry is unproven until a history
  // read from it succeeds; meeting the expiry again before then fails the pass.
  void history_adopted(AccountId account);
  void history_read(AccountId account);
  bool history_unproven(AccountId account) const;

 private:
  mutable std::mutex mu_;
  bool online_ = true;
  std::set<AccountId> reauth_notified_;
  std::set<AccountId> error_notified_;
  std::map<AccountId, Ts> retry_at_;
  std::map<AccountId, std::vector<Ts>> rate_limited_;
  std::map<std::pair<AccountId, std::string>, std::uint32_t> strikes_;
  std::set<AccountId> history_unproven_;
};

class Failures {
 public:
  Failures(StoreAccess& access, std::shared_ptr<const kernel::Clock> clock,
           std::shared_ptr<Notifier> notifier)
      : access_(access), clock_(std::move(clock)), notifier_(std::move(notifier)) {}

  FailureBook& book() { return book_; }

  // After a failed tick; only the store's error fails it.
  [[nodiscard]] Result<void> record_failure(AccountId account, const SyncError& error);
  // After a successful tick; `caught_up` picks "ok" over "syncing".
  [[nodiscard]] Result<void> record_success(AccountId account, bool caught_up);
  // Marks the given messages failed where they are still live stubs; no change notice.
  [[nodiscard]] Result<void> fail_struck_stubs(AccountId account,
                                               std::span<const std::string> remote_ids);

 private:
  void notify(AccountId account, NotificationKind kind, std::string_view title, std::string body);

  StoreAccess& access_;
  std::shared_ptr<const kernel::Clock> clock_;
  std::shared_ptr<Notifier> notifier_;
  FailureBook book_;
};

}  // namespace orvel::sync::engine
