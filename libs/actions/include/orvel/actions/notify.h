// The system notifications of sends, snoozes, tracking and remote jobs. Builders run inside
// the write transaction that decides them and only fill a record; the collected list is
// delivered after the commit, so a rolled-back transaction never notifies.
//
//   notes.push_back(notify::send_failed(row));   // inside the transaction
//   notify::deliver(ctx, std::move(notes));      // after the commit
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "orvel/actions/outbox.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/notifier.h"

namespace orvel::actions::notify {

[[nodiscard]] kernel::Notification send_failed(const outbox::OutboxRow& row);
[[nodiscard]] kernel::Notification send_unknown(const outbox::OutboxRow& row);
[[nodiscard]] kernel::Notification track_reply(std::int64_t account, std::int64_t conversation);
[[nodiscard]] kernel::Notification track_no_reply(std::int64_t account, std::int64_t conversation);
[[nodiscard]] kernel::Notification snooze_return(std::int64_t account, std::int64_t conversation);
[[nodiscard]] kernel::Notification remote_unknown(std::int64_t account, std::int64_t job,
                                                  std::optional<std::int64_t> conversation);

// Four or more notifications of one kind become one that counts them.
[[nodiscard]] std::vector<kernel::Notification> batch(std::vector<kernel::Notification> list);
// Hands the batched list to the context's Notifier; none there drops it. Never fails.
void deliver(const kernel::Ctx& ctx, std::vector<kernel::Notification> list);

}  // namespace orvel::actions::notify
