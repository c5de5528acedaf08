// The account loop itself. Everything that blocks (the state read, the pass with its
// outcome records and logs, a calendar poll) runs on a short-lived thread while the task
// awaits it; a stop interrupts the step's provider waits and still waits for the step to
// return and its thread to be joined, so nothing of the account runs after its stop has
// completed.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio.hpp>

#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/error.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/supervisor.h"
#include "run_here.h"

namespace orvel::sync::supervisor {
namespace {

using kernel::CancelToken;

constexpr std::string_view kDiag = "orvel_diag::sync";

enum class AccountState : std::uint8_t { kGone, kIdle, kActive };

// What a pass left for the loop: its result and, when it caught up, the interval to wait.
struct PassEnd {
  Result<bool> result;
  std::chrono::nanoseconds interval{};
};

// What ended a wait.
enum class Woken : std::uint8_t { kStop, kWake, kTimer };

// Waits for the first of a stop, a wake-up and, with a duration, the timer. Every source
// rings the ticket's doorbell; the flags say which rang.
asio::awaitable<Woken> wait_any(const LoopHost& host, CancelToken stop,
                                std::shared_ptr<WakeSignal::Ticket> ticket,
                                std::optional<std::chrono::nanoseconds> sleep) {
  const auto executor = co_await asio::this_coro::executor;
  auto fired = std::make_shared<std::atomic<bool>>(false);
  const auto stop_id = stop.on_cancel([ticket] { ticket->ring(); });
  LoopHost::Cancel cancel_timer;
  if (sleep) {
    cancel_timer = host.start_timer(executor, *sleep, [ticket, fired] {
      fired->store(true);
      ticket->ring();
    });
  }
  std::optional<Woken> woken;
  while (!woken) {
    if (stop.cancelled()) {
      woken = Woken::kStop;
    } else if (ticket->woken()) {
      woken = Woken::kWake;
    } else if (fired->load()) {
      woken = Woken::kTimer;
    } else {
      auto ringing = ticket->wait();
      co_await std::move(ringing);
    }
  }
  stop.forget(stop_id);
  if (cancel_timer) cancel_timer();
  co_return *woken;
}

// The thread of one blocking step, owned by the loop's frame. Joined before the loop goes
// on, so nothing of the account runs once its stop has completed; a frame torn down without
// a stop (its executor went away) stops the step first, so the join is short.
class StepThread {
 public:
  explicit StepThread(CancelToken stop) : stop_(std::move(stop)) {}
  StepThread(const StepThread&) = delete;
  StepThread& operator=(const StepThread&) = delete;
  ~StepThread() {
    if (!thread_.joinable()) return;
    stop_.cancel();
    join();
  }
  void start(std::function<void()> body) { thread_ = std::thread(std::move(body)); }
  void join() {
    // Never the thread itself: it only rings and returns, so it cannot end up here.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  CancelToken stop_;
  std::thread thread_;
};

// How a step on its own thread ended.
enum class StepEnd : std::uint8_t { kDone, kStopped, kThrew };

// A step that threw ends the account's loop as a task that failed would: a throw escaping
// the thread would end the whole process, every other account's loop with it.
void note_thrown(AccountId account) {
  log::error(kDiag, "sync loop ended: a step threw", {{"account", account.value()}});
}

// Runs `work` on a thread of its own and waits for it to return, also after a stop (the
// work sees the token, and the provider calls it makes are interrupted by it); kStopped when
// the loop was stopped meanwhile.
asio::awaitable<StepEnd> on_own_thread(CancelToken stop, std::function<void()> work) {
  const auto executor = co_await asio::this_coro::executor;
  auto bell = std::make_shared<kernel::Doorbell>(executor);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto threw = std::make_shared<std::atomic<bool>>(false);
  // The executor keeps running while the thread works, so the completion finds it.
  auto guard = asio::make_work_guard(executor);
  StepThread step(stop);
  step.start([bell, finished, threw, stop, work = std::move(work)]() mutable {
    pthread_setname_np(pthread_self(), "orvel-sync-pass");
    try {
      const ThreadStopScope scope(stop);
      work();
    } catch (...) {
      threw->store(true);
    }
    // What the work holds (the engine among it) is let go here, before the loop hears.
    work = nullptr;
    finished->store(true);
    bell->ring();
  });
  while (!finished->load()) {
    auto ringing = bell->wait();
    co_await std::move(ringing);
  }
  step.join();
  guard.reset();
  if (threw->load()) co_return StepEnd::kThrew;
  co_return stop.cancelled() ? StepEnd::kStopped : StepEnd::kDone;
}

AccountState read_state(SyncEngine& engine, AccountId account) {
  const auto row =
      engine.access().read([&](SyncTx& tx) { return tx.account(account); }).value_or(std::nullopt);
  if (!row) return AccountState::kGone;
  const AccountRow& a = *row;
  if (a.paused || a.status == AccountStatus::kReauthRequired ||
      a.status == AccountStatus::kRemoving) {
    return AccountState::kIdle;
  }
  return AccountState::kActive;
}

// One pass and its bookkeeping; the outcome is not recorded when the stop came during it.
// The pass runs whole on its own thread, so the span there holds exactly this pass's records.
PassEnd pass(SyncEngine& engine, AccountId account, const CancelToken& stop) {
  const log::Span tick_span("sync_tick", kDiag, {{"account", account.value()}});
  PassEnd end{engine.tick(account, stop)};
  if (stop.cancelled()) return end;
  Result<void> recorded;
  if (end.result) {
    bool steady = false;
    if (!*end.result) {
      auto phase = engine.phase(account);
      if (!phase) return PassEnd{std::unexpected(std::move(phase).error())};
      steady = *phase == SyncPhase::kSteady;
    }
    recorded = engine.record_success(account, *end.result || steady);
  } else {
    recorded = engine.record_failure(account, end.result.error());
  }
  if (!recorded) return PassEnd{std::unexpected(std::move(recorded).error())};
  engine.log_phase_change(account);
  engine.log_queues(account);
  if (end.result && *end.result) {
    end.interval = check_interval(engine.settings(account), engine.visibility());
  }
  return end;
}

Ts deadline_after(Ts now, std::chrono::nanoseconds wait) {
  return base::sat_add(now, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
}

// When the loop goes on after a pass; none: a state read follows at once.
std::optional<Ts> plan(SyncEngine& engine, AccountId account, const PassEnd& end,
                       std::chrono::nanoseconds& backoff) {
  if (end.result) {
    backoff = std::chrono::nanoseconds::zero();
    if (!*end.result) return std::nullopt;
    return deadline_after(engine.now(), end.interval);
  }
  const auto delay = retry_wait(end.result.error(), backoff);
  if (!delay) return std::nullopt;
  engine.note_retry(account, *delay);
  log::info(kDiag, "sync retry scheduled",
            {{"account", account.value()},
             {"code", contract::error::wire_name(engine::classify(end.result.error()).code)},
             {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count()}});
  return deadline_after(engine.now(), *delay);
}

}  // namespace

asio::awaitable<WaitEnd> wait_until_due(std::shared_ptr<SyncEngine> engine, AccountId account,
                                        Ts deadline, CancelToken stop,
                                        std::shared_ptr<WakeSignal::Ticket> ticket) {
  for (;;) {
    const Ts now = engine->now();
    if (now >= deadline) co_return WaitEnd::kProceed;
    std::chrono::nanoseconds sleep = std::chrono::milliseconds(deadline - now);
    if (const auto due = engine->calendar_due_in(account)) {
      sleep = std::min<std::chrono::nanoseconds>(sleep, *due);
    }
    auto waiting = wait_any(*engine->loop_host(), stop, ticket, sleep);
    const Woken woken = co_await std::move(waiting);
    if (woken == Woken::kStop) co_return WaitEnd::kStop;
    if (woken == Woken::kWake) co_return WaitEnd::kWoken;
    if (engine->now() >= deadline) continue;
    auto polling =
        on_own_thread(stop, [engine, account, stop] { engine->calendar_step(account, stop); });
    const StepEnd polled = co_await std::move(polling);
    if (polled == StepEnd::kThrew) note_thrown(account);
    if (polled != StepEnd::kDone) co_return WaitEnd::kStop;
  }
}

asio::awaitable<void> run(std::shared_ptr<SyncEngine> engine, AccountId account, CancelToken stop,
                          std::shared_ptr<WakeSignal> wake,
                          std::shared_ptr<WakeSignal::Ticket> ticket) {
  std::chrono::nanoseconds backoff{0};
  const auto executor = co_await asio::this_coro::executor;
  // A wake-up stays stored until a wait takes it, also across passes that follow at once;
  // a new ticket is taken before the state read after that, so a later one is caught too.
  for (;;) {
    if (stop.cancelled()) co_return;
    if (!ticket) ticket = wake->subscribe(executor);
    auto state = std::make_shared<AccountState>(AccountState::kGone);
    auto reading =
        on_own_thread(stop, [engine, account, state] { *state = read_state(*engine, account); });
    const StepEnd read = co_await std::move(reading);
    if (read == StepEnd::kThrew) note_thrown(account);
    if (read != StepEnd::kDone || *state == AccountState::kGone) co_return;
    if (*state == AccountState::kIdle) {
      auto idling = wait_any(*engine->loop_host(), stop, ticket, std::nullopt);
      if (co_await std::move(idling) == Woken::kStop) co_return;
      ticket.reset();
      continue;
    }
    auto end = std::make_shared<std::optional<PassEnd>>();
    auto passing = on_own_thread(
        stop, [engine, account, stop, end] { end->emplace(pass(*engine, account, stop)); });
    const StepEnd passed = co_await std::move(passing);
    if (passed == StepEnd::kThrew) note_thrown(account);
    if (passed != StepEnd::kDone) co_return;
    const std::optional<Ts> deadline = plan(*engine, account, **end, backoff);
    if (!deadline) {
      if ((*end)->result) {
        // Work is left: let other tasks run before the next pass.
        auto yielding = asio::post(executor, asio::use_awaitable);
        co_await std::move(yielding);
      }
      continue;
    }
    auto waiting = wait_until_due(engine, account, *deadline, stop, ticket);
    const WaitEnd waited = co_await std::move(waiting);
    if (waited == WaitEnd::kStop) co_return;
    if (waited == WaitEnd::kWoken) ticket.reset();
  }
}

}  // namespace orvel::sync::supervisor
