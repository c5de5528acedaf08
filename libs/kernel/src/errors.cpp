/*
 * Turns provider and model errors into short texts and into the ApiError that callers receive.
 * Each conversion visits the error's variant with one lambda per alternative, so a new alternative
 * does not compile until it has a case here. The mapping picks the error code, the message and
 * whether a retry makes sense; rate limits and used-up credits also carry structured details.
 */
#include "orvel/kernel/errors.h"

#include <utility>

namespace orvel::kernel {
namespace {

// Joins several lambdas into one callable whose overloads std::visit chooses between; the using
// declaration brings in each base's call operator so they all take part.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

using contract::error::ErrorDetails;
namespace details = contract::error::details;

ApiError plain(ErrorCode code, std::string message, bool retryable) {
  return ApiError(code, std::move(message), retryable);
}

// Used by both conversions, so rate limits look alike whoever set them. A wait of 1500 ms gives a
// retryable kRateLimited error whose details hold 1500.
ApiError retry_after(std::string message, std::uint64_t ms) {
  ApiError error(ErrorCode::kRateLimited, std::move(message), true);
  error.details.emplace(std::in_place_type<details::RetryAfter>, ms);
  return error;
}

std::string credits_message(CreditsReason reason) {
  switch (reason) {
    case CreditsReason::kInsufficientCredits:
      return "orvel credits used up";
    case CreditsReason::kKeyMonthlyLimit:
      return "orvel key monthly limit reached";
    case CreditsReason::kDailyCap:
      return "orvel daily cap reached";
  }
  // Reached only by a value that names no listed reason. The switch has no default, which lets a
  // compiler warn when a new reason is left out.
  return "orvel credits used up";
}

}  // namespace

std::string to_text(const PError& error) {
  // std::visit needs one return type from all the lambdas. Two of them build a std::string by
  // joining text, so those returning literals must name that type.
  return std::visit(
      Overloaded{
          [](const PError::ReauthRequired&) -> std::string { return "re-authentication required"; },
          [](const PError::InsufficientScope&) -> std::string { return "insufficient scope"; },
          [](const PError::RateLimited&) -> std::string { return "rate limited"; },
          [](const PError::CursorExpired&) -> std::string { return "cursor expired"; },
          [](const PError::NotFound&) -> std::string { return "not found"; },
          [](const PError::Transient& e) { return "transient: " + e.text; },
          [](const PError::Permanent& e) { return "permanent: " + e.text; },
          [](const PError::Offline&) -> std::string { return "offline"; },
      },
      error.value);
}

std::string_view LlmError::kind_str() const {
  // Indexed by the variant's position, so the names must stand in the order of its alternatives:
  // index 0 reads not_configured and index 4 rate_limited. Adding or moving an alternative means
  // changing this list in step.
  static constexpr std::string_view kNames[] = {
      "not_configured", "budget_exceeded", "refused", "invalid_output",   "rate_limited",
      "unavailable",    "cancelled",       "offline", "credits_exhausted"};
  return kNames[value.index()];
}

std::string to_text(const LlmError& error) {
  // Gives a fixed phrase per alternative; the text carried by an unavailable or invalid-output
  // error is left out here and appears only in the ApiError.
  return std::visit(Overloaded{
                        [](const LlmError::NotConfigured&) { return "not configured"; },
                        [](const LlmError::BudgetExceeded&) { return "budget exceeded"; },
                        [](const LlmError::Refused&) { return "refused"; },
                        [](const LlmError::InvalidOutput&) { return "invalid output"; },
                        [](const LlmError::RateLimited&) { return "rate limited"; },
                        [](const LlmError::Unavailable&) { return "provider unavailable"; },
                        [](const LlmError::Cancelled&) { return "cancelled"; },
                        [](const LlmError::Offline&) { return "offline"; },
                        [](const LlmError::CreditsExhausted&) { return "credits exhausted"; },
                    },
                    error.value);
}

// Retryable are rate limits, an expired cursor, transient failures and being offline. The others
// would meet the same refusal again until something else changes.
ApiError to_api_error(const PError& error) {
  return std::visit(
      Overloaded{
          [](const PError::ReauthRequired&) {
            return plain(ErrorCode::kAuthReauthRequired, "provider requires re-authentication",
                         false);
          },
          [](const PError::InsufficientScope&) {
            return plain(ErrorCode::kInsufficientScope, "provider scope insufficient", false);
          },
          [](const PError::RateLimited& e) {
            return retry_after("provider rate limited", e.retry_after_ms);
          },
          [](const PError::CursorExpired&) {
            // Shares its code with transient failures, so callers can tell the two apart only by
            // the message.
            return plain(ErrorCode::kProviderUnavailable, "provider cursor expired", true);
          },
          [](const PError::NotFound&) {
            return plain(ErrorCode::kNotFound, "provider object not found", false);
          },
          [](const PError::Transient& e) {
            // The provider's own text becomes the message as it stands, without the prefix that
            // to_text adds.
            return plain(ErrorCode::kProviderUnavailable, e.text, true);
          },
          [](const PError::Permanent& e) { return plain(ErrorCode::kInternal, e.text, false); },
          [](const PError::Offline&) { return plain(ErrorCode::kOffline, "offline", true); },
      },
      error.value);
}

// Only rate limits, being offline and most unavailable cases are retryable; a cancelled call is
// not, nor is a refusal or a spent budget.
ApiError to_api_error(const LlmError& error) {
  return std::visit(
      Overloaded{
          [](const LlmError::NotConfigured&) {
            return plain(ErrorCode::kLlmNotConfigured, "llm not configured", false);
          },
          [](const LlmError::BudgetExceeded&) {
            return plain(ErrorCode::kLlmBudgetExceeded, "llm budget exceeded", false);
          },
          [](const LlmError::Refused&) {
            return plain(ErrorCode::kLlmRefused, "llm refused", false);
          },
          [](const LlmError::InvalidOutput& e) {
            return plain(ErrorCode::kLlmInvalidOutput, e.text, false);
          },
          [](const LlmError::RateLimited& e) {
            return retry_after("llm rate limited", e.retry_after_ms);
          },
          // Retrying a call the repeat guard stopped would only be stopped again.
          [](const LlmError::Unavailable& e) {
            // The guard is recognised by its exact text, so an error with altered wording would
            // become retryable.
            return plain(ErrorCode::kProviderUnavailable, e.text, e.text != LlmError::kRepeatGuard);
          },
          [](const LlmError::Cancelled&) {
            return plain(ErrorCode::kCancelled, "cancelled", false);
          },
          [](const LlmError::Offline&) { return plain(ErrorCode::kOffline, "offline", true); },
          [](const LlmError::CreditsExhausted& e) {
            ApiError error(ErrorCode::kLlmCreditsExhausted, credits_message(e.reason), false);
            // The reason is sent as details as well as in the message, so a client can act on it
            // without parsing text.
            error.details.emplace(std::in_place_type<details::Credits>, e.reason);
            return error;
          },
      },
      error.value);
}

}  // namespace orvel::kernel
