/*
 * Lays out each submenu as a flat list of entries drawn from table rows and standard items, turns
 * the runs between separators into GMenu sections, and makes sure the application has an action
 * for each id. build must come first: it records where each item sits, and until then the setters
 * change nothing and the queries come back empty. retitle uses those records to swap items in
 * place, while enabled state and accelerators are kept on the application and leave the menu model
 * alone. A click travels from the GTK action through one shared handler to the callback given to
 * build.
 */
#include "menu.h"

#include <gtk/gtk.h>

#include "menu_table.h"
#include "orvel/base/log.h"

namespace orvel::desktop::menu {
namespace {

constexpr std::string_view kMenuLog = "orvel_desktop::menu";

// A standard item: its id and, for the six editing items and Quit, the localised title.
struct StandardItem {
  std::string_view id;
  std::optional<Standard> localised;
  std::string_view title;  // the desktop's own title when not localised
};

constexpr StandardItem kAbout{"std.about", std::nullopt, "About orvel"};
constexpr StandardItem kClose{"std.close", std::nullopt, "Close Window"};
constexpr StandardItem kUndo{"std.undo", Standard::kUndo, ""};
constexpr StandardItem kRedo{"std.redo", Standard::kRedo, ""};
constexpr StandardItem kCut{"std.cut", Standard::kCut, ""};
constexpr StandardItem kCopy{"std.copy", Standard::kCopy, ""};
constexpr StandardItem kPaste{"std.paste", Standard::kPaste, ""};
constexpr StandardItem kSelectAll{"std.selectAll", Standard::kSelectAll, ""};
constexpr StandardItem kFullScreen{"std.fullscreen", std::nullopt, "Enter Full Screen"};
constexpr StandardItem kMinimize{"std.minimize", std::nullopt, "Minimize"};
constexpr StandardItem kZoom{"std.zoom", std::nullopt, "Zoom"};
constexpr StandardItem kFront{"std.front", std::nullopt, "Bring All to Front"};
constexpr StandardItem kQuit{kQuitCommand, Standard::kQuit, ""};

// One entry of a submenu before it becomes GMenu sections.
struct Entry {
  // When this is false, row or standard must be set: title_of and id_of read standard whenever row
  // is null.
  bool separator = false;
  // Points into the menu table and is kept after build for retitling, so the table's rows must
  // stay where they are.
  const MenuRow* row = nullptr;
  const StandardItem* standard = nullptr;
};

// Standard items frame the table rows: App becomes About, separator, its rows, separator, Quit. A
// menu without rows starts with a separator, which build drops.
std::vector<Entry> entries_of(std::string_view menu) {
  std::vector<Entry> out;
  auto add_row = [&](std::string_view command) { out.push_back({false, find_row(command), {}}); };
  auto add = [&](const StandardItem& item) { out.push_back({false, nullptr, &item}); };
  auto separator = [&] { out.push_back({true, nullptr, nullptr}); };
  if (menu == "App") {
    add(kAbout);
    separator();
  }
  for (const MenuRow& row : rows()) {
    // Rows that Edit places by hand are left out here, otherwise they would show up twice.
    if (row.menu == menu && !placed_by_edit(row.command)) out.push_back({false, &row, nullptr});
  }
  if (menu == "App") {
    separator();
    add(kQuit);
  } else if (menu == "File") {
    separator();
    add(kClose);
  } else if (menu == "Edit") {
    separator();
    add(kUndo);
    add(kRedo);
    separator();
    add(kCut);
    add(kCopy);
    // These rows sit between Copy and Paste, next to the standard item they vary.
    for (std::string_view command : kEditCopyRows) add_row(command);
    add(kPaste);
    for (std::string_view command : kEditPasteRows) add_row(command);
    add(kSelectAll);
  } else if (menu == "View") {
    separator();
    add(kFullScreen);
  } else if (menu == "Window") {
    separator();
    add(kMinimize);
    add(kZoom);
    separator();
    add(kFront);
  }
  return out;
}

// Items with a fixed title give the same text in both languages, so retitle finds nothing to
// change for them.
std::string title_of(const Entry& entry, bool russian) {
  if (entry.row) return item_title(*entry.row, russian);
  if (entry.standard->localised) return standard_title(*entry.standard->localised, russian);
  return std::string(entry.standard->title);
}

std::string id_of(const Entry& entry) {
  return entry.row ? entry.row->command : std::string(entry.standard->id);
}

// The "app." prefix is how GTK finds an action in the application's own action map, where it is
// registered without the prefix. The caller owns the returned item.
GMenuItem* menu_item(const std::string& title, const std::string& id) {
  return g_menu_item_new(title.c_str(), ("app." + id).c_str());
}

}  // namespace

struct NativeMenu::Impl {
  struct Placed {
    GMenu* section = nullptr;  // borrowed from the bar
    // Index within the section, not the submenu; it stays valid because replace puts the new item
    // at the index it removed.
    int position = 0;
    std::string id;  // empty for a submenu's own item in the bar
    std::string title;
    // Kept so that retitle can work out the title again in another language.
    Entry entry;
  };
  struct Placed_submenu {
    std::string name;
    std::string title;
    GMenu* submenu = nullptr;
    // Flat across sections; a change of section pointer between neighbours marks a separator.
    std::vector<Placed> items;
  };

