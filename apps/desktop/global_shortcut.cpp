// The portal dance: CreateSession, then BindShortcuts, each answered by a Response signal of
// its request object; Activated signals of the session then carry the presses. Only the
// portal's own unique name is listened to, so no other client can press the shortcut.
#include "global_shortcut.h"

#include <gio/gio.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "main_thread.h"
#include "menu_table.h"
#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/event.h"
#include "orvel/runtime/builder.h"
#include "portal_bus.h"
#include "state.h"

namespace orvel::desktop::shortcut {
namespace {

constexpr std::string_view kShortcutLog = "orvel_desktop::shortcut";
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// Bounds the reply to a method call only. The Response signal that follows has no time limit here,
// so a request may wait in its dialog as long as the user likes.
constexpr gint kBusTimeoutMs = 5000;

// Keeps empty parts and returns at least one: "Ctrl+Shift+M" gives three, "Ctrl+" gives "Ctrl" and
// "", and "" gives a single empty part, so back() is valid on every result. The views point into
// `text`.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find('+');
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// A name added here needs its mapping in portal_modifier as well, or it comes out as LOGO there.
bool modifier_name(std::string_view part) {
  for (std::string_view name : {"ctrl", "control", "alt", "option", "shift", "cmd", "command",
                                "super", "meta", "cmdorctrl", "commandorcontrol"}) {
    if (base::ascii_iequals(part, name)) return true;
  }
  return false;
}

bool turned_off(std::string_view trimmed) {
  return trimmed.empty() || base::ascii_iequals(trimmed, "off") ||
         base::ascii_iequals(trimmed, "none");
}

// Expects a part that modifier_name has accepted, since everything unmatched falls through to
// LOGO.
std::string_view portal_modifier(std::string_view part) {
  for (std::string_view name : {"ctrl", "control", "cmdorctrl", "commandorcontrol"}) {
    if (base::ascii_iequals(part, name)) return "CTRL";
  }
  if (base::ascii_iequals(part, "alt") || base::ascii_iequals(part, "option")) return "ALT";
  if (base::ascii_iequals(part, "shift")) return "SHIFT";
  return "LOGO";  // cmd, command, super, meta
}

// One flag for the whole process: the missing portal is logged once, though the toast is sent for
// each attempt.
std::atomic<bool> g_unavailable_logged{false};

}  // namespace

// Returns the trimmed text with its case kept, or none both for "off" and for text that is no
// accelerator. " Ctrl+Shift+M " gives "Ctrl+Shift+M"; "M" has no modifier and "Ctrl+Alt" no key,
// so both give none.
std::optional<std::string> normalize(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  if (turned_off(trimmed)) return std::nullopt;
  const auto parts = split_plus(trimmed);
  if (parts.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!modifier_name(parts[i])) return std::nullopt;
  }
  // An empty key passes here; reading it as a portal trigger refuses it, with the toast.
  if (modifier_name(parts.back())) return std::nullopt;
  return std::string(trimmed);
}

// Builds the portal's spelling, modifiers in order of first appearance and then the key as
// menu::key_name writes it. With "CmdOrCtrl+Ctrl+Shift+X" the first two both map to CTRL, so the
// result starts "CTRL+SHIFT+".
std::optional<std::string> portal_trigger(std::string_view normalized) {
  const auto parts = split_plus(normalized);
  if (parts.size() < 2) return std::nullopt;
  std::vector<std::string_view> modifiers;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!modifier_name(parts[i])) return std::nullopt;
    const std::string_view m = portal_modifier(parts[i]);
    if (std::find(modifiers.begin(), modifiers.end(), m) == modifiers.end()) {
      modifiers.push_back(m);
    }
  }
  auto key = menu::key_name(parts.back());
  if (!key) return std::nullopt;
  std::string out;
  for (std::string_view m : modifiers) {
    out += m;
    out += '+';
  }
  return out + *key;
}

// "shortcuts.globalCompose" is a single key with a dot in it, not a path. The default stands in
// only when the value is missing or not a string; an empty string is passed on and turns the
// shortcut off.
std::string setting_text(const nlohmann::json& answer) {
  if (answer.is_object()) {
    const auto global = answer.find("global");
    if (global != answer.end() && global->is_object()) {
      const auto value = global->find("shortcuts.globalCompose");
      if (value != global->end() && value->is_string()) return value->get<std::string>();
    }
  }
  return std::string(kDefaultAccelerator);
}

