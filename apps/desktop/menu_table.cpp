/*
 * Turns the embedded menu table and label catalogues into rows, titles and accelerator texts,
 * without calling any toolkit. Table text goes through parse_table into one static list, which
 * rows() hands out and find_row searches; labels come from two JSON catalogues. A single test for
 * text-editing chords decides both what native_accelerator withholds from an item and what
 * rebound_accelerator refuses. gtk_accelerator stands apart and only translates a chord's text.
 * The static data is built on first use and not changed afterwards, so no call has to come before
 * another.
 */
#include "menu_table.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"

namespace orvel::desktop::menu {

extern const std::string_view kMenuTable;
extern const std::string_view kLabelsEnglish;
extern const std::string_view kLabelsRussian;

namespace {

constexpr std::size_t kMaxChordBytes = 64;

// Keeps empty pieces, so there is always at least one: "Ctrl++H" gives "Ctrl", "" and "H", and an
// empty text gives one empty piece. The field count in parse_table and the refusal of "Ctrl+" rest
// on this. The pieces are views into the text, which must outlive them.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = text.find(sep);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

// "-" is no value in both optional fields; an empty hint is none too, an empty accelerator
// is the empty text.
std::optional<std::string> field(std::string_view text, bool empty_is_none) {
  if (text == "-" || (empty_is_none && text.empty())) return std::nullopt;
  return std::string(text);
}

bool known_menu(std::string_view name) {
  return std::find(std::begin(kBarOrder), std::end(kBarOrder), name) != std::end(kBarOrder);
}

// A text that does not parse becomes a discarded value instead of an exception. catalogue_label
// then finds no object and returns none, so command_label moves on to its next choice.
const nlohmann::json& catalogue(bool russian) {
  static const nlohmann::json english = nlohmann::json::parse(kLabelsEnglish, nullptr, false);
  static const nlohmann::json russian_labels =
      nlohmann::json::parse(kLabelsRussian, nullptr, false);
  return russian ? russian_labels : english;
}

bool editing_chord(std::string_view chord) {
  if (base::ascii_iequals(chord, "CmdOrCtrl+Shift+Z")) return true;
  constexpr std::string_view kPrefix = "cmdorctrl+";
  if (chord.size() != kPrefix.size() + 1 || !base::ascii_istarts_with(chord, kPrefix)) {
    return false;
  }
  // Setting bit 0x20 folds the case: 'Z' (0x5A) becomes 'z' (0x7A). The size test has already
  // fixed the chord at eleven bytes, ten of prefix and one of key, so "CmdOrCtrl+Up" with twelve
  // does not get here.
  const char key = static_cast<char>(chord.back() | 0x20);
  return key == 'a' || key == 'z' || key == 'c' || key == 'v' || key == 'x';
}

// Accepts fewer names than gtk_modifier, which also knows "control", "option" and "super" among
// others; a rebound chord has to use one of these five.
bool rebind_modifier(std::string_view part) {
  for (std::string_view name : {"alt", "cmd", "ctrl", "shift", "cmdorctrl"}) {
    if (base::ascii_iequals(part, name)) return true;
  }
  return false;
}

struct Titles {
  Standard item;
  std::string_view english;
  std::string_view russian;
};

// editing_item_of matches against both language columns, so changing a title here also changes
// which titles it recognises.
constexpr std::array<Titles, 7> kStandardTitles = {{
    {Standard::kUndo, "Undo Typing", "Отменить ввод"},
    {Standard::kRedo, "Redo Typing", "Повторить ввод"},
    {Standard::kCut, "Cut", "Вырезать"},
    {Standard::kCopy, "Copy", "Копировать"},
    {Standard::kPaste, "Paste", "Вставить"},
    {Standard::kSelectAll, "Select All Text", "Выделить весь текст"},
    {Standard::kQuit, "Quit orvel", "Завершить orvel"},
}};

struct MenuTitle {
  std::string_view name;
  std::string_view english;
  std::string_view russian;
};

constexpr std::array<MenuTitle, 8> kMenuTitles = {{
    {"App", "orvel", "orvel"},
    {"File", "File", "Файл"},
    {"Edit", "Edit", "Правка"},
    {"View", "View", "Вид"},
    {"Go", "Go", "Переход"},
    {"Message", "Message", "Письмо"},
    {"Window", "Window", "Окно"},
    {"Help", "Help", "Справка"},
}};

// The angle brackets let gtk_accelerator find a repeated modifier with a plain text search.
std::optional<std::string> gtk_modifier(std::string_view part) {
  for (std::string_view name : {"cmdorctrl", "commandorcontrol", "ctrl", "control"}) {
    if (base::ascii_iequals(part, name)) return "<Control>";
  }
  for (std::string_view name : {"cmd", "command", "super", "meta"}) {
    if (base::ascii_iequals(part, name)) return "<Super>";
  }
  if (base::ascii_iequals(part, "alt") || base::ascii_iequals(part, "option")) return "<Alt>";
  if (base::ascii_iequals(part, "shift")) return "<Shift>";
  return std::nullopt;
}

}  // namespace

std::vector<MenuRow> parse_table(std::string_view text) {
  std::vector<MenuRow> out;
  for (std::string_view line : split_on(text, '\n')) {
    // A CR left on the line would stick to the last field, and a hint of "-" would no longer be
    // read as no value.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto fields = split_on(line, '\t');
    // The count is exact: a row without a hint still needs its third tab, since menu, command and
    // accelerator alone make three fields and are skipped.
    if (fields.size() != 4 || !known_menu(fields[0]) || fields[1].empty()) continue;
    out.push_back({std::string(fields[0]), std::string(fields[1]), field(fields[2], false),
                   field(fields[3], true)});
  }
  return out;
}

const std::vector<MenuRow>& rows() {
  static const std::vector<MenuRow> table = parse_table(kMenuTable);
  return table;
}

// When an id occurs twice, the first row wins. The pointer leads into the static table and stays
// good because that table is not changed after it is read.
const MenuRow* find_row(std::string_view command) {
  for (const MenuRow& row : rows()) {
    if (row.command == command) return &row;
  }
  return nullptr;
}

bool placed_by_edit(std::string_view command) {
  return std::find(std::begin(kEditCopyRows), std::end(kEditCopyRows), command) !=
             std::end(kEditCopyRows) ||
         std::find(std::begin(kEditPasteRows), std::end(kEditPasteRows), command) !=
             std::end(kEditPasteRows);
}

std::string menu_title(std::string_view menu, bool russian) {
  for (const auto& title : kMenuTitles) {
    if (title.name == menu) return std::string(russian ? title.russian : title.english);
  }
  return {};
}

std::optional<std::string> catalogue_label(const nlohmann::json& catalogue,
                                           std::string_view command) {
  const nlohmann::json* at = &catalogue;
  // Goes down one object per part: "message.copyText" looks up "message" in the root, then
  // "copyText" in what that holds. A path that ends on an object gives none, so a group of labels
  // is not taken for a label.
  for (std::string_view part : split_on(command, '.')) {
    if (!at->is_object()) return std::nullopt;
    const auto next = at->find(part);
    if (next == at->end()) return std::nullopt;
    at = &*next;
  }
  if (!at->is_string()) return std::nullopt;
  return at->get<std::string>();
}

std::string command_label(std::string_view command, bool russian) {
  if (russian) {
    if (auto label = catalogue_label(catalogue(true), command)) return *label;
  }
  if (auto label = catalogue_label(catalogue(false), command)) return *label;
  return std::string(command);
}

std::string item_title(const MenuRow& row, bool russian) {
  std::string title = command_label(row.command, russian);
  // An editing chord is withheld from the item, so the hint is what tells the user about it. An
  // accelerator that is present but empty counts as native here and keeps the hint out.
  if (!native_accelerator(row.accelerator) && row.hint) title += " (" + *row.hint + ")";
  return title;
}

std::optional<std::string> native_accelerator(const std::optional<std::string>& accelerator) {
  if (!accelerator || editing_chord(*accelerator)) return std::nullopt;
  return accelerator;
}

std::expected<std::optional<std::string>, std::string> rebound_accelerator(
    std::string_view command, const std::optional<std::string>& accelerator) {
  // Comes before the look at the accelerator, so even a removal is refused for an id outside the
  // table.
  if (!find_row(command)) return std::unexpected(std::string("not a native-menu command"));
  if (!accelerator) return std::optional<std::string>();
  const std::string_view text = base::trim_unicode_space(*accelerator);
  if (text.empty()) return std::optional<std::string>();
  const std::unexpected<std::string> not_chord(std::string("not a modifier chord"));
  const auto parts = split_on(text, '+');
  // The length is that of the trimmed text. A bare key such as "F5" is a single part and is
  // refused.
  if (parts.size() < 2 || text.size() > kMaxChordBytes) return not_chord;
  // Checks the parts before the last. They are not trimmed, so "Ctrl + H" fails on "Ctrl " with
  // its space.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (!rebind_modifier(parts[i])) return not_chord;
  }
  // "Ctrl+" ends in an empty part and "Ctrl+Shift" in a modifier, so neither names a key. The
  // key's name is not looked up here.
  if (parts.back().empty() || rebind_modifier(parts.back())) return not_chord;
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '+';
    joined += parts[i];
  }
  if (editing_chord(joined)) return std::unexpected(std::string("text-editing chord"));
  return std::optional<std::string>(std::move(joined));
}

