// The fake desktop's status-notifier watcher, which also reads the item as a panel would
// (see fake_desktop_peers.h).
#include <string>

#include "fake_desktop_peers.h"

namespace orvel::fake_desktop {
// The services share one batch: each keeps its own names in a namespace of its own.
namespace tray_watcher {
namespace {

using Json = nlohmann::json;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";
// Limit for each single call to the item. Read makes up to two such calls, so it can take about 10
// s when the item doesn't answer.
constexpr gint kTimeoutMs = 5000;

const char* const kXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
  <interface name="org.orvel.FakeDesktop.Tray">
    <method name="Read"><arg type="s" direction="out"/></method>
    <method name="Event"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <method name="Activate"/>
  </interface>
</node>)xml";

// Holds one item at a time: a new registration overwrites the previous one, and no Unregistered
// signal is sent for the item it replaces.
struct Watcher {
  GDBusConnection* session = nullptr;
  GDBusNodeInfo* info = nullptr;
  Recorder record;
  std::function<void()> owned;
  std::string service;  // as registered
  std::string bus_name;
  std::string path;
  // Signals carry the unique name of their sender, while bus_name may be a well-known name, so
  // on_label compares with this field.
  std::string owner;  // the unique name that registered it
  guint watch = 0;
  Json labels = Json::array();  // heard since the item registered
};

Watcher g_watcher;

// Plain values as JSON; pixmaps with their bytes in base64.
Json to_json(GVariant* value) {
  // Variants are unwrapped first, since GVariant counts them as containers too and the branch
  // below would turn each into a one-element array.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    Json out = to_json(inner);
    g_variant_unref(inner);
    return out;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    return g_variant_get_string(value, nullptr);
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    return g_variant_get_boolean(value) != 0;
  }
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) return g_variant_get_int32(value);
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return g_variant_get_uint32(value);
  // Has to precede the general container branch, which would otherwise give a pixmap as a plain
  // array with one text for each byte.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE("(iiay)"))) {
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(value, "(ii@ay)", &width, &height, &bytes);
    gsize size = 0;
    const auto* data =
        static_cast<const guchar*>(g_variant_get_fixed_array(bytes, &size, sizeof(guchar)));
    gchar* text = g_base64_encode(data, size);
    Json out = {{"width", width}, {"height", height}, {"argb", text}};
    g_free(text);
    g_variant_unref(bytes);
    return out;
  }
  // Arrays, tuples and dictionary entries all become JSON arrays, so a dictionary {"a": 1} with an
  // int32 value comes out as [["a", 1]], not as an object.
  if (g_variant_is_container(value)) {
    Json out = Json::array();
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    while (GVariant* child = g_variant_iter_next_value(&iter)) {
      out.push_back(to_json(child));
      g_variant_unref(child);
    }
    return out;
  }
  // The remaining basic types, such as bytes, doubles and 64-bit integers, are given as GVariant
  // text.
  gchar* text = g_variant_print(value, FALSE);
  Json out = text;
  g_free(text);
  return out;
}

// One menu node (ia{sv}av) as {"id", "props", "children"}.
Json layout_json(GVariant* node) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  Json out = {{"id", id}, {"props", Json::object()}, {"children", Json::array()}};
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    out["props"][key] = to_json(value);
    g_variant_unref(value);
  }
  g_variant_iter_init(&iter, children);
  // Each child is a node wrapped in a variant. The "v" format unwraps it and returns a new
  // reference, which is released after the recursion.
  while (g_variant_iter_next(&iter, "v", &value)) {
    out["children"].push_back(layout_json(value));
    g_variant_unref(value);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

// Calls the registered item and blocks until it replies or the time runs out. It returns a reply
// the caller must unref, or null with the message in error_out; on success error_out is left as it
// was. Floating args are consumed. Callers check first that bus_name isn't empty.
GVariant* call_item(const char* path, const char* interface, const char* method, GVariant* args,
                    std::string& error_out) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      g_watcher.session, g_watcher.bus_name.c_str(), path, interface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &error);
  if (error) {
    error_out = error->message;
    g_error_free(error);
  }
  return reply;
}