// Holds one registration and walks it through its steps: apply calls bind, whose CreateSession
// answer leads to bind_in_session, whose answer fills registered_shortcut. GDBus runs the
// callbacks in the main context of the thread that subscribed, and the session fields carry no
// lock, so apply has to be called on that same thread.
struct GlobalShortcut::Impl : std::enable_shared_from_this<GlobalShortcut::Impl> {
  // Must outlive requests still under way too, since those share ownership of the Impl.
  AppState& state;
  std::function<void()> pressed;
  GDBusConnection* bus = nullptr;
  std::string portal;   // the unique name the session belongs to
  std::string session;  // the bound (or binding) session's handle
  guint activated = 0;
  // Raised by each drop_session. A request keeps the number it started with and its answer is
  // ignored once they differ: if one starts at 4 and the setting changes, the count is 5 when the
  // old answer comes in.
  std::uint64_t generation = 0;
  std::optional<std::string> pending;  // being bound

  Impl(AppState& s, std::function<void()> p) : state(s), pressed(std::move(p)) {}
  ~Impl() {
    // Needed here because the Activated subscription holds a plain pointer to this object.
    drop_session();
    if (bus) g_object_unref(bus);
  }

  void toast(std::string_view code, const std::string& accelerator) {
    const runtime::Runtime* rt = state.runtime();
    if (!rt) return;
    rt->ctx().bus().emit(
        kernel::ToastEvent{std::string(code), {{"accelerator", accelerator}}, std::nullopt, false});
  }

  // Ends the registration: no more presses, and the portal forgets the session.
  void drop_session() {
    // From here on, answers to earlier requests no longer match. registered_shortcut is not
    // touched; apply clears that itself.
    ++generation;
    pending.reset();
    if (activated && bus) g_dbus_connection_signal_unsubscribe(bus, activated);
    activated = 0;
    if (!session.empty() && bus) {
      // Sent without waiting. The callback gets no user data, so it may run after this object is
      // gone.
      g_dbus_connection_call(bus, portal.c_str(), session.c_str(), "org.freedesktop.portal.Session",
                             "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                             kBusTimeoutMs, nullptr, closed, nullptr);
    }
    session.clear();
  }

  static void closed(GObject* source, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply) g_variant_unref(reply);
    if (error) {
      log::debug(kShortcutLog, "previous global shortcut not unregistered",
                 {{"error", error->message}});
      g_error_free(error);
    }
  }

  void unavailable(const std::string& accelerator) {
    pending.reset();
    if (!g_unavailable_logged.exchange(true)) {
      log::warn(kShortcutLog, "global shortcut not available (no desktop portal)");
    }
    toast("toast.globalShortcutUnavailable", accelerator);
  }

  void refused(const std::string& accelerator, std::string_view why) {
    log::warn(kShortcutLog, "global shortcut refused", {{"error", why}});
    drop_session();
    toast("toast.globalShortcutConflict", accelerator);
  }

  // One portal request: `answered` gets the Response's code and results, once.
  struct Request {
    std::shared_ptr<Impl> impl;
    std::uint64_t generation;
    std::string accelerator;
    std::string trigger;
    guint subscription = 0;
    void (*answered)(Request&, guint32, GVariant*) = nullptr;
  };

