/*
 * Turns shortcut text such as "ctrl+k" into key chords, holds the table of commands and checks
 * user overrides against both. parse_shortcut cuts the text at white space and hands each piece to
 * parse_chord, which applies the leading tokens as modifiers and the last one as the key. The
 * command table is parsed from JSON once, on the first call of registry(), and validate_overrides
 * looks ids up there before it parses their texts. same_chord works on parsed chords, so different
 * spellings of one key press can match.
 */
#include "orvel/runtime/shortcuts.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::runtime::shortcuts {

extern const std::string_view kCommandTable;

namespace {

// Longest key text an override may hold, and most key texts per command.
constexpr std::size_t kMaxKeyTextBytes = 64;
constexpr std::size_t kMaxKeysPerCommand = 8;
// A shortcut may be a sequence of chords typed one after another; a text with four pieces is
// refused.
constexpr std::size_t kMaxChords = 3;

struct CharacterKey {
  char character;
  std::string_view code;
  // Whether the character needs shift on the key named by code: "?" and "/" share Slash and differ
  // only here.
  bool implied_shift;
};

constexpr std::array<CharacterKey, 18> kCharacterKeys = {{
    {'!', "Digit1", true},
    {'#', "Digit3", true},
    {'$', "Digit4", true},
    {'\'', "Quote", false},
    {'*', "Digit8", true},
    {'+', "Equal", true},
    {',', "Comma", false},
    {'-', "Minus", false},
    {'.', "Period", false},
    {'/', "Slash", false},
    {';', "Semicolon", false},
    {'=', "Equal", false},
    {'?', "Slash", true},
    {'@', "Digit2", true},
    {'[', "BracketLeft", false},
    {'\\', "Backslash", false},
    {']', "BracketRight", false},
    {'`', "Backquote", false},
}};

struct NamedKey {
  std::string_view name;
  std::string_view code;
};

constexpr std::array<NamedKey, 20> kNamedKeys = {{
    {"enter", "Enter"},         {"return", "Enter"},        {"escape", "Escape"},
    {"esc", "Escape"},          {"space", "Space"},         {"tab", "Tab"},
    {"backspace", "Backspace"}, {"delete", "Delete"},       {"arrowup", "ArrowUp"},
    {"up", "ArrowUp"},          {"arrowdown", "ArrowDown"}, {"down", "ArrowDown"},
    {"arrowleft", "ArrowLeft"}, {"left", "ArrowLeft"},      {"arrowright", "ArrowRight"},
    {"right", "ArrowRight"},    {"home", "Home"},           {"end", "End"},
    {"pageup", "PageUp"},       {"pagedown", "PageDown"},
}};

// Keeps empty parts and returns at least one part, so "a++b" gives "a", "" and "b". parse_chord
// relies on both: tokens.back() exists, and an empty token is refused as a modifier or as a key.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// "+" alone is the key "+"; a trailing "++" is a modifier list followed by the key "+".
std::vector<std::string_view> chord_tokens(std::string_view text) {
  if (text == "+") return {text};
  // "ctrl++" is cut to "ctrl" and then gets "+" as its key. "++" leaves an empty modifier, which
  // apply_modifier refuses.
  if (text.size() >= 2 && text.ends_with("++")) {
    auto tokens = split(text.substr(0, text.size() - 2), '+');
    tokens.emplace_back("+");
    return tokens;
  }
  return split(text, '+');
}

bool apply_modifier(std::string_view token, KeyChord& chord) {
  const std::string word = base::ascii_lower(token);
  bool* flag = nullptr;
  if (word == "cmd" || word == "mod" || word == "meta") {
    flag = &chord.meta;
  } else if (word == "ctrl" || word == "control") {
    flag = &chord.ctrl;
  } else if (word == "alt" || word == "option") {
    flag = &chord.alt;
  } else if (word == "shift") {
    flag = &chord.shift;
  }
  // A repeated modifier is refused even under another name: "cmd+meta+k" fails because both words
  // set meta.
  if (flag == nullptr || *flag) return false;
  *flag = true;
  return true;
}

std::optional<std::string> function_key(std::string_view lower) {
  // A leading zero is refused here, so "f01" is no key. "f12" adds up to 12 and passes, while
  // "f13" fails the range check below. A lone "f" never gets here, as apply_key takes it as a
  // letter.
  if (lower.size() < 2 || lower.size() > 3 || lower[0] != 'f' || lower[1] == '0') return {};
  int n = 0;
  for (char c : lower.substr(1)) {
    if (!base::ascii_is_digit(c)) return {};
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 12) return {};
  return "F" + std::to_string(n);
}

bool apply_key(std::string_view token, KeyChord& chord) {
  if (token.empty()) return false;
  if (token.size() == 1) {
    const char c = token[0];
    if (base::ascii_is_alpha(c)) {
      // Case is dropped and does not set shift: "k" and "K" both give KeyK, and shift has to be
      // written as a modifier.
      chord.code = std::string("Key") + static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
      return true;
    }
    if (base::ascii_is_digit(c)) {
      chord.code = std::string("Digit") + c;
      return true;
    }
    for (const auto& key : kCharacterKeys) {
      if (key.character != c) continue;
      chord.code = std::string(key.code);
      // The character is kept because the code alone is ambiguous: "=" and "+" both give Equal.
      chord.character = c;
      chord.implied_shift = key.implied_shift;
      chord.shift = false;  // the character decides
      return true;
    }
  }
  // Key names lower by Unicode rules (modifiers by ASCII only): the Kelvin sign is a
  // capital K, so Backspace may be written with it.
  const std::string lower = base::unicode_lower(token, base::IllFormedUtf8::kKeep);
  if (auto f = function_key(lower)) {
    chord.code = std::move(*f);
    return true;
  }
  for (const auto& key : kNamedKeys) {
    if (key.name == lower) {
      chord.code = std::string(key.code);
      return true;
    }
  }
  return false;
}

std::optional<KeyChord> parse_chord(std::string_view text) {
  auto tokens = chord_tokens(text);
  KeyChord chord;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (!apply_modifier(tokens[i], chord)) return {};
  }
  if (!apply_key(tokens.back(), chord)) return {};
  return chord;
}

