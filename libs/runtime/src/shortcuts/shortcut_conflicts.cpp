// Clashes between shortcuts: two commands whose keys would be pressed the same way (or one
// starting the other) where both can be active at once. Only clashes that involve a user's
// override count; the built-in presets are taken as they are.
#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "orvel/runtime/shortcuts.h"

namespace orvel::runtime::shortcuts {
namespace {

// One scope's place in the order and the scopes it can be active with. Unused slots of
// `clashes_with` are empty views, which scopes_clash skips; "mail" fills all six, so a seventh
// name needs a larger array.
struct ScopeRule {
  std::string_view scope;
  int rank;  // lower is more specific
  std::array<std::string_view, 6> clashes_with;
};

// Entries must be mirrored: "list" names "gated" and "gated" names "list". scopes_clash reads only
// the first scope's row, so a one-sided entry would make the result depend on argument order. A
// scope also names itself, or two of its own commands would not clash. "global" needs no names
// because it is handled before the lookup.
constexpr std::array<ScopeRule, 13> kScopes = {{
    {"palette", 0, {"global", "palette"}},
    {"compose", 1, {"global", "compose"}},
    {"gated", 2, {"global", "mail", "list", "thread", "gated"}},
    {"review", 3, {"global", "mail", "list", "thread", "review"}},
    {"audit", 4, {"global", "audit"}},
    {"sort", 5, {"global", "sort"}},
    {"teach", 6, {"global", "teach"}},
    {"onboarding", 7, {"global", "onboarding"}},
    {"calendar", 8, {"global", "calendar"}},
    {"list", 9, {"global", "mail", "list", "review", "gated"}},
    {"thread", 10, {"global", "mail", "thread", "review", "gated"}},
    {"mail", 11, {"global", "mail", "list", "thread", "review", "gated"}},
    {"global", 12, {}},
}};

// One more than the highest rank in the table, so an unlisted scope counts as the broadest. It has
// to grow if ranks are added.
constexpr int kOtherRank = 13;

const ScopeRule* scope_rule(std::string_view scope) {
  for (const auto& rule : kScopes) {
    if (rule.scope == scope) return &rule;
  }
  return nullptr;
}

int rank(std::string_view scope) {
  const auto* rule = scope_rule(scope);
  return rule ? rule->rank : kOtherRank;
}

bool scopes_clash(std::string_view first, std::string_view second) {
  if (first == "global" || second == "global") return true;
  const auto* rule = scope_rule(first);
  if (rule == nullptr) return false;
  for (auto other : rule->clashes_with) {
    if (!other.empty() && other == second) return true;
  }
  return false;
}

// One parsed shortcut of one command, so a command with two shortcuts yields two entries. The
// pointer refers to the registry's command and doubles as its identity in conflicts().
struct Entry {
  const Command* command;
  std::vector<KeyChord> chords;
  bool overridden;
};

// Any other name, such as "custom:abc", is checked against the "orvel" keys.
std::string_view preset_name(std::string_view preset) {
  if (preset == "orvel" || preset == "gmail" || preset == "superhuman") return preset;
  return "orvel";
}

// A text gives one shortcut and a list gives one per item. A single item that is not a text
// discards the whole list, and any other JSON type gives none.
std::vector<std::string> override_texts(const nlohmann::json& value) {
  if (value.is_string()) return {value.get<std::string>()};
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<Entry> entries(std::string_view preset, const nlohmann::json& overrides) {
  std::vector<Entry> out;
  const std::string name(preset_name(preset));
  for (const auto& [id, command] : registry()) {
    std::vector<std::string> texts;
    // An override replaces the preset's keys instead of adding to them. An empty list therefore
    // leaves the command with no entries, and so with no clashes.
    const bool overridden = overrides.is_object() && overrides.contains(id);
    if (overridden) {
      texts = override_texts(overrides.at(id));
    } else if (auto found = command.keys.find(name); found != command.keys.end()) {
      texts = found->second;
    }
    for (const auto& text : texts) {
      // A text that does not parse is skipped and takes no part in the comparison.
      if (auto chords = parse_shortcut(text))
        out.push_back({&command, std::move(*chords), overridden});
    }
  }
  return out;
}

bool lists(const Command& command, const std::string& id) {
  const auto& shared = command.shares_keys_with;
  return std::find(shared.begin(), shared.end(), id) != shared.end();
}

// A duplicate is allowed where the more specific command may shadow the broader one, or
// where both commands name each other as sharing keys.
bool excused(const Command& first, const Command& second) {
  // With "list" (9) against "global" (12), the "list" command is the more specific one and its
  // `shadows` flag decides. Within one scope there is no such order, so only mutual sharing can
  // excuse the pair.
  if (first.scope != second.scope) {
    const Command& specific = rank(first.scope) < rank(second.scope) ? first : second;
    if (specific.shadows) return true;
  }
  return lists(first, second.id) && lists(second, first.id);
}

// Compares chords up to the shorter length. "g i" and "g a" part at the second chord and do not
// clash; "g" and "g i" agree throughout and give kPrefix. That is returned before excused() is
// asked, so shadowing or sharing excuses duplicates only.
std::optional<ConflictKind> clash(const Entry& a, const Entry& b) {
  const std::size_t shared = std::min(a.chords.size(), b.chords.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (!same_chord(a.chords[i], b.chords[i])) return std::nullopt;
  }
  if (a.chords.size() != b.chords.size()) return ConflictKind::kPrefix;
  if (excused(*a.command, *b.command)) return std::nullopt;
  return ConflictKind::kDuplicate;
}

}  // namespace

std::set<ShortcutConflict> conflicts(std::string_view preset, const nlohmann::json& overrides) {
  std::set<ShortcutConflict> out;
  const auto all = entries(preset, overrides);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Starting at i + 1 visits each pair once and does not compare an entry with itself.
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const Entry& a = all[i];
      const Entry& b = all[j];
      if (a.command == b.command || (!a.overridden && !b.overridden)) continue;
      if (!scopes_clash(a.command->scope, b.command->scope)) continue;
      auto kind = clash(a, b);
      if (!kind) continue;
      // Ordering the ids makes a pair look the same whichever entry came first, so the set keeps
      // one record when two commands clash in the same way on several shortcuts.
      auto [low, high] = std::minmax(a.command->id, b.command->id);
      out.insert({low, high, *kind});
    }
  }
  return out;
}

}  // namespace orvel::runtime::shortcuts
