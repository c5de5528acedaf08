/*
 * Plays the portal side of global shortcuts on a D-Bus connection and keeps a log of the calls for
 * tests. A portal call is logged, applied to the sessions in g_portal and answered in two steps: a
 * request path at once, and the outcome as a Response signal from an idle callback. Each session
 * is also an object of its own, which its owner can close. A separate control object changes the
 * mode, simulates key presses and reads or clears the log. Since the handlers share g_portal
 * without a lock, install must run first and the calls must be served by one main loop.
 */
#include "fake_shortcuts.h"

#include <map>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace orvel::testing::fake_shortcuts {
namespace {

using Json = nlohmann::json;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

const char* const kXml = R"xml(
<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
      <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="ListShortcuts">
      <arg type="o" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
  <interface name="org.orvel.FakeShortcuts">
    <method name="SetMode"><arg type="s" direction="in"/></method>
    <method name="Press"><arg type="s" direction="in"/></method>
    <method name="Records"><arg type="s" direction="out"/></method>
    <method name="Clear"/>
  </interface>
</node>)xml";

struct Session {
  std::string owner;  // the caller's unique name
  guint object = 0;
  std::set<std::string> bound;
};

struct Portal {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint object = 0;
  std::string mode = "bind";
  std::map<std::string, Session> sessions;  // by handle
  Json records = Json::array();
};

Portal g_portal;

// Turns a unique bus name into a path element as portals do: the leading colon goes and dots
// become underscores, so ":1.42" gives "1_42". An empty sender gives an empty string.
std::string path_part(const std::string& sender) {
  std::string out = sender.substr(sender.empty() ? 0 : 1);
  for (char& c : out) {
    if (c == '.') c = '_';
  }
  return out;
}

// Falls back when the key is missing or its value isn't a string. The looked-up text belongs to
// options, so the result is a copy.
std::string option(GVariant* options, const char* key, const char* fallback) {
  const gchar* value = nullptr;
  if (g_variant_lookup(options, key, "&s", &value) && value) return value;
  return fallback;
}

struct Response {
  std::string destination;
  std::string path;
  guint32 code;
  GVariant* results;  // floating a{sv}
};

gboolean send_response(gpointer data) {
  // Takes back the Response allocated in answer(), which frees it on return; G_SOURCE_REMOVE then
  // keeps the idle callback from running again with the freed pointer.
  std::unique_ptr<Response> r(static_cast<Response*>(data));
  g_dbus_connection_emit_signal(g_portal.bus, r->destination.c_str(), r->path.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(u@a{sv})", r->code, r->results), nullptr);
  return G_SOURCE_REMOVE;
}

// Answers a call with its request path now and sends the Response on the next turn.
void answer(GDBusMethodInvocation* invocation, const std::string& sender, GVariant* options,
            guint32 code, GVariant* results) {
  // The caller can work out this path in advance and subscribe before it calls: sender ":1.42"
  // with the token "abc" gives /org/freedesktop/portal/desktop/request/1_42/abc.
  const std::string path = std::string(kPortalPath) + "/request/" + path_part(sender) + "/" +
                           option(options, "handle_token", "t");
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
  g_variant_ref_sink(results);
  g_idle_add(send_response, new Response{sender, path, code, results});
}

// Closes a session only for the connection that created it. A Close from another caller changes
// nothing and isn't logged, yet gets the same empty reply.
void on_session_call(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  auto it = g_portal.sessions.find(path);
  if (std::string_view(method) == "Close" && it != g_portal.sessions.end() &&
      it->second.owner == sender) {
    g_portal.records.push_back({{"call", "Close"}, {"session", path}});
    // The registration id lives in the map entry, so the object is unregistered before the entry
    // is erased.
    g_dbus_connection_unregister_object(g_portal.bus, it->second.object);
    g_portal.sessions.erase(it);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kSessionTable{on_session_call, nullptr, nullptr, {}};

// Lists the ids in the sorted order of the set, not in the order of binding. An empty set still
// gives a valid empty array, because the builder has a definite type.
GVariant* shortcut_list(const std::set<std::string>& ids) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
  for (const auto& id : ids) {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "trigger_description", g_variant_new_string(""));
    g_variant_builder_add(&list, "(sa{sv})", id.c_str(), &props);
  }
  return g_variant_builder_end(&list);
}

void on_portal_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                    gpointer) {
  const std::string name = method;
  // Checked before the results builder is initialised, so this early return leaves nothing to
  // free. The refused call is still logged.
  if (g_portal.mode == "absent") {
    g_portal.records.push_back({{"call", name}, {"refused", true}});
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "no such interface");
    return;
  }
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  if (name == "CreateSession") {
    GVariant* options = g_variant_get_child_value(parameters, 0);
    const std::string handle = std::string(kPortalPath) + "/session/" + path_part(sender) + "/" +
                               option(options, "session_handle_token", "s");
    Session session{sender, 0, {}};
    session.object = g_dbus_connection_register_object(
        g_portal.bus, handle.c_str(),
        g_dbus_node_info_lookup_interface(g_portal.info, "org.freedesktop.portal.Session"),
        &kSessionTable, nullptr, nullptr, nullptr);
    g_portal.sessions[handle] = std::move(session);
    g_portal.records.push_back({{"call", name}, {"session", handle}});
    g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(handle.c_str()));
    answer(invocation, sender, options, 0, g_variant_builder_end(&results));
    g_variant_unref(options);
    return;
  }
  const gchar* handle = nullptr;
  g_variant_get_child(parameters, 0, "&o", &handle);
  auto it = g_portal.sessions.find(handle);
  // The options come last in both signatures: index 3 in BindShortcuts (session, shortcuts, parent
  // window, options) and index 1 in ListShortcuts (session, options).
  GVariant* options = g_variant_get_child_value(parameters, name == "BindShortcuts" ? 3 : 1);
  // Another caller's session is treated like one that doesn't exist. The method call itself
  // succeeds, and the failure arrives as response code 2 with empty results.
  if (it == g_portal.sessions.end() || it->second.owner != sender) {
    g_portal.records.push_back({{"call", name}, {"unknownSession", handle}});
    answer(invocation, sender, options, 2, g_variant_builder_end(&results));
    g_variant_unref(options);
    return;
  }
  if (name == "BindShortcuts") {
    Json entry = {{"call", name}, {"session", handle}, {"shortcuts", Json::array()}};
    GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* id = nullptr;
    GVariant* props = nullptr;
    while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &props)) {
      entry["shortcuts"].push_back(
          {{"id", id}, {"trigger", option(props, "preferred_trigger", "")}});
      // Only "bind" adds ids; the response has code 0 either way, so the caller must look at the
      // returned list. If "a" was bound before a switch to "conflict", a request for "b" returns
      // just "a".
      if (g_portal.mode == "bind") it->second.bound.insert(id);
      g_variant_unref(props);
    }
    g_variant_unref(shortcuts);
    g_portal.records.push_back(std::move(entry));
  } else {
    g_portal.records.push_back({{"call", name}, {"session", handle}});
  }
  g_variant_builder_add(&results, "{sv}", "shortcuts", shortcut_list(it->second.bound));
  answer(invocation, sender, options, 0, g_variant_builder_end(&results));
  g_variant_unref(options);
}

