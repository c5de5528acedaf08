// The fake desktop's recording notification server (see fake_desktop_peers.h).
#include <time.h>

#include <string>
#include <vector>

#include "fake_desktop_peers.h"

namespace orvel::fake_desktop {
// The services share one batch: each keeps its own names in a namespace of its own.
namespace notifications {
namespace {

using Json = nlohmann::json;

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

const char* const kXml = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
  <interface name="org.orvel.FakeDesktop.Notifications">
    <method name="SetCapabilities"><arg type="as" direction="in"/></method>
    <method name="SetPresent"><arg type="b" direction="in"/></method>
    <method name="Signal">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="b" direction="in"/>
    </method>
  </interface>
</node>)xml";

struct Server {
  GDBusConnection* session = nullptr;
  GDBusConnection* foreign = nullptr;
  GDBusNodeInfo* info = nullptr;
  Recorder record;
  std::function<void()> owned;
  std::vector<std::string> capabilities = {"body", "actions"};
  // Starts at 1 because a replaces value of 0 in Notify means that nothing is replaced, so 0 can't
  // serve as an id.
  guint32 next_id = 1;
  // Unique bus name of the latest Notify caller, which send_signal uses as the direct target of
  // foreign signals. It's empty until the first Notify.
  std::string last_sender;
  guint owner = 0;
};

Server g_server;

// Nanoseconds on the monotonic clock, so 2 s and 5 ns give 2,000,000,005. Processes on the same
// machine read the same clock and changes of wall time don't move it, so receivedNs can be
// compared with a time taken by the sender.
std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void name_owned(GDBusConnection*, const gchar*, gpointer) {
  if (g_server.owned) {
    // The callback is moved out and the field emptied before the call. GDBus reports each
    // acquisition, and SetPresent can drop and regain the name, so otherwise a later acquisition
    // would run the callback again.
    auto owned = std::move(g_server.owned);
    g_server.owned = nullptr;
    owned();
  }
}

// Takes or gives up the bus name while the objects stay registered on the connection. The owner
// id, 0 when the name isn't requested, makes a repeated true or false do nothing. Acquisition is
// asynchronous, so the name may not be held yet on return.
void set_present(bool present) {
  if (present && !g_server.owner) {
    g_server.owner =
        g_bus_own_name_on_connection(g_server.session, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
                                     name_owned, nullptr, nullptr, nullptr);
  } else if (!present && g_server.owner) {
    g_bus_unown_name(g_server.owner);
    g_server.owner = 0;
  }
}

// Opens a second connection on first use and keeps it. The connection has a unique name of its
// own, so its signals carry a sender other than the owner of the notification name; g_bus_get_sync
// could return the shared connection instead. Returns null when the address or connection can't be
// had, and the next call tries again.
GDBusConnection* foreign_connection() {
  if (!g_server.foreign) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!address) return nullptr;
    g_server.foreign = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
  }
  return g_server.foreign;
}

