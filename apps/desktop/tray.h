// The status-bar icon: an org.kde.StatusNotifierItem "orvel-tray" with the drawn envelope
// glyph, the tooltip "orvel", the unread count as its label and a three-item menu exported
// over com.canonical.dbusmenu, registered with the desktop's StatusNotifierWatcher (now, or
// when one appears). One icon per process; it is looked up every time it changes.
//
//   tray::install(hooks, russian);     // main thread, once
//   tray::set_count(12);               // any thread: the label "12"
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/contract_types.h"

namespace orvel::desktop::tray {

inline constexpr std::string_view kId = "orvel-tray";
inline constexpr std::string_view kTooltip = "orvel";
inline constexpr std::uint32_t kGlyphSide = 36;
inline constexpr std::string_view kMenuPath = "/MenuBar";
inline constexpr std::string_view kItemPath = "/StatusNotifierItem";

// What the icon and its menu do in the shell.
struct Hooks {
  // Brings the main window forward (no route).
  std::function<std::expected<void, kernel::ApiError>()> focus_main;
  // Sends the front-end action event with this command id.
  std::function<void(const std::string& command)> emit_action;
  // The application's quit procedure.
  std::function<void()> quit;
};

struct MenuItem {
  std::string_view id;  // empty: a separator
  std::string_view english;
  std::string_view russian;
};
// The menu's entries in their order.
[[nodiscard]] const std::vector<MenuItem>& menu_items();

// n x n RGBA pixels, row 0 first: a black anti-aliased envelope outline on transparency.
[[nodiscard]] std::vector<std::uint8_t> glyph_rgba(std::uint32_t n);
// n x n RGBA pixels: the envelope in black on a white tile with rounded corners, the
// windows' icon (the glyph alone is drawn for a panel that tints it, and a dark panel would
// hide it).
[[nodiscard]] std::vector<std::uint8_t> tile_rgba(std::uint32_t n);
// The same pixels as ARGB32 words in network byte order (A, R, G, B per pixel).
[[nodiscard]] std::vector<std::uint8_t> argb_network(const std::vector<std::uint8_t>& rgba);
// The label of a count: none for 0, the number up to 99, "99+" above.
[[nodiscard]] std::optional<std::string> count_label(std::uint32_t count);

// Builds and exports the icon and its menu; an error text when that fails (the application
// then runs without the icon). Main thread.
std::expected<void, std::string> install(Hooks hooks, bool russian);
// Replaces the menu by one in the language; nothing without the icon. Main thread.
void retitle(bool russian);
// Shows the count; false when there is no icon.
bool set_count(std::uint32_t count);
// Brings the main window forward; a failure is logged.
void show_main_window();
// Takes the icon off the bus (the shell's exit, and tests).
void remove();

}  // namespace orvel::desktop::tray