Json read_item() {
  // With no item registered the result is an empty object, which sets this case apart from an item
  // that fails to answer: that one still has "service" and "labels", plus "error".
  if (g_watcher.bus_name.empty()) return Json::object();
  Json out = {{"service", g_watcher.service}, {"labels", g_watcher.labels}};
  std::string error;
  GVariant* all = call_item(g_watcher.path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                            g_variant_new("(s)", kItem), error);
  std::string menu_path;
  if (all) {
    GVariant* props = g_variant_get_child_value(all, 0);
    Json properties = Json::object();
    GVariantIter iter;
    g_variant_iter_init(&iter, props);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
      properties[key] = to_json(value);
      g_variant_unref(value);
    }
    g_variant_unref(props);
    g_variant_unref(all);
    if (properties.contains("Menu")) menu_path = properties["Menu"].get<std::string>();
    out["properties"] = std::move(properties);
  } else {
    out["error"] = error;
  }
  if (!menu_path.empty()) {
    GVariantBuilder names;
    g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
    // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
    // all properties.
    GVariant* layout = call_item(menu_path.c_str(), kMenu, "GetLayout",
                                 g_variant_new("(iias)", 0, -1, &names), error);
    if (layout) {
      // The reply is (revision, root node), so the layout is the second child.
      GVariant* root = g_variant_get_child_value(layout, 1);
      out["layout"] = layout_json(root);
      g_variant_unref(root);
      g_variant_unref(layout);
    } else {
      out["layoutError"] = error;
    }
    out["menuPath"] = menu_path;
  }
  return out;
}

// The subscription accepts this signal from any sender, so the argument types are checked before
// unpacking and only labels from the connection that registered the item are kept.
void on_label(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
              GVariant* parameters, gpointer) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ss)"))) return;
  const gchar* label = nullptr;
  const gchar* guide = nullptr;
  g_variant_get(parameters, "(&s&s)", &label, &guide);
  if (sender && g_watcher.owner == sender) g_watcher.labels.push_back(label);
  (void)guide;
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError**, gpointer) {
  const std::string name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    if (!g_watcher.service.empty()) {
      // Bus name and path are joined without a separator, as in ":1.7/StatusNotifierItem"; the
      // path brings its own slash.
      const std::string entry = g_watcher.bus_name + g_watcher.path;
      g_variant_builder_add(&items, "s", entry.c_str());
    }
    return g_variant_builder_end(&items);
  }
  // True even if no host has registered, because this watcher reads the item itself and an
  // application may hide its icon when no host is reported.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

// An item whose connection or name went is no longer shown.
void on_item_gone(GDBusConnection*, const gchar* name, gpointer) {
  // GDBus also calls this when the watched name has no owner at the start, so registering an
  // unowned name is soon followed by its removal. The comparison skips a name that is no longer
  // the current item, and a repeat after the fields were cleared.
  if (g_watcher.bus_name != name) return;
  const std::string entry = g_watcher.bus_name + g_watcher.path;
  g_watcher.record({{"signal", "StatusNotifierItemUnregistered"}, {"service", g_watcher.service}});
  g_dbus_connection_emit_signal(g_watcher.session, nullptr, "/StatusNotifierWatcher", kWatcher,
                                "StatusNotifierItemUnregistered",
                                g_variant_new("(s)", entry.c_str()), nullptr);
  g_watcher.service.clear();
  g_watcher.bus_name.clear();
  g_watcher.path.clear();
}

