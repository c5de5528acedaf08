// The GTK and WebKit side of the shell. Every GTK and WebKit call runs on the main thread;
// work from the runtime's threads reaches it through post_main.
#include "shell.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit/webkit.h>

#include <glib-unix.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "assets.h"
#include "deep_link.h"
#include "desktop_ops.h"
#include "display_loss.h"
#include "events.h"
#include "global_shortcut.h"
#include "ipc.h"
#include "island.h"
#include "language.h"
#include "main_thread.h"
#include "menu.h"
#include "menu_table.h"
#include "notify.h"
#include "orvel/base/log.h"
#include "orvel/kernel/auth.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/logging.h"
#include "orvel/runtime/wiring.h"
#include "protocols.h"
#include "recovery_offer.h"
#include "session.h"
#include "shell_host.h"
#include "state.h"
#include "system_formats.h"
#include "tray.h"
#include "updater.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kLifecycle = "orvel_desktop::lifecycle";
constexpr std::string_view kWindows = "orvel_desktop::windows";
constexpr std::string_view kIpc = "orvel_desktop::ipc";
constexpr std::string_view kLanguage = "orvel_desktop::language";
constexpr std::string_view kShortcut = "orvel_desktop::shortcut";

// The window title in the chrome language; the name itself is the same in both.
const char* window_title(bool) { return "orvel"; }
constexpr const char* kFlushScript = "window.dispatchEvent(new Event(\"pagehide\"));";
constexpr guint kQuitDelayMs = 400;
constexpr guint kComposeDestroyMs = 1500;
// The compose pre-warm: 4 s after start, 1 s after each compose window is opened.
constexpr guint kPrewarmAtStartMs = 4000;
constexpr guint kPrewarmAfterOpenMs = 1000;
constexpr std::string_view kPoolPrefix = "compose-pool-";

std::string random_token() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token += kHex[device() % 16];
  return token;
}

struct Size {
  int width;
  int height;
  int min_width;
  int min_height;
};

Size size_of(const WindowKind& kind) {
  return std::visit(
      [](const auto& k) -> Size {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, MainWindow>) return {1280, 820, 900, 560};
        if constexpr (std::is_same_v<K, PrintWindow>) return {820, 1000, 400, 400};
        if constexpr (std::is_same_v<K, MeetingWindow>) return {720, 96, 240, 48};
        return {760, 680, 520, 420};
      },
      kind.get());
}

// The geometry key of a window: "main" and one "compose" for every compose window; the
// print and meeting windows keep none.
std::optional<std::string> geometry_key(std::string_view label) {
  if (label == "main") return std::string("main");
  if (label.starts_with("compose-")) return std::string("compose");
  return std::nullopt;
}

// A saved geometry value of the expected type, else the fallback: the state file may be from
// another build or edited by hand, and what it holds must never keep a window from opening.
int saved_size(const nlohmann::json& entry, const char* key, int fallback) {
  const auto at = entry.is_object() ? entry.find(key) : entry.end();
  if (at == entry.end() || !at->is_number_integer()) return fallback;
  const auto value = at->get<std::int64_t>();
  return value > 0 && value <= 32767 ? static_cast<int>(value) : fallback;
}
bool saved_flag(const nlohmann::json& entry, const char* key) {
  const auto at = entry.is_object() ? entry.find(key) : entry.end();
  return at != entry.end() && at->is_boolean() && at->get<bool>();
}

// Which bridge commands a window may send, by its label.
bool command_allowed(std::string_view label, std::string_view command) {
  if (label == "main" || label.starts_with("compose-")) {
    return command == "op" || command == "op_stream" || command == "op_cancel";
  }
  if (label == "meeting" || label == "print") return command == "op";
  return false;
}

GInputStream* stream_of(std::string bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  return stream;
}

const char* reason_of(guint status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// Answers a scheme request; takes the caller's reference to it.
void finish(WebKitURISchemeRequest* request, guint status, std::string body,
            const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto size = static_cast<gint64>(body.size());
  GInputStream* stream = stream_of(std::move(body));
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, status, reason_of(status));
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  }
  SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers given replace the response's own, its type among them: without it a script
  // or style sheet served with nosniff is refused.
  if (!content_type.empty())
    soup_message_headers_append(list, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(list, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, list);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_object_unref(request);
}

// The request's body, or none once it is longer than `limit` (the rest is left unread).
std::optional<std::string> read_body(WebKitURISchemeRequest* request, std::size_t limit) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (headers && soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH &&
      static_cast<std::uint64_t>(soup_message_headers_get_content_length(headers)) > limit) {
    return std::nullopt;
  }
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return std::string();
  std::string out;
  char buffer[65536];
  bool within = true;
  for (;;) {
    gsize got = 0;
    if (!g_input_stream_read_all(body, buffer, sizeof(buffer), &got, nullptr, nullptr)) break;
    if (out.size() + got > limit) {
      within = false;
      break;
    }
    out.append(buffer, got);
    if (got < sizeof(buffer)) break;
  }
  g_object_unref(body);
  if (!within) return std::nullopt;
  return out;
}

// Ends one page script's evaluation; a failure is an expected loss (the page went away).
void script_done(GObject* view, GAsyncResult* result) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kLifecycle, "script not evaluated", {{"error", error->message}});
    g_error_free(error);
  }
}

}  // namespace

