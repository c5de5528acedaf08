// The shell's windows: building them, closing and destroying them, their saved geometry,
// the visibility the synchronisation engine is told, focus and the compose pre-warm.
#include "shell_impl.h"

#include <algorithm>
#include <array>
#include <expected>
#include <filesystem>
#include <fstream>
#include <random>

#include "assets.h"
#include "main_thread.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "routes.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kWindows = "orvel_desktop::windows";
constexpr const char* kFlushScript = "window.dispatchEvent(new Event(\"pagehide\"));";
constexpr guint kComposeDestroyMs = 1500;
// A second compose pre-warm follows 1 s after each compose window is opened.
constexpr guint kPrewarmAfterOpenMs = 1000;
constexpr std::string_view kPoolPrefix = "compose-pool-";
// More ends of a window's web process than this within the span and the page is not loaded
// again: it would only end once more.
constexpr std::size_t kReloadsWithin = 3;
constexpr auto kEndsWithin = std::chrono::minutes(1);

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

// Ends one page script's evaluation; a failure is an expected loss (the page went away).
void script_done(GObject* view, GAsyncResult* result, const char* failed) {
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value) g_object_unref(value);
  if (error) {
    log::debug(kLifecycle, failed, {{"error", error->message}});
    g_error_free(error);
  }
}

// The notice of a page loaded again after its web process ended, first in its body.
std::string ended_notice_script(const std::string& why) {
  const std::string text = std::string(kPageEndedText) + " (" + why +
                           ") and was loaded again; what was typed in it and not saved is lost.";
  return "(() => { const note = document.createElement('p'); note.id = 'page-ended'; "
         "note.setAttribute('role', 'alert'); note.className = 'error'; note.textContent = " +
         nlohmann::json(text).dump() + "; document.body.prepend(note); })();";
}

}  // namespace

// The level for the synchronisation engine: 0 a window is focused, 1 the main window is on
// screen, 2 hidden. `label` names the window an event concerns (empty: none).
int Shell::Impl::visibility_level(std::string_view label, bool focused, bool closing) {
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

void Shell::Impl::update_sync_visibility(std::string_view label, bool focused, bool closing) {
  const runtime::Runtime* rt = state.runtime();
  if (!rt) return;
  set_sync_visibility(*rt, static_cast<std::uint8_t>(visibility_level(label, focused, closing)));
}

void Shell::Impl::on_active(GtkWindow* gtk_window, GParamSpec*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* name =
      static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_window), "orvel-label"));
  if (!name) return;
  const std::string label = name;
  if (label == "print" || label == "meeting") return;
  self->update_sync_visibility(label, gtk_window_is_active(gtk_window) != 0, false);
}

void Shell::Impl::on_surface_state(GdkSurface*, GParamSpec*, gpointer data) {
  static_cast<Impl*>(data)->update_sync_visibility({}, false, false);
}

void Shell::Impl::on_realize(GtkWidget* widget, gpointer data) {
  if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(widget))) {
    g_signal_connect(surface, "notify::state", G_CALLBACK(on_surface_state), data);
    g_signal_connect(surface, "notify::mapped", G_CALLBACK(on_surface_state), data);
  }
}

void Shell::Impl::run_script(Window& window, const std::string& script, const char* failed) {
  webkit_web_view_evaluate_javascript(
      window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        script_done(view, result, static_cast<const char*>(data));
      },
      const_cast<char*>(failed));
}

void Shell::Impl::run_in_page(Window& window, const std::string& script) {
  if (window.ready) {
    run_script(window, script);
  } else {
    window.when_loaded.push_back(script);
  }
}

gboolean Shell::Impl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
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

