#pragma once
// AI feature switches: the one place every AI behaviour asks whether it may run. The
// answers read settings only through the caller's settings reader, hold no state and
// never fail.
//
//   SettingsReader read = [&](std::string_view key) { return store.effective(account, key); };
//   if (ai_features::enabled(AiFeature::kTodos, read)) { ... }

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::contract::ai_features {

// Returns the effective JSON value of a setting key for the caller's context (account
// override, else global value, else the catalogue default). Called once per key needed.
using SettingsReader = std::function<nlohmann::json(std::string_view key)>;

// Each feature has a switch of its own; OneLiners also needs Categorize and TodosLearning
// also needs Todos.
enum class AiFeature : std::uint8_t {
  kCategorize = 0,
  kOneLiners = 1,
  kTodos = 2,
  kSuggestionKinds = 3,
  kPrepareDrafts = 4,
  kReplyOnDemand = 5,
  kProofread = 6,
  kTranslate = 7,
  kSemanticSearch = 8,
  kContactEnrich = 9,
  kKnowledge = 10,
  kResearch = 11,
  kWorkflows = 12,
  kStyleProfile = 13,
  kQuoteFallback = 14,
  kViewsLearning = 15,
  kTodosLearning = 16,
};

// The setting key that switches `feature` on, e.g. "ai.todos" (empty for a value outside
// the enumeration).
[[nodiscard]] std::string_view setting_key(AiFeature feature);

// The refusal of a feature that is off: "this AI feature is off in Settings".
[[nodiscard]] std::string off_in_settings();

// The refusal of AI work for an account whose AI is off (its switch or its "ai.enabled"
// is false): "ai is disabled for this account".
[[nodiscard]] std::string account_ai_off();

// The first setting in the way of `feature`: "ai.enabled" when the master switch is off,
// else the key of the feature or of one it requires that is off; empty when it may run.
[[nodiscard]] std::string_view first_off(AiFeature feature, const SettingsReader& read);

// Whether a setting value counts as on: true; an object with at least one entry that is
// true; a string that is neither empty nor exactly "off". Anything else is off.
[[nodiscard]] bool is_on(const nlohmann::json& value);

// Whether `feature` may run: ai.enabled is not false, the feature's own setting is on,
// and so is every feature it requires.
[[nodiscard]] bool enabled(AiFeature feature, const SettingsReader& read);

// Whether suggestions of `kind` ("archive", "snooze", ...) may be made: the entry of
// ai.suggestionKinds named exactly `kind` is the boolean true.
[[nodiscard]] bool suggestion_kind_enabled(std::string_view kind, const SettingsReader& read);

// Whether automatic tracking may run: off only when the "track" entry of ai.autonomy is
// exactly "off" (or ai.enabled is false).
[[nodiscard]] bool auto_track_on(const SettingsReader& read);

// Whether any calendar AI feature may run: ai.enabled is not false and either
// calendar.ai.quickAdd is not false or calendar.ai.fromMail is not "off".
[[nodiscard]] bool calendar_ai_on(const SettingsReader& read);

}  // namespace orvel::contract::ai_features
