// orvel-fake-desktop: the desktop's D-Bus services for the desktop tests, on the private
// session bus (and, with --system ADDRESS, a private system bus). It records what the
// application asks of them and emits what the tests tell it to:
//
//   session bus: org.freedesktop.FileManager1 (ShowItems), org.freedesktop.portal.Desktop
//     (FileChooser OpenFile/SaveFile answered through Request.Response), the screen saver's
//     ActiveChanged, and the launcher badge's com.canonical.Unity.LauncherEntry Update
//     signals, heard from anyone;
//   system bus: org.freedesktop.login1 (GetSessionByPID, GetSession; the session's Lock,
//     Unlock and PropertiesChanged; the manager's PrepareForSleep).
//
// The tests steer it through org.orvel.FakeDesktop at /org/orvel/FakeDesktop on the session
// bus: Records() -> s (a JSON array), Clear(), SetChooser(s mode, as uris) with mode "uris",
// "cancel", "absent" (no portal: the FileChooser call fails) or "hold" (no answer until
// Release(), which answers every held request as the mode set then says), SetFileManager(b),
// Emit(s what, b value) with what "screensaver", "lock", "unlock", "locked-hint", "active"
// or "sleep". It prints "ready" once every name is owned and runs until SIGTERM. The
// notification server and the status-notifier watcher are in fake_desktop_peers.h.
// The portal's GlobalShortcuts live in fake_shortcuts.h (left out with --no-global-shortcuts).
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_desktop_peers.h"
#include "fake_shortcuts.h"

namespace {

using Json = nlohmann::json;

// on_login_call hands out this path and emit sends the session's signals from it, so a client that
// subscribes on the path it was given hears them. The two uses must stay the same.
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";

// GDBus checks each incoming call against this description before on_session_call runs, so the
// handler unpacks parameters without testing their types. A method added here also needs a branch
// there, or the caller gets UnknownMethod. Signals need no entry, because
// g_dbus_connection_emit_signal does not consult the XML.
const char* const kSessionXml = R"xml(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
      <arg type="o" direction="out"/>
    </method>
  </interface>
  <interface name="org.orvel.FakeDesktop">
    <method name="Records"><arg type="s" direction="out"/></method>
    <method name="Clear"/>
    <method name="SetChooser"><arg type="s" direction="in"/><arg type="as" direction="in"/></method>
    <method name="SetFileManager"><arg type="b" direction="in"/></method>
    <method name="Release"/>
    <method name="Emit"><arg type="s" direction="in"/><arg type="b" direction="in"/></method>
  </interface>
</node>)xml";

const char* const kLoginXml = R"xml(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)xml";

// State shared by all the handlers. They run from the main loop on one thread, so nothing here is
// locked.
struct Peer {
  GDBusConnection* session = nullptr;
  // Stays null without --system; emit then drops every signal but the screen saver's.
  GDBusConnection* system = nullptr;
  GDBusNodeInfo* session_info = nullptr;
  GDBusNodeInfo* login_info = nullptr;
  // Kept in order of arrival. Reading it through Records leaves it as it is; Clear empties it.
  Json records = Json::array();
  // Until a test calls SetChooser, each dialog is answered at once with code 1 and no files.
  std::string chooser_mode = "cancel";
  // Stored whatever the mode is, but put into an answer only when the mode is "uris" at the moment
  // that answer is built.
  std::vector<std::string> chooser_uris;
  // The id GDBus gave for the name request, or 0 while the name is given up. own_file_manager
  // relies on 0 meaning that there is nothing to release.
  guint file_manager_owner = 0;
  std::vector<std::pair<std::string, std::string>> held;  // destination, request path
  // Names asked for and not yet owned. main counts up to 6, or 7 with --system, and name_owned
  // counts down.
  int pending_names = 0;
};

Peer g_peer;

// Also passed to the notification server and the tray watcher, so their entries land in the same
// array, in order with the ones made here.
void record(Json entry) { g_peer.records.push_back(std::move(entry)); }

// Turns an a{sv} into a JSON object whose values are all strings in GVariant text form. A boolean
// true becomes "true", and a string keeps its quotes, so the option title = Open is recorded as
// "'Open'". Tests have to compare against that form.
Json options_json(GVariant* options) {
  Json out = Json::object();
  GVariantIter iter;
  g_variant_iter_init(&iter, options);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The key is borrowed from the dictionary, but the value is a new reference on each round, hence
  // the unref at the end of the body.
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    gchar* text = g_variant_print(value, FALSE);
    out[key] = text;
    g_free(text);
    g_variant_unref(value);
  }
  return out;
}

