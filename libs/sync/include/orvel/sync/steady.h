// The steady pass: once an account is fully synchronised, each pass of its loop tries a
// fixed list of small maintenance steps in a fixed order and stops at the first one that
// did work, so a quiet account costs a few cheap reads and a busy one does one bounded
// piece of work per pass. The steps keep the copy complete beyond what the history delta
// brings: the weekly verifying listing, stubs drained, starred mail, recent bodies,
// authentication verdicts of an older rule re-read, the spam folder listed once, the Sent
// scan, attachment bytes, missing bodies and the contacts refresh.
//
//   phases::PhaseSteps steps;
//   steps.steady = phases::steady_pass({.contacts = import_contacts});
//   auto engine = SyncEngine::builder(store, hub, clock).pass(phases::pass(steps)).build();
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/sync/engine.h"
#include "orvel/sync/phase_steps.h"
#include "orvel/sync/sent_scan.h"

namespace orvel::sync::phases {

using StepFn = std::function<asio::awaitable<Result<bool>>(SyncEngine&, AccountId)>;
using ImportFn = std::function<asio::awaitable<Result<void>>(SyncEngine&, AccountId)>;

inline constexpr std::string_view kSpamTokenStuck = "non-advancing spam page token";
// A successful contacts import is repeated after a day, a failed one tried again after five
// minutes.
inline constexpr Ts kContactsEveryMs = 86'400'000;
inline constexpr Ts kContactsRetryMs = 300'000;

// Steps of the steady pass that other parts of synchronisation provide; an empty one does
// no work.
struct SteadyHooks {
  // Starred mail and its threads; whether it created stubs. Its failures never end a pass.
  StepFn starred{};
  // Attachment bytes of recent mail; run only when the account downloads attachments ahead.
  StepFn attachments{};
  // The account's contacts import.
  ImportFn contacts{};
};

// The steps with the little memory they keep between passes (per account, in memory only).
class SteadySteps {
 public:
  explicit SteadySteps(SteadyHooks hooks = {}) : hooks_(std::move(hooks)) {}

  // One pass; true when a step did work.
  asio::awaitable<Result<bool>> pass(SyncEngine& engine, AccountId account);

  // The steps, each true when it did work.
  asio::awaitable<Result<bool>> drain_stubs(SyncEngine& engine, AccountId account);
  asio::awaitable<Result<bool>> refresh_failed_auth(SyncEngine& engine, AccountId account);
  asio::awaitable<Result<bool>> spam_listing_step(SyncEngine& engine, AccountId account);
  asio::awaitable<Result<bool>> fetch_missing_bodies(SyncEngine& engine, AccountId account);
  // Never reports work; its failures are logged.
  asio::awaitable<Result<bool>> refresh_imports(SyncEngine& engine, AccountId account);

  SentScan& sent_scan() { return sent_scan_; }

 private:
  std::vector<std::string> pending_auth_batch(AccountId account, std::uint64_t limit);
  void drop_pending_auth(AccountId account, const std::vector<std::string>& done);
  // Whether a contacts import may be tried now; taking the turn holds the next one off for
  // the retry wait (the engine's step schedule keeps the turn).
  static bool contacts_attempt_due(SyncEngine& engine, AccountId account, Ts now);

  SteadyHooks hooks_;
  SentScan sent_scan_;
  // Guards the map; never held across a provider call or a transaction.
  std::mutex mu_;
  std::map<AccountId, std::vector<std::string>> pending_auth_;
};

// The steady slot of the phase machine: one SteadySteps shared by every account.
[[nodiscard]] StepFn steady_pass(SteadyHooks hooks = {});

}  // namespace orvel::sync::phases