// A page whose web process ended shows nothing and answers nothing: it is loaded again and
// says what happened, so that a lost edit or a blank window is never silent. One that ends
// again and again would reload forever: the window then says so without a page.
void Shell::Impl::on_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Window* window = self->find(view);
  log::error(
      kWindows, "web process ended",
      {{"window", window ? window->label : ""}, {"reason", static_cast<std::int64_t>(reason)}});
  if (!window || self->quitting.load() || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(window->ends, [&](auto at) { return now - at > kEndsWithin; });
  window->ends.push_back(now);
  const std::string why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                              ? "it used more memory than it may"
                              : "its web process crashed";
  window->ready = false;
  if (window->ends.size() > kReloadsWithin) {
    log::error(kWindows, "page not loaded again: its web process keeps ending",
               {{"window", window->label}});
    const std::string html = "<!doctype html><meta charset=\"utf-8\"><p role=\"alert\">" +
                             std::string(kPageEndedText) + " (" + why +
                             ") again and again; it is not loaded again. Close this window, or "
                             "quit orvel and start it again.</p>";
    webkit_web_view_load_alternate_html(view, html.c_str(), "about:blank", nullptr);
    return;
  }
  window->ended = why;
  webkit_web_view_reload(view);
}

GtkWidget* Shell::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void Shell::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  Window* window = self->find(view);
  if (!window) return;
  if (event == WEBKIT_LOAD_STARTED) {
    window->page->fetch_add(1);
    window->ready = false;
    if (const runtime::Runtime* rt = self->state.runtime()) rt->forget_window(window->label);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    window->ready = true;
    if (auto why = std::exchange(window->ended, std::nullopt)) {
      self->run_script(*window, ended_notice_script(*why));
    }
    for (const std::string& script : std::exchange(window->when_loaded, {})) {
      self->run_script(*window, script);
    }
  }
}

gboolean Shell::Impl::on_close_request(GtkWindow* gtk_window, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* name =
      static_cast<const char*>(g_object_get_data(G_OBJECT(gtk_window), "orvel-label"));
  const std::string label = name ? name : "";
  return self->close_requested(label) ? TRUE : FALSE;
}

// True when the close is prevented (the window is hidden instead).
bool Shell::Impl::close_requested(const std::string& label) {
  Window* window = find(label);
  if (!window) return false;
  if (label == "main") {
    // With no runtime behind it a hidden window would leave a process that does nothing:
    // closing it ends the shell, with the failed start's status.
    if (state.start_failure()) {
      quit();
      return true;
    }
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
    // The shell keeps the timer's id: a shell gone before it fires takes the timer with it,
    // so the timer never reaches into a shell that no longer exists.
    const guint id = g_timeout_add_full(
        G_PRIORITY_DEFAULT, kComposeDestroyMs,
        [](gpointer d) -> gboolean {
          auto* pair = static_cast<std::pair<Impl*, std::string>*>(d);
          Impl* impl = pair->first;
          impl->source_ran();
          if (impl->state.take_closing(pair->second)) {
            if (Window* w = impl->find(pair->second)) gtk_window_destroy(w->window);
          }
          return G_SOURCE_REMOVE;
        },
        new std::pair<Impl*, std::string>(this, label),
        [](gpointer d) { delete static_cast<std::pair<Impl*, std::string>*>(d); });
    keep_source(id);
    return true;
  }
  return false;
}

void Shell::Impl::on_destroy(GtkWidget* widget, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* name = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "orvel-label"));
  if (!name) return;
  const std::string label = name;
  self->destroyed(label);
}

void Shell::Impl::destroyed(const std::string& label) {
  Window* window = find(label);
  if (window) {
    window->page->fetch_add(1);
    labels.erase(window->view);
    windows.erase(label);
  }
  state.forget_window(label);
  if (const runtime::Runtime* rt = state.runtime()) rt->forget_window(label);
}

void Shell::Impl::flush_editors(Window& window) {
  run_script(window, kFlushScript, "flush script not evaluated");
}

void Shell::Impl::flush_all() {
  for (auto& [label, window] : windows) {
    flush_editors(*window);
    save_geometry(*window);
    gtk_widget_set_visible(GTK_WIDGET(window->window), FALSE);
  }
}

