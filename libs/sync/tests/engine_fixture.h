// An engine over the real sync store of SyncStoreTest, on a manual clock, with helpers that
// write an account's cursor.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {

inline constexpr kernel::TimeMs kEngineStart = 1'700'000'000'000;

class EngineTest : public SyncStoreTest {
 protected:
  EngineTest() : clock_(std::make_shared<kernel::ManualClock>(kEngineStart)) {}

  // The fixture's store, shared without ownership (the fixture outlives the engine).
  std::shared_ptr<SyncStore> shared_store() {
    return std::shared_ptr<SyncStore>(std::shared_ptr<void>(), &store());
  }

  engine::SyncEngineBuilder builder() {
    return engine::SyncEngine::builder(shared_store(), nullptr, clock_);
  }

  void put_cursor(const CursorRow& cursor) {
    auto r = store().write_dyn({}, [&](SyncTx& tx) { return tx.put_cursor(cursor); });
    ASSERT_THAT(r, IsOk());
  }

  static CursorRow cursor_in(std::int64_t account, SyncPhase phase) {
    CursorRow cursor;
    cursor.account_id = AccountId(account);
    cursor.phase = phase;
    return cursor;
  }

  std::shared_ptr<kernel::ManualClock> clock_;
};

// Account loops on virtual time: a loop's timer moves the manual clock by its duration and
// fires at once, unless that would pass the horizon, where it never fires and the loop waits
// until woken or stopped. The test drives the loops' io_context with until() and settle().
class VirtualTime {
 protected:
  explicit VirtualTime(std::shared_ptr<kernel::ManualClock> clock)
      : horizon_(clock->now() + 3'600'000), time_(std::move(clock)) {}

  std::shared_ptr<const supervisor::LoopHost> virtual_host() {
    return std::make_shared<supervisor::LoopHost>(supervisor::LoopHost{
        io_.get_executor(), [this](const asio::any_io_executor& on, std::chrono::nanoseconds after,
                                   std::function<void()> fired) {
          return virtual_timer(on, after, std::move(fired));
        }});
  }
  bool until(const std::function<bool()>& done) { return orvel::testing::run_until(io_, done); }
  // Runs until the loop parks at the horizon (no further pass for a while of real time).
  void settle() {
    orvel::testing::run_until(
        io_, [] { return false; }, std::chrono::milliseconds(200));
  }

  asio::io_context io_;
  // The loop's waits on other threads hold no work of io_; this keeps it from stopping.
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(io_);
  kernel::TimeMs horizon_;

 private:
  supervisor::LoopHost::Cancel virtual_timer(const asio::any_io_executor& on,
                                             std::chrono::nanoseconds after,
                                             std::function<void()> fired) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(after).count();
    if (time_->now() + ms <= horizon_) {
      asio::post(on, [clock = time_, cancelled, ms, fired = std::move(fired)] {
        if (cancelled->load()) return;
        clock->advance(ms);
        fired();
      });
    }
    return [cancelled] { cancelled->store(true); };
  }

  std::shared_ptr<kernel::ManualClock> time_;
};

}  // namespace orvel::sync::testing
