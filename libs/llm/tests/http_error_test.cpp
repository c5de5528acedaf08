// Failed statuses as LLM errors, and the retry delay of a rate limit.
#include "orvel/llm/http_error.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>

namespace orvel::llm {
namespace {

using contract::error::CreditsReason;

std::string message_body(std::string_view message) {
  return R"({"error":{"type":"rate_limit_error","message":")" + std::string(message) + "\"}}";
}

TEST(RetryDelay, HeaderFirstThenTheMessage) {
  struct Case {
    std::optional<std::uint64_t> header;
    std::optional<std::string> message;
    std::uint64_t want;
  };
  const Case cases[] = {
      {30'000, "try again in 5s", 30'000},
      {0, "try again in 5s", 5'000},
      {std::nullopt, std::nullopt, 1'000},
      {std::nullopt, "Please try again in 1m30s", 90'000},
      {std::nullopt, "try again in 1m30s. Thanks", 1'000},
      {std::nullopt, "try again in 20 seconds", 1'000},
      {std::nullopt, "try again in 250ms", 250},
      {std::nullopt, "try again in 0.0001s", 1},
      {std::nullopt, "try again in 2h", 600'000},
      {std::nullopt, "try again in 1m30", 60'000},
      {std::nullopt, "try again in about 5s", 1'000},
      {std::nullopt, "try again in 5s, then 10s", 5'000},
      {std::nullopt, "TRY AGAIN IN 3S", 3'000},
      {std::nullopt, "try again in\u00A0\u20037s", 7'000},
      {std::nullopt, "try again in 1.5.2s", 1'000},
      {std::nullopt, "try again in 4days", 1'000},
      {std::nullopt, "slow down", 1'000},
      // A run of dots at the very end is left out like a number there; zero waits 1 ms.
      {std::nullopt, "try again in 5s.", 5'000},
      {std::nullopt, "try again in 0s", 1},
      {std::nullopt, "try again in 1h0.5ms", 600'000},
      // Decimal fractions are summed exactly: no binary rounding error adds a millisecond.
      {std::nullopt, "Please try again in 2.007s", 2'007},
      {std::nullopt, "try again in 0.07h", 252'000},
      {std::nullopt, "try again in 1m0.007s", 60'007},
      {std::nullopt, "try again in 0.0005s0.0005s", 1},
      {std::nullopt, "try again in 2.0070000000000000000001s", 2'008},
      {std::nullopt, "try again in 599.9995s", 600'000},
      {std::nullopt, "try again in 0009m59.999s", 599'999},
  };
  for (const auto& c : cases) {
    const std::optional<std::string_view> message =
        c.message ? std::optional<std::string_view>(*c.message) : std::nullopt;
    EXPECT_EQ(retry_delay_ms(c.header, message), c.want) << c.message.value_or("(none)");
  }
}

// The desktop shell runs under the user's locale, whose decimal mark may be a comma; a
// number of the message reads the same under it, down to one too small or too large to hold.
TEST(RetryDelay, NumbersReadTheSameUnderADecimalCommaLocale) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) GTEST_SKIP() << "no de_DE locale";
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"try again in 2.5s", 2'500},
      {"try again in 1.25m", 75'000},
      {"try again in .5s", 500},
      {"try again in 3.s", 3'000},
      {"try again in 0." + std::string(400, '0') + "1s", 1},    // reads as zero, then 1 ms
      {"try again in 1" + std::string(400, '0') + "s", 1'000},  // not finite
  };
  std::vector<std::uint64_t> got;
  for (const auto& c : cases) got.push_back(retry_delay_ms(std::nullopt, c.first));
  std::setlocale(LC_NUMERIC, before.c_str());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

TEST(HttpError, ByStatusAndBody) {
  struct Case {
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
    std::string body;
    LlmError want;
    LlmError want_openrouter;
  };
  const auto u = LlmError::unavailable;
  const Case cases[] = {
      {400, {}, "", u("invalid request"), u("invalid request")},
      {400,
       {},
       R"({"error":{"message":"Your Credit Balance Is Too Low"}})",
       u("provider quota exhausted"),
       u("provider quota exhausted")},
      {404,
       {},
       R"({"error":{"code":"org_spend_limit_exceeded"}})",
       u("provider quota exhausted"),
       u("provider quota exhausted")},
      {422,
       {},
       R"({"error":{"code":"usage_limit_exceeded"}})",
       u("invalid request"),
       u("invalid request")},
      // The shortest code the suffix test takes is the suffix itself.
      {400,
       {},
       R"({"error":{"code":"_usage_limit_exceeded"}})",
       u("provider quota exhausted"),
       u("provider quota exhausted")},
      {402,
       {},
       R"({"error":{"orvel_code":3}})",
       u("payment required"),
       u("provider quota exhausted")},
      {401, {}, "", LlmError::not_configured(), LlmError::not_configured()},
      {403, {}, "", LlmError::not_configured(), LlmError::refused()},
      {402,
       {},
       R"({"error":{"orvel_code":"daily_cap"}})",
       LlmError::credits_exhausted(CreditsReason::kDailyCap),
       u("provider quota exhausted")},
      {402,
       {},
       R"({"error":{"orvel_code":"key_monthly_limit"}})",
       LlmError::credits_exhausted(CreditsReason::kKeyMonthlyLimit),
       u("provider quota exhausted")},
      {402,
       {},
       R"({"error":{"orvel_code":"whatever"}})",
       LlmError::credits_exhausted(CreditsReason::kInsufficientCredits),
       u("provider quota exhausted")},
      {402, {}, "", u("payment required"), u("provider quota exhausted")},
      {408, {}, "", u("provider error"), u("timeout")},
      {413, {}, "", u("request too large"), u("request too large")},
      {429, 30'000, message_body("try again in 5s"), LlmError::rate_limited(30'000),
       LlmError::rate_limited(30'000)},
      {429,
       {},
       message_body("try again in 5s"),
       LlmError::rate_limited(5'000),
       LlmError::rate_limited(5'000)},
      {429,
       {},
       R"({"error":{"code":"insufficient_quota"}})",
       u("provider quota exhausted"),
       u("provider quota exhausted")},
      {429,
       {},
       R"({"error":{"type":"insufficient_quota","code":5}})",
       u("provider quota exhausted"),
       u("provider quota exhausted")},
      {429,
       {},
       R"({"error":"try again in 5s"})",
       LlmError::rate_limited(1'000),
       LlmError::rate_limited(1'000)},
      {429, {}, "not json", LlmError::rate_limited(1'000), LlmError::rate_limited(1'000)},
      // A key given twice is still JSON: its last value counts.
      {429,
       {},
       R"({"error":{"code":"rate_limit","code":"insufficient_quota"}})",
       u("provider quota exhausted"),
       u("provider quota exhausted")},
      {502, {}, "", u("provider error"), u("provider error")},
      {503, {}, "", u("provider error"), u("provider overloaded")},
      {529, {}, "", u("provider overloaded"), u("provider overloaded")},
      {418, {}, "", u("provider error"), u("provider error")},
      {302, {}, "", u("redirect refused"), u("redirect refused")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_error(c.status, c.retry_after, c.body), c.want) << c.status << " " << c.body;
    EXPECT_EQ(openrouter::http_error(c.status, c.retry_after, c.body), c.want_openrouter)
        << c.status << " " << c.body;
  }
}

TEST(HttpError, ATypeThatIsNoTextGivesNoKind) {
  // "type" present but not a text: the kind is empty even though "code" names a quota.
  EXPECT_EQ(http_error(429, std::nullopt, R"({"error":{"type":7,"code":"rate"}})"),
            LlmError::rate_limited(1'000));
}

// The edges of the credits test and of the status ranges: a code of exactly the suffix's 21
// bytes counts, a shorter suffix does not; a hosted reason that is no text is no reason.
TEST(HttpError, CreditsCodesAndStatusRangesAtTheirEdges) {
  const auto u = LlmError::unavailable;
  const struct {
    std::uint16_t status;
    std::string body;
    LlmError want;
  } cases[] = {
      {400, R"({"error":{"code":"_spend_limit_exceeded"}})", u("provider quota exhausted")},
      {400, R"({"error":{"code":"x_usage_limit_exceeded"}})", u("provider quota exhausted")},
      {400, R"({"error":{"code":"spend_limit_exceeded"}})", u("invalid request")},
      {400, R"({"error":{"type":7,"code":"insufficient_quota"}})", u("provider quota exhausted")},
      {400, R"({"error":{"message":"Your CREDIT Balance Is Too Low."}})",
       u("provider quota exhausted")},
      {400, R"({"error":{"message":"credit  balance is too low"}})", u("invalid request")},
      {402, R"({"error":{"orvel_code":7}})", u("payment required")},
      {402, R"({"error":{"orvel_code":""}})",
       LlmError::credits_exhausted(CreditsReason::kInsufficientCredits)},
      {402, R"({"error":{"orvel_code":"key_monthly_limit"}})",
       LlmError::credits_exhausted(CreditsReason::kKeyMonthlyLimit)},
      {299, "", u("provider error")},
      {300, "", u("redirect refused")},
      {399, "", u("redirect refused")},
      {400, "", u("invalid request")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_error(c.status, std::nullopt, c.body), c.want) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace orvel::llm
