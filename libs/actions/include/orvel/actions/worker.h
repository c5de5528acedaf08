// The actions worker: one long-running task that writes label intents back per account,
// runs due remote jobs one after another and delivers the notifications that ingest hooks
// queued. It wakes on every committed action and at least every 30 s, and a failed pass is
// logged and followed by the next. Before its first pass the start-up recovery settles
// what the last run left in flight.
//
//   auto recovered = worker::recover(actions, db);   // once, before the worker starts
//   co_await worker::run(ctx, shutdown);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include <asio/awaitable.hpp>

#include "orvel/actions/actions.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/context.h"
#include "orvel/store/db.h"

namespace orvel::actions::worker {

inline constexpr std::chrono::seconds kSleep{30};

struct Recovery {
  std::uint64_t intents = 0;
  std::uint64_t unknown = 0;
  std::uint64_t review = 0;
  std::uint64_t remote = 0;
  bool operator==(const Recovery&) const = default;
};

// Start-up, one write transaction: intents in flight back to pending (possibly sent), the
// outbox repaired, interrupted remote jobs settled, starred conversations pinned once.
[[nodiscard]] Result<Recovery> recover_in(store::WriteTx& tx, Actions& actions);
[[nodiscard]] Result<Recovery> recover(Actions& actions, const store::Db& db);

// One pass: the flusher per account, up to 20 remote jobs, the pending notes.
[[nodiscard]] asio::awaitable<Result<void>> pass(kernel::Ctx ctx);
asio::awaitable<void> run(kernel::Ctx ctx, kernel::CancelToken shutdown);

}  // namespace orvel::actions::worker