std::map<std::string, Command, std::less<>> build_registry() {
  std::map<std::string, Command, std::less<>> out;
  auto doc = nlohmann::json::parse(kCommandTable, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("commands")) return out;
  try {
    for (const auto& item : doc.at("commands")) {
      Command command;
      command.id = item.at("id").get<std::string>();
      command.scope = item.at("scope").get<std::string>();
      command.keys = item.at("keys").get<std::map<std::string, std::vector<std::string>>>();
      command.shadows = item.value("shadows", false);
      command.shares_keys_with = item.value("sharesKeysWith", std::vector<std::string>{});
      // emplace does not overwrite, so the first entry of a repeated id stays.
      out.emplace(command.id, std::move(command));
    }
  } catch (const nlohmann::json::exception&) {
    // One malformed entry empties the whole registry, and validate_overrides then answers
    // unknown_command for any id.
    return {};
  }
  return out;
}

// A text, or an array of texts; none for any other value.
std::optional<std::vector<std::string>> key_texts(const nlohmann::json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

const std::map<std::string, Command, std::less<>>& registry() {
  // A function-local static is built on first use, and the language makes that one-time even when
  // threads race.
  static const auto kRegistry = build_registry();
  return kRegistry;
}

std::optional<std::vector<KeyChord>> parse_shortcut(std::string_view text) {
  auto pieces = base::split_unicode_space(text);
  if (pieces.empty() || pieces.size() > kMaxChords) return {};
  std::vector<KeyChord> chords;
  for (auto piece : pieces) {
    auto chord = parse_chord(piece);
    // One bad chord refuses the whole shortcut, so callers never see a partial sequence.
    if (!chord) return {};
    chords.push_back(std::move(*chord));
  }
  return chords;
}

bool same_chord(const KeyChord& a, const KeyChord& b) {
  // Meta and ctrl count as one modifier, so "cmd+k" equals "ctrl+k".
  if (a.alt != b.alt || (a.meta || a.ctrl) != (b.meta || b.ctrl)) return false;
  if (a.character && b.character) return *a.character == *b.character;
  if (!a.character && !b.character) return a.code == b.code && a.shift == b.shift;
  const KeyChord& typed = a.character ? a : b;
  const KeyChord& named = a.character ? b : a;
  // One side was written as a character, the other as a key: "!" equals "shift+1", since both have
  // Digit1 and the implied shift matches the written one, but "!" differs from "1".
  return typed.code == named.code && typed.implied_shift == named.shift;
}

// Returns the error code of the first failure, or nullopt when everything is valid. An empty array
// passes, leaving a command with no keys, whereas an empty text is refused by parse_shortcut.
std::optional<std::string> validate_overrides(const nlohmann::json& overrides) {
  if (!overrides.is_object()) return "invalid_shortcut";
  const auto& commands = registry();
  for (const auto& [id, value] : overrides.items()) {
    if (commands.find(id) == commands.end()) return "unknown_command";
    auto texts = key_texts(value);
    if (!texts || texts->size() > kMaxKeysPerCommand) return "invalid_shortcut";
    for (const auto& text : *texts) {
      if (text.size() > kMaxKeyTextBytes || !parse_shortcut(text)) return "invalid_shortcut";
    }
  }
  return std::nullopt;
}

std::string_view kind_name(ConflictKind kind) {
  return kind == ConflictKind::kDuplicate ? "duplicate" : "prefix";
}

}  // namespace orvel::runtime::shortcuts