std::vector<SetupStep> setup_steps() {
  return {
      {"notification language", true},
      {"system formats and hour cycle", true},
      {"event forwarder", true},
      {"meeting island", true},
      {"wake", true},
      {"termination flush", true},
      {"occlusion", true},
      {"menu", true},
      {"tray", true},
      {"language task", true},
      {"main window", true},
      {"badge", true},
      {"deep links", true},
      {"global shortcut", true},
      {"compose pre-warm", true},
  };
}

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
  nlohmann::json geometry = nlohmann::json::object();
  std::shared_ptr<DesktopShell> shell_host;
  std::optional<events::Forwarder> forwarder;
  std::unique_ptr<SessionWatch> session;
  std::shared_ptr<island::Island> island;
  menu::NativeMenu native_menu;
  deep_link::Links links{state, pool.get_executor(), link_hooks()};
  shortcut::GlobalShortcut compose_shortcut{state, [this] { quick_compose(); }};
  std::vector<std::string> start_urls;

  explicit Impl(ShellOptions o) : options(std::move(o)) {
    mark_main_thread();
    shell_host = std::make_shared<DesktopShell>(window_hooks(), state, options.app_id);
    if (options.consent_browser) {
      shell_host->open_consent_in(options.consent_origin, options.consent_browser);
    }
  }

  deep_link::WindowHooks link_hooks() {
    deep_link::WindowHooks hooks;
    hooks.focus_main = [this](std::optional<std::string> route) { return focus_main(route); };
    hooks.open_compose = [this](std::string draft) { return open_compose(draft); };
    return hooks;
  }

  bool current_russian() {
    std::lock_guard lock(state.language_mutex);
    return state.russian.value_or(false);
  }

  WindowHooks window_hooks() {
    WindowHooks hooks;
    hooks.focus_main = [this](std::optional<std::string> route) { return focus_main(route); };
    hooks.open_compose = [this](std::string draft) { return open_compose(draft); };
    hooks.dock_compose = [this](std::string draft, kernel::ComposeMode mode) {
      Window* main = main_window();
      if (!main) return false;
      run_script(*main, routes::dock_script(draft, static_cast<ComposeMode>(mode)));
      if (auto label = state.compose_label(draft)) {
        if (Window* compose = find(*label)) gtk_window_close(compose->window);
      }
      focus(*main);
      return true;
    };
    hooks.print = [this] {
      WindowKind kind{PrintWindow{}};
      return build(kind, kind.initial_route(), false) != nullptr;
    };
    hooks.has_main = [this] { return find("main") != nullptr; };
    hooks.close_compose = [this](std::string draft) {
      auto label = state.compose_label(draft);
      if (!label) return true;
      if (Window* compose = find(*label)) gtk_window_close(compose->window);
      return true;
    };
    hooks.set_enabled = [this](const std::map<std::string, bool>& enabled) {
      return native_menu.set_enabled(enabled);
    };
    hooks.set_accelerators = [this](const std::map<std::string, std::optional<std::string>>& set) {
      return native_menu.set_accelerators(set);
    };
    hooks.paste_plain = [this] {
      Window* focused = focused_window();
      if (focused) paste_plain(*focused);
      return focused != nullptr;
    };
    return hooks;
  }

  // ---- visibility ------------------------------------------------------------------------

  // The level for the synchronisation engine: 0 a window is focused, 1 the main window is on
  // screen, 2 hidden. `label` names the window an event concerns (empty: none).
  int visibility_level(std::string_view label, bool focused, bool closing) {
    for (auto& [name, window] : windows) {
      if (name == "meeting" || name == label) continue;
      if (gtk_window_is_active(window->window)) focused = true;
    }
    if (focused) return 0;
    Window* main = find("main");
    if (!main || closing || !gtk_widget_get_visible(GTK_WIDGET(main->window))) return 2;
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(main->window));
    if (!surface) return 1;
    // GTK reports no occlusion: a mapped window that is not minimised counts as on screen.
    bool shown = gdk_surface_get_mapped(surface) != 0;
    if (GDK_IS_TOPLEVEL(surface) &&
        (gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0) {
      shown = false;
    }
    if (session) shown = session->on_screen(shown);
    return shown ? 1 : 2;
  }

  void update_sync_visibility(std::string_view label, bool focused, bool closing) {
    const runtime::Runtime* rt = state.runtime();
    if (!rt) return;
    set_sync_visibility(*rt, static_cast<std::uint8_t>(visibility_level(label, focused, closing)));
  }

  static void on_active(GtkWindow* gtk_window, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* name =
        static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_window), "orvel-label"));
    if (!name) return;
    const std::string label = name;
    if (label == "print" || label == "meeting") return;
    self->update_sync_visibility(label, gtk_window_is_active(gtk_window) != 0, false);
  }

  static void on_surface_state(GdkSurface*, GParamSpec*, gpointer data) {
    static_cast<Impl*>(data)->update_sync_visibility({}, false, false);
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget))) {
      g_signal_connect(surface, "notify::state", G_CALLBACK(on_surface_state), data);
      g_signal_connect(surface, "notify::mapped", G_CALLBACK(on_surface_state), data);
    }
  }

  // ---- language --------------------------------------------------------------------------

  // Applies a language decision (main thread); an unchanged one does nothing.
  void apply_language(bool russian) {
    {
      std::lock_guard lock(state.language_mutex);
      if (!state.russian || *state.russian == russian) return;
      state.russian = russian;
    }
    auto titles = static_cast<std::int64_t>(native_menu.retitle(russian));
    for (auto& [label, window] : windows) {
      gtk_window_set_title(window->window, window_title(russian));
      ++titles;
    }
    if (const runtime::Runtime* rt = state.runtime()) {
      rt->set_notification_language(russian ? 1 : 0);
    }
    tray::retitle(russian);
    log::info(kLanguage, "native chrome language changed", {{"ru", russian}, {"titles", titles}});
  }

  // Reads "ui.language" through the dispatcher and applies the decision on the main thread.
  void language_task() {
    const runtime::Runtime* rt = state.runtime();
    if (!rt) {
      const bool ru = language::decide(std::nullopt);
      post_main([this, ru] { apply_language(ru); });
      return;
    }
    asio::co_spawn(
        executor(),
        [this, rt]() -> asio::awaitable<void> {
          auto calling = rt->dispatcher().call("settings.get", kernel::Caller::system(),
                                               nlohmann::json::object());
          auto answer = co_await std::move(calling);
          std::optional<std::string> setting;
          if (answer && answer->is_object()) {
            const auto global = answer->find("global");
            if (global != answer->end() && global->is_object()) {
              const auto value = global->find("ui.language");
              if (value != global->end() && value->is_string()) setting = value->get<std::string>();
            }
          }
          const bool ru = language::decide(setting);
          post_main([this, ru] { apply_language(ru); });
        },
        asio::detached);
  }

  asio::any_io_executor executor() { return pool.get_executor(); }

  Window* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Window* find(WebKitWebView* view) {
    auto it = labels.find(view);
    return it == labels.end() ? nullptr : find(it->second);
  }

  // ---- schemes ---------------------------------------------------------------------------

  static void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    g_object_ref(request);
    auto asset = assets::find(webkit_uri_scheme_request_get_path(request));
    if (!asset) {
      finish(request, 404, {}, {}, {});
      return;
    }
    std::vector<std::pair<std::string, std::string>> headers = {
        {"X-Content-Type-Options", "nosniff"}};
    if (asset->path.ends_with(".html")) {
      headers.emplace_back("Content-Security-Policy", assets::content_security_policy());
    }
    finish(request, 200, std::move(asset->bytes), asset->content_type, headers);
  }

  static void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->ipc_request(request);
  }

  void ipc_request(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    const std::vector<std::pair<std::string, std::string>> cors = {
        {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
        {"X-Content-Type-Options", "nosniff"},
        {"Cache-Control", "no-store"}};
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (!method || std::string_view(method) != "POST") {
      finish(request, 405, {}, {}, cors);
      return;
    }
    // Only the main frame of an app page holds the window's token; the label is the view's.
    Window* window = find(webkit_uri_scheme_request_get_web_view(request));
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    const char* page = window ? webkit_web_view_get_uri(window->view) : nullptr;
    const bool from_app = page && routes::navigation_allowed(page, false) &&
                          std::string_view(page).starts_with(kAppOrigin);
    // The host, the command and the token, all from the one URI.
    const std::optional<std::string> named =
        window ? ipc::request_command(webkit_uri_scheme_request_get_uri(request), window->token)
               : std::nullopt;
    if (!window || !from_app || !origin || std::string_view(origin) != kAppOrigin || !named) {
      log::warn(kIpc, "bridge request refused", {{"window", window ? window->label : ""}});
      finish(request, 403, {}, {}, cors);
      return;
    }
    const std::string& command = *named;
    if (!command_allowed(window->label, command)) {
      finish(request, 403, {}, {}, cors);
      return;
    }
    // Read on the main thread: a body no operation could take is refused unread.
    const std::optional<std::string> read = read_body(request, ops::kMaxCallBytes);
    if (!read) {
      log::warn(kIpc, "bridge request refused: body too large", {{"window", window->label}});
      finish(request, 413, {}, {}, cors);
      return;
    }
    const std::string& body = *read;
    auto reply = [request, cors](const kernel::OpResult& result) {
      std::string text = ipc::reply_text(result);
      post_main([request, cors, text = std::move(text)]() mutable {
        finish(request, 200, std::move(text), "application/json", cors);
      });
    };
    if (command == "op") {
      ipc::op(state, executor(), window->label, body, reply);
    } else if (command == "op_cancel") {
      ipc::op_cancel(state, executor(), window->label, body, reply);
    } else if (command == "op_stream") {
      // The outcome follows the frames on the page's own ordered path, then ends the request.
      const std::uint64_t number = ipc::channel_of(body);
      auto page = window->page;
      const std::uint64_t generation = page->load();
      auto outbox = window->outbox;
      auto settle = [this, request, cors, label = window->label, page, outbox, generation,
                     number](const kernel::OpResult& result) {
        std::string text = ipc::reply_text(result);
        enqueue(outbox, label, page, generation,
                "window.__orvelNative&&window.__orvelNative.settle(" + std::to_string(number) +
                    "," + text + ");");
        post_main([request, cors, text = std::move(text)]() mutable {
          finish(request, 200, std::move(text), "application/json", cors);
        });
      };
      ipc::op_stream(state, executor(), window->label, body, channel(*window, number), settle);
    } else {
      finish(request, 404, {}, {}, cors);
    }
  }

  // Frames for one page of one window; refused once the page is gone or reloaded.
  ipc::Channel channel(Window& window, std::uint64_t number) {
    auto page = window.page;
    auto outbox = window.outbox;
    const std::uint64_t generation = page->load();
    return [this, label = window.label, page, outbox, generation,
            number](const nlohmann::json& envelope) -> bool {
      if (page->load() != generation) return false;
      std::string script =
          "window.__orvelNative&&window.__orvelNative.frame(" + std::to_string(number) + "," +
          envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
      enqueue(outbox, label, page, generation, std::move(script));
      return true;
    };
  }

  // Queues a script for the page of `generation`; it runs on the main thread after every
  // script queued before it.
  void enqueue(const std::shared_ptr<Outbox>& outbox, const std::string& label,
               const std::shared_ptr<std::atomic<std::uint64_t>>& page, std::uint64_t generation,
               std::string script) {
    bool schedule = false;
    {
      std::lock_guard lock(outbox->mutex);
      outbox->pending.emplace_back(generation, std::move(script));
      schedule = !std::exchange(outbox->scheduled, true);
    }
    if (!schedule) return;
    post_main([this, outbox, label, page] { flush(outbox, label, page); });
  }

  void flush(const std::shared_ptr<Outbox>& outbox, const std::string& label,
             const std::shared_ptr<std::atomic<std::uint64_t>>& page) {
    std::vector<std::pair<std::uint64_t, std::string>> queued;
    {
      std::lock_guard lock(outbox->mutex);
      queued.swap(outbox->pending);
      outbox->scheduled = false;
    }
    Window* w = find(label);
    if (!w) return;
    const std::uint64_t current = page->load();
    std::string batch;
    for (auto& [meant, script] : queued) {
      if (meant == current) batch += script;
    }
    if (!batch.empty()) run_script(*w, batch);
  }

  static void on_img_request(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->img_request(request);
  }

  void img_request(WebKitURISchemeRequest* request) {
    g_object_ref(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    auto checked = protocols::image_token(method ? method : "GET",
                                          webkit_uri_scheme_request_get_path(request));
    auto answer = [request](ImageResponse response) {
      post_main([request, response = std::move(response)]() mutable {
        const auto headers = protocols::headers(response);
        finish(request, response.status, std::move(response.body), {}, headers);
      });
    };
    if (const auto* status = std::get_if<std::uint16_t>(&checked)) {
      answer(ImageResponse::bare(*status));
      return;
    }
    Window* window = find(webkit_uri_scheme_request_get_web_view(request));
    protocols::serve_image(state, executor(), window ? window->label : std::string(),
                           std::get<std::string>(checked), answer);
  }

  void register_schemes() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"orvel-app", "orvel-ipc", "orvel-img"}) {
      webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "orvel-app", on_app_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "orvel-ipc", on_ipc_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "orvel-img", on_img_request, this, nullptr);
  }

  // ---- windows ---------------------------------------------------------------------------

  void run_script(Window& window, const std::string& script) {
    webkit_web_view_evaluate_javascript(
        window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) { script_done(view, result); }, nullptr);
  }

  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    Window* window = self->find(view);
    const std::string label = window ? window->label : std::string();
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // Links leave only through the shell's own operations.
      log::warn(kWindows, "new window refused", {{"window", label}});
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* target = webkit_navigation_action_get_request(action);
    const char* uri = target ? webkit_uri_request_get_uri(target) : nullptr;
    const std::string_view url = uri ? uri : "";
    if (routes::navigation_allowed(url, false)) return FALSE;
    log::warn(kWindows, "navigation refused",
              {{"window", label}, {"scheme", std::string(routes::scheme_of(url))}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
    Window* window = static_cast<Impl*>(data)->find(view);
    log::error(
        kWindows, "web process ended",
        {{"window", window ? window->label : ""}, {"reason", static_cast<std::int64_t>(reason)}});
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    Window* window = self->find(view);
    if (!window) return;
    if (event == WEBKIT_LOAD_STARTED) {
      window->page->fetch_add(1);
      window->ready = false;
      if (const runtime::Runtime* rt = self->state.runtime()) rt->forget_window(window->label);
    } else if (event == WEBKIT_LOAD_FINISHED) {
      window->ready = true;
    }
  }

  static gboolean on_close_request(GtkWindow* gtk_window, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* name =
        static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_window), "orvel-label"));
    const std::string label = name ? name : "";
    return self->close_requested(label) ? TRUE : FALSE;
  }

  // True when the close is prevented (the window is hidden instead).
  bool close_requested(const std::string& label) {
    Window* window = find(label);
    if (!window) return false;
    if (label == "main") {
      flush_editors(*window);
      save_geometry(*window);
      gtk_widget_set_visible(GTK_WIDGET(window->window), FALSE);
      update_sync_visibility(label, false, true);
      return true;
    }
    if (label.starts_with("compose-")) {
      state.add_closing(label);
      flush_editors(*window);
      save_geometry(*window);
      gtk_widget_set_visible(GTK_WIDGET(window->window), FALSE);
      auto* boxed = new std::string(label);
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, kComposeDestroyMs,
          [](gpointer d) -> gboolean {
            auto* pair = static_cast<std::pair<Impl*, std::string>*>(d);
            Impl* impl = pair->first;
            if (impl->state.take_closing(pair->second)) {
              if (Window* w = impl->find(pair->second)) gtk_window_destroy(w->window);
            }
            return G_SOURCE_REMOVE;
          },
          new std::pair<Impl*, std::string>(this, *boxed),
          [](gpointer d) { delete static_cast<std::pair<Impl*, std::string>*>(d); });
      delete boxed;
      return true;
    }
    return false;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "orvel-label"));
    if (!name) return;
    const std::string label = name;
    self->destroyed(label);
  }

  void destroyed(const std::string& label) {
    Window* window = find(label);
    if (window) {
      window->page->fetch_add(1);
      labels.erase(window->view);
      windows.erase(label);
    }
    state.forget_window(label);
    if (const runtime::Runtime* rt = state.runtime()) rt->forget_window(label);
  }

  // A script for the window's current page, in order with its frames and events.
  void send(Window& window, std::string script) {
    enqueue(window.outbox, window.label, window.page, window.page->load(), std::move(script));
  }

  void flush_editors(Window& window) { run_script(window, kFlushScript); }

  void flush_all() {
    for (auto& [label, window] : windows) {
      flush_editors(*window);
      save_geometry(*window);
      gtk_widget_set_visible(GTK_WIDGET(window->window), FALSE);
    }
  }

  Window* build(const WindowKind& kind, const std::string& route, bool visible) {
    const std::string label = kind.label();
    if (Window* existing = find(label)) return existing;
    auto window = std::make_unique<Window>();
    window->label = label;
    window->token = random_token();
    const Size size = size_of(kind);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string source = assets::bridge_script() + "(\"" + window->token + "\");";
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* gtk_window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(gtk_window), window_title(current_russian()));
    int width = size.width;
    int height = size.height;
    bool maximized = false;
    bool fullscreen = false;
    if (auto key = geometry_key(label); key && geometry.contains(*key)) {
      const auto& saved = geometry[*key];
      width = std::max(size.min_width, saved_size(saved, "width", width));
      height = std::max(size.min_height, saved_size(saved, "height", height));
      maximized = saved_flag(saved, "maximized");
      fullscreen = saved_flag(saved, "fullscreen");
    }
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), width, height);
    gtk_widget_set_size_request(GTK_WIDGET(view), size.min_width, size.min_height);
    if (maximized) gtk_window_maximize(GTK_WINDOW(gtk_window));
    if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(gtk_window));
    gtk_window_set_child(GTK_WINDOW(gtk_window), GTK_WIDGET(view));
    g_object_set_data_full(G_OBJECT(gtk_window), "orvel-label", g_strdup(label.c_str()), g_free);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_terminated), this);
    g_signal_connect(gtk_window, "close-request", G_CALLBACK(on_close_request), this);
    g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(gtk_window, "notify::is-active", G_CALLBACK(on_active), this);
    if (label == "main") g_signal_connect(gtk_window, "realize", G_CALLBACK(on_realize), this);

    window->window = GTK_WINDOW(gtk_window);
    window->view = view;
    Window* raw = window.get();
    labels[view] = label;
    windows[label] = std::move(window);
    const std::string page = std::string(kAppOrigin) + "/index.html#" + route;
    webkit_web_view_load_uri(view, page.c_str());
    if (visible) gtk_widget_set_visible(gtk_window, TRUE);
    return raw;
  }

  void focus(Window& window) {
    gtk_widget_set_visible(GTK_WIDGET(window.window), TRUE);
    gtk_window_unminimize(window.window);
    if (!background_mode()) gtk_window_present(window.window);
  }

  // Shows the draft's compose window: the live one (a close under way is called off), else a
  // new one.
  bool open_compose(const std::string& draft_id) {
    const std::string label = state.compose_label(draft_id).value_or("compose-" + draft_id);
    if (Window* existing = find(label)) {
      state.set_compose_label(draft_id, label);
      state.take_closing(label);
      focus(*existing);
      return true;
    }
    WindowKind kind{ComposeWindow{draft_id}};
    state.forget_draft(draft_id);
    // An idle pre-warmed window takes the draft: only its page moves.
    const std::vector<std::string> taken = state.compose_labels();
    for (auto& [pool_label, pool] : windows) {
      if (!pool_label.starts_with(kPoolPrefix) ||
          std::find(taken.begin(), taken.end(), pool_label) != taken.end()) {
        continue;
      }
      state.set_compose_label(draft_id, pool_label);
      run_script(*pool, routes::navigate_script(kind.initial_route()));
      schedule_prewarm(kPrewarmAfterOpenMs);
      focus(*pool);
      return true;
    }
    state.set_compose_label(draft_id, kind.label());
    Window* built = build(kind, kind.initial_route(), true);
    if (!built) {
      state.forget_draft(draft_id);
      return false;
    }
    schedule_prewarm(kPrewarmAfterOpenMs);
    focus(*built);
    return true;
  }

  Window* main_window() {
    if (Window* main = find("main")) return main;
    WindowKind kind{MainWindow{}};
    return build(kind, kind.initial_route(), true);
  }

  bool focus_main(const std::optional<std::string>& route) {
    Window* main = main_window();
    if (!main) return false;
    if (route) {
      if (auto accepted = routes::app_route(*route)) {
        run_script(*main, routes::navigate_script(*accepted));
      } else {
        log::warn(kWindows, "focus_main: route refused");
      }
    }
    if (island) island->note_main_forward();
    focus(*main);
    return true;
  }

  // The meeting window as the island takes it: built hidden, its page transparent.
  island::Windows island_windows() {
    return {
        .find = [this]() -> GtkWindow* {
          Window* meeting = find("meeting");
          return meeting ? meeting->window : nullptr;
        },
        .build_hidden = [this]() -> GtkWindow* {
          WindowKind kind{MeetingWindow{}};
          Window* meeting = build(kind, kind.initial_route(), false);
          if (!meeting) return nullptr;
          const GdkRGBA clear{0, 0, 0, 0};
          webkit_web_view_set_background_color(meeting->view, &clear);
          return meeting->window;
        },
        .tell_refresh =
            [this] {
              Window* meeting = find("meeting");
              if (!meeting) return false;
              run_script(*meeting, "window.dispatchEvent(new Event(\"orvel:meeting\"));");
              return true;
            },
        .destroy =
            [this] {
              Window* meeting = find("meeting");
              if (!meeting) return false;
              gtk_window_destroy(meeting->window);
              return true;
            },
    };
  }

  // ---- menu, links and the compose shortcut --------------------------------------------

  // The first application window holding the keyboard focus; never the meeting island. A
  // window being hidden may still report the focus until the focus-out arrives: it does not
  // count.
  Window* focused_window() {
    for (auto& [label, window] : windows) {
      if (label != "meeting" && gtk_widget_get_visible(GTK_WIDGET(window->window)) &&
          gtk_window_is_active(window->window)) {
        return window.get();
      }
    }
    return nullptr;
  }

  // "orvel://action" to the focused window, or to every window when none has focus.
  void send_action(const std::string& payload) {
    const std::string script =
        "window.__orvelNative&&window.__orvelNative.event(\"orvel://action\"," + payload + ");";
    if (Window* focused = focused_window()) {
      send(*focused, script);
      return;
    }
    for (auto& [label, window] : windows) send(*window, script);
  }

  void emit_action(const std::string& command) {
    send_action(events::ui_event(kernel::ActionEvent{command}).payload);
  }

  // A click on a menu item (main thread).
  void on_menu_event(const std::string& id) {
    if (id == menu::kQuitCommand) {
      quit();
      return;
    }
    if (id.starts_with(menu::kStandardPrefix)) {
      standard_item(id);
      return;
    }
    if (!menu::find_row(id)) return;
    emit_action(id);
    if (id == "compose.pastePlain" || id == "compose.pasteMarkdown") {
      if (Window* focused = focused_window()) paste_later(focused->label);
    }
  }

  // The standard items work on the focused window's page and windows.
  void standard_item(std::string_view id) {
    Window* focused = focused_window();
    static constexpr std::pair<std::string_view, const char*> kEditing[] = {
        {"std.undo", WEBKIT_EDITING_COMMAND_UNDO},
        {"std.redo", WEBKIT_EDITING_COMMAND_REDO},
        {"std.cut", WEBKIT_EDITING_COMMAND_CUT},
        {"std.copy", WEBKIT_EDITING_COMMAND_COPY},
        {"std.paste", WEBKIT_EDITING_COMMAND_PASTE},
        {"std.selectAll", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
    for (const auto& [name, command] : kEditing) {
      if (id == name) {
        if (focused) webkit_web_view_execute_editing_command(focused->view, command);
        return;
      }
    }
    if (id == "std.about") {
      gtk_show_about_dialog(focused ? focused->window : nullptr, "program-name", "orvel", nullptr);
    } else if (id == "std.front") {
      for (auto& [label, window] : windows) {
        if (label != "meeting" && gtk_widget_get_visible(GTK_WIDGET(window->window))) {
          gtk_window_present(window->window);
        }
      }
    } else if (!focused) {
      return;
    } else if (id == "std.close") {
      gtk_window_close(focused->window);
    } else if (id == "std.minimize") {
      gtk_window_minimize(focused->window);
    } else if (id == "std.zoom") {
      if (gtk_window_is_maximized(focused->window)) {
        gtk_window_unmaximize(focused->window);
      } else {
        gtk_window_maximize(focused->window);
      }
    } else if (id == "std.fullscreen") {
      gtk_window_fullscreen(focused->window);
    }
  }

  // Pastes the clipboard into the page as plain text (WebKit's own editing command).
  static void paste_plain(Window& window) {
    webkit_web_view_execute_editing_command(window.view,
                                            WEBKIT_EDITING_COMMAND_PASTE_AS_PLAIN_TEXT);
  }

  // The page handles the menu's key first; the paste follows once it has.
  void paste_later(const std::string& label) {
    constexpr guint kPasteDelayMs = 60;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kPasteDelayMs,
        [](gpointer d) -> gboolean {
          auto* pair = static_cast<std::pair<Impl*, std::string>*>(d);
          if (Window* window = pair->first->find(pair->second)) paste_plain(*window);
          return G_SOURCE_REMOVE;
        },
        new std::pair<Impl*, std::string>(this, label),
        [](gpointer d) { delete static_cast<std::pair<Impl*, std::string>*>(d); });
  }

  // The global shortcut was pressed.
  void quick_compose() {
    if (!focus_main(std::nullopt)) {
      log::warn(kShortcut, "quick compose: main window not shown", {{"code", "INTERNAL"}});
    }
    emit_action("compose.new");
  }

  // ---- geometry --------------------------------------------------------------------------

  std::optional<std::filesystem::path> geometry_file() const {
    if (!paths) return std::nullopt;
    return paths->logs_dir / ".window-state.json";
  }

  void load_geometry() {
    auto file = geometry_file();
    if (!file) return;
    std::ifstream in(*file);
    if (!in) return;
    auto read = nlohmann::json::parse(in, nullptr, false);
    if (read.is_object()) geometry = std::move(read);
  }

  void save_geometry(Window& window) {
    auto key = geometry_key(window.label);
    if (!key || !gtk_widget_get_visible(GTK_WIDGET(window.window))) return;
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window.window, &width, &height);
    nlohmann::json entry = {{"width", width},
                            {"height", height},
                            {"maximized", gtk_window_is_maximized(window.window) != 0},
                            {"fullscreen", gtk_window_is_fullscreen(window.window) != 0}};
    geometry[*key] = std::move(entry);
    auto file = geometry_file();
    if (!file) return;
    std::error_code ignored;
    std::filesystem::create_directories(file->parent_path(), ignored);
    const auto temp = file->string() + ".tmp";
    {
      std::ofstream out(temp, std::ios::trunc);
      out << geometry.dump();
      if (!out) return;
    }
    std::filesystem::rename(temp, *file, ignored);
  }

  // ---- setup and lifecycle ---------------------------------------------------------------

  class Forwarding final : public events::Emitter {
   public:
    explicit Forwarding(Impl* impl) : impl_(impl) {}
    void emit_all(const std::string& name, const std::string& payload) override {
      std::string script = "window.__orvelNative&&window.__orvelNative.event(" +
                           routes::js_string(name) + "," + payload + ");";
      post_main([impl = impl_, script = std::move(script)] {
        for (auto& [label, window] : impl->windows) impl->send(*window, script);
      });
    }
    void emit_action(const std::string& payload) override {
      post_main([impl = impl_, payload] { impl->send_action(payload); });
    }

    void settings_changed() override {
      impl_->language_task();
      impl_->compose_shortcut.refresh(impl_->executor());
    }

   private:
    Impl* impl_;
  };

  void setup() {
    if (setup_done) return;
    setup_done = true;
    // Hidden windows keep the primary instance; only a quit ends it.
    g_application_hold(G_APPLICATION(app));
    register_schemes();
    const bool start_russian = language::prefers_russian();
    auto builder = runtime::RuntimeBuilder::from_env();
    if (builder) {
      builder->fresh_start = options.fresh_start;
      builder->sign_in.shell = shell_host;
      builder->update_backend = updater::create();
      builder->notifier = notifier::create(start_russian);
      auto extra = options.extra_ops;
      auto host = shell_host;
      builder->register_ops = [extra, host](kernel::Registry& registry) {
        if (extra) extra(registry);
        ops::register_ops(registry, host, &system_formats::current);
        runtime::wiring::register_all(registry);
      };
      if (options.configure) options.configure(*builder);
    }
    // The hand-over blocks the main thread until the runtime has started or failed.
    std::expected<runtime::Runtime, runtime::StartError> started =
        builder ? std::move(*builder).build(executor())
                : std::expected<runtime::Runtime, runtime::StartError>(
                      std::unexpected(builder.error()));
    {
      std::lock_guard lock(state.language_mutex);
      state.russian = start_russian;
    }
    if (started) {
      started->set_notification_language(start_russian ? 1 : 0);
      system_formats::tell_compose(*started, system_formats::read());
      forwarder = events::spawn_forwarder(executor(), started->output_bus().subscribe(),
                                          std::make_shared<Forwarding>(this));
      state.set_runtime(*started);
      const runtime::Runtime* rt = state.runtime();
      session = std::make_unique<SessionWatch>([this] { update_sync_visibility({}, false, false); },
                                               [rt] { rt->wake(); });
      island = island::spawn(rt->ctx(), island_windows());
      if (options.started) options.started(*rt, executor());
      language_task();
    } else {
      log::error(kLifecycle, "runtime failed to start", {{"error", started.error().display()}});
      std::fprintf(stderr, "orvel: runtime not started: %s\n", started.error().display().c_str());
      recovery::offer(app, started.error(), start_russian, options.recovery);
    }
    if (auto installed = tray::install(tray_hooks(), start_russian); !installed) {
      log::warn("orvel_desktop", "tray icon not installed", {{"error", installed.error()}});
    }
    if (!native_menu.build(app, start_russian,
                           [this](const std::string& id) { on_menu_event(id); })) {
      log::error(kLifecycle, "menu not built");
    }
    if (Window* main = main_window()) focus(*main);
    shell_host->apply_badge(false, 0);
    links.install(std::exchange(start_urls, {}));
    links.flush_pending();
    compose_shortcut.refresh(executor());
    schedule_prewarm(kPrewarmAtStartMs);
  }

  // ---- compose pre-warm ------------------------------------------------------------------

  // Keeps one idle compose window built ahead and hidden, so that opening a draft only moves
  // its page. One run builds at most one.
  void prewarm() {
    const std::vector<std::string> taken = state.compose_labels();
    for (const auto& [label, window] : windows) {
      if (label.starts_with(kPoolPrefix) &&
          std::find(taken.begin(), taken.end(), label) == taken.end()) {
        return;
      }
    }
    const std::uint32_t n = state.pool_counter.fetch_add(1) + 1;
    WindowKind kind{ComposePoolWindow{n}};
    if (!build(kind, kind.initial_route(), false)) {
      log::warn(kWindows, "compose pre-warm failed", {{"error", "window not built"}});
    }
  }

  void schedule_prewarm(guint delay_ms) {
    if (!options.prewarm_compose) return;
    g_timeout_add(
        delay_ms,
        [](gpointer d) -> gboolean {
          auto* self = static_cast<Impl*>(d);
          if (!self->stopped) self->prewarm();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  tray::Hooks tray_hooks() {
    tray::Hooks hooks;
    hooks.focus_main = [this]() -> std::expected<void, kernel::ApiError> {
      if (focus_main(std::nullopt)) return {};
      return std::unexpected(
          kernel::ApiError(kernel::ErrorCode::kInternal, "main window not shown"));
    };
    hooks.emit_action = [this](const std::string& command) {
      Forwarding(this).emit_action(events::ui_event(kernel::ActionEvent{command}).payload);
    };
    hooks.quit = [this] { quit(); };
    return hooks;
  }

  void quit() {
    if (quitting.exchange(true)) return;
    log::info(kLifecycle, "quitting: editors flush first");
    flush_all();
    g_timeout_add(
        kQuitDelayMs,
        [](gpointer d) -> gboolean {
          g_application_quit(G_APPLICATION(static_cast<Impl*>(d)->app));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    if (g_application_command_line_get_is_remote(line)) {
      log::info(kLifecycle, "second instance",
                {{"args", static_cast<std::int64_t>(argc > 0 ? argc - 1 : 0)}});
      self->links.handle_urls(deep_link::second_instance_links(args));
      if (!self->focus_main(std::nullopt)) {
        log::warn(kLifecycle, "second instance: main window not shown", {{"code", "INTERNAL"}});
      }
      return 0;
    }
    if (!args.empty()) self->start_urls.assign(args.begin() + 1, args.end());
    self->setup();
    return 0;
  }

  // Links opened through the desktop (the scheme handlers of the desktop entry).
  static void on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
      gchar* uri = g_file_get_uri(files[i]);
      if (uri) urls.emplace_back(uri);
      g_free(uri);
    }
    self->links.handle_urls(urls);
  }

  static gboolean on_signal(gpointer data) {
    static_cast<Impl*>(data)->quit();
    return G_SOURCE_CONTINUE;
  }

  static void on_query_end(GtkApplication*, gpointer data) { static_cast<Impl*>(data)->quit(); }

  // The shell whose display loss ends the process; one lives at a time.
  static inline std::atomic<Impl*> live{nullptr};

  // The X server went away under the shell: the runtime still shuts down as on a quit.
  static void display_lost() {
    Impl* self = live.exchange(nullptr);
    if (self) {
      log::warn(kLifecycle, "display connection lost: shutting down");
      self->stop();
      self->guards.release();
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
  }

  bool make_app() {
    if (!gtk_init_check()) return false;
    if (GdkDisplay* display = gdk_display_get_default();
        display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") {
      live.store(this);
      display_loss::install(&Impl::display_lost);
    }
    // Without a session bus the instance cannot be single; it still runs.
    GApplicationFlags flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN |
                                                             G_APPLICATION_HANDLES_COMMAND_LINE);
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) {
      flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
    } else {
      g_object_unref(bus);
    }
    app = gtk_application_new(options.app_id.c_str(), flags);
    g_object_set(app, "register-session", TRUE, nullptr);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), this);
    g_signal_connect(app, "open", G_CALLBACK(on_open), this);
    g_signal_connect(app, "query-end", G_CALLBACK(on_query_end), this);
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    if (auto builder = runtime::RuntimeBuilder::from_env()) {
      paths = builder->paths;
      load_geometry();
    }
    return true;
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    if (options.stopping) options.stopping();
    if (const runtime::Runtime* rt = state.runtime()) {
      const auto report = rt->shutdown(runtime::Runtime::kShutdownTimeout);
      log::info(kLifecycle, "shell exit",
                {{"timed_out", static_cast<std::int64_t>(report.timed_out.size())}});
      if (options.stopped) options.stopped(report);
    }
    tray::remove();
    if (forwarder) forwarder->stop();
    pool.stop();
    pool.join();
  }
};

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Shell::~Shell() {
  Impl* self = impl_.get();
  Impl::live.compare_exchange_strong(self, nullptr);
  impl_->stop();
  // Destroying one window moves the focus and the state of the others: none of the shell's
  // handlers may run on a window already gone.
  for (auto& [label, window] : impl_->windows) {
    g_signal_handlers_disconnect_by_data(window->window, impl_.get());
    g_signal_handlers_disconnect_by_data(window->view, impl_.get());
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window->window))) {
      g_signal_handlers_disconnect_by_data(surface, impl_.get());
    }
    g_object_set_data(G_OBJECT(window->window), "orvel-label", nullptr);
  }
  for (auto& [label, window] : impl_->windows) gtk_window_destroy(window->window);
  impl_->windows.clear();
  if (impl_->app) g_object_unref(impl_->app);
}

