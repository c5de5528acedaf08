// ApiError and its parts.
#include "orvel/contract/error.h"

#include "orvel/base/ascii.h"

namespace orvel::contract {

namespace error {

namespace {
// wire_name uses the enumerator's value as an index into this array, so both must keep the same
// order. "VALIDATION_FAILED" is index 0 and "LLM_CREDITS_EXHAUSTED" index 20, apart from the other
// LLM codes. Inserting a name in the middle shifts the text of every later code.
constexpr const char* kCodes[] = {
    "VALIDATION_FAILED",    "NOT_FOUND",          "CONFLICT",
    "PERMISSION_DENIED",    "INSUFFICIENT_SCOPE", "READ_ONLY_ACCOUNT",
    "AUTH_REAUTH_REQUIRED", "RATE_LIMITED",       "OFFLINE",
    "PROVIDER_UNAVAILABLE", "LLM_NOT_CONFIGURED", "LLM_BUDGET_EXCEEDED",
    "LLM_REFUSED",          "LLM_INVALID_OUTPUT", "APPROVAL_REQUIRED",
    "SEND_OUTCOME_UNKNOWN", "UNDO_UNAVAILABLE",   "CANCELLED",
    "UNSUPPORTED",          "INTERNAL",           "LLM_CREDITS_EXHAUSTED",
};
constexpr const char* kCreditsReasons[] = {"insufficient_credits", "key_monthly_limit",
                                           "daily_cap"};
}  // namespace

// The code must be a declared enumerator, since the index is not checked against the array. The
// returned pointer refers to a string literal and stays valid for the whole run.
const char* wire_name(ErrorCode code) { return kCodes[static_cast<std::size_t>(code)]; }

// Turns the wire name into capitalised words: "NOT_FOUND" becomes "NotFound" and "LLM_REFUSED"
// becomes "LlmRefused".
std::string camel_name(ErrorCode code) {
  std::string out;
  bool upper = true;
  for (const char* p = wire_name(code); *p != '\0'; ++p) {
    // An underscore is dropped and marks the next letter as the start of a word.
    if (*p == '_') {
      upper = true;
      continue;
    }
    // The source is in capitals already, so the first letter of a word is copied as it is and the
    // rest are lowered.
    out.push_back(upper ? *p : base::ascii_lower(*p));
    upper = false;
  }
  return out;
}

// Builds the validation error that carries one entry per bad field. The list is moved in, and the
// error is marked as not retryable.
ApiError ApiError::fields(std::vector<FieldError> list) {
  return ApiError{ErrorCode::kValidationFailed, "validation failed", false,
                  ErrorDetails{details::Fields{std::move(list)}}};
}

// The && lets this be called on a temporary or a moved error only, so it chains onto a freshly
// built one without a copy. Details set earlier are replaced.
ApiError ApiError::with_details(ErrorDetails d) && {
  details = std::move(d);
  return std::move(*this);
}

ORVEL_CONTRACT_TYPE(ErrorCode) {
  static const TypeInfo info = EnumBuilder<ErrorCode>("ErrorCode").values(kCodes).build();
  return info;
}

ORVEL_CONTRACT_TYPE(CreditsReason) {
  static const TypeInfo info =
      EnumBuilder<CreditsReason>("CreditsReason").values(kCreditsReasons).build();
  return info;
}

ORVEL_CONTRACT_TYPE(FieldError) {
  static const TypeInfo info = RecordBuilder<FieldError>("FieldError")
                                   .field("field", &FieldError::field)
                                   .field("reason", &FieldError::reason)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(ApiError) {
  // This order differs from the one in which ApiError is brace-initialised, where retryable comes
  // before details. An array form, where allowed, follows the order given here.
  static const TypeInfo info = RecordBuilder<ApiError>("ApiError")
                                   .field("code", &ApiError::code)
                                   .field("message", &ApiError::message)
                                   .field("details", &ApiError::details, Presence::kOptional)
                                   .field("retryable", &ApiError::retryable)
                                   .build();
  return info;
}

}  // namespace error

const TypeInfo& TypeOf<error::ErrorDetails>::get() {
  using namespace error::details;
  static const TypeInfo info = UnionBuilder<error::ErrorDetails>("ErrorDetails")
                                   .tags_by_name()
                                   .variant<Fields>("fields", "Fields")
                                   .field("fields", &Fields::fields)
                                   .variant<Account>("account", "Account")
                                   .field("accountId", &Account::account_id)
                                   .variant<RetryAfter>("retryAfter", "RetryAfter")
                                   .field("ms", &RetryAfter::ms)
                                   .variant<Approval>("approval", "Approval")
                                   .field("approvalId", &Approval::approval_id)
                                   .variant<Undo>("undo", "Undo")
                                   .field("changedFields", &Undo::changed_fields)
                                   .variant<Revision>("revision", "Revision")
                                   .field("expected", &Revision::expected)
                                   .field("actual", &Revision::actual)
                                   .variant<Credits>("credits", "Credits")
                                   .field("reason", &Credits::reason)
                                   .build();
  return info;
}

}  // namespace orvel::contract