// The name isn't examined because version is the only readable property in the XML.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GError**, gpointer) {
  return g_variant_new_uint32(1);
}

const GDBusInterfaceVTable kPortalTable{on_portal_call, on_get_property, nullptr, {}};

// Registers or removes the portal object. An object id of 0 means not registered, so repeated
// calls with the same value do nothing.
void offer(bool offered) {
  if (offered && !g_portal.object) {
    g_portal.object = g_dbus_connection_register_object(
        g_portal.bus, kPortalPath, g_dbus_node_info_lookup_interface(g_portal.info, kInterface),
        &kPortalTable, nullptr, nullptr, nullptr);
  } else if (!offered && g_portal.object) {
    g_dbus_connection_unregister_object(g_portal.bus, g_portal.object);
    g_portal.object = 0;
  }
}

// Sends both signals to the owner of each session that holds the id, with one shared timestamp in
// milliseconds: 1,500,000 microseconds become 1,500. An id that no session bound sends nothing.
void press(const std::string& id) {
  const gint64 now = g_get_real_time() / 1000;
  for (const auto& [handle, session] : g_portal.sessions) {
    if (!session.bound.contains(id)) continue;
    for (const char* signal : {"Activated", "Deactivated"}) {
      // Building the signal's arguments consumes the builder, so each signal gets a new, empty
      // one.
      GVariantBuilder options;
      g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
      g_dbus_connection_emit_signal(g_portal.bus, session.owner.c_str(), kPortalPath, kInterface,
                                    signal,
                                    g_variant_new("(osta{sv})", handle.c_str(), id.c_str(),
                                                  static_cast<guint64>(now), &options),
                                    nullptr);
    }
  }
}

void on_control_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer) {
  const std::string name = method;
  if (name == "SetMode") {
    const gchar* mode = nullptr;
    g_variant_get(parameters, "(&s)", &mode);
    g_portal.mode = mode;
    // The object is registered even for "absent", where on_portal_call then refuses the methods.
    // Sessions and their bound ids outlive a change of mode.
    offer(true);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Press") {
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&s)", &id);
    press(id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Records") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s)", g_portal.records.dump().c_str()));
  } else {
    // Clear is the one control method left here. It empties the log but keeps the sessions and the
    // mode.
    g_portal.records = Json::array();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

const GDBusInterfaceVTable kControlTable{on_control_call, nullptr, nullptr, {}};

}  // namespace

void install(GDBusConnection* session, bool offered) {
  g_portal.bus = session;
  g_portal.info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(
      session, "/org/orvel/FakeShortcuts",
      g_dbus_node_info_lookup_interface(g_portal.info, "org.orvel.FakeShortcuts"), &kControlTable,
      nullptr, nullptr, nullptr);
  // With the mode set too, calls would still be refused if the object were registered; SetMode
  // replaces the mode before it offers the object.
  if (!offered) g_portal.mode = "absent";
  offer(offered);
}

}  // namespace orvel::testing::fake_shortcuts
