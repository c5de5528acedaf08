// The shell's private parts, shared by the files that implement it, one concern each:
// shell.cpp (set-up, lifecycle and the public face), shell_windows.cpp (windows, their
// geometry and visibility, the compose pre-warm), shell_schemes.cpp (the app and image URI
// schemes and the scheme answers), shell_bridge.cpp (front-end calls and the scripts and
// events delivered to pages) and shell_native.cpp (the shell host's window hooks, the chrome
// language, the menu, the tray and the compose shortcut). GTK and WebKit headers stay here
// and in those files.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "deep_link.h"
#include "events.h"
#include "global_shortcut.h"
#include "ipc.h"
#include "island.h"
#include "menu.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/logging.h"
#include "session.h"
#include "shell.h"
#include "shell_host.h"
#include "state.h"
#include "tray.h"

namespace orvel::desktop {

inline constexpr std::string_view kLifecycle = "orvel_desktop::lifecycle";

// The window title in the chrome language; the name itself is the same in both.
inline const char* window_title(bool) { return "orvel"; }

namespace schemes {

// Answers a scheme request; takes the caller's reference to it.
void finish(WebKitURISchemeRequest* request, guint status, std::string body,
            const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers);
// The request's body, or none once it is longer than `limit` (the rest is left unread).
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit);

}  // namespace schemes

// Scripts waiting for one window's page, run together in order by one main-thread turn:
// a fast stream's frames then cost one evaluation per turn, not one each.
// A batch goes as soon as its turn comes: the web process runs one view's scripts in the order
// they were sent, and waiting for the previous batch's answer would hold every event behind
// a whole round trip (and, without a GPU, behind the repaints on both ends of it).
struct Outbox {
  std::mutex mutex;
  // Each script with the page load it was meant for; a reloaded page gets none of the old.
  std::vector<std::pair<std::uint64_t, std::string>> pending;
  bool scheduled = false;
};

struct Window {
  std::string label;
  std::shared_ptr<Outbox> outbox = std::make_shared<Outbox>();
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  // Bumped at every page load; a stream channel belongs to the page it was made in.
  std::shared_ptr<std::atomic<std::uint64_t>> page =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  bool ready = false;
  // Scripts for the page once it has loaded: one run while it loads would act on the
  // document it replaces, and be lost.
  std::vector<std::string> when_loaded;
  // Why the page's web process ended, said in the page once it is loaded again.
  std::optional<std::string> ended;
  // When its web processes ended lately: one that ends again at once is not reloaded again.
  std::vector<std::chrono::steady_clock::time_point> ends;
};

struct Shell::Impl {
  ShellOptions options;
  AppState state;
  asio::thread_pool pool{4};
  GtkApplication* app = nullptr;
  bool setup_done = false;
  bool stopped = false;
  std::atomic<bool> quitting{false};
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::map<WebKitWebView*, std::string> labels;
  runtime::logging::LogGuards guards;
  std::optional<runtime::Paths> paths;
  // Taken by run before the logs start; handed to the runtime it builds.
  std::shared_ptr<runtime::HomeLock> home_lock;
  nlohmann::json geometry = nlohmann::json::object();
  std::shared_ptr<DesktopShell> shell_host;
  std::optional<events::Forwarder> forwarder;
  std::unique_ptr<SessionWatch> session;
  std::shared_ptr<island::Island> island;
  menu::NativeMenu native_menu;
  deep_link::Links links{state, pool.get_executor(), link_hooks()};
  shortcut::GlobalShortcut compose_shortcut{state, [this] { quick_compose(); }};
  std::vector<std::string> start_urls;
  // Set while the main page's print panel is open (it runs a loop of its own until answered).
  bool printing = false;
  // The shell's main-loop sources still pending, by id: the signal watches, the delayed
  // destroys of closed compose windows, the delayed pastes, the print panel's turn, the compose
  // pre-warms and the work other threads hand to the main thread. ~Shell removes them after
  // the stop (when no other thread hands any over), so that none reaches a shell that is gone;
  // a one-shot source takes its own id out when it runs. Other threads add theirs: the set is
  // guarded by its mutex.
  std::mutex sources_mutex;
  std::set<guint> sources;
  // The shell whose display loss ends the process; one lives at a time.
  static inline std::atomic<Impl*> live{nullptr};
  // The shell the URI schemes answer for. The schemes are registered once a process, but a
  // process may make a shell after an earlier one has ended.
  static inline std::atomic<Impl*> schemes_owner{nullptr};

  explicit Impl(ShellOptions o);

