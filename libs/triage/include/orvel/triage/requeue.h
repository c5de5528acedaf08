// Triage work that waits for a later moment, each run inside one write transaction of the
// caller: the current inbox queued again when AI outputs are switched on, the deferred AI
// moves of a conversation carried out once it leaves the screen, the once-a-day requeue of
// mail the AI budget stopped, and the erase of an account's triage rows.
//
//   ORVEL_TRY(auto n, hooks::queue_current_inbox(tx, *jobs, account, outputs_before));
//   ORVEL_TRY(auto applied, classify::flush_deferred(tx, conversation, now, ports));
//   ORVEL_TRY(auto queued, requeue::budget_day(tx, *jobs, "2027-01-15", midnight));
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "orvel/kernel/kernel.h"
#include "orvel/triage/classify.h"

namespace orvel::kernel {
class Jobs;
}

namespace orvel::triage {

namespace hooks {

inline constexpr std::int64_t kRequeueLimit = 300;

// Queues the account's current inbox again for the outputs switched on since `before`; the
// number of messages queued (at most 300).
[[nodiscard]] Result<std::int64_t> queue_current_inbox(store::WriteTx& tx, kernel::Jobs& jobs,
                                                       std::int64_t account,
                                                       const std::set<std::string>& before);
[[nodiscard]] Result<void> erase_account(store::WriteTx& tx, std::int64_t account);

}  // namespace hooks

namespace classify {

// The deferred suggestions of the conversation expired, made pending or applied; the number
// applied. A refused apply leaves that suggestion pending and the flush goes on.
[[nodiscard]] Result<std::uint32_t> flush_deferred(store::WriteTx& tx, std::int64_t conversation,
                                                   std::int64_t now, const CommitPorts& ports);

}  // namespace classify

namespace requeue {

inline constexpr std::int64_t kBudgetLimit = 500;

// Once per local day: recent mail placed because the budget was spent, queued again.
[[nodiscard]] Result<std::int64_t> budget_day(store::WriteTx& tx, kernel::Jobs& jobs,
                                              std::string_view today, std::int64_t midnight);

}  // namespace requeue

class TriageErase final : public kernel::EraseHook {
 public:
  [[nodiscard]] std::expected<void, ApiError> erase_account(store::WriteTx& tx,
                                                            kernel::AccountId account) override {
    return hooks::erase_account(tx, account.value());
  }
};

}  // namespace orvel::triage