// Copies the items, which the iterator only lends, so the result outlives the caller's unref of
// the array.
std::vector<std::string> strings(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter iter;
  g_variant_iter_init(&iter, array);
  const gchar* item = nullptr;
  while (g_variant_iter_next(&iter, "&s", &item)) out.emplace_back(item);
  return out;
}

// One portal answer waiting to be sent. It is allocated with new and given to g_idle_add;
// send_response takes ownership and frees it.
struct Reply {
  std::string destination;
  std::string path;
  // The portal's response code: 0 means the user chose, 1 means the user cancelled.
  guint32 code = 1;
  std::vector<std::string> uris;
};

// Idle callback that answers one file chooser request. It is scheduled rather than called
// directly, so the method's own reply, which carries the request path, goes out before the
// Response signal on that path.
gboolean send_response(gpointer data) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  // A cancelled request still carries a results dictionary, but an empty one.
  if (reply->code == 0) {
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& u : reply->uris) g_variant_builder_add(&uris, "s", u.c_str());
    g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
  }
  // Sent to the one caller that opened the dialog, unlike the signals in emit, which name no
  // destination and reach every subscriber. g_variant_new consumes the results builder, so it
  // needs no clearing.
  g_dbus_connection_emit_signal(g_peer.session, reply->destination.c_str(), reply->path.c_str(),
                                "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", reply->code, &results), nullptr);
  // Removes the idle source. Running a second time would use a Reply that is already freed.
  return G_SOURCE_REMOVE;
}

// Broadcasts one desktop event. "lock" and "unlock" ignore the value, while the others carry it as
// their boolean. An unknown name sends nothing and raises no error, so a misspelt event in a test
// shows up only as a missing signal.
void emit(const std::string& what, bool value) {
  if (what == "screensaver") {
    g_dbus_connection_emit_signal(g_peer.session, nullptr, "/org/freedesktop/ScreenSaver",
                                  "org.freedesktop.ScreenSaver", "ActiveChanged",
                                  g_variant_new("(b)", value), nullptr);
    return;
  }
  if (!g_peer.system) return;
  if (what == "lock" || what == "unlock") {
    g_dbus_connection_emit_signal(g_peer.system, nullptr, kSessionPath,
                                  "org.freedesktop.login1.Session",
                                  what == "lock" ? "Lock" : "Unlock", nullptr, nullptr);
  } else if (what == "locked-hint" || what == "active") {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", what == "active" ? "Active" : "LockedHint",
                          g_variant_new_boolean(value));
    // The null stands for an empty list of invalidated properties, since the new value travels in
    // the dictionary itself.
    g_dbus_connection_emit_signal(
        g_peer.system, nullptr, kSessionPath, "org.freedesktop.DBus.Properties",
        "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr), nullptr);
  } else if (what == "sleep") {
    g_dbus_connection_emit_signal(g_peer.system, nullptr, "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep",
                                  g_variant_new("(b)", value), nullptr);
  }
  // The reply to Emit travels on the session bus, a different connection with no ordering between
  // the two. Flushing here puts the signal on its way before that reply is sent. The screen saver
  // branch needs no flush, as its signal and the reply share one connection.
  g_dbus_connection_flush_sync(g_peer.system, nullptr, nullptr);
}

// Declared early because SetFileManager calls it from on_session_call.
void own_file_manager(bool present);

