/*
 * Turns loosely typed settings into an LlmConfig. from_settings looks up one key at a time, and a
 * value that is missing or of the wrong type leaves a default in place instead of failing the
 * whole load. Numbers are brought into range before they are cast to integers. Only the daily
 * budget is also read per account; the other settings come from the global map.
 */
#include "orvel/llm/config.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "orvel/llm/catalog.h"

namespace orvel::llm {
namespace {

using nlohmann::json;

const json* find(const SettingsMap& settings, std::string_view key) {
  const auto it = settings.find(key);
  return it == settings.end() ? nullptr : &it->second;
}

std::optional<double> number(const SettingsMap& settings, std::string_view key) {
  const json* v = find(settings, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::map<Task, std::pair<LlmProvider, std::string>> model_choices(const json* value) {
  if (value == nullptr) return {};
  return read_model_choices(*value);
}

}  // namespace

// An entry with an unknown task or provider, or without a text model, is skipped, and the others
// still count. The model isn't looked up in the catalogue here.
std::map<Task, std::pair<LlmProvider, std::string>> read_model_choices(const json& value) {
  std::map<Task, std::pair<LlmProvider, std::string>> out;
  if (!value.is_object()) return out;
  for (const auto& [key, entry] : value.items()) {
    const auto task = catalog::parse_task(key);
    if (!task || !entry.is_object()) continue;
    const auto provider = entry.find("provider");
    const auto model = entry.find("model");
    if (provider == entry.end() || !provider->is_string()) continue;
    if (model == entry.end() || !model->is_string()) continue;
    const auto parsed = parse_provider(provider->get_ref<const std::string&>());
    if (!parsed) continue;
    out[*task] = {*parsed, model->get<std::string>()};
  }
  return out;
}

std::uint64_t dollars_to_micro(double dollars) {
  // Infinity gives 0 as well, not the 1000 dollar cap below. A budget of 2.5 becomes 2500000, and
  // 5000 is held to 1000000000.
  if (!std::isfinite(dollars) || dollars <= 0) return 0;
  return static_cast<std::uint64_t>(std::round(std::min(dollars, 1000.0) * 1'000'000.0));
}

LlmConfig LlmConfig::from_settings(const SettingsMap& global,
                                   const std::map<AccountId, SettingsMap>& accounts) {
  LlmConfig config;
  config.budget.daily_micro_usd =
      dollars_to_micro(number(global, "ai.budget.dailyUsd").value_or(2.0));
  double share = number(global, "ai.budget.composeShare").value_or(0.5);
  // clamp lets NaN through, and casting NaN to an integer is undefined, so it is replaced first.
  if (std::isnan(share)) share = 0.5;
  config.budget.compose_share_permille =
      static_cast<std::uint32_t>(std::round(std::clamp(share, 0.0, 1.0) * 1000.0));
  for (const auto& [account, settings] : accounts) {
    // An account gets an entry only if it has a number of its own, so a budget of 0 stays distinct
    // from none set.
    if (const auto usd = number(settings, "ai.budget.dailyUsd")) {
      config.budget.account_daily_micro_usd[account] = dollars_to_micro(*usd);
    }
  }
  config.models = model_choices(find(global, "ai.models"));
  if (const json* v = find(global, "ai.allowSecondaryFallback"); v != nullptr && v->is_boolean()) {
    config.allow_secondary_fallback = v->get<bool>();
  }
  if (const json* v = find(global, "ai.promptLog"); v != nullptr && v->is_string()) {
    config.prompt_log = v->get_ref<const std::string&>() == "on";
  }
  if (const auto days = number(global, "ai.promptLogDays"); days && std::isfinite(*days)) {
    // Rounded, then kept within 1 to 90: 0.4 gives 1 and 365 gives 90.
    config.prompt_log_days = static_cast<std::uint32_t>(std::clamp(std::round(*days), 1.0, 90.0));
  }
  if (const json* v = find(global, "ai.provider"); v != nullptr && v->is_string()) {
    const auto& route = v->get_ref<const std::string&>();
    // One text sets both flags, so at most one is true, and any other route turns both off.
    config.use_orvel = route == "orvel";
    config.use_openrouter = route == "openrouter";
  }
  if (const json* v = find(global, "orvel.baseUrl"); v != nullptr && v->is_string()) {
    config.base_url = v->get<std::string>();
  }
  return config;
}

}  // namespace orvel::llm
