// The account loops: one long-lived task per started account that reads the account's
// state, runs one pass of its phase machine at a time, records the outcome and waits (the
// poll interval when caught up, a retry delay after a failure, or a wake-up), running the
// account's calendar polls while it waits. Passes and store reads block, so each runs on a
// thread of its own while the task awaits it; no executor thread ever blocks on the store.
//
//   auto host = supervisor::real_time_host(io.get_executor());
//   auto engine = SyncEngine::builder(store, hub, clock).loop_host(host).pass(tick).build();
//   engine->start_account(account);
//   engine->supervisor().nudge(account);             // a pass at once
//   co_await engine->supervisor().stop(account);     // before erasing the account
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/cancel.h"
#include "orvel/kernel/task.h"
#include "orvel/kernel/wake.h"
#include "orvel/sync/error.h"
#include "orvel/sync/model.h"
#include "orvel/sync/settings.h"

namespace orvel::sync::engine {
class SyncEngine;
}  // namespace orvel::sync::engine

namespace orvel::sync::supervisor {

using engine::SyncEngine;

// Where the loops run and how they time their waits. `start_timer` calls `fired` once
// after the duration unless the cancel it gives back runs first; the real one is a steady
// timer on the given executor, tests give one that moves a manual clock instead.
struct LoopHost {
  using Cancel = std::function<void()>;
  asio::any_io_executor executor;
  std::function<Cancel(const asio::any_io_executor& on, std::chrono::nanoseconds after,
                       std::function<void()> fired)>
      start_timer;
};

std::shared_ptr<const LoopHost> real_time_host(asio::any_io_executor executor);

using kernel::WakeSignal;

class Supervisor {
 public:
  Supervisor();
  ~Supervisor();

  // Starts the account's loop on `executor` unless a slot exists (also one whose loop has
  // ended).
  void start(const asio::any_io_executor& executor, std::shared_ptr<SyncEngine> engine,
             AccountId account);
  void nudge(AccountId account);
  void nudge_all();
  // Accounts with a slot, ascending.
  std::vector<AccountId> running() const;
  // Whether the account has a slot whose loop ended on its own.
  bool ended(AccountId account) const;
  // Removes the slot, stops its loop and waits for its task to end (a pass in flight
  // returns first). Nothing to do without a slot.
  asio::awaitable<void> stop(AccountId account);
  // Stops every account with a slot, one after another, then waits for the loops whose
  // stop began elsewhere and is still under way (a caller that stopped waiting for one
  // leaves it here): once this ends no loop, and no pass of one, runs.
  asio::awaitable<void> stop_all();

 private:
  struct Slot {
    kernel::CancelToken stop;
    std::shared_ptr<WakeSignal> wake;
    kernel::TaskHandle task;
  };
  mutable std::mutex mu_;
  std::map<AccountId, Slot> slots_;
  std::vector<kernel::TaskHandle> stopping_;  // loops taken out of the map, maybe not ended
};

// kWoken: proceed, the wait having taken the stored wake-up.
enum class WaitEnd : std::uint8_t { kStop, kProceed, kWoken };

// The wait after a caught-up pass.
std::chrono::nanoseconds check_interval(const engine::SyncSettings& settings,
                                        engine::Visibility visibility);
// The wait after a failed pass (none: read the state again at once); may change `backoff`.
std::optional<std::chrono::nanoseconds> retry_wait(const SyncError& failure,
                                                   std::chrono::nanoseconds& backoff);

// The loop of one account; ends on stop, when the account is gone or its state read fails.
// A wake-up reaches the loop through its ticket from `wake`, kept until a wait takes it;
// `ticket`, when given, is the one taken when the loop was started.
asio::awaitable<void> run(std::shared_ptr<SyncEngine> engine, AccountId account,
                          kernel::CancelToken stop, std::shared_ptr<WakeSignal> wake,
                          std::shared_ptr<WakeSignal::Ticket> ticket = nullptr);
// Sleeps until `deadline` (engine clock), running calendar polls as they fall due; a wake-up
// for `ticket` ends it at once.
asio::awaitable<WaitEnd> wait_until_due(std::shared_ptr<SyncEngine> engine, AccountId account,
                                        Ts deadline, kernel::CancelToken stop,
                                        std::shared_ptr<WakeSignal::Ticket> ticket);

}  // namespace orvel::sync::supervisor
