// An engine over the real sync store of SyncStoreTest, on a manual clock, with helpers that
// write an account's cursor.
#pragma once

#include <memory>
#include <optional>

#include "fixture.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/sync/engine.h"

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

}  // namespace orvel::sync::testing
