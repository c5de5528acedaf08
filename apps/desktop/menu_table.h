// The native menu's rules without GTK: the embedded menu table and its reader, the menu and
// item titles in English and Russian, which accelerators a native item may carry, how a
// rebound accelerator is checked, and the GTK form of an accelerator text.
//
//   for (const MenuRow& row : menu::rows()) add(row.menu, menu::item_title(row, russian));
//   auto set = menu::rebound_accelerator("go.home", "Cmd+Shift+H");   // "Cmd+Shift+H"
//   menu::gtk_accelerator("CmdOrCtrl+Shift+R");                        // "<Control><Shift>r"
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::desktop::menu {

// One line of the menu table.
struct MenuRow {
  std::string menu;  // "App", "File", "Edit", "View", "Go", "Message", "Window", "Help"
  std::string command;
  std::optional<std::string> accelerator;
  std::optional<std::string> hint;
  friend bool operator==(const MenuRow&, const MenuRow&) = default;
};

// The menus in the order the bar shows them; no other menu name is read.
inline constexpr std::string_view kBarOrder[] = {"App", "File",    "Edit",   "View",
                                                 "Go",  "Message", "Window", "Help"};

// Reads a menu table text: tab-separated lines of four fields; comments, empty lines,
// unknown menus, empty command ids and lines of another field count are skipped.
[[nodiscard]] std::vector<MenuRow> parse_table(std::string_view text);
// The embedded table, read once.
[[nodiscard]] const std::vector<MenuRow>& rows();
// The row of a table command; null when the id is not one.
[[nodiscard]] const MenuRow* find_row(std::string_view command);

// The six rows the Edit menu places among its standard items, in that order.
inline constexpr std::string_view kEditCopyRows[] = {"message.copyText", "message.copyMarkdown",
                                                     "message.copySender", "message.copySubject"};
inline constexpr std::string_view kEditPasteRows[] = {"compose.pastePlain",
                                                      "compose.pasteMarkdown"};
[[nodiscard]] bool placed_by_edit(std::string_view command);

[[nodiscard]] std::string menu_title(std::string_view menu, bool russian);
// The label at the id's dotted path in a catalogue; none when it is missing or no string.
[[nodiscard]] std::optional<std::string> catalogue_label(const nlohmann::json& catalogue,
                                                         std::string_view command);
// The command's label: Russian, else English, else the id itself.
[[nodiscard]] std::string command_label(std::string_view command, bool russian);
// The label, with " (hint)" when the row has a hint but no native accelerator.
[[nodiscard]] std::string item_title(const MenuRow& row, bool russian);
// None for none and for the text-editing chords the web view keeps (CmdOrCtrl+A, Z, C, V,
// X and CmdOrCtrl+Shift+Z, in any case); any other text unchanged.
[[nodiscard]] std::optional<std::string> native_accelerator(
    const std::optional<std::string>& accelerator);
// The accelerator to set for a command (none: remove it), or why it is refused: "not a
// native-menu command", "not a modifier chord" or "text-editing chord".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> rebound_accelerator(
    std::string_view command, const std::optional<std::string>& accelerator);

// Titles of the standard items the menu names itself.
enum class Standard { kUndo, kRedo, kCut, kCopy, kPaste, kSelectAll, kQuit };
[[nodiscard]] std::string standard_title(Standard item, bool russian);
// Whether a title is one of the six editing titles in either language; that item then.
[[nodiscard]] std::optional<Standard> editing_item_of(std::string_view title);

inline constexpr std::string_view kQuitCommand = "app.quit";
inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";

// The GTK accelerator of a chord: "CmdOrCtrl" and "Ctrl" become <Control>, "Cmd" <Super>,
// "Alt" <Alt>, "Shift" <Shift>; a letter key is lower-cased and punctuation and named keys
// take their key names ("Enter" is "Return", "," is "comma"). None when a part is unknown.
[[nodiscard]] std::optional<std::string> gtk_accelerator(std::string_view chord);
// The key name of a chord's last part ("a", "comma", "Return", "F5"); none when unknown.
[[nodiscard]] std::optional<std::string> key_name(std::string_view key);

}  // namespace orvel::desktop::menu
