// Keyboard shortcuts: the built-in command table (250 commands with their default keys
// under the presets "orvel", "gmail" and "superhuman"), the parser of key texts, the check
// of a user's overrides and the clashes that overrides cause under a preset.
//
//   if (auto why = shortcuts::validate_overrides(overrides)) refuse(*why);  // "unknown_command"
//   for (const auto& c : shortcuts::conflicts("gmail", overrides)) show(c.first, c.second);
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace orvel::runtime::shortcuts {

// One command of the table, as far as clashes are concerned.
struct Command {
  std::string id;
  std::string scope;
  std::map<std::string, std::vector<std::string>> keys;  // preset name to key texts
  bool shadows = false;
  std::vector<std::string> shares_keys_with;
};

// The command table by id, built once from the embedded document; empty when that
// document does not read.
const std::map<std::string, Command, std::less<>>& registry();

// One parsed chord. A character key (punctuation) keeps its character and the Shift it
// implies, and never carries the shift flag; a named key (letters, digits, F-keys, ...)
// has only its code.
struct KeyChord {
  std::string code;  // KeyboardEvent code value: "KeyA", "Digit1", "Slash", "Enter"
  std::optional<char> character;
  bool implied_shift = false;
  bool meta = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  friend bool operator==(const KeyChord&, const KeyChord&) = default;
};

// A key text: one to three chords separated by white space; none when any chord is invalid.
std::optional<std::vector<KeyChord>> parse_shortcut(std::string_view text);

// Whether two chords are pressed the same way (Cmd and Ctrl count as one modifier).
bool same_chord(const KeyChord& a, const KeyChord& b);

// None when the overrides object is valid, else "unknown_command" or "invalid_shortcut".
std::optional<std::string> validate_overrides(const nlohmann::json& overrides);

enum class ConflictKind { kDuplicate, kPrefix };

struct ShortcutConflict {
  std::string first;  // the smaller id (byte order)
  std::string second;
  ConflictKind kind = ConflictKind::kDuplicate;
  friend auto operator<=>(const ShortcutConflict&, const ShortcutConflict&) = default;
};

// "duplicate" or "prefix".
std::string_view kind_name(ConflictKind kind);

// The clashes that involve at least one overridden command under `preset` (anything but
// "orvel", "gmail" or "superhuman" counts as "orvel"), ascending.
std::set<ShortcutConflict> conflicts(std::string_view preset, const nlohmann::json& overrides);

}  // namespace orvel::runtime::shortcuts