Window* Shell::Impl::build(const WindowKind& kind, const std::string& route, bool visible) {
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
  // Over a runtime that did not start, every call answers only that: the page's header
  // learns why from here. Written as ASCII JSON, so that no text of the error can end the
  // literal.
  if (const auto why = state.start_failure()) {
    const std::string told =
        "Object.defineProperty(window, \"__orvelStartFailure\", { value: " +
        nlohmann::json(*why).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + " });";
    WebKitUserScript* failure =
        webkit_user_script_new(told.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, failure);
    webkit_user_script_unref(failure);
  }
  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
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

void Shell::Impl::focus(Window& window) {
  gtk_widget_set_visible(GTK_WIDGET(window.window), TRUE);
  gtk_window_unminimize(window.window);
  if (!background_mode()) gtk_window_present(window.window);
}

// Shows the draft's compose window: the live one (a close under way is called off), else a
// new one.
bool Shell::Impl::open_compose(const std::string& draft_id) {
  // The mapped window first; when the map names none that still exists, the draft's own
  // "compose-" window, so one draft never gets a second window.
  const std::optional<std::string> mapped = state.compose_label(draft_id);
  Window* existing = mapped ? find(*mapped) : nullptr;
  std::string label = existing ? *mapped : "compose-" + draft_id;
  if (!existing) existing = find(label);
  if (existing) {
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
    run_in_page(*pool, routes::navigate_script(kind.initial_route()));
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

Window* Shell::Impl::main_window() {
  if (Window* main = find("main")) return main;
  WindowKind kind{MainWindow{}};
  return build(kind, kind.initial_route(), true);
}

bool Shell::Impl::focus_main(const std::optional<std::string>& route) {
  // Noted before the window is had: the island reads it to leave the focus where it went.
  if (island) island->note_main_forward();
  Window* main = main_window();
  if (!main) return false;
  if (route) {
    if (auto accepted = routes::app_route(*route)) {
      run_in_page(*main, routes::navigate_script(*accepted));
    } else {
      log::warn(kWindows, "focus_main: route refused");
    }
  }
  focus(*main);
  return true;
}

// Prints the main window's page through the web view's own print panel; a "print" window
// goes first, and none is ever built. The panel runs a loop of its own until it is answered,
// so it opens on a later turn of the main loop and this only asks: the caller waiting for
// the main thread is not held until the person answers.
PrintAnswer Shell::Impl::print_main() {
  if (Window* print = find("print")) gtk_window_destroy(print->window);
  Window* main = find("main");
  if (!main) return PrintAnswer::kNoMainWindow;
  // One panel at a time: a request while it is open is already answered by it.
  if (printing) return PrintAnswer::kAsked;
  WebKitPrintOperation* operation = webkit_print_operation_new(main->view);
  if (!operation) return PrintAnswer::kFailed;
  g_signal_connect(operation, "failed",
                   G_CALLBACK(+[](WebKitPrintOperation*, GError* error, gpointer) {
                     log::warn(kWindows, "window operation failed",
                               {{"error", error ? error->message : "printing failed"}});
                   }),
                   nullptr);
  struct Job {
    Impl* impl;
    WebKitPrintOperation* operation;
    GtkWindow* parent;
  };
  printing = true;
  // The shell keeps the idle job's id: a shell gone before the panel's turn takes the job
  // along (its operation and window references go with it).
  keep_source(g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        auto* job = static_cast<Job*>(d);
        job->impl->source_ran();
        Window* main = job->impl->find("main");
        if (main && main->window == job->parent) {
          webkit_print_operation_run_dialog(job->operation, job->parent);
        }
        job->impl->printing = false;
        return G_SOURCE_REMOVE;
      },
      new Job{this, operation, GTK_WINDOW(g_object_ref(main->window))},
      [](gpointer d) {
        auto* job = static_cast<Job*>(d);
        // Printing, once chosen, holds the operation itself until it is done.
        g_object_unref(job->operation);
        g_object_unref(job->parent);
        delete job;
      }));
  return PrintAnswer::kAsked;
}

// An open print panel would hold the exit until someone answers it: it is closed, which
// cancels the printing it offered.
void Shell::Impl::close_print_panel() {
  if (!printing) return;
  const GType panel = g_type_from_name("GtkPrintUnixDialog");
  if (panel == 0) return;
  std::vector<GtkWindow*> open;
  GListModel* toplevels = gtk_window_get_toplevels();
  for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
    auto* window = static_cast<GtkWindow*>(g_list_model_get_item(toplevels, i));
    if (G_TYPE_CHECK_INSTANCE_TYPE(window, panel)) {
      open.push_back(window);
    } else {
      g_object_unref(window);
    }
  }
  for (GtkWindow* window : open) {
    gtk_window_close(window);
    g_object_unref(window);
  }
}

