// The application's menu bar: a GMenuModel on the GTK application with one action per
// command id of the menu table (named after it: "app.thread.archive"), the standard items
// around them, and accelerators set on the application. Clicks reach `activate` with the
// item's id; the shell decides what they mean. Every call on the main thread.
//
//   menu::NativeMenu bar;
//   bar.build(app, russian, [](const std::string& id) { on_event(id); });
//   bar.set_enabled({{"thread.archive", false}});   // 1: one item changed
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace orvel::desktop::menu {

// Ids of the standard items the shell carries out itself (table ids go to the front end).
inline constexpr std::string_view kStandardPrefix = "std.";

class NativeMenu {
 public:
  using Activate = std::function<void(const std::string& id)>;

  NativeMenu();
  ~NativeMenu();
  NativeMenu(const NativeMenu&) = delete;
  NativeMenu& operator=(const NativeMenu&) = delete;

  // Makes the bar the application's menu bar; false when it was built already.
  bool build(GtkApplication* app, bool russian, Activate activate);
  bool built() const;
  // Titles in the language; how many changed.
  std::size_t retitle(bool russian);
  // How many items changed their enabled state.
  std::size_t set_enabled(const std::map<std::string, bool>& enabled);
  // How many accelerators were set or removed.
  std::size_t set_accelerators(const std::map<std::string, std::optional<std::string>>& set);

  // What the bar shows: each submenu's title, then its items (action id and title) with ""
  // for a separator.
  struct Item {
    std::string id;
    std::string title;
  };
  struct Submenu {
    std::string title;
    std::vector<Item> items;
  };
  std::vector<Submenu> layout() const;
  // The GTK accelerators the application holds for an item's action.
  std::vector<std::string> accelerators(std::string_view id) const;
  std::optional<bool> enabled(std::string_view id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvel::desktop::menu