  GtkApplication* app = nullptr;
  // The one reference held here; sections and submenus live through it.
  GMenu* bar = nullptr;
  Activate activate;
  std::vector<Placed_submenu> submenus;

  ~Impl() {
    if (bar) g_object_unref(bar);
  }

  static void on_activate(GSimpleAction* action, GVariant*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The action's name is the bare id, without "app.", so it is passed on as it is.
    if (self->activate) self->activate(g_action_get_name(G_ACTION(action)));
  }

  // A plain item of the bar, table command or standard item alike.
  bool has_item(const std::string& id) const {
    for (const auto& submenu : submenus) {
      for (const auto& item : submenu.items) {
        if (item.id == id) return true;
      }
    }
    return false;
  }

  void add_action(const std::string& id) {
    // An action already registered under this name is kept, with its own handlers.
    if (g_action_map_lookup_action(G_ACTION_MAP(app), id.c_str())) return;
    GSimpleAction* action = g_simple_action_new(id.c_str(), nullptr);
    g_signal_connect(action, "activate", G_CALLBACK(on_activate), this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    g_object_unref(action);
  }

  bool set_accel(const std::string& id, const std::optional<std::string>& chord) {
    const std::string detailed = "app." + id;
    // No chord means removal: an empty list clears whatever the action had, and this counts as
    // success even if it had none.
    if (!chord) {
      const char* none[] = {nullptr};
      gtk_application_set_accels_for_action(app, detailed.c_str(), none);
      return true;
    }
    auto gtk = gtk_accelerator(*chord);
    guint key = 0;
    GdkModifierType modifiers{};
    // Checked before anything is set, so a chord GTK can't parse leaves the previous accelerator
    // in force.
    if (!gtk || !gtk_accelerator_parse(gtk->c_str(), &key, &modifiers)) {
      log::warn(kMenuLog, "accelerator not set", {{"command", id}, {"error", "unknown key"}});
      return false;
    }
    const char* accels[] = {gtk->c_str(), nullptr};
    gtk_application_set_accels_for_action(app, detailed.c_str(), accels);
    return true;
  }

  // Puts a new item with the title in place of the one at the item's position.
  static void replace(Placed& item, const std::string& title, GMenu* submenu) {
    // GMenu copies an item's attributes on insertion, so a title can't be edited in place and the
    // item has to be swapped. The new item is made before the old one is removed because it takes
    // its own reference to the submenu, which the removal might otherwise free.
    GMenuItem* fresh = submenu ? g_menu_item_new_submenu(title.c_str(), G_MENU_MODEL(submenu))
                               : menu_item(title, item.id);
    g_menu_remove(item.section, item.position);
    g_menu_insert_item(item.section, item.position, fresh);
    g_object_unref(fresh);
    item.title = title;
  }
};

NativeMenu::NativeMenu() : impl_(std::make_unique<Impl>()) {}
NativeMenu::~NativeMenu() = default;

bool NativeMenu::build(GtkApplication* app, bool russian, Activate activate) {
  if (impl_->bar || !app) return false;
  impl_->app = app;
  impl_->activate = std::move(activate);
  impl_->bar = g_menu_new();
  for (std::string_view name : kBarOrder) {
    Impl::Placed_submenu placed;
    placed.name = std::string(name);
    placed.title = menu_title(name, russian);
    placed.submenu = g_menu_new();
    GMenu* section = nullptr;
    int position = 0;
    for (const Entry& entry : entries_of(name)) {
      if (entry.separator) {
        // Only ends the current section; the next item opens a new one. Leading, trailing or
        // doubled separators therefore never leave an empty section.
        section = nullptr;
        continue;
      }
      if (!section) {
        section = g_menu_new();
        g_menu_append_section(placed.submenu, nullptr, G_MENU_MODEL(section));
        g_object_unref(section);  // the submenu holds it
        position = 0;
      }
      const std::string id = id_of(entry);
      const std::string title = title_of(entry, russian);
      impl_->add_action(id);
      GMenuItem* item = menu_item(title, id);
      g_menu_append_item(section, item);
      g_object_unref(item);
      placed.items.push_back({section, position++, id, title, entry});
      if (entry.row) {
        // A chord that can't be set is logged by set_accel, and the item stays in the menu without
        // it.
        if (auto accel = native_accelerator(entry.row->accelerator)) impl_->set_accel(id, accel);
      } else if (entry.standard == &kQuit) {
        impl_->set_accel(id, std::string(kQuitAccelerator));
      }
    }
    GMenuItem* item = g_menu_item_new_submenu(placed.title.c_str(), G_MENU_MODEL(placed.submenu));
    g_menu_append_item(impl_->bar, item);
    g_object_unref(item);
    g_object_unref(placed.submenu);  // the bar holds it
    impl_->submenus.push_back(std::move(placed));
  }
  gtk_application_set_menubar(app, G_MENU_MODEL(impl_->bar));
  return true;
}

bool NativeMenu::built() const { return impl_->bar != nullptr; }

std::size_t NativeMenu::retitle(bool russian) {
  if (!impl_->bar) return 0;
  std::size_t changed = 0;
  for (std::size_t i = 0; i < impl_->submenus.size(); ++i) {
    auto& submenu = impl_->submenus[i];
    const std::string title = menu_title(submenu.name, russian);
    if (title != submenu.title) {
      // Describes the submenu's own slot so that replace can serve the bar too: the bar acts as
      // the section, and the index matches because build appends one bar item per submenu in the
      // same order.
      Impl::Placed bar_item{impl_->bar, static_cast<int>(i), {}, submenu.title, {}};
      Impl::replace(bar_item, title, submenu.submenu);
      // replace updated only the temporary record, so the lasting title is stored here.
      submenu.title = title;
      ++changed;
    }
    for (auto& item : submenu.items) {
      const std::string fresh = title_of(item.entry, russian);
      if (fresh == item.title) continue;
      Impl::replace(item, fresh, nullptr);
      ++changed;
    }
  }
  return changed;
}

std::size_t NativeMenu::set_enabled(const std::map<std::string, bool>& enabled) {
  if (!impl_->bar) return 0;
  std::size_t changed = 0;
  for (const auto& [id, on] : enabled) {
    // Only table commands can be switched; an id such as "std.about" is skipped without a log
    // line.
    if (!find_row(id)) continue;
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(impl_->app), id.c_str());
    if (!action || !G_IS_SIMPLE_ACTION(action)) {
      log::warn(kMenuLog, "menu item state not set", {{"command", id}, {"error", "no item"}});
      continue;
    }
    // Sending thread.archive as false twice counts 1 the first time and 0 the second.
    if ((g_action_get_enabled(action) != 0) == on) continue;
    g_simple_action_set_enabled(G_SIMPLE_ACTION(action), on);
    ++changed;
  }
  return changed;
}

std::size_t NativeMenu::set_accelerators(
    const std::map<std::string, std::optional<std::string>>& set) {
  if (!impl_->bar) return 0;
  std::size_t changed = 0;
  for (const auto& [id, accelerator] : set) {
    // Unlike set_enabled, this takes standard items as well as table commands.
    if (!impl_->has_item(id)) continue;  // no plain item of that id
    auto rebound = rebound_accelerator(id, accelerator);
    if (!rebound) {
      log::info(kMenuLog, "accelerator refused", {{"command", id}, {"why", rebound.error()}});
      continue;
    }
    // Two layers: a refused change was dropped above, while an accepted one may still hold no
    // chord, which removes the accelerator. Setting the same chord again still counts.
    if (impl_->set_accel(id, *rebound)) ++changed;
  }
  return changed;
}

// Read from the records rather than from the GMenu, so replace and retitle must keep the stored
// titles in step.
std::vector<NativeMenu::Submenu> NativeMenu::layout() const {
  std::vector<Submenu> out;
  for (const auto& submenu : impl_->submenus) {
    Submenu shown{submenu.title, {}};
    GMenu* last = nullptr;
    for (const auto& item : submenu.items) {
      // The check on last keeps a separator from appearing before the first item.
      if (last && item.section != last) shown.items.push_back({"", ""});
      last = item.section;
      shown.items.push_back({item.id, item.title});
    }
    out.push_back(std::move(shown));
  }
  return out;
}

std::vector<std::string> NativeMenu::accelerators(std::string_view id) const {
  std::vector<std::string> out;
  if (!impl_->app) return out;
  gchar** accels =
      gtk_application_get_accels_for_action(impl_->app, ("app." + std::string(id)).c_str());
  for (gchar** a = accels; a && *a; ++a) out.emplace_back(*a);
  // The array and its strings belong to the caller; they were copied into the result above.
  g_strfreev(accels);
  return out;
}

std::optional<bool> NativeMenu::enabled(std::string_view id) const {
  if (!impl_->app) return std::nullopt;
  // Copied into a string because the view need not end in a null character. The lookup covers any
  // action of the application, not just those in the menu.
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(impl_->app), std::string(id).c_str());
  if (!action) return std::nullopt;
  return g_action_get_enabled(action) != 0;
}

}  // namespace orvel::desktop::menu