// The meeting window as the island takes it: built hidden, its page transparent.
island::Windows Shell::Impl::island_windows() {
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

std::optional<std::filesystem::path> Shell::Impl::geometry_file() const {
  if (!paths) return std::nullopt;
  return paths->logs_dir / ".window-state.json";
}

void Shell::Impl::load_geometry() {
  auto file = geometry_file();
  if (!file) return;
  std::ifstream in(*file, std::ios::binary);
  if (!in) return;
  // Read on the file's own stream, where a read error (a folder in the file's place) marks
  // the stream; the parser reading the buffer itself would let that error escape and end
  // the start.
  std::string text;
  std::array<char, 65536> chunk{};
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return;
  // Read as every JSON text this application stores is read (no byte-order mark, the
  // nesting budget); a text that does not read is no saved state.
  auto read = contract::parse_json(text);
  if (read && read->is_object()) geometry = std::move(*read);
}

namespace {

constexpr std::uint32_t kWindowIconSide = 1024;

// The icon as a PNG file, written whole under another name and then moved into place, so a
// later start never finds half of it.
std::expected<void, std::string> write_window_icon(const std::filesystem::path& file) {
  std::vector<std::uint8_t> pixels = tray::tile_rgba(kWindowIconSide);
  GBytes* raw = g_bytes_new(pixels.data(), pixels.size());
  GdkTexture* texture = gdk_memory_texture_new(kWindowIconSide, kWindowIconSide,
                                               GDK_MEMORY_R8G8B8A8, raw, kWindowIconSide * 4);
  g_bytes_unref(raw);
  GBytes* png = gdk_texture_save_to_png_bytes(texture);
  g_object_unref(texture);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(png, &size));
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  const std::filesystem::path part = file.string() + ".part";
  bool written = false;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    written = out && out.write(data, static_cast<std::streamsize>(size)) && out.flush();
  }
  g_bytes_unref(png);
  if (!written) return std::unexpected("cannot write " + part.string());
  std::filesystem::rename(part, file, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// Every window shows the application's icon under the name its desktop entry gives. The
// icon is drawn once into the caches folder, which the display's icon theme then searches.
void Shell::Impl::install_window_icon() {
  GdkDisplay* display = gdk_display_get_default();
  if (!paths || !display) return;
  const std::string name(runtime::kBundleId);
  const std::filesystem::path folder = paths->caches_dir / "icons";
  const std::filesystem::path file = folder / (name + ".png");
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) {
    if (auto written = write_window_icon(file); !written) {
      log::warn(kWindows, "window icon not installed", {{"error", written.error()}});
      return;
    }
  }
  gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), folder.c_str());
  gtk_window_set_default_icon_name(name.c_str());
}

void Shell::Impl::save_geometry(Window& window) {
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

// Keeps one idle compose window built ahead and hidden, so that opening a draft only moves
// its page. One run builds at most one.
void Shell::Impl::prewarm() {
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

void Shell::Impl::schedule_prewarm(guint delay_ms) {
  if (!options.prewarm_compose) return;
  // The shell keeps the timer's id: a shell gone before the pre-warm is due takes it along
  // (a later shell may be made in the room this one leaves).
  keep_source(g_timeout_add(
      delay_ms,
      [](gpointer d) -> gboolean {
        auto* self = static_cast<Impl*>(d);
        self->source_ran();
        if (!self->stopped) self->prewarm();
        return G_SOURCE_REMOVE;
      },
      this));
}

}  // namespace orvel::desktop