void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    g_watcher.service = service;
    // A bus name, or an object path on the caller's connection.
    if (service[0] == '/') {
      // A path alone doesn't say whose object it is, so the caller's unique name completes it:
      // "/item/1" from ":1.7" is listed as ":1.7/item/1". A bus name gets the conventional path
      // instead.
      g_watcher.bus_name = sender;
      g_watcher.path = service;
    } else {
      g_watcher.bus_name = service;
      g_watcher.path = "/StatusNotifierItem";
    }
    g_watcher.labels = Json::array();
    g_watcher.owner = sender;
    // The previous watch has to go before its id is overwritten, or it could no longer be
    // cancelled.
    if (g_watcher.watch) g_bus_unwatch_name(g_watcher.watch);
    g_watcher.watch = g_bus_watch_name_on_connection(g_watcher.session, g_watcher.bus_name.c_str(),
                                                     G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
                                                     on_item_gone, nullptr, nullptr);
    g_watcher.record(
        {{"call", "RegisterStatusNotifierItem"}, {"service", service}, {"sender", sender}});
    g_dbus_method_invocation_return_value(invocation, nullptr);
    const std::string entry = g_watcher.bus_name + g_watcher.path;
    g_dbus_connection_emit_signal(g_watcher.session, nullptr, "/StatusNotifierWatcher", kWatcher,
                                  "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", entry.c_str()), nullptr);
  } else if (name == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Read") {
    // The handler blocks here while the item is queried, so other calls served by the same main
    // loop wait. Errors from the item are part of the JSON and the call itself still succeeds.
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(s)", read_item().dump().c_str()));
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &event);
    std::string error;
    GVariant* reply = nullptr;
    GVariant* menu = nullptr;
    if (!g_watcher.bus_name.empty()) {
      // The menu path is asked for on each event, so a menu the item has moved is still found. Get
      // returns the value in a variant, which to_json unwraps to the path string.
      menu = call_item(g_watcher.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", kItem, "Menu"), error);
    }
    if (menu) {
      GVariant* value = g_variant_get_child_value(menu, 0);
      const Json path = to_json(value);
      g_variant_unref(value);
      g_variant_unref(menu);
      // The event name, for instance "clicked", is passed on unchecked, with an empty string as
      // its data and 0 as its timestamp.
      reply = call_item(path.get<std::string>().c_str(), kMenu, "Event",
                        g_variant_new("(isvu)", id, event, g_variant_new_string(""), 0u), error);
    }
    // A null reply means that there was no item or that a call failed; the caller gets an empty
    // reply in these cases too, so success can't be read from it.
    if (reply) g_variant_unref(reply);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else if (name == "Activate") {
    std::string error;
    GVariant* reply = nullptr;
    if (!g_watcher.bus_name.empty()) {
      reply =
          call_item(g_watcher.path.c_str(), kItem, "Activate", g_variant_new("(ii)", 0, 0), error);
    }
    if (reply) g_variant_unref(reply);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

void name_owned(GDBusConnection*, const gchar*, gpointer) {
  if (g_watcher.owned) {
    // Emptied before it runs, so regaining the name later doesn't call it a second time.
    auto owned = std::move(g_watcher.owned);
    g_watcher.owned = nullptr;
    owned();
  }
}

}  // namespace
}  // namespace tray_watcher

// Stores the globals the handlers depend on, then registers the objects and the label
// subscription, and requests the name last. An application that waits for the watcher's name can
// therefore register its item as soon as the name appears.
void install_tray_watcher(GDBusConnection* session, Recorder record, std::function<void()> owned) {
  using namespace tray_watcher;
  g_watcher.session = session;
  g_watcher.record = std::move(record);
  g_watcher.owned = std::move(owned);
  g_watcher.info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable kTable{on_call, get_property, nullptr, {}};
  g_dbus_connection_register_object(session, "/StatusNotifierWatcher",
                                    g_dbus_node_info_lookup_interface(g_watcher.info, kWatcher),
                                    &kTable, nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(
      session, "/org/orvel/FakeDesktop",
      g_dbus_node_info_lookup_interface(g_watcher.info, "org.orvel.FakeDesktop.Tray"), &kTable,
      nullptr, nullptr, nullptr);
  // Sender and path are left open because the item isn't known yet; on_label does the filtering by
  // owner.
  g_dbus_connection_signal_subscribe(session, nullptr, kItem, "XAyatanaNewLabel", nullptr, nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_label, nullptr, nullptr);
  // The returned id isn't kept, since nothing here gives the name up again.
  g_bus_own_name_on_connection(session, kWatcher, G_BUS_NAME_OWNER_FLAGS_NONE, name_owned, nullptr,
                               nullptr, nullptr);
}

}  // namespace orvel::fake_desktop
