// The StatusNotifierItem, its dbusmenu and the envelope glyph.
#include "tray.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "orvel/base/log.h"

namespace orvel::desktop::tray {
namespace {

constexpr std::string_view kLog = "orvel_desktop::tray";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// The widest text count_label produces, sent along with the label so that a panel can reserve room
// for it.
constexpr const char* kLabelGuide = "99+";

// The types declared here bind get_property, which must return a variant of the declared type for
// each name. The properties are all read-only, so the vtable in install needs no setter.
const char* const kItemXml = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <property name="XAyatanaOrderingIndex" type="u" access="read"/>
    <method name="Activate"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg type="i" direction="in"/><arg type="i" direction="in"/>
    </method>
    <method name="ContextMenu"><arg type="i" direction="in"/><arg type="i" direction="in"/></method>
    <method name="Scroll"><arg type="i" direction="in"/><arg type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg type="s"/><arg type="s"/></signal>
  </interface>
</node>)xml";

struct Point {
  float x;
  float y;
};
struct Segment {
  Point from;
  Point to;
};
// The envelope on a 36-unit grid, y downwards: the body's four edges, then the flap.
constexpr std::array<Segment, 6> kSegments = {{
    {{4, 9}, {32, 9}},
    {{32, 9}, {32, 27}},
    {{32, 27}, {4, 27}},
    {{4, 27}, {4, 9}},
    {{4, 9}, {18, 19}},
    {{18, 19}, {32, 9}},
}};

// An entry with an empty id becomes a separator in build_menu. The other ids are what on_menu_item
// compares against, so an id changed here must change there too.
const std::vector<MenuItem> kMenu = {
    {"tray.open", "Open orvel", "Открыть orvel"},
    {"tray.compose", "New message", "Новое письмо"},
    {"", "", ""},
    {"app.quit", "Quit orvel", "Завершить orvel"},
};

// What an installed icon owns. A zero id or null pointer means that piece was not acquired, which
// lets release take down an icon that install abandoned halfway.
struct Icon {
  Hooks hooks;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint object = 0;
  guint name = 0;
  guint watch = 0;
  std::string bus_name;
  DbusmenuServer* server = nullptr;
  DbusmenuMenuitem* root = nullptr;
  std::string label;
};

// The icon, shared with the threads that set the count.
std::mutex g_mutex;
// Null before install and after remove. Callbacks can still run in either state, so they check it
// under g_mutex before using it.
std::unique_ptr<Icon> g_icon;

// Returns a floating array holding the glyph at two sizes, as the IconPixmap property declares it.
GVariant* pixmaps() {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  // The panel picks the size that suits it; the larger one serves dense screens.
  for (std::uint32_t side : {kGlyphSide, 2 * kGlyphSide}) {
    const auto bytes = argb_network(glyph_rgba(side));
    // The bytes are copied into the variant, so the vector may go at the end of this pass.
    GVariant* data =
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), sizeof(guint8));
    g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(side), static_cast<gint32>(side),
                          data);
  }
  return g_variant_builder_end(&list);
}

GVariant* no_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

// Answers property reads from the bus. The lock is taken just for the label, the one value here
// that changes while the icon is up.
GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* property, GError**, gpointer) {
  const std::string_view p = property;
  if (p == "Category") return g_variant_new_string("Communications");
  if (p == "Id") return g_variant_new_string(std::string(kId).c_str());
  if (p == "Title") return g_variant_new_string(std::string(kTooltip).c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconPixmap") return pixmaps();
  if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
  if (p == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), std::string(kTooltip).c_str(), "");
  }
  // False tells the panel that the item handles activation itself, so a left click arrives as
  // Activate instead of opening the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(std::string(kMenuPath).c_str());
  if (p == "XAyatanaLabel") {
    std::lock_guard lock(g_mutex);
    return g_variant_new_string(g_icon ? g_icon->label.c_str() : "");
  }
  if (p == "XAyatanaLabelGuide") return g_variant_new_string(kLabelGuide);
  if (p == "XAyatanaOrderingIndex") return g_variant_new_uint32(0);
  // Reached by the icon name, theme path and movie name properties, all declared as strings;
  // empty, they leave the panel to use the pixmaps. A new property of another type needs its own
  // branch above.
  return g_variant_new_string("");
}

// Returns a copy so that the caller runs a hook with g_mutex released. The mutex is not recursive:
// a hook that called set_count or remove under the lock would deadlock.
Hooks current_hooks() {
  std::lock_guard lock(g_mutex);
  return g_icon ? g_icon->hooks : Hooks{};
}

