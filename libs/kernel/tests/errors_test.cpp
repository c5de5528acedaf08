// Provider and model errors: their display texts and the operation errors they become.
#include <nlohmann/json.hpp>

#include "orvel/kernel/errors.h"

#include <optional>

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

using contract::error::ErrorDetails;
namespace details = contract::error::details;

// Checks the conversions with two tables, one for PError and one for LlmError. Each row pairs an
// error with its expected display text and the four expected fields of the ApiError made from it.
// Both loops pass their rows to expect_conversion, which compares the five values one by one. The
// display text and the message are separate outputs and often differ, so a change to one does not
// imply a change to the other.
struct Expected {
  std::string text;
  ErrorCode code;
  std::string message;
  bool retryable;
  // An empty {} in a row means no details at all, so an unexpected payload fails the comparison
  // too.
  std::optional<ErrorDetails> details;
};

// Uses EXPECT throughout, so one wrong field does not hide the others in the same row. The label
// is the only thing in the output that names the row.
void expect_conversion(const std::string& label, const std::string& text, const ApiError& got,
                       const Expected& want) {
  EXPECT_EQ(text, want.text) << label;
  EXPECT_EQ(got.code, want.code) << label;
  EXPECT_EQ(got.message, want.message) << label;
  EXPECT_EQ(got.retryable, want.retryable) << label;
  EXPECT_EQ(got.details, want.details) << label;
}

TEST(PErrorConversion, EveryVariantTable) {
  struct Case {
    PError error;
    Expected want;
  };
  // The transient and permanent rows show the split between the two strings: the display text gets
  // a prefix, "transient: gmail 503", while the message is the bare payload, "gmail 503". The rate
  // limit's 1500 must arrive unchanged in RetryAfter.
  const Case cases[] = {
      {PError::reauth_required(),
       {"re-authentication required",
        ErrorCode::kAuthReauthRequired,
        "provider requires re-authentication",
        false,
        {}}},
      {PError::insufficient_scope(),
       {"insufficient scope",
        ErrorCode::kInsufficientScope,
        "provider scope insufficient",
        false,
        {}}},
      {PError::rate_limited(1500),
       {"rate limited", ErrorCode::kRateLimited, "provider rate limited", true,
        details::RetryAfter{1500}}},
      {PError::cursor_expired(),
       {"cursor expired", ErrorCode::kProviderUnavailable, "provider cursor expired", true, {}}},
      {PError::not_found(),
       {"not found", ErrorCode::kNotFound, "provider object not found", false, {}}},
      {PError::transient("gmail 503"),
       {"transient: gmail 503", ErrorCode::kProviderUnavailable, "gmail 503", true, {}}},
      {PError::permanent("bad request"),
       {"permanent: bad request", ErrorCode::kInternal, "bad request", false, {}}},
      {PError::offline(), {"offline", ErrorCode::kOffline, "offline", true, {}}},
  };
  for (const auto& c : cases) {
    // The display text can serve as the label here because no two rows of this table share one.
    expect_conversion(c.want.text, to_text(c.error), to_api_error(c.error), c.want);
  }
}

TEST(LlmErrorConversion, EveryVariantTable) {
  using contract::error::CreditsReason;
  struct Case {
    LlmError error;
    Expected want;
  };
  // Whether an error is retryable does not follow from its code alone. The unavailable rows share
  // kProviderUnavailable, yet the payload "repeat guard" turns retrying off while "upstream 502"
  // leaves it on. The match is exact: "repeat guard " with a trailing space is retryable again.
  // The credits rows differ by reason in both message and details, under one code and one display
  // text.
  const Case cases[] = {
      {LlmError::not_configured(),
       {"not configured", ErrorCode::kLlmNotConfigured, "llm not configured", false, {}}},
      {LlmError::budget_exceeded(),
       {"budget exceeded", ErrorCode::kLlmBudgetExceeded, "llm budget exceeded", false, {}}},
      {LlmError::refused(), {"refused", ErrorCode::kLlmRefused, "llm refused", false, {}}},
      // The payload text is the message but never part of the display text.
      {LlmError::invalid_output("missing field verdict"),
       {"invalid output", ErrorCode::kLlmInvalidOutput, "missing field verdict", false, {}}},
      {LlmError::rate_limited(42'000),
       {"rate limited", ErrorCode::kRateLimited, "llm rate limited", true,
        details::RetryAfter{42'000}}},
      {LlmError::unavailable("upstream 502"),
       {"provider unavailable", ErrorCode::kProviderUnavailable, "upstream 502", true, {}}},
      {LlmError::unavailable("repeat guard"),
       {"provider unavailable", ErrorCode::kProviderUnavailable, "repeat guard", false, {}}},
      {LlmError::unavailable("repeat guard "),
       {"provider unavailable", ErrorCode::kProviderUnavailable, "repeat guard ", true, {}}},
      {LlmError::cancelled(), {"cancelled", ErrorCode::kCancelled, "cancelled", false, {}}},
      {LlmError::offline(), {"offline", ErrorCode::kOffline, "offline", true, {}}},
      {LlmError::credits_exhausted(CreditsReason::kInsufficientCredits),
       {"credits exhausted", ErrorCode::kLlmCreditsExhausted, "orvel credits used up", false,
        details::Credits{CreditsReason::kInsufficientCredits}}},
      {LlmError::credits_exhausted(CreditsReason::kKeyMonthlyLimit),
       {"credits exhausted", ErrorCode::kLlmCreditsExhausted, "orvel key monthly limit reached",
        false, details::Credits{CreditsReason::kKeyMonthlyLimit}}},
      {LlmError::credits_exhausted(CreditsReason::kDailyCap),
       {"credits exhausted", ErrorCode::kLlmCreditsExhausted, "orvel daily cap reached", false,
        details::Credits{CreditsReason::kDailyCap}}},
  };
  for (const auto& c : cases) {
    // Labelled by message, unlike the provider table: three rows here display "credits exhausted"
    // and three "provider unavailable", so the text would not tell which one failed.
    expect_conversion(c.want.message, to_text(c.error), to_api_error(c.error), c.want);
  }
}

}  // namespace
}  // namespace orvel::kernel