// Handles the three interfaces of kSessionXml, told apart by interface name. Each path must finish
// the invocation exactly once, or the caller waits until its timeout.
void on_session_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
                     const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                     gpointer) {
  const std::string iface = interface;
  const std::string name = method;
  if (iface == "org.freedesktop.FileManager1") {
    // ShowItems and ShowFolders both have the URIs as their first argument; the startup id after
    // them is not recorded.
    GVariant* uris = g_variant_get_child_value(parameters, 0);
    record({{"call", name}, {"uris", strings(uris)}});
    g_variant_unref(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (iface == "org.freedesktop.portal.FileChooser") {
    GVariant* options = g_variant_get_child_value(parameters, 2);
    Json entry = {{"call", name}, {"options", options_json(options)}};
    const gchar* token = nullptr;
    std::string handle = "t";
    // The token points into the options, so it is copied into handle before they are released. A
    // caller that gives no token gets the fixed handle "t".
    if (g_variant_lookup(options, "handle_token", "&s", &token) && token) handle = token;
    g_variant_unref(options);
    record(std::move(entry));
    // The check comes after the recording, so a test can see that the application tried the portal
    // before it fell back.
    if (g_peer.chooser_mode == "absent") {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.ServiceUnknown", "no portal");
      return;
    }
    std::string who = sender;
    // Builds the request path the portal convention prescribes, so a client can subscribe before
    // it calls. Sender ":1.42" loses its colon and becomes "1_42"; with token "abc" the path ends
    // in "/request/1_42/abc".
    who.erase(0, 1);
    for (char& c : who) {
      if (c == '.') c = '_';
    }
    auto* reply = new Reply{sender, "/org/freedesktop/portal/desktop/request/" + who + "/" + handle,
                            g_peer.chooser_mode == "uris" ? 0u : 1u, g_peer.chooser_uris};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", reply->path.c_str()));
    // Only the address is kept. The code and URIs computed above are dropped, and Release works
    // them out again from the mode set by then.
    if (g_peer.chooser_mode == "hold") {
      g_peer.held.emplace_back(reply->destination, reply->path);
      delete reply;
      return;
    }
    g_idle_add(send_response, reply);
    return;
  }
  // org.orvel.FakeDesktop
  if (name == "Records") {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s)", g_peer.records.dump().c_str()));
  } else if (name == "Clear") {
    g_peer.records = Json::array();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "SetChooser") {
    const gchar* mode = nullptr;
    GVariant* uris = nullptr;
    g_variant_get(parameters, "(&s@as)", &mode, &uris);
    g_peer.chooser_mode = mode;
    g_peer.chooser_uris = strings(uris);
    g_variant_unref(uris);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Release") {
    // All held requests get the same answer. With two held and the mode now "uris", both receive
    // code 0 and the same list; if the mode is still "hold", both count as cancelled. Each Reply
    // copies its strings, so clearing the list before the idle callbacks run does no harm.
    for (auto& [destination, path] : g_peer.held) {
      g_idle_add(send_response,
                 new Reply{destination, path, g_peer.chooser_mode == "uris" ? 0u : 1u,
                           g_peer.chooser_uris});
    }
    g_peer.held.clear();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "SetFileManager") {
    gboolean present = FALSE;
    g_variant_get(parameters, "(b)", &present);
    own_file_manager(present != 0);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Emit") {
    const gchar* what = nullptr;
    gboolean value = FALSE;
    g_variant_get(parameters, "(&sb)", &what, &value);
    emit(what, value != 0);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

// Gives every caller the same session, whatever process or session id was asked for; the record
// holds the method's name but not its argument.
void on_login_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                   GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  record({{"call", std::string("login1.") + method}});
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSessionPath));
}

void on_launcher(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* parameters, gpointer) {
  // Signals arrive from any sender and are not checked against an XML description, so the shape is
  // tested before g_variant_get, which requires a matching type.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv})"))) return;
  const gchar* uri = nullptr;
  GVariant* props = nullptr;
  g_variant_get(parameters, "(&s@a{sv})", &uri, &props);
  Json entry = {{"signal", "LauncherEntry.Update"}, {"uri", uri}};
  gint64 count = 0;
  gboolean visible = FALSE;
  // The lookup fails when the key is missing or its type differs, and the field is then left out
  // of the record. A count sent as a 32-bit integer is therefore not recorded as 0 but is absent.
  if (g_variant_lookup(props, "count", "x", &count)) entry["count"] = count;
  if (g_variant_lookup(props, "count-visible", "b", &visible)) entry["visible"] = visible != 0;
  g_variant_unref(props);
  record(std::move(entry));
}

// Prints only on the step from 1 to 0. A name regained later takes the count below zero and prints
// nothing. The flush matters because stdout to a pipe is buffered, and a test waiting for the line
// would hang.
void name_owned(GDBusConnection*, const gchar*, gpointer) {
  if (--g_peer.pending_names == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

// Leaves pending_names as it is, so a name that cannot be had at startup holds back "ready", and
// this line on stderr says which one.
void name_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "orvel-fake-desktop: name %s not owned\n", name);
}

