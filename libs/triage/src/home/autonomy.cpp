/*
 * Turns a suggested triage action into an action that can be carried out, and loads the autonomy
 * level set for each kind of action. The autonomy map starts from built-in defaults, which the
 * "ai.autonomy" setting overrides key by key. A suggestion that lacks what it needs, such as an
 * unsubscribe target or an extracted invite, yields no action instead of an error.
 */
#include "orvel/triage/autonomy.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/core/time.h"
#include "orvel/mail/unsubscribe.h"
#include "orvel/store/settings.h"
#include "orvel/triage/db.h"

namespace orvel::triage {

namespace {

// Indexed by AutonomyKey, so the order must match that enum. These names are also the keys looked
// up in the stored setting, so renaming one makes load miss values saved under the old name.
constexpr std::string_view kKeyNames[kAutonomyKeyCount] = {
    "category", "archive", "snooze",           "spam", "trash", "block", "unsubscribe",
    "reply",    "rsvp",    "archiveDelivered", "track"};

using contract::types::triage::SuggestedActionKind;
namespace kind = contract::actions::kind;

// Picks the requested preset, then "tomorrow", then the first that resolves. Presets whose rule
// gives no moment are dropped beforehand, so a requested one can still fall back: if it does not
// resolve but "tomorrow" does, the action carries the id and time of "tomorrow".
std::optional<contract::actions::ActionKind> snooze_action(
    const store::Connection& conn, const std::optional<std::string>& preset_id, std::int64_t now,
    const core::time::TimeZone& zone) {
  struct Resolved {
    std::string id;
    std::int64_t until;
  };
  std::vector<Resolved> resolved;
  for (const auto& preset : autonomy::presets(conn)) {
    if (auto until = core::time::resolve(preset.rule, now, zone)) {
      resolved.push_back({preset.id, *until});
    }
  }
  // Points into resolved, which must not grow from here on.
  const Resolved* chosen = nullptr;
  for (const auto& r : resolved) {
    if (preset_id && r.id == *preset_id) {
      chosen = &r;
      break;
    }
  }
  if (!chosen) {
    for (const auto& r : resolved) {
      if (r.id == "tomorrow") {
        chosen = &r;
        break;
      }
    }
  }
  if (!chosen && !resolved.empty()) chosen = &resolved.front();
  if (!chosen) return std::nullopt;
  return kind::Snooze{chosen->id, contract::wire::Ts(chosen->until)};
}

}  // namespace

// There is no bounds check: the key must be below kAutonomyKeyCount.
std::string_view autonomy_key_name(AutonomyKey key) {
  return kKeyNames[static_cast<std::size_t>(key)];
}

AutonomyMap::AutonomyMap() {
  values_.fill(Autonomy::kSuggest);
  set(AutonomyKey::kCategory, Autonomy::kSilent);
}

// A setting that is no object, a missing key or a value that does not decode leaves the default in
// place, so one bad entry does not discard the others.
AutonomyMap AutonomyMap::load(const store::Connection& conn, std::optional<std::int64_t> account) {
  AutonomyMap map;
  const nlohmann::json value = db::setting_for(conn, account, "ai.autonomy");
  if (!value.is_object()) return map;
  for (std::size_t i = 0; i < kAutonomyKeyCount; ++i) {
    auto it = value.find(kKeyNames[i]);
    if (it == value.end()) continue;
    if (auto read = contract::from_value<Autonomy>(*it)) {
      map.set(static_cast<AutonomyKey>(i), *read);
    }
  }
  return map;
}

namespace autonomy {

std::vector<contract::settings::SnoozePreset> presets(const store::Connection& conn) {
  return store::settings::snooze_presets(conn);
}

std::optional<contract::actions::ActionKind> concrete(
    const store::Connection& conn, const contract::types::triage::VerdictSuggestedAction& action,
    std::optional<std::string_view> list_unsubscribe,
    std::optional<std::string_view> list_unsubscribe_post, bool invite_extracted, std::int64_t now,
    const core::time::TimeZone& zone) {
  switch (action.kind) {
    case SuggestedActionKind::kNone:
    case SuggestedActionKind::kReply:
      return std::nullopt;
    case SuggestedActionKind::kArchive:
      return kind::Archive{};
    case SuggestedActionKind::kTrash:
      return kind::Trash{};
    case SuggestedActionKind::kSpam:
      return kind::Spam{};
    case SuggestedActionKind::kSpamBlock:
      return kind::SpamBlock{};
    case SuggestedActionKind::kSnooze:
      return snooze_action(conn, action.preset_id, now, zone);
    case SuggestedActionKind::kUnsubscribe: {
      if (!list_unsubscribe) return std::nullopt;
      const auto targets = mail::unsubscribe::parse(*list_unsubscribe, list_unsubscribe_post);
      using contract::enums::UnsubMethod;
      // One-click needs an https link as well as the one_click flag. Without that a mailto target
      // comes next, and a browser link is the last choice.
      if (targets.one_click && !targets.https.empty())
        return kind::Unsubscribe{UnsubMethod::kOneClick};
      if (targets.mailto) return kind::Unsubscribe{UnsubMethod::kMailto};
      if (!targets.https.empty() || !targets.http.empty()) {
        return kind::Unsubscribe{UnsubMethod::kBrowser};
      }
      return std::nullopt;
    }
    case SuggestedActionKind::kAcceptInvite:
      if (!invite_extracted) return std::nullopt;
      return kind::Rsvp{contract::enums::PartStat::kAccepted};
  }
  return std::nullopt;
}

}  // namespace autonomy

}  // namespace orvel::triage
