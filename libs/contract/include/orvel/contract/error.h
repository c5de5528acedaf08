// error.h: ApiError, the one error of every operation and service, with its code,
// structured details and per-field failures.
//
//   return std::unexpected(error::ApiError{error::ErrorCode::kNotFound, "draft not found"});
//   auto e = error::ApiError::fields({{"subject", "too long"}});
//   e = std::move(e).with_details(error::ErrorDetails{error::details::RetryAfter{5000}});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::error {

enum class ErrorCode : std::uint8_t {
  kValidationFailed,
  kNotFound,
  kConflict,
  kPermissionDenied,
  kInsufficientScope,
  kReadOnlyAccount,
  kAuthReauthRequired,
  kRateLimited,
  kOffline,
  kProviderUnavailable,
  kLlmNotConfigured,
  kLlmBudgetExceeded,
  kLlmRefused,
  kLlmInvalidOutput,
  kApprovalRequired,
  kSendOutcomeUnknown,
  kUndoUnavailable,
  kCancelled,
  kUnsupported,
  kInternal,
  kLlmCreditsExhausted,
};
ORVEL_CONTRACT_TYPE(ErrorCode);

// The wire string of a code ("VALIDATION_FAILED").
const char* wire_name(ErrorCode code);
// The code's name as logs and stored attempt rows write it ("RateLimited").
std::string camel_name(ErrorCode code);

enum class CreditsReason : std::uint8_t { kInsufficientCredits, kKeyMonthlyLimit, kDailyCap };
ORVEL_CONTRACT_TYPE(CreditsReason);

struct FieldError {
  std::string field;
  std::string reason;
  friend bool operator==(const FieldError&, const FieldError&) = default;
};
ORVEL_CONTRACT_TYPE(FieldError);

namespace details {
struct Fields {
  std::vector<FieldError> fields;
  friend bool operator==(const Fields&, const Fields&) = default;
};
struct Account {
  ids::AccountId account_id;
  friend bool operator==(const Account&, const Account&) = default;
};
struct RetryAfter {
  std::uint64_t ms = 0;
  friend bool operator==(const RetryAfter&, const RetryAfter&) = default;
};
struct Approval {
  ids::ApprovalId approval_id;
  friend bool operator==(const Approval&, const Approval&) = default;
};
struct Undo {
  std::vector<std::string> changed_fields;
  friend bool operator==(const Undo&, const Undo&) = default;
};
struct Revision {
  std::uint32_t expected = 0;
  std::uint32_t actual = 0;
  friend bool operator==(const Revision&, const Revision&) = default;
};
struct Credits {
  CreditsReason reason = CreditsReason::kInsufficientCredits;
  friend bool operator==(const Credits&, const Credits&) = default;
};
}  // namespace details

// Tagged by "type": fields, account, retryAfter, approval, undo, revision, credits.
using ErrorDetails =
    std::variant<details::Fields, details::Account, details::RetryAfter, details::Approval,
                 details::Undo, details::Revision, details::Credits>;

struct ApiError {
  ErrorCode code = ErrorCode::kInternal;
  std::string message;
  std::optional<ErrorDetails> details;
  bool retryable = false;

  ApiError() = default;
  ApiError(ErrorCode c, std::string m, bool retry = false,
           std::optional<ErrorDetails> d = std::nullopt)
      : code(c), message(std::move(m)), details(std::move(d)), retryable(retry) {}

  // VALIDATION_FAILED "validation failed" with the list as Fields details, not retryable.
  static ApiError fields(std::vector<FieldError> list);
  // The same error with its details replaced.
  ApiError with_details(ErrorDetails d) &&;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};
ORVEL_CONTRACT_TYPE(ApiError);

}  // namespace orvel::contract::error

namespace orvel::contract {
template <>
struct TypeOf<error::ErrorDetails> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract
