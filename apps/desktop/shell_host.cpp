// The shell host's native work. Calls come from the runtime's worker threads; what GTK or
// GDK must do runs on the main thread (on_main), and D-Bus calls go through GIO, which may
// be used from any thread.
#include "shell_host.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>

#include "default_mail.h"
#include "main_thread.h"
#include "orvel/base/log.h"
#include "orvel/base/url.h"
#include "orvel/kernel/offload.h"
#include "portal_bus.h"
#include "routes.h"
#include "state.h"
#include "tray.h"

namespace orvel::desktop {
namespace {

namespace fs = std::filesystem;
using kernel::ApiError;
using kernel::ErrorCode;

constexpr std::string_view kHostLog = "orvel_desktop::shell_host";
constexpr auto kMainWait = std::chrono::seconds(10);
constexpr gint kBusTimeoutMs = 5000;

std::unexpected<ApiError> internal(std::string message) {
  return std::unexpected(ApiError(ErrorCode::kInternal, std::move(message)));
}

// Runs `work` on the main thread and waits for its answer; none when the main thread did
// not answer in time (it is busy elsewhere or gone).
template <class T>
std::optional<T> run_on_main(std::function<T()> work) {
  if (on_main_thread()) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  post_main([promise, work = std::move(work)] { promise->set_value(work()); });
  if (answer.wait_for(kMainWait) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

// An answer that must come once: a copy dropped without answering answers `dropped`.
template <class T>
class Answer {
 public:
  explicit Answer(std::function<void(T)> deliver, T dropped)
      : state_(std::make_shared<State>(std::move(deliver), std::move(dropped))) {}
  void operator()(T value) const { state_->give(std::move(value)); }

 private:
  struct State {
    State(std::function<void(T)> d, T f) : deliver(std::move(d)), dropped(std::move(f)) {}
    ~State() {
      if (deliver) deliver(std::move(dropped));
    }
    void give(T value) {
      std::function<void(T)> once;
      {
        std::lock_guard lock(mutex);
        once = std::exchange(deliver, nullptr);
      }
      if (once) once(std::move(value));
    }
    std::mutex mutex;
    std::function<void(T)> deliver;
    T dropped;
  };
  std::shared_ptr<State> state_;
};

// Starts `start` on the main thread with an Answer and resumes the awaiting coroutine on
// its own executor with what it answers.
template <class T>
asio::awaitable<T> await_main(std::function<void(Answer<T>)> start, T dropped) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(T)>(
      [](auto handler, std::function<void(Answer<T>)> begin, T fallback) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        Answer<T> answer(
            [shared](T value) {
              auto executor = asio::get_associated_executor(*shared);
              asio::post(executor, [shared, value = std::move(value)]() mutable {
                std::move (*shared)(std::move(value));
              });
            },
            std::move(fallback));
        post_main([begin = std::move(begin), answer] { begin(answer); });
      },
      asio::use_awaitable, std::move(start), std::move(dropped));
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string file_uri(const std::string& path) {
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The opener's own text is logged at debug only; callers see a fixed message.
bool launch_default(const std::string& uri) {
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) != 0;
  if (error) {
    log::debug(kHostLog, "default application not started", {{"error", error->message}});
    g_error_free(error);
  }
  return ok;
}

// The system's calls end a path at its first NUL, so such a text would name another file
// than the one given; it names none.
bool names_no_file(std::string_view path) { return path.find('\0') != std::string_view::npos; }

std::unexpected<ApiError> opener_failure(std::string_view kind) {
  log::warn(kHostLog, "opener failed", {{"kind", kind}});
  return internal("system open failed");
}

GDBusConnection* session_bus() { return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr); }

// org.freedesktop.FileManager1.ShowItems for one file; false when no file manager answers.
bool show_items(const std::string& path) {
  GDBusConnection* bus = session_bus();
  if (!bus) return false;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  const std::string uri = file_uri(path);
  g_variant_builder_add(&uris, "s", uri.c_str());
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    log::debug(kHostLog, "file manager did not answer", {{"error", error->message}});
    g_error_free(error);
  }
  g_object_unref(bus);
  return reply != nullptr;
}

// ---- file dialogs ------------------------------------------------------------------------

enum class Dialog : std::uint8_t { kSave, kFolder, kFiles, kSavePng };

using Picked = std::optional<std::vector<std::string>>;  // none: cancelled

Picked convert(const std::vector<std::string>& items) {
  std::vector<std::string> paths;
  for (const auto& item : items) {
    if (auto path = shell_host::file_path(item)) paths.push_back(std::move(*path));
  }
  return paths;
}

// The native chooser, when no portal answers.
void native_chooser(Dialog kind, const std::string& name, Answer<Picked> answer) {
  const GtkFileChooserAction action = kind == Dialog::kFolder
                                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                      : kind == Dialog::kFiles ? GTK_FILE_CHOOSER_ACTION_OPEN
                                                               : GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
  if (kind == Dialog::kFiles) gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  if (kind == Dialog::kSave || kind == Dialog::kSavePng) {
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name.c_str());
  }
  if (kind == Dialog::kSavePng) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "PNG");
    gtk_file_filter_add_suffix(filter, "png");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    g_object_unref(filter);
  }
  auto* held = new Answer<Picked>(answer);
  g_signal_connect(chooser, "response",
                   G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                     std::unique_ptr<Answer<Picked>> reply(static_cast<Answer<Picked>*>(data));
                     std::vector<std::string> items;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GListModel* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
                       for (guint i = 0; i < g_list_model_get_n_items(files); ++i) {
                         auto* file = G_FILE(g_list_model_get_item(files, i));
                         gchar* uri = g_file_get_uri(file);
                         if (uri) items.emplace_back(uri);
                         g_free(uri);
                         g_object_unref(file);
                       }
                       g_object_unref(files);
                       (*reply)(convert(items));
                     } else {
                       (*reply)(std::nullopt);
                     }
                     g_object_unref(dialog);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// One portal request: the Response signal of its request object answers.
struct PortalRequest {
  Answer<Picked> answer;
  Dialog kind;
  std::string name;
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
};

void portal_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  auto* request = static_cast<PortalRequest*>(data);
  guint32 code = 2;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  std::vector<std::string> items;
  if (code == 0 && results) {
    const gchar** uris = nullptr;
    if (g_variant_lookup(results, "uris", "^a&s", &uris) && uris) {
      for (const gchar** u = uris; *u; ++u) items.emplace_back(*u);
      g_free(uris);
    }
  }
  if (results) g_variant_unref(results);
  if (code == 0) {
    request->answer(convert(items));
  } else {
    request->answer(std::nullopt);
  }
  g_dbus_connection_signal_unsubscribe(request->bus, request->subscription);
}

// The FileChooser portal, else the native chooser. Main thread.
void choose(Dialog kind, std::string name, Answer<Picked> answer) {
  GDBusConnection* bus = session_bus();
  if (!bus) {
    native_chooser(kind, name, answer);
    return;
  }
  const std::string token = portal_bus::new_token();
  const std::string path = portal_bus::request_path(bus, token);
  // Only the portal itself may answer: another client could send a Response to this path.
  const std::string portal = portal_bus::name_owner(bus, "org.freedesktop.portal.Desktop");
  if (portal.empty()) {
    g_object_unref(bus);
    native_chooser(kind, name, answer);
    return;
  }
  auto* request = new PortalRequest{answer, kind, name, bus, 0};
  request->subscription = g_dbus_connection_signal_subscribe(
      bus, portal.c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, portal_response, request, [](gpointer data) {
        auto* done = static_cast<PortalRequest*>(data);
        g_object_unref(done->bus);
        delete done;
      });
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
  const bool save = kind == Dialog::kSave || kind == Dialog::kSavePng;
  if (save) {
    g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(name.c_str()));
  }
  if (kind == Dialog::kFolder) {
    g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(TRUE));
  }
  if (kind == Dialog::kFiles) {
    g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(TRUE));
  }
  if (kind == Dialog::kSavePng) {
    g_variant_builder_add(&options, "{sv}", "filters",
                          g_variant_new_parsed("[('PNG', [(uint32 0, '*.png')])]"));
  }
  struct Started {
    Answer<Picked> answer;
    Dialog kind;
    std::string name;
    GDBusConnection* bus;
    guint subscription;
  };
  auto* started = new Started{answer, kind, name, bus, request->subscription};
  g_dbus_connection_call(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.FileChooser", save ? "SaveFile" : "OpenFile",
      g_variant_new("(ssa{sv})", "", "", &options), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Started> began(static_cast<Started*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) {
          g_variant_unref(reply);
          return;
        }
        log::debug(kHostLog, "file chooser portal not answering",
                   {{"error", error ? error->message : ""}});
        if (error) g_error_free(error);
        g_dbus_connection_signal_unsubscribe(began->bus, began->subscription);
        native_chooser(began->kind, began->name, began->answer);
      },
      started);
}

}  // namespace

// ---- pure rules --------------------------------------------------------------------------

namespace shell_host {

bool browser_url_allowed(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  return parsed->has_host();
}

std::optional<std::string> badge_label(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  if (count >= 1000) return std::string("999+");
  return std::to_string(count);
}

std::optional<std::string> file_path(std::string_view item) {
  if (item.starts_with("/")) return std::string(item);
  auto parsed = base::url::parse(item);
  if (!parsed || !parsed->path.starts_with("/")) return std::nullopt;
  if (parsed->host && !parsed->host->text.empty() && parsed->host->text != "localhost") {
    return std::nullopt;
  }
  auto path = base::url::percent_decode(parsed->path);
  // A decoded NUL would end the path at the system's calls, which would then name another
  // file than the one picked.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string quarantine_value(std::int64_t unix_seconds) {
  char hex[32];
  std::snprintf(hex, sizeof(hex), "%08llx",
                static_cast<unsigned long long>(unix_seconds < 0 ? 0 : unix_seconds));
  return std::string("0081;") + hex + ";orvel;";
}

std::expected<void, ApiError> set_quarantine(const std::string& path, std::int64_t unix_seconds) {
  const std::string value = quarantine_value(unix_seconds);
  const bool named = !names_no_file(path);
  if (named && setxattr(path.c_str(), kOriginAttribute, value.data(), value.size(), 0) == 0) {
    return {};
  }
  const int code = named ? errno : EINVAL;
  // Without user attributes there is nothing to mark, and no check a missing mark bypasses.
  if (code == ENOTSUP) {
    log::debug(kHostLog, "origin mark not supported here");
    return {};
  }
  log::warn(kHostLog, "quarantine xattr failed",
            {{"kind", std::error_code(code, std::generic_category()).message()}});
  return internal("quarantine attribute could not be set");
}

std::expected<fs::path, ApiError> share_dir() {
  // The user's own runtime folder stands for the per-user temporary folder: in the shared
  // /tmp another user could take the folder's name first and so stop every share.
  fs::path base;
  if (auto runtime_dir = env("XDG_RUNTIME_DIR")) {
    base = *runtime_dir;
  } else {
    base = g_get_user_cache_dir();
  }
  const fs::path dir = base / "orvel-share";
  auto refuse = [](std::string_view kind) -> std::unexpected<ApiError> {
    log::warn(kHostLog, "share folder not created", {{"kind", kind}});
    return internal("share folder not created");
  };
  // Missing parents are made first; the share folder itself is the owner's alone.
  std::error_code parents;
  fs::create_directories(base, parents);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return refuse(std::error_code(errno, std::generic_category()).message());
  }
  struct stat info {};
  if (lstat(dir.c_str(), &info) != 0) {
    return refuse(std::error_code(errno, std::generic_category()).message());
  }
  // A file in the way fails the creation as it would have: the folder exists as something else.
  if (!S_ISDIR(info.st_mode) && !S_ISLNK(info.st_mode)) {
    return refuse(std::error_code(EEXIST, std::generic_category()).message());
  }
  // Someone else's folder, or a link planted in its place, is never written into.
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return refuse("not a private folder");
  if ((info.st_mode & 0777) != 0700) (void)chmod(dir.c_str(), 0700);
  return dir;
}

