// Notifier: where domains hand system notifications for the user. The notification policy
// behind it decides whether and how each is shown; a runtime without a shell has none, and
// its notifications are dropped.
//
//   if (auto notifier = ctx.get<Notifier>()) (void)notifier->notify(n);
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/enums.h"
#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

struct NotificationAction {
  std::string identifier;
  std::string label;  // a message key or a display text
  bool operator==(const NotificationAction&) const = default;
};

struct Notification {
  std::optional<std::int64_t> account;
  std::string title;  // a message key or a display text
  std::string body;
  std::vector<NotificationAction> actions;
  // Notifications with one identifier replace each other.
  std::string identifier;
  std::optional<std::string> link;
  std::uint8_t interruption_level = 1;
  contract::enums::NotificationKind kind = contract::enums::NotificationKind::kSendFailed;
  bool operator==(const Notification&) const = default;
};

// Called with the notification's identifier and the action's identifier when the user
// clicks a notification or one of its buttons.
using NotificationActionHandler =
    std::function<void(const std::string& key, const std::string& action)>;

// What became of a notification a notifier accepted without waiting for the place that
// shows it: nothing on success, else why it was not shown.
using NotificationOutcomeHandler =
    std::function<void(const Notification& notification, const std::expected<void, ApiError>&)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // An error when the notification was refused.
  [[nodiscard]] virtual std::expected<void, ApiError> notify(const Notification& notification) = 0;
  // Keeps the handler of the user's clicks, replacing an earlier one. A notifier that
  // reports no clicks drops it.
  virtual void on_action(NotificationActionHandler handler) { (void)handler; }
  // Keeps the handler of later outcomes and answers true when this notifier's notify()
  // accepts before the notification is shown, and then tells the handler every outcome, in
  // the order of the calls. One whose notify() already says the outcome answers false.
  virtual bool on_outcome(NotificationOutcomeHandler handler) {
    (void)handler;
    return false;
  }
};

}  // namespace orvel::kernel