  asio::any_io_executor executor() { return pool.get_executor(); }
  void keep_source(guint id) {
    std::lock_guard lock(sources_mutex);
    sources.insert(id);
  }
  // Called first by a one-shot source of `sources` as it runs: it is no longer pending.
  void source_ran() {
    std::lock_guard lock(sources_mutex);
    sources.erase(g_source_get_id(g_main_current_source()));
  }
  // Runs `work` on the main thread as post_main does; work from another thread waits for a
  // turn of the main loop that is one of the shell's sources.
  void post(std::function<void()> work);
  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find(WebKitWebView* view) {
    auto it = labels.find(view);
    return it == labels.end() ? nullptr : find(it->second);
  }

  // ---- set-up and lifecycle (shell.cpp) ----
  void setup();
  void quit();
  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data);
  static void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data);
  static gboolean on_signal(gpointer data);
  static void on_query_end(GtkApplication*, gpointer data);
  static void on_activate(GApplication*, gpointer data);
  static void display_lost();
  bool make_app();
  void stop();

  // ---- windows, geometry, visibility and the compose pre-warm (shell_windows.cpp) ----
  int visibility_level(std::string_view label, bool focused, bool closing);
  void update_sync_visibility(std::string_view label, bool focused, bool closing);
  static void on_active(GtkWindow* gtk_window, GParamSpec*, gpointer data);
  static void on_surface_state(GdkSurface*, GParamSpec*, gpointer data);
  static void on_realize(GtkWidget* widget, gpointer data);
  // `failed` is the debug line of an evaluation that fails.
  void run_script(Window& window, const std::string& script,
                  const char* failed = "script not evaluated");
  // Runs the script in the window's page now when it has loaded, else once it has.
  void run_in_page(Window& window, const std::string& script);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
  static gboolean on_close_request(GtkWindow* gtk_window, gpointer data);
  bool close_requested(const std::string& label);
  static void on_destroy(GtkWidget* widget, gpointer data);
  void destroyed(const std::string& label);
  void flush_editors(Window& window);
  void flush_all();
  Window* build(const WindowKind& kind, const std::string& route, bool visible);
  void focus(Window& window);
  bool open_compose(const std::string& draft_id);
  Window* main_window();
  bool focus_main(const std::optional<std::string>& route);
  PrintAnswer print_main();
  void close_print_panel();
  island::Windows island_windows();
  std::optional<std::filesystem::path> geometry_file() const;
  void load_geometry();
  void install_window_icon();
  void save_geometry(Window& window);
  void prewarm();
  void schedule_prewarm(guint delay_ms);

  // ---- URI schemes (shell_schemes.cpp) ----
  static void on_app_request(WebKitURISchemeRequest* request, gpointer);
  static void on_img_request(WebKitURISchemeRequest* request, gpointer data);
  // `owner` is the shell serving the scheme, null once it is gone.
  static void img_request(Impl* owner, WebKitURISchemeRequest* request);
  void register_schemes();

  // ---- the bridge: front-end calls and scripts to pages (shell_bridge.cpp) ----
  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data);
  void ipc_request(WebKitURISchemeRequest* request);
  ipc::Channel channel(Window& window, std::uint64_t number);
  void enqueue(const std::shared_ptr<Outbox>& outbox, const std::string& label,
               const std::shared_ptr<std::atomic<std::uint64_t>>& page, std::uint64_t generation,
               std::string script);
  void flush(const std::shared_ptr<Outbox>& outbox, const std::string& label,
             const std::shared_ptr<std::atomic<std::uint64_t>>& page);
  void send(Window& window, std::string script);
  void send_action(const std::string& payload);
  void emit_action(const std::string& command);

  // ---- native services (shell_native.cpp) ----
  deep_link::WindowHooks link_hooks();
  bool current_russian();
  WindowHooks window_hooks();
  void apply_language(bool russian);
  void language_task();
  // The window holding the keyboard focus (never the meeting window), or none.
  Window* focused_window();
  // The focused window, else the main window, else none: where menu actions go.
  Window* focused();
  void on_menu_event(const std::string& id);
  void standard_item(std::string_view id);
  static void paste_plain(Window& window);
  void paste_later(const std::string& label);
  void quick_compose();
  tray::Hooks tray_hooks();

  // The runtime's events to every window.
  class Forwarding;
};

class Shell::Impl::Forwarding final : public events::Emitter {
 public:
  explicit Forwarding(Impl* impl) : impl_(impl) {}
  void emit_all(const std::string& name, const std::string& payload) override;
  void emit_action(const std::string& payload) override;
  void settings_changed() override;

 private:
  Impl* impl_;
};

}  // namespace orvel::desktop
