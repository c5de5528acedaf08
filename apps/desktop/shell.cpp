// The GTK and WebKit side of the shell: its set-up, lifecycle and public face. Every GTK and
// WebKit call runs on the main thread; work from the runtime's threads reaches it through
// post_main. The other concerns live beside it (see shell_impl.h).
#include "shell_impl.h"

#include <glib-unix.h>

#include <clocale>
#include <csignal>
#include <cstdio>

#include "desktop_ops.h"
#include "display_loss.h"
#include "language.h"
#include "main_thread.h"
#include "notify.h"
#include "orvel/base/log.h"
#include "orvel/kernel/auth.h"
#include "orvel/runtime/wiring.h"
#include "recovery_offer.h"
#include "system_formats.h"
#include "updater.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kSetup = "orvel_desktop";
constexpr guint kQuitDelayMs = 400;
// The compose pre-warm's first run, 4 s after start.
constexpr guint kPrewarmAtStartMs = 4000;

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

Shell::Impl::Impl(ShellOptions o) : options(std::move(o)) {
  mark_main_thread();
  shell_host = std::make_shared<DesktopShell>(window_hooks(), state, options.app_id);
  if (options.consent_browser) {
    shell_host->open_consent_in(options.consent_origin, options.consent_browser);
  }
}

void Shell::Impl::setup() {
  if (setup_done) return;
  setup_done = true;
  // Hidden windows keep the primary instance; only a quit ends it.
  g_application_hold(G_APPLICATION(app));
  register_schemes();
  const bool start_russian = language::prefers_russian();
  auto builder = runtime::RuntimeBuilder::from_env();
  if (builder) {
    builder->fresh_start = options.fresh_start;
    builder->home_lock = std::move(home_lock);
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
      builder
          ? std::move(*builder).build(executor())
          : std::expected<runtime::Runtime, runtime::StartError>(std::unexpected(builder.error()));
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
    // Said in the window too (every page call answers with it) and in the exit status: a
    // window over no runtime must not look like one that works.
    const std::string why = started.error().told();
    log::error(kSetup, "runtime failed to start",
               {{"error", started.error().display()}, {"detail", started.error().detail()}});
    std::fprintf(stderr, "orvel: runtime not started: %s\n", why.c_str());
    std::fflush(stderr);
    state.set_start_failure(why);
    recovery::offer(app, started.error(), start_russian, options.recovery);
  }
  if (!native_menu.build(app, start_russian,
                         [this](const std::string& id) { on_menu_event(id); })) {
    log::error(kSetup, "menu not built");
  }
  if (auto installed = tray::install(tray_hooks(), start_russian); !installed) {
    log::warn(kSetup, "tray icon not installed", {{"error", installed.error()}});
  }
  if (Window* main = main_window()) focus(*main);
  shell_host->apply_badge(false, 0);
  links.install(std::exchange(start_urls, {}));
  links.flush_pending();
  compose_shortcut.refresh(executor());
  schedule_prewarm(kPrewarmAtStartMs);
}

void Shell::Impl::quit() {
  if (quitting.exchange(true)) return;
  log::info(kLifecycle, "quitting: editors flush first");
  flush_all();
  close_print_panel();
  if (app == nullptr) return;
  // The timer holds the application, not the shell: a shell stopped before it fires is gone,
  // and the timer must not reach into it.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kQuitDelayMs,
      [](gpointer d) -> gboolean {
        g_application_quit(G_APPLICATION(d));
        return G_SOURCE_REMOVE;
      },
      g_object_ref(app), g_object_unref);
}

int Shell::Impl::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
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
void Shell::Impl::on_open(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  std::vector<std::string> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    if (uri) urls.emplace_back(uri);
    g_free(uri);
  }
  self->links.handle_urls(urls);
}

gboolean Shell::Impl::on_signal(gpointer data) {
  static_cast<Impl*>(data)->quit();
  return G_SOURCE_CONTINUE;
}

void Shell::Impl::on_query_end(GtkApplication*, gpointer data) { static_cast<Impl*>(data)->quit(); }