std::error_code write_file(const fs::path& path, std::string_view bytes, bool through_link) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (through_link ? 0 : O_NOFOLLOW);
  const int fd = open(path.c_str(), flags, 0600);
  if (fd < 0) return {errno, std::generic_category()};
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code failed(n < 0 ? errno : EIO, std::generic_category());
      close(fd);
      return failed;
    }
    written += static_cast<std::size_t>(n);
  }
  if (close(fd) != 0) return {errno, std::generic_category()};
  return {};
}

}  // namespace shell_host

// ---- the shell host ----------------------------------------------------------------------

struct DesktopShell::Impl {
  WindowHooks hooks;
  AppState& state;
  std::string app_id;
  std::mutex preview_mutex;
  // The last file previewed, kept after its preview closes: its copy is dropped when the
  // next file of its folder is previewed.
  std::optional<std::string> preview;
  bool preview_open = false;
  // Set once before the runtime starts; read-only afterwards.
  std::string consent_origin;
  std::shared_ptr<kernel::ShellHost> consent_browser;
  // Exported images are written here, not on the runtime worker that asked.
  std::unique_ptr<asio::thread_pool> files = kernel::named_pool("orvel-shell-io", 1);

  Impl(WindowHooks h, AppState& s, std::string id)
      : hooks(std::move(h)), state(s), app_id(std::move(id)) {}

  std::expected<void, ApiError> on_main_bool(std::function<bool()> work, std::string failure) {
    auto done = run_on_main<bool>(std::move(work));
    if (!done || !*done) return internal(std::move(failure));
    return {};
  }

  // A request to the windows: every way it fails is the one "window operation failed".
  std::expected<void, ApiError> window_request(std::function<bool()> work) {
    auto done = run_on_main<bool>(std::move(work));
    if (done && *done) return {};
    log::warn(kHostLog, "window operation failed",
              {{"error", done ? "refused" : "main thread did not answer"}});
    return internal("window operation failed");
  }
};

DesktopShell::DesktopShell(WindowHooks hooks, AppState& state, std::string app_id)
    : impl_(std::make_unique<Impl>(std::move(hooks), state, std::move(app_id))) {}
DesktopShell::~DesktopShell() = default;

void DesktopShell::open_consent_in(std::string origin, std::shared_ptr<kernel::ShellHost> browser) {
  impl_->consent_origin = std::move(origin);
  impl_->consent_browser = std::move(browser);
}

std::expected<void, ApiError> DesktopShell::open_url(std::string_view url) {
  if (!shell_host::browser_url_allowed(url)) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "only http/https URLs open in the browser"));
  }
  if (const auto& origin = impl_->consent_origin;
      impl_->consent_browser && !origin.empty() && url.starts_with(origin) &&
      (url.size() == origin.size() || url[origin.size()] == '/' || url[origin.size()] == '?')) {
    return impl_->consent_browser->open_url(url);
  }
  // The parsed form: a scheme written in capitals still finds the browser.
  const auto parsed = base::url::parse(url);
  if (!launch_default(base::url::serialize(*parsed))) return opener_failure("io");
  return {};
}

std::expected<void, ApiError> DesktopShell::open_path(std::string_view path) {
  std::error_code missing;
  const std::string text(path);
  if (names_no_file(text) || !fs::exists(fs::path(text), missing)) return opener_failure("io");
  if (!launch_default(file_uri(text))) return opener_failure("io");
  return {};
}

