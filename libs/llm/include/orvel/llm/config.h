// LlmConfig: the LLM service's reading of the AI settings (provider route, per-task model
// choices, the daily budget and its split, fallback, prompt log, the hosted service's base
// URL). Building it never fails: a missing, mistyped or out-of-range value takes its
// default or is clamped, so a stored value that escaped the settings checks cannot break
// the service.
//
//   auto config = LlmConfig::from_settings(global, per_account);
//   config.budget.daily_micro_usd;   // 2,000,000 without settings
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/llm/records.h"

namespace orvel::llm {

using kernel::AccountId;

// (scope name, daily limit) pairs that a call is charged to.
using ScopeList = std::vector<std::pair<std::string, std::uint64_t>>;

// The daily spend limits, in micro-USD, and the compose lane's share of each.
struct Budget {
  std::uint64_t daily_micro_usd = 2'000'000;
  std::map<AccountId, std::uint64_t> account_daily_micro_usd;
  std::uint32_t compose_share_permille = 500;

  // The lane's global scope ("global/compose"), then with an account its own scope
  // ("account:17/compose"), unlimited when the account has no limit of its own.
  ScopeList scopes(std::optional<AccountId> account, bool compose) const;
  bool operator==(const Budget&) const = default;
};

// Reads an "ai.models" value: task wire name to {provider, model}; other entries are skipped.
std::map<Task, std::pair<LlmProvider, std::string>> read_model_choices(const nlohmann::json& value);

using SettingsMap = std::map<std::string, nlohmann::json, std::less<>>;

struct LlmConfig {
  static constexpr std::string_view kDefaultBaseUrl = "https://api.orvel.app";
  static constexpr std::uint64_t kCacheTtlMs = 2'592'000'000;  // 30 days

  std::string base_url = std::string(kDefaultBaseUrl);
  std::map<Task, std::pair<LlmProvider, std::string>> models;
  Budget budget;
  std::uint64_t cache_ttl_ms = kCacheTtlMs;
  std::uint32_t prompt_log_days = 14;
  bool allow_secondary_fallback = false;
  bool prompt_log = false;
  bool use_orvel = false;
  bool use_openrouter = false;

  // Pure and total: reads only the AI keys of the global map and each account's
  // "ai.budget.dailyUsd".
  static LlmConfig from_settings(const SettingsMap& global,
                                 const std::map<AccountId, SettingsMap>& accounts);
  bool operator==(const LlmConfig&) const = default;
};

// Dollars to micro-USD for a daily limit: 0 for non-finite, zero or negative values; at
// most 1000 dollars; rounded to nearest, halves away from zero.
std::uint64_t dollars_to_micro(double dollars);

}  // namespace orvel::llm
