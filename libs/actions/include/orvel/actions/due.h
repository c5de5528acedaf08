// The actions' due timers: snoozes that end, reply tracking that expires, one-time-code mail
// that archives itself, and the outbox's dispatch, verification and clean-up timers. Each
// state timer re-checks the stored state and the clock in its own write job, so a stale or
// repeated firing changes nothing; notifications go out after the commit.
//
//   due::register_kinds(*kernel.due);   // once, when the kernel's hosts are registered
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orvel/actions/outbox.h"
#include "orvel/kernel/due.h"
#include "orvel/kernel/notifier.h"

namespace orvel::actions {

class ActionsDue final : public kernel::DueHandler {
 public:
  asio::awaitable<std::expected<void, contract::error::ApiError>> fire(
      kernel::Ctx ctx, kernel::DueKind kind, std::string target, std::int64_t generation) override;
};

namespace due {

// One shared handler for the six kinds of the actions.
void register_kinds(kernel::DueScheduler& scheduler);

[[nodiscard]] Result<std::optional<kernel::Notification>> snooze_end(store::WriteTx& tx,
                                                                     std::int64_t conversation);
[[nodiscard]] Result<std::optional<kernel::Notification>> track_expire(Actions& actions,
                                                                       store::WriteTx& tx,
                                                                       std::int64_t conversation);
[[nodiscard]] Result<void> otp_auto_archive(Actions& actions, store::WriteTx& tx,
                                            std::int64_t conversation);
// A decimal target with at most one leading sign that fits 64 bits.
[[nodiscard]] std::optional<std::int64_t> parse_key(std::string_view target);

}  // namespace due
}  // namespace orvel::actions