  static void on_response(GDBusConnection* connection, const gchar*, const gchar*, const gchar*,
                          const gchar*, GVariant* parameters, gpointer data) {
    auto* request = static_cast<Request*>(data);
    // Any code but 0 counts as a failure, so a Response of an unexpected type is handled as a
    // refusal.
    guint32 code = 2;
    GVariant* results = nullptr;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) {
      g_variant_get(parameters, "(u@a{sv})", &code, &results);
    }
    const guint subscription = request->subscription;
    // `answered` may drop the session or start the next request; this request stays valid
    // meanwhile, as it is released only by the unsubscribe at the end.
    if (request->impl->generation == request->generation) {
      request->answered(*request, code, results);
    }
    if (results) g_variant_unref(results);
    g_dbus_connection_signal_unsubscribe(connection, subscription);  // frees the request
  }

  // Listens for the Response of the request named by `token`, then makes the call.
  void call(Request* request, const std::string& token, const char* method, GVariant* args) {
    // The path is worked out from the token beforehand so that the subscription is in place before
    // the call is sent; a Response that came ahead of the method's reply would otherwise be
    // missed.
    const std::string path = portal_bus::request_path(bus, token);
    request->subscription = g_dbus_connection_signal_subscribe(
        bus, portal.c_str(), "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, request,
        [](gpointer data) { delete static_cast<Request*>(data); });
    // Copies what the reply handler needs, because the Response may arrive first and free the
    // Request.
    struct Call {
      std::shared_ptr<Impl> impl;
      std::uint64_t generation;
      std::string accelerator;
      guint subscription;
    };
    auto* started =
        new Call{request->impl, request->generation, request->accelerator, request->subscription};
    g_dbus_connection_call(
        bus, portal.c_str(), kPortalPath, kShortcutsInterface, method, args, G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusTimeoutMs, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Call> done(static_cast<Call*>(data));
          GError* error = nullptr;
          GVariant* reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Nothing is read from a good reply: the request's path is known already and the outcome
          // comes with the Response.
          if (reply) {
            g_variant_unref(reply);
            return;
          }
          log::debug(kShortcutLog, "global shortcuts portal not answering",
                     {{"error", error ? error->message : ""}});
          if (error) g_error_free(error);
          // A failed call will bring no Response, so the subscription is ended here, and the
          // Request is freed with it.
          g_dbus_connection_signal_unsubscribe(G_DBUS_CONNECTION(source), done->subscription);
          if (done->impl->generation == done->generation)
            done->impl->unavailable(done->accelerator);
        },
        started);
  }

  void bind(const std::string& normalized, const std::string& trigger) {
    // Opened on the first bind and then kept; when it fails, `bus` stays null and the next bind
    // tries again.
    if (!bus) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Looked up on each bind, since a restarted portal has a new unique name and signals are
    // matched against that name.
    portal = bus ? portal_bus::name_owner(bus, kPortalName) : std::string();
    if (portal.empty()) {
      unavailable(normalized);
      return;
    }
    pending = normalized;
    const std::string token = portal_bus::new_token();
    auto* request = new Request{shared_from_this(), generation, normalized, trigger, 0, nullptr};
    // `answered` is a plain function pointer, so the lambda cannot capture and takes all it needs
    // from the Request.
    request->answered = [](Request& r, guint32 code, GVariant* results) {
      const gchar* handle = nullptr;
      // "&s" lends a pointer into `results`, which on_response releases afterwards; the assignment
      // to `session` below makes the copy.
      if (code != 0 || !results || !g_variant_lookup(results, "session_handle", "&s", &handle) ||
          !handle) {
        r.impl->refused(r.accelerator, "session not created");
        return;
      }
      r.impl->session = handle;
      r.impl->bind_in_session(r.accelerator, r.trigger);
    };
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    // A second token, separate from the request's own: one names the Request object, the other the
    // session.
    g_variant_builder_add(&options, "{sv}", "session_handle_token",
                          g_variant_new_string(portal_bus::new_token().c_str()));
    call(request, token, "CreateSession", g_variant_new("(a{sv})", &options));
  }

  static void on_activated(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
    // The subscription matches the portal's interface and path, not the session, so presses meant
    // for another session or another shortcut id are sorted out here.
    if (impl->session != session || std::string_view(id) != kShortcutId) return;
    if (impl->pressed) impl->pressed();
  }

  void bind_in_session(const std::string& normalized, const std::string& trigger) {
    // Subscribed before BindShortcuts is sent, so a press right after binding is not lost. If the
    // binding is refused, drop_session ends this subscription again.
    activated = g_dbus_connection_signal_subscribe(
        bus, portal.c_str(), kShortcutsInterface, "Activated", kPortalPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_activated, this, nullptr);
    const std::string token = portal_bus::new_token();
    auto* request = new Request{shared_from_this(), generation, normalized, trigger, 0, nullptr};
    request->answered = [](Request& r, guint32 code, GVariant* results) {
      bool bound = false;
      GVariant* list = nullptr;
      if (code == 0 && results && g_variant_lookup(results, "shortcuts", "@a(sa{sv})", &list)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const gchar* id = nullptr;
        GVariant* props = nullptr;
        while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
          // Code 0 alone is not enough: the answer must list our id, and an empty list is treated
          // as a refusal. The loop runs to its end because each `props` it returns has to be
          // released.
          if (std::string_view(id) == kShortcutId) bound = true;
          g_variant_unref(props);
        }
        g_variant_unref(list);
      }
      if (!bound) {
        r.impl->refused(r.accelerator, code == 0 ? "shortcut not bound" : "request refused");
        return;
      }
      r.impl->pending.reset();
      std::lock_guard lock(r.impl->state.shortcut_mutex);
      // Records the accelerator that was asked for, which apply compares with later settings; the
      // portal is given the trigger only as a preference.
      r.impl->state.registered_shortcut = r.accelerator;
    };
    GVariantBuilder shortcuts;
    g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "description", g_variant_new_string("New message"));
    g_variant_builder_add(&props, "{sv}", "preferred_trigger",
                          g_variant_new_string(trigger.c_str()));
    g_variant_builder_add(&shortcuts, "(sa{sv})", std::string(kShortcutId).c_str(), &props);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    call(request, token, "BindShortcuts",
         g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options));
  }

  // Moves from the current accelerator to the one in `text`. The old registration is dropped
  // before the new one is bound, so if the new one is then refused or has no usable key, no
  // shortcut is left.
  void apply(const std::string& text) {
    if (background_mode()) return;
    {
      std::lock_guard lock(state.requested_shortcut_mutex);
      // The raw text is remembered whatever the outcome, so refreshing with an unchanged setting
      // neither asks the portal again nor repeats a toast.
      if (state.requested_shortcut == text) return;
      state.requested_shortcut = text;
    }
    const auto normalized = normalize(text);
    std::optional<std::string> current;
    {
      std::lock_guard lock(state.shortcut_mutex);
      current = state.registered_shortcut;
    }
    // A binding still in progress counts as the current one; asking for the same accelerator lets
    // it finish, and a different one cancels it.
    if (pending) current = pending;
    // Compares the trimmed forms, so "Ctrl+M" and " Ctrl+M " keep the same session. Case does
    // count: "ctrl+m" after "Ctrl+M" binds afresh.
    if (normalized == current) return;
    if (current) {
      drop_session();
      std::lock_guard lock(state.shortcut_mutex);
      state.registered_shortcut.reset();
    }
    if (normalized) {
      auto trigger = portal_trigger(*normalized);
      if (!trigger) {
        toast("toast.globalShortcutInvalid", *normalized);
        return;
      }
      bind(*normalized, *trigger);
      return;
    }
    const std::string trimmed(base::trim_unicode_space(text));
    if (!turned_off(trimmed)) toast("toast.globalShortcutInvalid", trimmed);
  }
};

GlobalShortcut::GlobalShortcut(AppState& state, std::function<void()> pressed)
    : impl_(std::make_shared<Impl>(state, std::move(pressed))) {}

GlobalShortcut::~GlobalShortcut() = default;

void GlobalShortcut::apply(const std::string& text) { impl_->apply(text); }

// Reads the setting on `executor` and applies it through post_main, because apply belongs to the
// main thread. The weak pointer turns a late answer into a no-op once the object is gone. The
// runtime is held by plain pointer and must outlive the coroutine.
void GlobalShortcut::refresh(const asio::any_io_executor& executor) {
  const runtime::Runtime* rt = impl_->state.runtime();
  std::weak_ptr<Impl> weak = impl_;
  if (!rt) {
    post_main([weak] {
      if (auto impl = weak.lock()) impl->apply(std::string(kDefaultAccelerator));
    });
    return;
  }
  asio::co_spawn(
      executor,
      [rt, weak]() -> asio::awaitable<void> {
        auto calling = rt->dispatcher().call("settings.get", kernel::Caller::system(),
                                             nlohmann::json::object());
        auto answer = co_await std::move(calling);
        // A failed settings.get gives the default accelerator, the same as having no runtime.
        std::string text = answer ? setting_text(*answer) : std::string(kDefaultAccelerator);
        post_main([weak, text = std::move(text)] {
          if (auto impl = weak.lock()) impl->apply(text);
        });
      },
      asio::detached);
}

}  // namespace orvel::desktop::shortcut
