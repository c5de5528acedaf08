// The diagnostics the account loop writes after each pass: a phase change once per change,
// and a queue summary at most every ten minutes per account.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "engine_state.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/contract/error.h"
#include "orvel/sync/engine.h"

namespace orvel::sync::engine {
namespace {

constexpr Ts kQueuesEveryMs = 600'000;
constexpr std::uint64_t kStubCountLimit = 10'000;

struct Queues {
  std::size_t stubs = 0;
  std::uint32_t intents = 0;
  CursorRow cursor;
};

}  // namespace

void SyncEngine::log_phase_change(AccountId account) {
  const auto cursor =
      access_.read([&](SyncTx& tx) { return tx.cursor(account); }).value_or(std::nullopt);
  if (!cursor) return;
  const SyncPhase phase = cursor->phase;
  std::optional<SyncPhase> before;
  {
    std::lock_guard lock(mu_);
    auto [it, created] = state_->phase_logged.try_emplace(account, phase, 0);
    if (!created) {
      if (it->second.first == phase) return;
      before = it->second.first;
      it->second.first = phase;
    }
    ++it->second.second;
  }
  log::info(kDiag, "sync phase changed",
            {{"account", account.value()},
             {"from", before ? to_text(*before) : std::string_view("start")},
             {"to", to_text(phase)}});
}

void SyncEngine::log_queues(AccountId account) {
  const Ts now = clock_->now();
  {
    std::lock_guard lock(mu_);
    auto [it, created] = state_->queues_logged.try_emplace(account, now);
    if (!created) {
      if (base::sat_sub(now, it->second) < kQueuesEveryMs) return;
      it->second = now;
    }
  }
  const auto read = [&](SyncTx& tx) -> Result<std::optional<Queues>> {
    Queues q;
    ORVEL_TRY(auto stubs,
              tx.messages_in_state(account, BodyState::kStub, MessageFilter{}, kStubCountLimit));
    q.stubs = stubs.size();
    ORVEL_TRY(q.intents, tx.pending_intents(account));
    ORVEL_TRY(auto cursor, tx.cursor(account));
    if (!cursor) return std::optional<Queues>();
    q.cursor = std::move(*cursor);
    return std::optional<Queues>(std::move(q));
  };
  const auto queues = access_.read(read).value_or(std::nullopt);
  if (!queues) return;
  const Queues& q = *queues;
  log::info(kDiag, "sync queues",
            {{"account", account.value()},
             {"phase", to_text(q.cursor.phase)},
             {"stubs", q.stubs},
             {"intents", q.intents},
             {"sent_scanned", q.cursor.sent_scan.scanned},
             {"sent_complete", q.cursor.sent_scan_complete},
             {"failures", q.cursor.consecutive_failures},
             {"rate_limited_15m", rate_limited_recent(account)}});
}

}  // namespace orvel::sync::engine