void on_item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                  GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // A left click: the main window. The other buttons and the wheel do nothing; the panel
  // shows the menu itself.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (std::string_view(method) == "Activate") show_main_window();
}

void on_menu_item(DbusmenuMenuitem* item, guint, gpointer) {
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "orvel-command"));
  if (!id) return;
  const std::string_view command = id;
  if (command == "tray.open") {
    show_main_window();
  } else if (command == "tray.compose") {
    show_main_window();
    // The window is brought up before the action goes out. An unset hook is skipped.
    if (auto hooks = current_hooks(); hooks.emit_action) hooks.emit_action("compose.new");
  } else if (command == "app.quit") {
    if (auto hooks = current_hooks(); hooks.quit) hooks.quit();
  }
}

// Builds a fresh tree and hands the caller one reference to its root. Language is fixed at build
// time, which is why retitle replaces the whole tree rather than editing labels.
DbusmenuMenuitem* build_menu(bool russian) {
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& entry : kMenu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.id.empty()) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE,
                                     DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      const std::string title(russian ? entry.russian : entry.english);
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, title.c_str());
      dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      // The item owns this copy of the id and frees it with g_free when it is finalized, so
      // on_menu_item can read it for as long as the item exists.
      g_object_set_data_full(G_OBJECT(item), "orvel-command",
                             g_strdup(std::string(entry.id).c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_menu_item),
                       nullptr);
    }
    dbusmenu_menuitem_child_append(root, item);
    // The root took its own reference when the child was appended; this drops the one from
    // creation.
    g_object_unref(item);
  }
  return root;
}

// Completes the asynchronous call begun in on_watcher. A failure is just logged: the icon stays
// exported, and registration is tried again if the watcher reappears.
void registered(GObject* bus, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply) g_variant_unref(reply);
  if (error) {
    log::warn(kLog, "tray icon not registered", {{"error", error->message}});
    g_error_free(error);
  }
}

// The watcher came (or came back): tell it about the icon.
void on_watcher(GDBusConnection* bus, const gchar*, const gchar*, gpointer) {
  // The name is copied under the lock and the call made after it, since g_icon may be removed by
  // another thread in between.
  std::string name;
  {
    std::lock_guard lock(g_mutex);
    if (!g_icon) return;
    name = g_icon->bus_name;
  }
  g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher,
                         "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, registered, nullptr);
}

// Runs once the bus name is owned. Watching starts here and not in install, so the name given to
// the watcher is already ours when it looks the item up. The watch check keeps a repeated
// acquisition from adding a second watch.
void on_name(GDBusConnection* bus, const gchar*, gpointer) {
  std::lock_guard lock(g_mutex);
  if (!g_icon || g_icon->watch) return;
  g_icon->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 on_watcher, nullptr, nullptr, nullptr);
}

// Undoes install. The bus reference goes last because unregistering the object still needs the
// connection.
void release(Icon& icon) {
  if (icon.watch) g_bus_unwatch_name(icon.watch);
  if (icon.name) g_bus_unown_name(icon.name);
  if (icon.object) g_dbus_connection_unregister_object(icon.bus, icon.object);
  if (icon.server) g_object_unref(icon.server);
  if (icon.root) g_object_unref(icon.root);
  if (icon.info) g_dbus_node_info_unref(icon.info);
  if (icon.bus) g_object_unref(icon.bus);
}

}  // namespace

const std::vector<MenuItem>& menu_items() { return kMenu; }