// The desktop asking the running application to come forward (org.freedesktop.Application's
// Activate): the reopen. With a window on screen nothing changes; else the main window shows.
void Shell::Impl::on_activate(GApplication*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->setup_done) {
    self->setup();
    return;
  }
  for (const auto& [label, window] : self->windows) {
    if (gtk_widget_get_visible(GTK_WIDGET(window->window))) return;
  }
  if (!self->focus_main(std::nullopt)) {
    log::warn(kLifecycle, "reopen: main window not shown", {{"code", "INTERNAL"}});
  }
}

// The X server went away under the shell: the runtime still shuts down as on a quit.
void Shell::Impl::display_lost() {
  Impl* self = live.exchange(nullptr);
  if (self) {
    log::warn(kLifecycle, "display connection lost: shutting down");
    self->stop();
    self->guards.release();
  }
  const int status = self && self->state.start_failure() ? kNotStarted : 0;
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

bool Shell::Impl::make_app() {
  if (!gtk_init_check()) return false;
  // GTK took the user's locale, LC_NUMERIC included. The runtime's wire texts and stored
  // numbers are never written for a person through the C library (the page formats numbers
  // itself), and a decimal comma would stop strtod at the point and put commas into JSON.
  std::setlocale(LC_NUMERIC, "C");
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
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), this);
  // Kept with the shell's sources: a signal after the shell is gone must not quit it.
  keep_source(g_unix_signal_add(SIGTERM, on_signal, this));
  keep_source(g_unix_signal_add(SIGINT, on_signal, this));
  if (auto builder = runtime::RuntimeBuilder::from_env()) {
    paths = builder->paths;
    load_geometry();
    install_window_icon();
  }
  return true;
}

void Shell::Impl::stop() {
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

void Shell::Impl::post(std::function<void()> work) {
  if (on_main_thread()) {
    post_main(std::move(work));
    return;
  }
  struct Posted {
    Impl* impl;
    std::function<void()> work;
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        auto* posted = static_cast<Posted*>(d);
        posted->impl->source_ran();
        posted->work();
        return G_SOURCE_REMOVE;
      },
      new Posted{this, std::move(work)}, [](gpointer d) { delete static_cast<Posted*>(d); });
  {
    // Attached under the lock: the source may run at once, and takes its id out only once
    // the id is in.
    std::lock_guard lock(sources_mutex);
    sources.insert(g_source_attach(source, g_main_context_default()));
  }
  g_source_unref(source);
}

Shell::Shell(ShellOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Shell::~Shell() {
  Impl* self = impl_.get();
  Impl::live.compare_exchange_strong(self, nullptr);
  self = impl_.get();
  Impl::schemes_owner.compare_exchange_strong(self, nullptr);
  impl_->stop();
  std::set<guint> pending;
  {
    std::lock_guard lock(impl_->sources_mutex);
    pending.swap(impl_->sources);
  }
  for (const guint id : pending) g_source_remove(id);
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
  // A second launch on this session bus hands its arguments to the first and ends; any
  // other start on a home that a run holds is refused before it touches the home.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl_->app), nullptr, &error)) {
    std::fprintf(stderr, "orvel: %s\n", error ? error->message : "the shell did not register");
    if (error) g_error_free(error);
    return kNotStarted;
  }
  if (!g_application_get_is_remote(G_APPLICATION(impl_->app)) && impl_->paths) {
    auto home = runtime::HomeLock::take(*impl_->paths);
    if (!home) {
      std::fprintf(stderr, "orvel: runtime not started: %s\n", home.error().text().c_str());
      return kNotStarted;
    }
    impl_->home_lock = std::move(*home);
  }
  if (impl_->paths) {
    impl_->guards = runtime::logging::init_with(impl_->paths->logs_dir,
                                                impl_->paths->diagnostics_dir(), "orvel");
  }
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  impl_->stop();
  impl_->guards.release();
  if (status == 0 && impl_->state.start_failure()) return kNotStarted;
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
