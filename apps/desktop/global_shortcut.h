// The system-wide quick-compose shortcut: the setting "shortcuts.globalCompose" checked and
// normalised, then bound through the desktop portal's GlobalShortcuts interface; pressing
// it brings the main window forward with a new message. An invalid text, a shortcut the
// desktop refuses and a desktop whose portal offers no global shortcuts each tell the user
// with a toast.
//
//   shortcut::normalize(" Ctrl+Alt+Space ");   // "Ctrl+Alt+Space"
//   shortcut::normalize("Fn+K");               // none: Fn is no modifier
//   compose_key.refresh(executor);              // reads the setting, applies it
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

namespace orvel::desktop {

class AppState;

namespace shortcut {

inline constexpr std::string_view kDefaultAccelerator = "Ctrl+Alt+Space";
inline constexpr std::string_view kShortcutId = "compose";

// The shortcut text to register, or none: off, empty, not modifiers and a key.
[[nodiscard]] std::optional<std::string> normalize(std::string_view text);
// The portal's trigger for a normalised shortcut ("CTRL+ALT+space"); none when it does not
// read as one.
[[nodiscard]] std::optional<std::string> portal_trigger(std::string_view normalized);
// The accelerator text of a "settings.get" answer: the global "shortcuts.globalCompose" when
// it is a string (the empty one too), else the default.
[[nodiscard]] std::string setting_text(const nlohmann::json& answer);

// The registration with the portal; every call on the main thread.
class GlobalShortcut {
 public:
  // `pressed` runs on the main thread when the shortcut is pressed.
  GlobalShortcut(AppState& state, std::function<void()> pressed);
  ~GlobalShortcut();
  GlobalShortcut(const GlobalShortcut&) = delete;
  GlobalShortcut& operator=(const GlobalShortcut&) = delete;

  // Brings the registration in line with a setting text; a repeated text does nothing.
  void apply(const std::string& text);
  // Reads the setting (the default before the runtime is up) and applies it.
  void refresh(const asio::any_io_executor& executor);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace shortcut
}  // namespace orvel::desktop