// Draws the envelope as black strokes: colour bytes stay zero and alpha carries the shape. Each
// pixel's alpha comes from its distance to the nearest segment, so any side length gives smooth
// edges without a stored bitmap.
std::vector<std::uint8_t> glyph_rgba(std::uint32_t n) {
  // From 2^31 up the byte count wraps round to a small one, and the drawing would write far
  // past that buffer: refused as a size the vector itself cannot hold.
  if (n != 0 && static_cast<std::size_t>(n) > std::numeric_limits<std::size_t>::max() / 4 / n)
    throw std::length_error("glyph side too large");
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(n) * n * 4, 0);
  if (n == 0) return pixels;
  const float unit = static_cast<float>(n) / 36.0f;
  // Half the stroke width plus half a pixel for the soft edge. At n = 36 the unit is 1 and the
  // radius 1.75, so coverage is full up to 0.75 from the centre line and fades to nothing at 1.75.
  const float radius = 1.25f * unit + 0.5f;
  std::array<Segment, kSegments.size()> scaled{};
  for (std::size_t s = 0; s < kSegments.size(); ++s) {
    scaled[s] = {{kSegments[s].from.x * unit, kSegments[s].from.y * unit},
                 {kSegments[s].to.x * unit, kSegments[s].to.y * unit}};
  }
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // Distances are measured from the pixel's centre, hence the half.
      const Point p{static_cast<float>(i) + 0.5f, static_cast<float>(j) + 0.5f};
      float d = FLT_MAX;
      for (const auto& [a, b] : scaled) {
        const float abx = b.x - a.x;
        const float aby = b.y - a.y;
        const float length2 = abx * abx + aby * aby;
        // Position of the closest point along the segment, 0 at a and 1 at b. Clamping it below
        // makes distances past an end count from the endpoint, which rounds the stroke ends and
        // joins the corners.
        float t = length2 > 0.0f ? ((p.x - a.x) * abx + (p.y - a.y) * aby) / length2 : 0.0f;
        t = std::clamp(t, 0.0f, 1.0f);
        const float dx = a.x + t * abx - p.x;
        const float dy = a.y + t * aby - p.y;
        d = std::min(d, std::sqrt(dx * dx + dy * dy));
      }
      // At n = 36, column 18, the top edge lies at y = 9. Row 8 is 0.5 away and gets coverage 1,
      // alpha 255; row 7 is 1.5 away and gets 0.25, alpha 64; row 6 is 2.5 away and gets 0.
      const float coverage = std::clamp(radius - d, 0.0f, 1.0f);
      const long alpha = std::min(255L, std::lroundf(coverage * 255.0f));
      // The index is computed in size_t because j * n could exceed 32 bits for a large side.
      pixels[(static_cast<std::size_t>(j) * n + i) * 4 + 3] = static_cast<std::uint8_t>(alpha);
    }
  }
  return pixels;
}

// Puts the glyph on a white rounded square, reusing the alpha from glyph_rgba as ink coverage. A
// side of 0 gives an empty vector, and an oversized one throws there before anything is drawn.
std::vector<std::uint8_t> tile_rgba(std::uint32_t n) {
  std::vector<std::uint8_t> pixels = glyph_rgba(n);
  const float half = static_cast<float>(n) / 2.0f;
  const float corner = static_cast<float>(n) * 0.2f;
  for (std::uint32_t j = 0; j < n; ++j) {
    for (std::uint32_t i = 0; i < n; ++i) {
      // Distance outside the rounded square (negative inside), for an anti-aliased edge.
      const float qx = std::abs(static_cast<float>(i) + 0.5f - half) - (half - corner);
      const float qy = std::abs(static_cast<float>(j) + 0.5f - half) - (half - corner);
      // For n = 100 the corner radius is 20. The middle of the left edge, centre (0.5, 50.5),
      // gives 19.5 - 20 = -0.5 and full coverage; the corner pixel (0.5, 0.5) gives about 27.6 -
      // 20 = 7.6 and none.
      const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) +
                            std::min(std::max(qx, qy), 0.0f) - corner;
      const float tile = std::clamp(0.5f - outside, 0.0f, 1.0f);
      std::uint8_t* px = &pixels[(static_cast<std::size_t>(j) * n + i) * 4];
      // Read before the alpha byte is overwritten below.
      const float ink = static_cast<float>(px[3]) / 255.0f;
      // Black ink over white paper, both with their own coverage.
      const float alpha = ink + tile * (1.0f - ink);
      // Dividing by alpha keeps the colour unpremultiplied, and the test avoids 0/0 outside the
      // tile. Ink alpha 64 on full paper gives alpha 255 and a grey level of 191.
      const float white = alpha > 0.0f ? tile * (1.0f - ink) / alpha : 0.0f;
      const auto level = static_cast<std::uint8_t>(std::lroundf(white * 255.0f));
      px[0] = px[1] = px[2] = level;
      px[3] = static_cast<std::uint8_t>(std::lroundf(alpha * 255.0f));
    }
  }
  return pixels;
}

// Reorders each pixel from R, G, B, A to A, R, G, B, the byte order StatusNotifierItem pixmaps use
// whatever the host's endianness: {1, 2, 3, 4} becomes {4, 1, 2, 3}.
std::vector<std::uint8_t> argb_network(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out(rgba.size());
  for (std::size_t at = 0; at + 3 < rgba.size(); at += 4) {
    out[at] = rgba[at + 3];
    out[at + 1] = rgba[at];
    out[at + 2] = rgba[at + 1];
    out[at + 3] = rgba[at + 2];
  }
  return out;
}