int Shell::run(int argc, char** argv) {
  if (!impl_->make_app()) {
    std::fprintf(stderr, "orvel: the display cannot be opened (DISPLAY=%s)\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "");
    return kNoDisplay;
  }
  if (impl_->paths) {
    impl_->guards = runtime::logging::init_with(impl_->paths->logs_dir,
                                                impl_->paths->diagnostics_dir(), "orvel");
  }
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  impl_->stop();
  impl_->guards.release();
  return status;
}

bool Shell::start() {
  if (!impl_->make_app()) return false;
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    if (error) g_error_free(error);
    return false;
  }
  impl_->setup();
  return true;
}

bool Shell::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  // Waits in the loop's own poll, so work posted from other threads and WebKit's messages
  // run the moment they arrive, as under the application's loop; the tick bounds the wait
  // for conditions that change without waking the loop.
  const guint tick = g_timeout_add(
      1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) {
      met = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return met;
}

void Shell::pump_for(std::chrono::milliseconds duration) {
  pump_until([] { return false; }, duration);
}

std::optional<std::string> Shell::eval(std::string_view label, std::string_view body,
                                       std::chrono::milliseconds timeout) {
  Window* window = impl_->find(label);
  if (!window) return std::nullopt;
  struct Wait {
    bool done = false;
    std::optional<std::string> json;
  };
  auto wait = std::make_shared<Wait>();
  auto* hold = new std::shared_ptr<Wait>(wait);
  const std::string text(body);
  webkit_web_view_call_async_javascript_function(
      window->view, text.c_str(), static_cast<gssize>(text.size()), nullptr, nullptr, nullptr,
      nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Wait>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          if (jsc_value_is_undefined(value)) {
            (*held)->json = "null";
          } else {
            gchar* json = jsc_value_to_json(value, 0);
            (*held)->json = json ? json : "null";
            g_free(json);
          }
          g_object_unref(value);
        } else {
          (*held)->json = std::nullopt;
          if (error) {
            nlohmann::json failure = {{"jsError", error->message}};
            (*held)->json = failure.dump();
          }
        }
        if (error) g_error_free(error);
        (*held)->done = true;
        delete held;
      },
      hold);
  if (!pump_until([&] { return wait->done; }, timeout)) return std::nullopt;
  return wait->json;
}