std::string standard_title(Standard item, bool russian) {
  for (const auto& titles : kStandardTitles) {
    if (titles.item == item) return std::string(russian ? titles.russian : titles.english);
  }
  return {};
}

std::optional<Standard> editing_item_of(std::string_view title) {
  for (const auto& titles : kStandardTitles) {
    // Quit shares the title table but is no editing item, so its title gives none.
    if (titles.item == Standard::kQuit) continue;
    if (title == titles.english || title == titles.russian) return titles.item;
  }
  return std::nullopt;
}

std::optional<std::string> key_name(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (key.size() == 1) {
    const char c = key[0];
    if (base::ascii_is_alpha(c)) return std::string(1, static_cast<char>(c | 0x20));
    if (base::ascii_is_digit(c)) return std::string(1, c);
    constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation = {{
        {',', "comma"},
        {'.', "period"},
        {'/', "slash"},
        {'\\', "backslash"},
        {';', "semicolon"},
        {'\'', "apostrophe"},
        {'[', "bracketleft"},
        {']', "bracketright"},
        {'-', "minus"},
        {'=', "equal"},
        {'`', "grave"},
    }};
    for (const auto& [ch, name] : kPunctuation) {
      if (ch == c) return std::string(name);
    }
    return std::nullopt;
  }
  constexpr std::array<std::pair<std::string_view, std::string_view>, 21> kNamed = {{
      {"enter", "Return"},
      {"return", "Return"},
      {"space", "space"},
      {"tab", "Tab"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"insert", "Insert"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Page_Up"},
      {"pagedown", "Page_Down"},
  }};
  for (const auto& [name, gtk] : kNamed) {
    if (base::ascii_iequals(key, name)) return std::string(gtk);
  }
  // A lone "F" was already answered as a letter, so key[1] exists here. "f12" gives "F12"; "F25"
  // is out of range, and the test for '0' turns away "F05".
  if ((key[0] == 'F' || key[0] == 'f') && key.size() <= 3) {
    const auto number = base::parse_decimal_i64(key.substr(1));
    if (number && *number >= 1 && *number <= 24 && key[1] != '0') {
      return "F" + std::to_string(*number);
    }
  }
  return std::nullopt;
}

std::optional<std::string> gtk_accelerator(std::string_view chord) {
  const auto parts = split_on(chord, '+');
  if (parts.size() < 2) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto modifier = gtk_modifier(parts[i]);
    if (!modifier) return std::nullopt;
    // Modifiers keep the chord's order and appear once: "CmdOrCtrl+Ctrl+R" gives "<Control>r".
    if (out.find(*modifier) == std::string::npos) out += *modifier;
  }
  auto key = key_name(parts.back());
  if (!key) return std::nullopt;
  return out + *key;
}

}  // namespace orvel::desktop::menu
