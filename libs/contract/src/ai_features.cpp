// AI feature switches over the settings reader.
#include "orvel/contract/ai_features.h"

#include <array>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace orvel::contract::ai_features {
namespace {

using nlohmann::json;

// A feature counts as on only when its own key and the keys of the rows it leads to through
// requires_feature are on. Those links must not form a loop, because the walks below stop only at
// an empty link, an off key or a feature without a row.
struct FeatureRow {
  std::string_view key;
  std::optional<AiFeature> requires_feature;
};

// Indexed by the feature's value.
constexpr std::array<FeatureRow, 17> kFeatures{{
    {"ai.categorize", std::nullopt},
    {"ai.oneLiners", AiFeature::kCategorize},
    {"ai.todos", std::nullopt},
    {"ai.suggestionKinds", std::nullopt},
    {"ai.prepareDrafts", std::nullopt},
    {"ai.replyOnDemand", std::nullopt},
    {"ai.proofread", std::nullopt},
    {"ai.translate", std::nullopt},
    {"ai.semanticSearch", std::nullopt},
    {"ai.contactEnrich", std::nullopt},
    {"ai.knowledge", std::nullopt},
    {"ai.research", std::nullopt},
    {"ai.workflows", std::nullopt},
    {"ai.styleProfile", std::nullopt},
    {"ai.quoteFallback", std::nullopt},
    {"ai.viewsLearning", std::nullopt},
    {"ai.todosLearning", AiFeature::kTodos},
}};

// Gives null for a value past the end of the table, such as 17, so callers must test the result
// before using it.
const FeatureRow* row(AiFeature feature) {
  const auto index = static_cast<std::size_t>(feature);
  return index < kFeatures.size() ? &kFeatures[index] : nullptr;
}

bool is_false(const json& value) { return value.is_boolean() && !value.get<bool>(); }

// Only an explicit false turns the master switch off; missing or odd values do not.
bool master_off(const SettingsReader& read) { return is_false(read("ai.enabled")); }

// The type test has to come first, since get_ref throws when the value is not a string.
bool is_exactly(const json& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

std::string_view setting_key(AiFeature feature) {
  const FeatureRow* found = row(feature);
  return found ? found->key : std::string_view();
}

std::string off_in_settings() { return "this AI feature is off in Settings"; }

std::string account_ai_off() { return "ai is disabled for this account"; }

// Names the key to blame, nearest first: the master switch, then the feature's own key, then what
// it requires. With ai.oneLiners on and ai.categorize off the answer is "ai.categorize". An empty
// result means that no off key was met, which is also the answer for a feature without a row.
std::string_view first_off(AiFeature feature, const SettingsReader& read) {
  if (master_off(read)) return "ai.enabled";
  std::optional<AiFeature> next = feature;
  while (next) {
    const FeatureRow* current = row(*next);
    if (current == nullptr) return {};
    if (!is_on(read(current->key))) return current->key;
    next = current->requires_feature;
  }
  return {};
}

// Missing (null) values and numbers count as off. An object is on as soon as one direct entry is
// true, so {"a": false, "b": true} is on and {} is off. Text is on unless it is empty or exactly
// "off".
bool is_on(const json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_object()) {
    for (const auto& [name, entry] : value.items()) {
      if (entry.is_boolean() && entry.get<bool>()) return true;
    }
    return false;
  }
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    return !text.empty() && text != "off";
  }
  return false;
}

bool enabled(AiFeature feature, const SettingsReader& read) {
  if (master_off(read)) return false;
  std::optional<AiFeature> next = feature;
  while (next) {
    const FeatureRow* current = row(*next);
    if (current == nullptr || !is_on(read(current->key))) return false;
    next = current->requires_feature;
  }
  return true;
}

bool suggestion_kind_enabled(std::string_view kind, const SettingsReader& read) {
  if (master_off(read)) return false;
  // Kept in a local because the iterator below points into it.
  const json kinds = read("ai.suggestionKinds");
  if (!kinds.is_object()) return false;
  const auto it = kinds.find(std::string(kind));
  return it != kinds.end() && it->is_boolean() && it->get<bool>();
}

// On by default: a missing ai.autonomy, one that is not an object, or one without "track" leaves
// tracking on, and only the exact text "off" stops it.
bool auto_track_on(const SettingsReader& read) {
  if (master_off(read)) return false;
  const json autonomy = read("ai.autonomy");
  if (!autonomy.is_object()) return true;
  const auto it = autonomy.find("track");
  return it == autonomy.end() || !is_exactly(*it, "off");
}

bool calendar_ai_on(const SettingsReader& read) {
  // The reads follow a fixed order (master, quick add, master again, from mail) so that
  // readers that record or count their calls see the same sequence every time.
  if (!master_off(read) && !is_false(read("calendar.ai.quickAdd"))) return true;
  // Reached when the master is off or quick add is explicitly false. With the master off, quick
  // add is not read, so the calls are ai.enabled twice.
  if (master_off(read)) return false;
  return !is_exactly(read("calendar.ai.fromMail"), "off");
}

}  // namespace orvel::contract::ai_features