std::expected<void, ApiError> DesktopShell::reveal(std::string_view path) {
  const std::string text(path);
  std::error_code missing;
  if (names_no_file(text) || !fs::exists(fs::path(text), missing)) return opener_failure("io");
  if (show_items(text)) return {};
  // No file manager on the bus: the folder opens instead.
  if (launch_default(file_uri(fs::path(text).parent_path().string()))) return {};
  return opener_failure("other");
}

std::expected<void, ApiError> DesktopShell::quick_look(std::string_view path) {
  const std::string text(path);
  Impl* impl = impl_.get();
  post_main([impl, text] {
    if (names_no_file(text)) {
      log::warn(kHostLog, "quick look panel not shown");
      return;
    }
    std::optional<std::string> before;
    bool before_open = false;
    {
      std::lock_guard lock(impl->preview_mutex);
      before = impl->preview;
      before_open = impl->preview_open;
      // Compared by path components, so "a//b" is the file "a/b" and its copy stays.
      const bool same = impl->preview && fs::path(*impl->preview) == fs::path(text);
      if (same && impl->preview_open) {
        // The second toggle of one file closes the preview: the viewer is the user's own.
        impl->preview_open = false;
        return;
      }
      if (impl->preview && !same) {
        const fs::path old(*impl->preview);
        std::error_code ignored;
        // Previews are private copies; the last one of the same folder is no longer needed.
        if (old.parent_path() == fs::path(text).parent_path() && fs::exists(old, ignored)) {
          fs::remove(old, ignored);
        }
      }
      impl->preview = text;
      impl->preview_open = true;
    }
    if (launch_default(file_uri(text))) return;
    // Nothing shows it, so the preview before stays the one shown: the next toggle of this
    // file tries again rather than closing it.
    {
      std::lock_guard lock(impl->preview_mutex);
      impl->preview = before;
      impl->preview_open = before_open;
    }
    log::warn(kHostLog, "quick look panel not shown");
  });
  return {};
}

