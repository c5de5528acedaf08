// The AI settings as the LLM configuration: defaults, clamps and the per-task choices.
#include "orvel/llm/config.h"

#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

namespace orvel::llm {
namespace {

using nlohmann::json;

// Puts one global setting through LlmConfig::from_settings with no account settings, so every
// other field of the result is a default. The tests on numbers, switches and models vary a single
// key this way and read back the field it drives; the defaults and the account limits call
// from_settings directly.
LlmConfig from(std::string_view key, json value) {
  SettingsMap global;
  global.emplace(std::string(key), std::move(value));
  return LlmConfig::from_settings(global, {});
}

TEST(LlmConfig, NoSettingsGiveTheDefaults) {
  const auto config = LlmConfig::from_settings({}, {});
  // Money is held in whole micro-USD, so this default is 2 USD a day, and the compose share is in
  // thousandths, so 500 is half of it.
  EXPECT_EQ(config.budget.daily_micro_usd, 2'000'000u);
  EXPECT_EQ(config.budget.compose_share_permille, 500u);
  EXPECT_TRUE(config.budget.account_daily_micro_usd.empty());
  EXPECT_TRUE(config.models.empty());
  EXPECT_FALSE(config.allow_secondary_fallback);
  EXPECT_FALSE(config.prompt_log);
  EXPECT_EQ(config.prompt_log_days, 14u);
  EXPECT_FALSE(config.use_orvel);
  EXPECT_FALSE(config.use_openrouter);
  EXPECT_EQ(config.base_url, "https://api.orvel.app");
  // 30 days: 30 * 86,400 seconds * 1,000 ms.
  EXPECT_EQ(config.cache_ttl_ms, 2'592'000'000u);
}

TEST(LlmConfig, NumbersAreRoundedAndClamped) {
  struct Case {
    std::string key;
    json value;
    std::uint64_t want;
  };
  // Values are scaled, rounded with halves going up, then clamped: 0.4 days rounds to 0 and is
  // lifted to 1, 0.0000005 USD is half a micro-USD and becomes 1. A string is no number and gives
  // the default. 1e300 and the largest uint64 must end at the limit, not wrap or overflow in a
  // conversion to an integer. Infinity differs by key: the days go back to 14, the budget becomes
  // 0, the share goes to its nearer limit.
  const Case cases[] = {
      {"ai.promptLogDays", 0.4, 1},
      {"ai.promptLogDays", 90.6, 90},
      {"ai.promptLogDays", 2.5, 3},
      {"ai.promptLogDays", "30", 14},
      {"ai.budget.dailyUsd", -3, 0},
      {"ai.budget.dailyUsd", 0, 0},
      {"ai.budget.dailyUsd", 1000000, 1'000'000'000},
      {"ai.budget.dailyUsd", 0.0000005, 1},
      {"ai.budget.dailyUsd", "5", 2'000'000},
      {"ai.budget.composeShare", 1.7, 1000},
      {"ai.budget.composeShare", -0.2, 0},
      {"ai.budget.composeShare", 0.25, 250},
      {"ai.budget.composeShare", 0.0005, 1},
      {"ai.promptLogDays", 1e300, 90},
      {"ai.promptLogDays", -1e300, 1},
      {"ai.promptLogDays", std::numeric_limits<std::uint64_t>::max(), 90},
      {"ai.promptLogDays", std::numeric_limits<double>::infinity(), 14},
      {"ai.budget.dailyUsd", std::numeric_limits<std::uint64_t>::max(), 1'000'000'000},
      {"ai.budget.dailyUsd", std::numeric_limits<double>::infinity(), 0},
      {"ai.budget.composeShare", std::numeric_limits<double>::infinity(), 1000},
      {"ai.budget.composeShare", -std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) {
    const auto config = from(c.key, c.value);
    // Any key but the first two reads the compose share, so a case for a new key needs its own
    // branch here.
    const std::uint64_t got = c.key == "ai.promptLogDays" ? config.prompt_log_days
                              : c.key == "ai.budget.dailyUsd"
                                  ? config.budget.daily_micro_usd
                                  : config.budget.compose_share_permille;
    // dump() writes an infinite number as null, so a failing infinity case shows up as null in
    // this message.
    EXPECT_EQ(got, c.want) << c.key << " = " << c.value.dump();
  }
}

TEST(LlmConfig, SwitchesTakeOnlyTheirExactValues) {
  EXPECT_TRUE(from("ai.promptLog", "on").prompt_log);
  EXPECT_FALSE(from("ai.promptLog", "dev").prompt_log);
  // The prompt log is switched by a string and the fallback below by a boolean; neither accepts
  // the other's type.
  EXPECT_FALSE(from("ai.promptLog", true).prompt_log);
  EXPECT_TRUE(from("ai.allowSecondaryFallback", true).allow_secondary_fallback);
  EXPECT_FALSE(from("ai.allowSecondaryFallback", "true").allow_secondary_fallback);
  EXPECT_TRUE(from("ai.provider", "orvel").use_orvel);
  EXPECT_FALSE(from("ai.provider", "orvel").use_openrouter);
  EXPECT_TRUE(from("ai.provider", "openrouter").use_openrouter);
  EXPECT_FALSE(from("ai.provider", "own_keys").use_orvel);
  EXPECT_EQ(from("orvel.baseUrl", "").base_url, "");
  // A value of the wrong type leaves the default in place.
  EXPECT_EQ(from("orvel.baseUrl", 3).base_url, "https://api.orvel.app");
}

TEST(LlmConfig, ModelChoicesSkipWhatIsNotAChoice) {
  // Only "classify" is kept. The others fall out one by one without spoiling it: the key
  // "sorting", a provider in other capitals, a missing model, a string where an object belongs,
  // and a model that is a number.
  const auto config = from("ai.models", json::parse(R"({
    "classify": {"provider": "openai", "model": "gpt-5-mini"},
    "sorting": {"provider": "openai", "model": "gpt-5"},
    "proof": {"provider": "OpenAI", "model": "gpt-5"},
    "translate": {"provider": "openai"},
    "research": "openai:gpt-5",
    "knowledge": {"provider": "anthropic", "model": 5}
  })"));
  // Has to stop the test on failure, as at() below throws when the key is absent.
  ASSERT_EQ(config.models.size(), 1u);
  EXPECT_EQ(config.models.at(Task::kClassify),
            (std::pair<LlmProvider, std::string>{LlmProvider::kOpenai, "gpt-5-mini"}));
  EXPECT_TRUE(from("ai.models", json::array()).models.empty());
}

TEST(LlmConfig, AccountLimitsOnlyForAccountsWithANumber) {
  std::map<AccountId, SettingsMap> accounts;
  accounts[AccountId(1)].emplace("ai.budget.dailyUsd", 0.5);
  // A string gives the account no entry at all, whereas the same mistake in the global settings
  // gives the default amount.
  accounts[AccountId(2)].emplace("ai.budget.dailyUsd", "3");
  accounts[AccountId(3)].emplace("ai.promptLog", "on");
  // A limit of nothing is still a limit of the account's own, not the shared one.
  accounts[AccountId(4)].emplace("ai.budget.dailyUsd", -2);
  // 5,000 USD is clamped to 1,000 USD, the same ceiling as for the global budget.
  accounts[AccountId(5)].emplace("ai.budget.dailyUsd", 5000);
  accounts[AccountId(5)].emplace("ai.models", json::parse(R"({"classify":)"
                                                          R"({"provider":"openai","model":"m"}})"));
  const auto config = LlmConfig::from_settings({}, accounts);
  EXPECT_EQ(config.budget.account_daily_micro_usd,
            (std::map<AccountId, std::uint64_t>{
                {AccountId(1), 500'000}, {AccountId(4), 0}, {AccountId(5), 1'000'000'000}}));
  // The prompt log of account 3 and the models of account 5 must not leak into the shared
  // configuration: of these account settings only the daily budget is taken.
  EXPECT_FALSE(config.prompt_log);
  EXPECT_TRUE(config.models.empty());
  EXPECT_EQ(config.budget.daily_micro_usd, 2'000'000u);
}

}  // namespace
}  // namespace orvel::llm
