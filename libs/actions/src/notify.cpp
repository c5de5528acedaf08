#include "orvel/actions/notify.h"

#include <utility>

#include "orvel/actions/actions.h"

#include <array>
#include <string>

#include "orvel/base/log.h"

namespace orvel::actions::notify {
namespace {

using contract::enums::NotificationKind;

kernel::Notification build(std::int64_t account, NotificationKind kind, std::string title,
                           std::string identifier, std::optional<std::string> link) {
  kernel::Notification n;
  n.account = account;
  n.title = std::move(title);
  n.actions = {{"open", "notify.open"}};
  n.identifier = std::move(identifier);
  n.link = std::move(link);
  n.interruption_level = 1;
  n.kind = kind;
  return n;
}

std::string_view kind_name(NotificationKind kind) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "Urgent",     "Vip",         "Otp",    "TrackReply", "TrackNoReply",      "SnoozeReturn",
      "SendFailed", "SendUnknown", "Reauth", "SyncError",  "ApprovalRequested", "TodoReminder"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace

kernel::Notification send_failed(const outbox::OutboxRow& row) {
  const auto id = row.id.to_string();
  return build(row.account_id, NotificationKind::kSendFailed, "notify.sendFailed",
               "send_failed:" + id, "orvel://outbox/" + id);
}

kernel::Notification send_unknown(const outbox::OutboxRow& row) {
  const auto id = row.id.to_string();
  return build(row.account_id, NotificationKind::kSendUnknown, "notify.sendUnknown",
               "send_unknown:" + id, "orvel://outbox/" + id);
}

kernel::Notification track_reply(std::int64_t account, std::int64_t conversation) {
  const auto id = std::to_string(conversation);
  return build(account, NotificationKind::kTrackReply, "notify.trackReply", "track_reply:" + id,
               "orvel://thread/" + id);
}

kernel::Notification track_no_reply(std::int64_t account, std::int64_t conversation) {
  const auto id = std::to_string(conversation);
  return build(account, NotificationKind::kTrackNoReply, "notify.trackNoReply",
               "track_no_reply:" + id, "orvel://thread/" + id);
}

kernel::Notification snooze_return(std::int64_t account, std::int64_t conversation) {
  const auto id = std::to_string(conversation);
  return build(account, NotificationKind::kSnoozeReturn, "notify.snoozeReturn", "snooze:" + id,
               "orvel://thread/" + id);
}

kernel::Notification remote_unknown(std::int64_t account, std::int64_t job,
                                    std::optional<std::int64_t> conversation) {
  std::optional<std::string> link;
  if (conversation) link = "orvel://thread/" + std::to_string(*conversation);
  return build(account, NotificationKind::kSendUnknown, "notify.remoteUnknown",
               "remote_unknown:" + std::to_string(job), std::move(link));
}

std::vector<kernel::Notification> batch(std::vector<kernel::Notification> list) {
  if (list.size() <= 3) return list;
  for (const auto& n : list) {
    if (n.kind != list.front().kind) return list;
  }
  kernel::Notification one = std::move(list.front());
  one.body = std::to_string(list.size());
  one.identifier = "batch:" + std::string(kind_name(one.kind));
  one.link.reset();
  return {std::move(one)};
}

void deliver(const kernel::Ctx& ctx, std::vector<kernel::Notification> list) {
  auto notifier = ctx.get<kernel::Notifier>();
  if (!notifier) return;
  for (const auto& n : batch(std::move(list))) {
    if (!notifier->notify(n)) log::warn("orvel_actions::notify", "notification refused");
  }
}

}  // namespace orvel::actions::notify

namespace orvel::actions {

void PendingNotes::push(kernel::Notification note) {
  std::lock_guard lock(mutex_);
  notes_.push_back(std::move(note));
}

std::vector<kernel::Notification> PendingNotes::drain() {
  std::lock_guard lock(mutex_);
  return std::exchange(notes_, {});
}

}  // namespace orvel::actions