kernel::ShellAnswer<std::optional<std::string>> DesktopShell::save_dialog(std::string suggested) {
  auto picking = await_main<Picked>(
      [suggested](Answer<Picked> answer) { choose(Dialog::kSave, suggested, answer); },
      std::nullopt);
  Picked picked = co_await std::move(picking);
  if (!picked || picked->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(picked->front());
}

kernel::ShellAnswer<std::optional<std::string>> DesktopShell::pick_folder() {
  auto picking = await_main<Picked>(
      [](Answer<Picked> answer) { choose(Dialog::kFolder, {}, answer); }, std::nullopt);
  Picked picked = co_await std::move(picking);
  if (!picked || picked->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(picked->front());
}

kernel::ShellAnswer<std::vector<std::string>> DesktopShell::pick_files() {
  auto picking = await_main<Picked>(
      [](Answer<Picked> answer) { choose(Dialog::kFiles, {}, answer); }, std::nullopt);
  Picked picked = co_await std::move(picking);
  co_return picked ? std::move(*picked) : std::vector<std::string>();
}

std::expected<void, ApiError> DesktopShell::copy_text(std::string_view text) {
  return impl_->on_main_bool(
      [copy = std::string(text)] {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return false;
        // As bytes, the text taken as UTF-8 under both names: a C string would end it at
        // its first NUL.
        GBytes* bytes = g_bytes_new(copy.data(), copy.size());
        GdkContentProvider* both[] = {
            gdk_content_provider_new_for_bytes("text/plain;charset=utf-8", bytes),
            gdk_content_provider_new_for_bytes("text/plain", bytes)};
        GdkContentProvider* provider = gdk_content_provider_new_union(both, 2);
        // FALSE when the clipboard was not taken: "clipboard unavailable", not a success.
        const bool taken =
            gdk_clipboard_set_content(gdk_display_get_clipboard(display), provider) != FALSE;
        g_object_unref(provider);
        g_bytes_unref(bytes);
        return taken;
      },
      "clipboard unavailable");
}

std::expected<void, ApiError> DesktopShell::set_quarantine(std::string_view path) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return shell_host::set_quarantine(std::string(path), now);
}

std::expected<void, ApiError> DesktopShell::print(kernel::ThreadId) {
  if (!impl_->hooks.print) return std::unexpected(kernel::no_shell());
  const auto answer = run_on_main<PrintAnswer>(impl_->hooks.print);
  if (answer == PrintAnswer::kAsked) return {};
  if (answer == PrintAnswer::kNoMainWindow) return internal("main window gone");
  log::warn(kHostLog, "window operation failed",
            {{"error", answer ? "refused" : "main thread did not answer"}});
  return internal("window operation failed");
}

std::expected<void, ApiError> DesktopShell::open_compose(contract::ids::DraftId draft) {
  return impl_->window_request(
      [hook = impl_->hooks.open_compose, id = draft.to_string()] { return hook && hook(id); });
}

std::expected<void, ApiError> DesktopShell::dock_compose(contract::ids::DraftId draft,
                                                         kernel::ComposeMode mode) {
  return impl_->window_request([hook = impl_->hooks.dock_compose, id = draft.to_string(), mode] {
    return hook && hook(id, mode);
  });
}

std::expected<void, ApiError> DesktopShell::focus_main(std::optional<std::string> route) {
  return impl_->window_request(
      [hook = impl_->hooks.focus_main, route] { return hook && hook(route); });
}

std::string DesktopShell::launcher_uri() const {
  return "application://" + impl_->app_id + ".desktop";
}

void DesktopShell::apply_badge(bool explicit_call, std::uint32_t count) {
  // Asked before the lock is taken: the main thread answers it, and the main thread may be
  // the one waiting for the lock (the setup re-applies the badge), which held every start
  // for the whole main-thread wait.
  const bool main =
      impl_->hooks.has_main && run_on_main<bool>(impl_->hooks.has_main).value_or(false);
  std::lock_guard lock(impl_->state.badge_mutex);
  BadgeRecord& badge = impl_->state.badge;
  if (explicit_call) {
    badge.requested = count;
  } else if (!badge.requested) {
    return;
  } else {
    count = *badge.requested;
  }
  if (badge.applied && badge.shown == count) return;
  const bool tray_shown = tray::set_count(count);
  if (!main) {
    badge.applied = false;
  } else {
    bool sent = false;
    if (GDBusConnection* bus = session_bus()) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(count));
      g_variant_builder_add(&props, "{sv}", "count-visible",
                            g_variant_new_boolean(shell_host::badge_label(count).has_value()));
      GError* error = nullptr;
      const std::string uri = launcher_uri();
      sent = g_dbus_connection_emit_signal(
                 bus, nullptr, "/org/orvel/desktop/launcher", "com.canonical.Unity.LauncherEntry",
                 "Update", g_variant_new("(sa{sv})", uri.c_str(), &props), &error) != 0;
      if (sent) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      if (error) {
        log::debug(kHostLog, "dock badge not set", {{"error", error->message}});
        g_error_free(error);
      }
      g_object_unref(bus);
    } else {
      log::debug(kHostLog, "dock badge not set", {{"error", "no session bus"}});
    }
    badge.applied = sent && tray_shown;
  }
  badge.shown = count;
}

std::expected<void, ApiError> DesktopShell::set_badge(std::uint32_t count) {
  apply_badge(true, count);
  return {};
}

std::expected<kernel::DefaultMailStatus, ApiError> DesktopShell::default_mail_status() {
  return default_mail::status(impl_->app_id + ".desktop");
}

kernel::ShellAnswer<kernel::DefaultMailStatus> DesktopShell::set_default_mail() {
  co_return default_mail::set_default(impl_->app_id + ".desktop", background_mode());
}