bool Shell::page_ready(std::string_view label) {
  Window* window = impl_->find(label);
  if (!window || !window->ready) return false;
  auto answer = eval(label, "return document.getElementById('status')?.textContent ?? '';",
                     std::chrono::seconds(5));
  return answer && *answer == "\"ready\"";
}

bool Shell::has_window(std::string_view label) const { return impl_->find(label) != nullptr; }

bool Shell::visible(std::string_view label) const {
  Window* window = impl_->find(label);
  return window && gtk_widget_get_visible(GTK_WIDGET(window->window));
}

std::string Shell::uri(std::string_view label) const {
  Window* window = impl_->find(label);
  const char* uri = window ? webkit_web_view_get_uri(window->view) : nullptr;
  return uri ? uri : "";
}

std::vector<std::string> Shell::labels() const {
  std::vector<std::string> out;
  for (const auto& [label, window] : impl_->windows) out.push_back(label);
  return out;
}

bool Shell::snapshot(std::string_view label, const std::string& path) {
  Window* window = impl_->find(label);
  if (!window) return false;
  struct Wait {
    bool done = false;
    bool saved = false;
    std::string path;
  };
  auto wait = std::make_shared<Wait>();
  wait->path = path;
  auto* hold = new std::shared_ptr<Wait>(wait);
  webkit_web_view_get_snapshot(
      window->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* held = static_cast<std::shared_ptr<Wait>*>(data);
        GdkTexture* texture =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (texture) {
          (*held)->saved = gdk_texture_save_to_png(texture, (*held)->path.c_str()) != 0;
          g_object_unref(texture);
        }
        (*held)->done = true;
        delete held;
      },
      hold);
  pump_until([&] { return wait->done; }, std::chrono::seconds(10));
  return wait->saved;
}

