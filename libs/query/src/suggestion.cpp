/*
 * Turns the stored words and JSON of an AI suggestion into typed values: an action object, a chip
 * kind, a draft id and a snooze end. action_object yields the kind of object that chip_kind and
 * snooze_until take as their action. Input that is missing, malformed or unknown gives an empty
 * optional, not an error.
 */
#include "suggestion.h"

#include <array>
#include <utility>
#include <vector>

#include "orvel/base/unicode_case.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/store/settings.h"

namespace orvel::query::suggestion {

namespace {

using contract::types::query::AiChipKind;

// Any "type" member counts, even one that is not text, while "kind" has to be a string.
bool names_action(const nlohmann::json& o) {
  if (!o.is_object()) return false;
  auto kind = o.find("kind");
  return o.contains("type") || (kind != o.end() && kind->is_string());
}

// Lets one table entry cover several spellings: "Spam_Block" and "spamblock" both become
// "spamblock". Hyphens and spaces stay, so "spam-block" matches nothing.
std::string normalised(std::string_view word) {
  std::string out;
  for (char c : base::unicode_lower(word, base::IllFormedUtf8::kKeep)) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> action_object(const std::optional<std::string>& params_json) {
  if (!params_json) return std::nullopt;
  auto parsed = contract::parse_json(*params_json);
  if (!parsed) return std::nullopt;
  if (names_action(*parsed)) return std::move(*parsed);
  if (parsed->is_object()) {
    // Here "kind" is itself the action: {"kind": {"type": "snooze"}} gives the inner object, and
    // its siblings at the top level are dropped.
    auto kind = parsed->find("kind");
    if (kind != parsed->end() && names_action(*kind)) return *kind;
  }
  return std::nullopt;
}

std::optional<AiChipKind> chip_kind(std::string_view kind,
                                    const std::optional<nlohmann::json>& action, bool has_draft) {
  std::string word;
  if (kind == "action") {
    if (action) {
      auto k = action->find("kind");
      auto t = action->find("type");
      // A "kind" that is present decides alone; "type" is read only when there is none. A word
      // left empty matches no entry below.
      if (k != action->end()) {
        if (k->is_string()) word = k->get<std::string>();
      } else if (t != action->end() && t->is_string()) {
        word = t->get<std::string>();
      }
    }
  } else {
    word = std::string(kind);
  }
  // Names are compared with the output of normalised(), so an entry with a capital or an
  // underscore could never match.
  static const std::array<std::pair<std::string_view, AiChipKind>, 13> kWords = {{
      {"done", AiChipKind::kArchive},
      {"archive", AiChipKind::kArchive},
      {"snooze", AiChipKind::kSnooze},
      {"trash", AiChipKind::kTrash},
      {"delete", AiChipKind::kTrash},
      {"spam", AiChipKind::kSpam},
      {"spamblock", AiChipKind::kSpamBlock},
      {"unsubscribe", AiChipKind::kUnsubscribe},
      {"rsvp", AiChipKind::kAcceptInvite},
      {"acceptinvite", AiChipKind::kAcceptInvite},
      {"recategorize", AiChipKind::kRecategorize},
      {"reply", AiChipKind::kDraft},
      {"draftreply", AiChipKind::kDraft},
  }};
  const std::string norm = normalised(word);
  for (const auto& [name, chip] : kWords) {
    if (name != norm) continue;
    if (chip == AiChipKind::kDraft && !has_draft) return std::nullopt;
    return chip;
  }
  return std::nullopt;
}

std::optional<contract::ids::DraftId> draft_id(const std::optional<std::string>& text) {
  // Only the hyphenated form of 36 characters counts as a formatted UUID.
  if (!text || text->size() != 36 || (*text)[8] != '-' || (*text)[13] != '-' ||
      (*text)[18] != '-' || (*text)[23] != '-') {
    return std::nullopt;
  }
  auto uuid = contract::Uuid::parse(*text);
  if (!uuid) return std::nullopt;
  return contract::ids::DraftId(*uuid);
}

std::optional<std::int64_t> snooze_until(const store::Connection& conn,
                                         const std::optional<nlohmann::json>& action,
                                         const core::time::TimeZone& tz, std::int64_t now) {
  if (!action) return std::nullopt;
  auto preset = action->find("preset");
  // A text preset decides alone: an unknown id or a rule that does not resolve gives none, without
  // falling back to "until".
  if (preset != action->end() && preset->is_string()) {
    const auto id = preset->get<std::string>();
    for (const auto& p : store::settings::snooze_presets(conn)) {
      if (p.id != id) continue;
      auto at = core::time::resolve(p.rule, now, tz);
      if (!at) return std::nullopt;
      return *at;
    }
    return std::nullopt;
  }
  auto until = action->find("until");
  if (until == action->end()) return std::nullopt;
  const auto at = contract::json_i64(*until);
  // Equal to now is already over: with now at 1000, an "until" of 1000 gives none and 1001 is
  // returned.
  if (!at || *at <= now) return std::nullopt;
  return *at;
}

}  // namespace orvel::query::suggestion