std::expected<void, ApiError> DesktopShell::close_compose(std::optional<std::string> label,
                                                          std::string draft_id) {
  const auto current = impl_->state.compose_label(draft_id);
  std::optional<std::string_view> caller;
  if (label) caller = *label;
  std::optional<std::string_view> shown;
  if (current) shown = *current;
  // The caller is checked first: a window may not close another draft even when none shows.
  if (!routes::close_allowed(caller, shown, draft_id)) {
    return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "a compose window closes only its own draft"));
  }
  return impl_->window_request(
      [hook = impl_->hooks.close_compose, draft_id] { return hook && hook(draft_id); });
}

std::size_t DesktopShell::set_accelerators(
    const std::map<std::string, std::optional<std::string>>& accelerators) {
  auto changed = run_on_main<std::size_t>([hook = impl_->hooks.set_accelerators, accelerators] {
    return hook ? hook(accelerators) : std::size_t{0};
  });
  return changed.value_or(0);
}

std::size_t DesktopShell::set_enabled(const std::map<std::string, bool>& enabled) {
  auto changed = run_on_main<std::size_t>(
      [hook = impl_->hooks.set_enabled, enabled] { return hook ? hook(enabled) : std::size_t{0}; });
  return changed.value_or(0);
}

asio::awaitable<std::expected<bool, ApiError>> DesktopShell::export_image(ops::Export request) {
  using Done = std::expected<bool, ApiError>;
  if (request.action == ops::ImageExportAction::kCopy) {
    auto copying = await_main<int>(
        [png = std::move(request.png)](Answer<int> answer) {
          GdkDisplay* display = gdk_display_get_default();
          if (!display) return answer(0);
          GBytes* bytes = g_bytes_new(png.data(), png.size());
          GdkContentProvider* provider = gdk_content_provider_new_for_bytes("image/png", bytes);
          gdk_clipboard_set_content(gdk_display_get_clipboard(display), provider);
          g_object_unref(provider);
          g_bytes_unref(bytes);
          answer(1);
        },
        -1);
    const int copied = co_await std::move(copying);
    if (copied < 0) co_return Done(internal("main thread dropped the request"));
    if (copied == 0) co_return Done(internal("clipboard unavailable"));
    co_return Done(true);
  }
  fs::path target;
  if (request.action == ops::ImageExportAction::kSave) {
    auto picking =
        await_main<Picked>([name = request.file_name](
                               Answer<Picked> answer) { choose(Dialog::kSavePng, name, answer); },
                           std::nullopt);
    Picked picked = co_await std::move(picking);
    if (!picked || picked->empty()) co_return Done(false);
    target = picked->front();
  } else {
    auto dir = shell_host::share_dir();
    if (!dir) co_return Done(std::unexpected(dir.error()));
    target = *dir / request.file_name;
  }
  const bool chosen = request.action == ops::ImageExportAction::kSave;
  // Off the calling thread: a slow disk or a network folder would hold a runtime worker.
  // The answer is wrapped: a bare error code would be taken for the completion's own error.
  using Written = std::optional<std::error_code>;
  auto writing = kernel::offload(
      *impl_->files,
      [target, png = std::move(request.png), chosen]() -> Written {
        return shell_host::write_file(target, png, chosen);
      },
      Written(std::error_code(EIO, std::generic_category())));
  const Written written = co_await std::move(writing);
  if (const std::error_code failed = written.value_or(std::error_code{})) {
    log::warn(kHostLog, "image not written", {{"kind", failed.message()}});
    co_return Done(internal("image not written"));
  }
  if (request.action == ops::ImageExportAction::kSave) co_return Done(true);
  // Sharing hands the file to the file manager, where the desktop's share actions live.
  if (!show_items(target.string())) co_return Done(internal("share picker unavailable"));
  co_return Done(true);
}

bool DesktopShell::paste_plain() { return impl_->hooks.paste_plain && impl_->hooks.paste_plain(); }

}  // namespace orvel::desktop
