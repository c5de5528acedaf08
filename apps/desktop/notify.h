// System notifications over org.freedesktop.Notifications. `notifier::create` picks the
// desktop's Notifier once at start-up: a silent one in background mode, the SystemNotifier
// (action buttons, clicks routed back as (identifier, action word)) when a notification
// server answers on the session bus, else a plain fallback that shows title and body only.
//
//   auto notifier = notifier::create(russian);   // handed to the runtime builder
//   notifier->on_action([](const std::string& id, const std::string& word) { ... });
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/kernel/notifier.h"

namespace orvel::desktop {

namespace notify {

inline constexpr std::string_view kLog = "orvel_desktop::notifier";
// Clicks kept while no handler is installed; later ones are dropped.
inline constexpr std::size_t kMaxPending = 16;

// The button title of an action word; an unknown word gets the title of "open".
[[nodiscard]] std::string_view button_title(std::string_view word, bool russian);
// The action word of a server's action key: "default" (a click on the notification itself)
// is "open"; "open", "review" and "copy_code" are themselves; anything else is none.
[[nodiscard]] std::optional<std::string> action_word(std::string_view key);
// The freedesktop urgency (0 low, 1 normal, 2 critical) of an interruption level (passive,
// active, time-sensitive); higher levels count as time-sensitive.
[[nodiscard]] std::uint8_t urgency(std::uint8_t interruption_level);
// Whether the session bus has a notification server, running or activatable.
[[nodiscard]] bool available();

// Shows notifications through the server that owns org.freedesktop.Notifications, with
// action buttons when the server offers them. Every bus call runs on a thread of its own, so
// notify() returns at once; clicks reach the handler on that thread. Only signals from the
// unique name that owns the server's name, about notifications this notifier sent, count.
// What became of each request reaches the outcome handler on that thread.
class SystemNotifier final : public kernel::Notifier {
 public:
  // None when there is no session bus.
  [[nodiscard]] static std::shared_ptr<SystemNotifier> install(bool russian);
  ~SystemNotifier() override;
  SystemNotifier(const SystemNotifier&) = delete;
  SystemNotifier& operator=(const SystemNotifier&) = delete;

  // Succeeds once the request is queued; a request the server refuses is logged and told to
  // the outcome handler.
  std::expected<void, kernel::ApiError> notify(const kernel::Notification& notification) override;
  bool on_outcome(kernel::NotificationOutcomeHandler handler) override;
  // Installs the handler, then hands it the clicks that came before, in arrival order.
  void on_action(kernel::NotificationActionHandler handler) override;

  struct Impl;

 private:
  explicit SystemNotifier(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Background mode: nothing is shown and every notify succeeds.
class SilentNotifier final : public kernel::Notifier {
 public:
  std::expected<void, kernel::ApiError> notify(const kernel::Notification& notification) override;
  void on_action(kernel::NotificationActionHandler handler) override;
};

// Title and body only, no actions; fails with "notification failed" when no server takes it.
class PluginNotifier final : public kernel::Notifier {
 public:
  std::expected<void, kernel::ApiError> notify(const kernel::Notification& notification) override;
  void on_action(kernel::NotificationActionHandler handler) override;
};

}  // namespace notify

namespace notifier {

// The notifier of this run, chosen once: silent in background mode, else the system
// notifier when a server answers, else the fallback.
[[nodiscard]] std::shared_ptr<kernel::Notifier> create(bool russian);
// The same choice with background mode given (the process reads it once).
[[nodiscard]] std::shared_ptr<kernel::Notifier> create_for(bool background, bool russian);

}  // namespace notifier

}  // namespace orvel::desktop
