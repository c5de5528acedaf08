// The account loop itself. Everything that blocks (the state read, the pass with its
// outcome records and logs, a calendar poll) runs on a short-lived thread while the task
// awaits it raced against the stop token; a stop still waits for that step to return, so
// nothing of the account runs after its stop has completed.
#include <pthread.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "orvel/base/log.h"
#include "orvel/contract/error.h"
#include "orvel/sync/failures.h"
#include "orvel/sync/supervisor.h"

namespace orvel::sync::supervisor {
namespace {

using namespace asio::experimental::awaitable_operators;
using kernel::CancelToken;

constexpr std::string_view kDiag = "orvel_diag::sync";

enum class AccountState : std::uint8_t { kGone, kIdle, kActive };

// What a pass left for the loop: its result and, when it caught up, the interval to wait.
struct PassEnd {
  Result<bool> result;
  std::chrono::nanoseconds interval{};
};

// Runs `fn` on a thread of its own; none when `stop` came first (after the step returned).
template <class T, class F>
asio::awaitable<std::optional<T>> off_thread(CancelToken stop, F fn) {
  struct Shared {
    std::optional<T> value;
    CancelToken done;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), "orvel-sync-pass");
    shared->value.emplace(fn());
    shared->done.cancel();
  }).detach();
  co_await (shared->done.wait() || stop.wait());
  if (!shared->done.cancelled() || stop.cancelled()) {
    co_await shared->done.wait();
    co_return std::nullopt;
  }
  co_return std::move(shared->value);
}

AccountState read_state(SyncEngine& engine, AccountId account) {
  auto row = engine.access().read([&](SyncTx& tx) { return tx.account(account); });
  if (!row || !*row) return AccountState::kGone;
  const AccountRow& a = **row;
  if (a.paused || a.status == AccountStatus::kReauthRequired ||
      a.status == AccountStatus::kRemoving) {
    return AccountState::kIdle;
  }
  return AccountState::kActive;
}

// One pass and its bookkeeping; the outcome is not recorded when the stop came during it.
PassEnd pass(SyncEngine& engine, AccountId account, const CancelToken& stop) {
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
  if (*end.result) {
    end.interval = check_interval(engine.settings(account), engine.visibility());
  }
  return end;
}

Ts deadline_after(Ts now, std::chrono::nanoseconds wait) {
  return now + std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
}

}  // namespace

asio::awaitable<WaitEnd> wait_until_due(std::shared_ptr<SyncEngine> engine, AccountId account,
                                        Ts deadline, CancelToken stop, WakeSignal& wake) {
  const LoopHost& host = *engine->loop_host();
  for (;;) {
    const Ts now = engine->now();
    if (now >= deadline) co_return WaitEnd::kProceed;
    std::chrono::nanoseconds sleep = std::chrono::milliseconds(deadline - now);
    if (const auto due = engine->calendar_due_in(account)) {
      sleep = std::min<std::chrono::nanoseconds>(sleep, *due);
    }
    if (stop.cancelled()) co_return WaitEnd::kStop;
    if (wake.take()) co_return WaitEnd::kProceed;
    const auto woke = co_await (host.sleep(sleep) || stop.wait() || wake.wait());
    if (woke.index() == 1) co_return WaitEnd::kStop;
    if (woke.index() == 2) co_return WaitEnd::kProceed;
    if (engine->now() >= deadline) continue;
    auto polled = co_await off_thread<bool>(stop, [engine, account, stop] {
      engine->calendar_step(account, stop);
      return true;
    });
    if (!polled) co_return WaitEnd::kStop;
  }
}

asio::awaitable<void> run(std::shared_ptr<SyncEngine> engine, AccountId account, CancelToken stop,
                          std::shared_ptr<WakeSignal> wake) {
  std::chrono::nanoseconds backoff{0};
  for (;;) {
    if (stop.cancelled()) co_return;
    auto state = co_await off_thread<AccountState>(
        stop, [engine, account] { return read_state(*engine, account); });
    if (!state || *state == AccountState::kGone) co_return;
    if (*state == AccountState::kIdle) {
      const auto woke = co_await (stop.wait() || wake->wait());
      if (woke.index() == 0) co_return;
      continue;
    }
    auto ended = co_await off_thread<PassEnd>(
        stop, [engine, account, stop] { return pass(*engine, account, stop); });
    if (!ended) co_return;
    Ts deadline = 0;
    if (ended->result) {
      backoff = std::chrono::nanoseconds::zero();
      if (!*ended->result) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      deadline = deadline_after(engine->now(), ended->interval);
    } else {
      const auto delay = retry_wait(ended->result.error(), backoff);
      if (!delay) continue;
      engine->note_retry(account, *delay);
      log::info(
          kDiag, "sync retry scheduled",
          {{"account", account.value()},
           {"code", contract::error::wire_name(engine::classify(ended->result.error()).code)},
           {"wait_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*delay).count()}});
      deadline = deadline_after(engine->now(), *delay);
    }
    if (co_await wait_until_due(engine, account, deadline, stop, *wake) == WaitEnd::kStop) {
      co_return;
    }
  }
}

}  // namespace orvel::sync::supervisor