// Makes the file manager appear or vanish by its name alone; the object stays registered. Asking
// for the state it is already in does nothing. No callbacks are passed, because name_owned would
// lower the startup count again.
void own_file_manager(bool present) {
  if (present && !g_peer.file_manager_owner) {
    g_peer.file_manager_owner = g_bus_own_name_on_connection(
        g_peer.session, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
        nullptr, nullptr, nullptr);
  } else if (!present && g_peer.file_manager_owner) {
    g_bus_unown_name(g_peer.file_manager_owner);
    g_peer.file_manager_owner = 0;
  }
}

void own(GDBusConnection* bus, const char* name) {
  ++g_peer.pending_names;
  g_bus_own_name_on_connection(bus, name, G_BUS_NAME_OWNER_FLAGS_NONE, name_owned, name_lost,
                               nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string system_address;
  bool global_shortcuts = true;
  for (int i = 1; i < argc; ++i) {
    if (i + 1 < argc && std::strcmp(argv[i], "--system") == 0) system_address = argv[i + 1];
    if (std::strcmp(argv[i], "--no-global-shortcuts") == 0) global_shortcuts = false;
  }
  GError* error = nullptr;
  g_peer.session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_peer.session) {
    std::fprintf(stderr, "orvel-fake-desktop: no session bus: %s\n", error ? error->message : "");
    return 1;
  }
  g_peer.session_info = g_dbus_node_info_new_for_xml(kSessionXml, nullptr);
  // GDBus copies the table, so a local variable is enough here and for login_table, which goes out
  // of scope sooner.
  GDBusInterfaceVTable session_table{on_session_call, nullptr, nullptr, {}};
  // Objects are registered before their names are requested, so a client that sees a name appear
  // finds its methods already there.
  g_dbus_connection_register_object(
      g_peer.session, "/org/freedesktop/FileManager1",
      g_dbus_node_info_lookup_interface(g_peer.session_info, "org.freedesktop.FileManager1"),
      &session_table, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(
      g_peer.session, "/org/freedesktop/portal/desktop",
      g_dbus_node_info_lookup_interface(g_peer.session_info, "org.freedesktop.portal.FileChooser"),
      &session_table, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(
      g_peer.session, "/org/orvel/FakeDesktop",
      g_dbus_node_info_lookup_interface(g_peer.session_info, "org.orvel.FakeDesktop"),
      &session_table, nullptr, nullptr, nullptr);
  orvel::testing::fake_shortcuts::install(g_peer.session, global_shortcuts);
  // The null sender and object path match everyone, so the application needs no particular bus
  // name for its badge to be recorded.
  g_dbus_connection_signal_subscribe(g_peer.session, nullptr, "com.canonical.Unity.LauncherEntry",
                                     "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                     on_launcher, nullptr, nullptr);
  for (auto install :
       {&orvel::fake_desktop::install_notifications, &orvel::fake_desktop::install_tray_watcher}) {
    ++g_peer.pending_names;
    // name_owned ignores its arguments, so nulls will do; these two names count towards "ready"
    // like the rest.
    install(g_peer.session, record, [] { name_owned(nullptr, nullptr, nullptr); });
  }
  own(g_peer.session, "org.freedesktop.portal.Desktop");
  own(g_peer.session, "org.freedesktop.ScreenSaver");
  own(g_peer.session, "org.orvel.FakeDesktop");
  ++g_peer.pending_names;
  // Written out instead of calling own, which discards the id that own_file_manager later needs to
  // give the name up.
  g_peer.file_manager_owner = g_bus_own_name_on_connection(
      g_peer.session, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE, name_owned,
      name_lost, nullptr, nullptr);

  if (!system_address.empty()) {
    // The message bus flag makes GDBus send the Hello call that a bus expects first; without it
    // the connection would have no unique name and could not own one.
    g_peer.system = g_dbus_connection_new_for_address_sync(
        system_address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!g_peer.system) {
      std::fprintf(stderr, "orvel-fake-desktop: no system bus: %s\n", error ? error->message : "");
      return 1;
    }
    g_peer.login_info = g_dbus_node_info_new_for_xml(kLoginXml, nullptr);
    GDBusInterfaceVTable login_table{on_login_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(
        g_peer.system, "/org/freedesktop/login1",
        g_dbus_node_info_lookup_interface(g_peer.login_info, "org.freedesktop.login1.Manager"),
        &login_table, nullptr, nullptr, nullptr);
    own(g_peer.system, "org.freedesktop.login1");
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // GLib runs this callback from the main loop and not inside the signal handler, so it may call
  // g_main_loop_quit.
  g_unix_signal_add(
      SIGTERM,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return 0;
}