// Sends ActionInvoked with key when what is "action". Any other value sends NotificationClosed
// with reason 2, dismissed by the user, and key goes unused.
void send_signal(const std::string& what, guint32 id, const std::string& key, bool foreign) {
  const bool action = what == "action";
  const char* name = action ? "ActionInvoked" : "NotificationClosed";
  // Emitting a signal consumes the floating variant, so each emission needs a new one from this
  // lambda.
  auto args = [&] {
    return action ? g_variant_new("(us)", id, key.c_str()) : g_variant_new("(uu)", id, 2u);
  };
  GDBusConnection* from = foreign ? foreign_connection() : g_server.session;
  if (!from) return;
  g_dbus_connection_emit_signal(from, nullptr, kPath, kName, name, args(), nullptr);
  // The bus delivers a broadcast only to clients whose match rules accept its sender. A message
  // addressed to the last Notify caller arrives without a match rule, so that client has to check
  // the sender itself.
  if (foreign && !g_server.last_sender.empty()) {
    g_dbus_connection_emit_signal(from, g_server.last_sender.c_str(), kPath, kName, name, args(),
                                  nullptr);
  }
  g_dbus_connection_flush_sync(from, nullptr, nullptr);
  if (foreign) {
    // The bus answers only after routing what this connection sent before, so the signals
    // are on their way before the caller hears back.
    GVariant* id_reply = g_dbus_connection_call_sync(
        from, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (id_reply) g_variant_unref(id_reply);
  }
}

// Serves the standard and the control interface alike, choosing by method name alone; this works
// because the two share no method name. Each branch has to answer the invocation exactly once.
void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    for (const auto& c : g_server.capabilities) g_variant_builder_add(&caps, "s", c.c_str());
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (name == "Notify") {
    const std::int64_t received = monotonic_ns();
    const gchar* app = nullptr;
    guint32 replaces = 0;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    // The & strings point into parameters and must not be freed. The @ values are new references,
    // released once the actions and hints have been read.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    // A nonzero replaces value is echoed without a check that it was ever issued, and the counter
    // stays put: calls with 0, 1 and 0 on a new server get the ids 1, 1 and 2.
    const guint32 id = replaces != 0 ? replaces : g_server.next_id++;
    Json list = Json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, actions);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) list.push_back(item);
    Json urgency = nullptr;
    guchar level = 0;
    // The lookup succeeds only for a hint of type byte; a missing hint or one of another type is
    // recorded as null.
    if (g_variant_lookup(hints, "urgency", "y", &level)) urgency = level;
    Json sound = nullptr;
    const gchar* sound_name = nullptr;
    if (g_variant_lookup(hints, "sound-name", "&s", &sound_name)) sound = sound_name;
    g_variant_unref(actions);
    g_variant_unref(hints);
    g_server.last_sender = sender;
    g_server.record({{"call", "Notify"},
                     {"app", app},
                     {"replaces", replaces},
                     {"summary", summary},
                     {"body", body},
                     {"actions", list},
                     {"urgency", urgency},
                     {"sound", sound},
                     {"timeout", timeout},
                     {"id", id},
                     {"sender", sender},
                     {"receivedNs", received}});
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    g_server.record({{"call", "CloseNotification"}, {"id", id}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Follows the reply, with reason 3, closed by a CloseNotification call. It's sent for whatever
    // id was passed, issued or not.
    g_dbus_connection_emit_signal(g_server.session, nullptr, kPath, kName, "NotificationClosed",
                                  g_variant_new("(uu)", id, 3u), nullptr);
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(ssss)", "orvel-fake-desktop", "orvel", "1", "1.2"));
  } else if (name == "SetCapabilities") {
    GVariant* caps = g_variant_get_child_value(parameters, 0);
    g_server.capabilities.clear();
    GVariantIter iter;
    g_variant_iter_init(&iter, caps);
    const gchar* item = nullptr;
    while (g_variant_iter_next(&iter, "&s", &item)) g_server.capabilities.emplace_back(item);
    g_variant_unref(caps);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "SetPresent") {
    gboolean present = FALSE;
    g_variant_get(parameters, "(b)", &present);
    set_present(present != 0);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Signal") {
    const gchar* what = nullptr;
    guint32 id = 0;
    const gchar* key = nullptr;
    gboolean foreign = FALSE;
    g_variant_get(parameters, "(&su&sb)", &what, &id, &key, &foreign);
    send_signal(what, id, key, foreign != 0);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

}  // namespace
}  // namespace notifications

// The globals are set first because the handlers read them, then both objects are registered, and
// the name is requested last, so a client that sees the name appear finds the methods in place.
// The callbacks arrive through the GLib main loop, which the caller has to run.
void install_notifications(GDBusConnection* session, Recorder record, std::function<void()> owned) {
  using namespace notifications;
  g_server.session = session;
  g_server.record = std::move(record);
  g_server.owned = std::move(owned);
  g_server.info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable kTable{on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(session, kPath,
                                    g_dbus_node_info_lookup_interface(g_server.info, kName),
                                    &kTable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(
      session, "/org/orvel/FakeDesktop",
      g_dbus_node_info_lookup_interface(g_server.info, "org.orvel.FakeDesktop.Notifications"),
      &kTable, nullptr, nullptr, nullptr);
  set_present(true);
}

}  // namespace orvel::fake_desktop
