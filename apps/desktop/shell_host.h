// The desktop's shell host: the native services the runtime's operations reach (links and
// files through the default applications, the file manager, the preview, the portal file
// dialogs, the clipboard, the origin mark on saved files, the launcher badge, the default
// mail application) and the native side of the desktop's own operations (image export,
// compose close). The GTK, GIO and D-Bus work lives in shell_host.cpp; this header also
// gives the pure rules those services follow.
//
//   auto host = std::make_shared<DesktopShell>(hooks, state);
//   builder.sign_in.shell = host;        // and the context's ShellHost
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "desktop_ops.h"
#include "orvel/kernel/shell_host.h"

namespace orvel::desktop {

class AppState;

namespace shell_host {

// http or https with a non-empty host, by the WHATWG URL rules.
[[nodiscard]] bool browser_url_allowed(std::string_view url);
// None for 0 (no badge), the number up to 999, "999+" above.
[[nodiscard]] std::optional<std::string> badge_label(std::uint32_t count);
// A picked item as a path: a path stays; a URL whose path starts with "/" and whose host is
// absent or "localhost" becomes its percent-decoded path; anything else gives none.
[[nodiscard]] std::optional<std::string> file_path(std::string_view item);
// The mark written on saved files: "0081;" + the seconds since 1970 in lower-case hex (at
// least 8 digits) + ";orvel;".
[[nodiscard]] std::string quarantine_value(std::int64_t unix_seconds);
inline constexpr const char* kOriginAttribute = "user.xdg.origin.url";
// Sets the mark; a file system without user attributes is not an error.
[[nodiscard]] std::expected<void, kernel::ApiError> set_quarantine(const std::string& path,
                                                                   std::int64_t unix_seconds);

// The private share folder: $XDG_RUNTIME_DIR/orvel-share, owner-only; refused when it is a
// link or belongs to someone else. INTERNAL "share folder not created".
[[nodiscard]] std::expected<std::filesystem::path, kernel::ApiError> share_dir();
// Writes `bytes` to `path` (created or replaced). A link at its end is followed only when
// `through_link` is set: a file the user chose in a save panel is theirs to replace wherever
// it lies, while a name in the share folder is never written through a link.
[[nodiscard]] std::error_code write_file(const std::filesystem::path& path, std::string_view bytes,
                                         bool through_link = false);

}  // namespace shell_host

// What a print request came to: the main window's page was asked to print, the request
// failed, or there was no main window to print.
enum class PrintAnswer { kAsked, kFailed, kNoMainWindow };

// What the shell host needs of the windows; each runs on the main thread.
struct WindowHooks {
  std::function<bool(std::optional<std::string>)> focus_main;
  std::function<bool(std::string)> open_compose;
  std::function<bool(std::string, kernel::ComposeMode)> dock_compose;
  std::function<PrintAnswer()> print;
  // Whether the main window exists (the badge waits for it).
  std::function<bool()> has_main;
  // Closes the compose window showing the draft; false when none does.
  std::function<bool(std::string)> close_compose;
  // Pastes the clipboard as plain text into the focused window; false when none has focus.
  std::function<bool()> paste_plain;
  // The menu bar's item states and accelerators; how many changed.
  std::function<std::size_t(const std::map<std::string, bool>&)> set_enabled;
  std::function<std::size_t(const std::map<std::string, std::optional<std::string>>&)>
      set_accelerators;
};

class DesktopShell final : public kernel::ShellHost, public ops::NativeWindows {
 public:
  DesktopShell(WindowHooks hooks, AppState& state, std::string app_id);
  ~DesktopShell() override;

  // Pages under `origin` open in `browser` instead of the system browser (a loopback sign-in
  // server's consent page in development). Called before the runtime starts.
  void open_consent_in(std::string origin, std::shared_ptr<kernel::ShellHost> browser);

  std::expected<void, kernel::ApiError> open_url(std::string_view url) override;
  std::expected<void, kernel::ApiError> open_path(std::string_view path) override;
  std::expected<void, kernel::ApiError> reveal(std::string_view path) override;
  std::expected<void, kernel::ApiError> quick_look(std::string_view path) override;
  kernel::ShellAnswer<std::optional<std::string>> save_dialog(std::string suggested) override;
  kernel::ShellAnswer<std::optional<std::string>> pick_folder() override;
  kernel::ShellAnswer<std::vector<std::string>> pick_files() override;
  std::expected<void, kernel::ApiError> copy_text(std::string_view text) override;
  std::expected<void, kernel::ApiError> set_quarantine(std::string_view path) override;
  std::expected<void, kernel::ApiError> print(kernel::ThreadId thread) override;
  std::expected<void, kernel::ApiError> open_compose(contract::ids::DraftId draft) override;
  std::expected<void, kernel::ApiError> dock_compose(contract::ids::DraftId draft,
                                                     kernel::ComposeMode mode) override;
  std::expected<void, kernel::ApiError> focus_main(std::optional<std::string> route) override;
  std::expected<void, kernel::ApiError> set_badge(std::uint32_t count) override;
  std::expected<kernel::DefaultMailStatus, kernel::ApiError> default_mail_status() override;
  kernel::ShellAnswer<kernel::DefaultMailStatus> set_default_mail() override;

  std::expected<void, kernel::ApiError> close_compose(std::optional<std::string> label,
                                                      std::string draft_id) override;
  std::size_t set_accelerators(
      const std::map<std::string, std::optional<std::string>>& accelerators) override;
  std::size_t set_enabled(const std::map<std::string, bool>& enabled) override;
  asio::awaitable<std::expected<bool, kernel::ApiError>> export_image(ops::Export request) override;

  // Applies the badge: an explicit call records the count first; a later one re-sends the
  // recorded count unless it already reached the launcher and the tray.
  void apply_badge(bool explicit_call, std::uint32_t count);
  // The desktop entry the launcher badge names ("application://<id>.desktop").
  std::string launcher_uri() const;

  // Pastes the clipboard as plain text into the focused window (main thread).
  bool paste_plain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::desktop