void Shell::reload(std::string_view label) {
  if (Window* window = impl_->find(label)) {
    window->ready = false;
    webkit_web_view_reload(window->view);
  }
}

void Shell::request_close(std::string_view label) {
  if (Window* window = impl_->find(label)) gtk_window_close(window->window);
}

void Shell::flush_all() { impl_->flush_all(); }

bool Shell::open(const WindowKind& kind, bool visible) {
  if (const auto* compose = std::get_if<ComposeWindow>(&kind.get())) {
    return impl_->open_compose(compose->draft_id);
  }
  return impl_->build(kind, kind.initial_route(), visible) != nullptr;
}

bool Shell::focus_main(std::optional<std::string> route) { return impl_->focus_main(route); }

void Shell::stop() { impl_->stop(); }

menu::NativeMenu& Shell::menu_bar() { return impl_->native_menu; }

void Shell::activate(std::string_view action) {
  g_action_group_activate_action(G_ACTION_GROUP(impl_->app), std::string(action).c_str(), nullptr);
}

void Shell::handle_urls(const std::vector<std::string>& urls) { impl_->links.handle_urls(urls); }

void Shell::apply_shortcut(const std::string& text) { impl_->compose_shortcut.apply(text); }

AppState& Shell::state() { return impl_->state; }

DesktopShell& Shell::host() { return *impl_->shell_host; }

int Shell::visibility_now() { return impl_->visibility_level({}, false, false); }

}  // namespace orvel::desktop