// Zero has no label, 1 to 99 are written out, and 100 upwards becomes "99+".
std::optional<std::string> count_label(std::uint32_t count) {
  if (count == 0) return std::nullopt;
  if (count >= 100) return std::string("99+");
  return std::to_string(count);
}

// Exports the item and its menu first and requests the bus name last, so both can be answered when
// a panel hears of them. From there on_name and on_watcher finish the registration asynchronously;
// success here does not mean a panel shows the icon. With an icon already installed it succeeds
// and ignores both arguments.
std::expected<void, std::string> install(Hooks hooks, bool russian) {
  {
    std::lock_guard lock(g_mutex);
    if (g_icon) return {};
  }
  auto icon = std::make_unique<Icon>();
  icon->hooks = std::move(hooks);
  GError* error = nullptr;
  icon->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!icon->bus) return std::unexpected(error ? error->message : std::string("no session bus"));
  icon->info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable kTable{on_item_call, get_property, nullptr, {}};
  icon->object = g_dbus_connection_register_object(
      icon->bus, std::string(kItemPath).c_str(),
      g_dbus_node_info_lookup_interface(icon->info, kItemInterface), &kTable, nullptr, nullptr,
      &error);
  if (!icon->object) {
    std::string text = error ? error->message : "icon not exported";
    if (error) g_error_free(error);
    release(*icon);
    return std::unexpected(std::move(text));
  }
  icon->root = build_menu(russian);
  // Served at the same path that the Menu property reports; the two must agree.
  icon->server = dbusmenu_server_new(std::string(kMenuPath).c_str());
  dbusmenu_server_set_root(icon->server, icon->root);
  // The process id keeps instances apart: process 4321 asks for org.kde.StatusNotifierItem-4321-1.
  icon->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Copied out because icon is null after the move below, and g_icon may not be read without the
  // lock.
  GDBusConnection* bus = icon->bus;
  const std::string name = icon->bus_name;
  {
    std::lock_guard lock(g_mutex);
    g_icon = std::move(icon);
  }
  // Requested after g_icon is published, since on_name does nothing when it finds no icon.
  const guint owner = g_bus_own_name_on_connection(bus, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                   on_name, nullptr, nullptr, nullptr);
  std::lock_guard lock(g_mutex);
  if (g_icon) g_icon->name = owner;
  return {};
}

void retitle(bool russian) {
  std::lock_guard lock(g_mutex);
  if (!g_icon) return;
  DbusmenuMenuitem* root = build_menu(russian);
  // The server takes its own reference to the new root before the old one is dropped, so it is
  // never left pointing at a freed menu.
  dbusmenu_server_set_root(g_icon->server, root);
  g_object_unref(g_icon->root);
  g_icon->root = root;
}

// Returns whether the signal was handed to the connection, not whether a panel displayed it; false
// also when no icon is installed.
bool set_count(std::uint32_t count) {
  std::lock_guard lock(g_mutex);
  if (!g_icon) return false;
  // Stored before the signal goes out, so a panel that reads XAyatanaLabel in response gets the
  // new text. It stays stored if sending fails. A count of 0 clears the label.
  g_icon->label = count_label(count).value_or("");
  GError* error = nullptr;
  const bool sent =
      g_dbus_connection_emit_signal(
          g_icon->bus, nullptr, std::string(kItemPath).c_str(), kItemInterface, "XAyatanaNewLabel",
          g_variant_new("(ss)", g_icon->label.c_str(), kLabelGuide), &error) != 0;
  if (!sent) {
    log::debug(kLog, "tray title not set", {{"error", error ? error->message : "not sent"}});
    if (error) g_error_free(error);
  }
  return sent;
}

void show_main_window() {
  auto hooks = current_hooks();
  if (!hooks.focus_main) return;
  if (auto shown = hooks.focus_main(); !shown) {
    log::warn(kLog, "tray: main window not shown",
              {{"code", contract::error::wire_name(shown.error().code)}});
  }
}

// The icon is detached under the lock and released after it. Callbacks arriving meanwhile find
// g_icon null and do nothing, and a second call has no effect.
void remove() {
  std::unique_ptr<Icon> icon;
  {
    std::lock_guard lock(g_mutex);
    icon = std::move(g_icon);
  }
  if (icon) release(*icon);
}

}  // namespace orvel::desktop::tray
