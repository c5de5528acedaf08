// The desktop shell: a single-instance GTK application whose windows each hold one web view
// showing the embedded front end at an in-app route. It hands the runtime its shell host and
// operations, carries the bridge commands and the image scheme to the runtime, delivers the
// runtime's events to every window, and owns the window and quit lifecycle. A page whose web
// process ended is loaded again and says so.
//
//   desktop::Shell shell({});
//   return shell.run(argc, argv);     // the application's whole life; the exit status
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "recovery_offer.h"
#include "routes.h"

namespace orvel::kernel {
class Registry;
class ShellHost;
}  // namespace orvel::kernel
namespace orvel::runtime {
class Runtime;
class RuntimeBuilder;
struct ShutdownReport;
}  // namespace orvel::runtime

namespace orvel::desktop {

namespace menu {
class NativeMenu;
}
class AppState;
class DesktopShell;

// How a window says its page's web process ended: the notice first in the page loaded again
// (id "page-ended"), or the whole window's text when it keeps ending.
inline constexpr std::string_view kPageEndedText = "This window's page stopped";

struct ShellOptions {
  std::string app_id = "org.orvel.desktop";
  // Runs on the builder before it builds (loopback Google endpoints in development).
  std::function<void(runtime::RuntimeBuilder&)> configure;
  // Operations registered ahead of the runtime's own.
  std::function<void(kernel::Registry&)> extra_ops;
  // After the runtime is placed in the state, with the executor its tasks run on. The runtime
  // given lives as long as the shell.
  std::function<void(const runtime::Runtime&, const asio::any_io_executor&)> started;
  // Before the runtime shuts down, on every way out (what `started` began ends here), and
  // after it has, with its report; with no runtime, only `stopping` runs.
  std::function<void()> stopping;
  std::function<void(const runtime::ShutdownReport&)> stopped;
  // Pages under this origin (a loopback sign-in server's consent page, in development) open
  // in `consent_browser` instead of the system browser; every other link and native service
  // stays the desktop's.
  std::string consent_origin;
  std::shared_ptr<kernel::ShellHost> consent_browser;
  bool fresh_start = false;
  // Keeps one hidden compose window built ahead (4 s after start, 1 s after each compose
  // window opens). Off only for tests that name compose windows by their draft.
  bool prewarm_compose = true;
  // What the recovery offer's answers do (tests answer in process).
  recovery::Actions recovery;
};

// The native steps of the setup hook and whether this build runs them.
struct SetupStep {
  std::string_view name;
  bool runs = false;
};
std::vector<SetupStep> setup_steps();

class Shell {
 public:
  static constexpr int kNoDisplay = 101;
  // The exit status after a runtime that did not start, whichever way the shell then ends.
  static constexpr int kNotStarted = 1;

  explicit Shell(ShellOptions options);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until it quits; the exit status (101 without a display, 1 when the
  // runtime did not start).
  int run(int argc, char** argv);

  // For a test that keeps the main thread: registers, runs the setup hook, builds the main
  // window. False when the display cannot be opened.
  bool start();
  // Iterates the main loop until `done` or the timeout; whether `done` came true.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);
  void pump_for(std::chrono::milliseconds duration);
  // Runs an async function body in the window's page; the JSON of its result, or none.
  std::optional<std::string> eval(std::string_view label, std::string_view body,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the window's page has loaded and its bridge is up.
  bool page_ready(std::string_view label);
  bool has_window(std::string_view label) const;
  bool visible(std::string_view label) const;
  // The uri the window's view shows.
  std::string uri(std::string_view label) const;
  std::vector<std::string> labels() const;
  // Saves a snapshot of the window's page as PNG.
  bool snapshot(std::string_view label, const std::string& path);
  // Reloads the window's page (its bridge comes back when page_ready says so).
  void reload(std::string_view label);
  // Asks the window to close, as its close button does.
  void request_close(std::string_view label);
  // Every window's editors flush, then each hides.
  void flush_all();
  // Opens a window of the kind (tests; the operations do it in use).
  bool open(const WindowKind& kind, bool visible);
  // Brings the main window forward at a route when one is given and accepted.
  bool focus_main(std::optional<std::string> route);
  // Stops the runtime and the pool (what the exit does after the loop).
  void stop();

  // The menu bar; activates an item's action as a click does.
  menu::NativeMenu& menu_bar();
  void activate(std::string_view action);
  // Hands links over as the desktop or a second launch does.
  void handle_urls(const std::vector<std::string>& urls);
  // Applies a quick-compose setting text.
  void apply_shortcut(const std::string& text);

  AppState& state();
  // The shell host the runtime was given.
  DesktopShell& host();
  // The level last worked out for the synchronisation engine (0 focused, 1 on screen, 2
  // hidden); for a test that moves windows.
  int visibility_now();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::desktop
