/*
 * Follows over D-Bus whether the session is locked, asleep or switched away, and hands visibility
 * levels to the sync engine. The constructor subscribes static callbacks on the session and system
 * buses with the Impl as their data; they set its flags and then call the changed function, which
 * takes no arguments, so a listener reads the new state through the getters. GDBus delivers the
 * signals in the thread-default main context of the constructing thread, so that context's loop
 * must run for the flags to move. The two sync functions at the end use none of this state.
 */
#include "session.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string>

#include "orvel/base/log.h"
#include "orvel/runtime/builder.h"
#include "orvel/sync/engine.h"

namespace orvel::desktop {
namespace {

constexpr std::string_view kSessionLog = "orvel_desktop::lifecycle";
constexpr const char* kLogin = "org.freedesktop.login1";

}  // namespace

struct SessionWatch::Impl {
  std::function<void()> changed;
  std::function<void()> woke;
  // Written by the screen saver signal, by Lock and Unlock, and by LockedHint; the latest one to
  // arrive wins.
  bool locked = false;
  bool asleep = false;
  bool switched_out = false;
  GDBusConnection* session = nullptr;
  GDBusConnection* system = nullptr;
  // A subscription id has meaning only on its own connection, so the two are kept together for
  // unsubscribing.
  std::vector<std::pair<GDBusConnection*, guint>> subscriptions;

  void subscribe(GDBusConnection* bus, const char* sender, const char* interface,
                 const char* member, const char* path, GDBusSignalCallback callback) {
    // A bus that could not be reached is skipped, and the flags its signals would set stay false.
    if (!bus) return;
    // The raw Impl pointer is the callback's data, so the Impl must keep its address until the
    // subscription is removed.
    subscriptions.emplace_back(
        bus, g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, nullptr,
                                                G_DBUS_SIGNAL_FLAGS_NONE, callback, this, nullptr));
  }

  void tell() {
    if (changed) changed();
  }

  static void on_screensaver(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The "b" format writes a gboolean, which is as wide as an int, so a C++ bool would be too
    // small here.
    gboolean active = FALSE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      g_variant_get(parameters, "(b)", &active);
    }
    self->locked = active != 0;
    self->tell();
  }

  static void on_lock(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* member, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Serves both Lock and Unlock; the member's name tells them apart.
    self->locked = std::string_view(member) == "Lock";
    self->tell();
  }

  static void on_properties(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar*, GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // g_variant_get needs a value that matches its format, so other payloads are turned away
    // first.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
    const gchar* interface = nullptr;
    GVariant* changed = nullptr;
    // The interface name is borrowed from parameters, while "@a{sv}" hands over a reference that
    // is released below. The list of invalidated names is skipped.
    g_variant_get(parameters, "(&s@a{sv}@as)", &interface, &changed, nullptr);
    if (std::string_view(interface) == "org.freedesktop.login1.Session") {
      gboolean value = FALSE;
      // A lookup fails when the property is not among the changed ones, and the flag then keeps
      // its value. Active is inverted: false means another session has the screen.
      if (g_variant_lookup(changed, "LockedHint", "b", &value)) self->locked = value != 0;
      if (g_variant_lookup(changed, "Active", "b", &value)) self->switched_out = value == 0;
      self->tell();
    }
    g_variant_unref(changed);
  }

  static void on_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gboolean going = FALSE;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) {
      g_variant_get(parameters, "(b)", &going);
    }
    // logind sends true just before sleep and false after waking.
    self->asleep = going != 0;
    // The woke function runs before changed, and asleep is already false by then.
    if (!going && self->woke) self->woke();
    self->tell();
  }

  // This process's logind session object; none when logind does not say.
  std::string session_path() {
    GError* error = nullptr;
    // Blocks the caller for at most 2000 ms, and does not start logind when it is not running. A
    // failure gives an empty path, so the session's own signals are not subscribed.
    GVariant* reply = g_dbus_connection_call_sync(
        system, kLogin, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "GetSessionByPID", g_variant_new("(u)", static_cast<guint32>(getpid())),
        G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    std::string path;
    if (reply) {
      const gchar* object = nullptr;
      g_variant_get(reply, "(&o)", &object);
      path = object ? object : "";
      g_variant_unref(reply);
    }
    if (error) {
      log::debug(kSessionLog, "no login session", {{"error", error->message}});
      g_error_free(error);
    }
    return path;
  }
};

SessionWatch::SessionWatch(std::function<void()> changed, std::function<void()> woke)
    : impl_(std::make_unique<Impl>()) {
  // Both functions are stored before the first subscription, so no signal can find them unset.
  impl_->changed = std::move(changed);
  impl_->woke = std::move(woke);
  impl_->session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  impl_->system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
  impl_->subscribe(impl_->session, nullptr, "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr,
                   &Impl::on_screensaver);
  if (impl_->system) {
    impl_->subscribe(impl_->system, kLogin, "org.freedesktop.login1.Manager", "PrepareForSleep",
                     "/org/freedesktop/login1", &Impl::on_sleep);
    // The path limits the next three subscriptions to this process's session, so locking another
    // user's session changes nothing here.
    const std::string path = impl_->session_path();
    if (!path.empty()) {
      impl_->subscribe(impl_->system, kLogin, "org.freedesktop.login1.Session", "Lock",
                       path.c_str(), &Impl::on_lock);
      impl_->subscribe(impl_->system, kLogin, "org.freedesktop.login1.Session", "Unlock",
                       path.c_str(), &Impl::on_lock);
      impl_->subscribe(impl_->system, kLogin, "org.freedesktop.DBus.Properties",
                       "PropertiesChanged", path.c_str(), &Impl::on_properties);
    }
  }
}

// Unsubscribing comes first because it needs the connections and because the callbacks point at
// the Impl. The bus connections are shared within the process and may live on after these
// references are dropped.
SessionWatch::~SessionWatch() {
  for (auto& [bus, id] : impl_->subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
  if (impl_->session) g_object_unref(impl_->session);
  if (impl_->system) g_object_unref(impl_->system);
}

bool SessionWatch::locked() const { return impl_->locked; }
bool SessionWatch::asleep() const { return impl_->asleep; }
bool SessionWatch::switched_out() const { return impl_->switched_out; }

bool SessionWatch::on_screen(bool window_shown) const {
  // Any one of the three flags hides the window, even if the toolkit still has it shown.
  if (impl_->locked || impl_->asleep || impl_->switched_out) return false;
  return window_shown;
}

void set_sync_visibility(const runtime::Runtime& runtime, std::uint8_t level) {
  // Without a sync engine in the context the level is dropped.
  if (auto engine = runtime.ctx().get<sync::engine::SyncEngine>()) {
    engine->set_visibility(static_cast<sync::engine::Visibility>(level));
  }
}

int sync_visibility(const runtime::Runtime& runtime) {
  auto engine = runtime.ctx().get<sync::engine::SyncEngine>();
  // -1 means there is no engine, which keeps that case apart from level 0.
  return engine ? static_cast<int>(engine->visibility()) : -1;
}

}  // namespace orvel::desktop
