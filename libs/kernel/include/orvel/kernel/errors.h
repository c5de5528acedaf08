// The errors of the two outside services the domains reach through the kernel: the mail
// provider (PError) and the language-model service (LlmError), their display texts, and
// the one fixed way each becomes the operation error ApiError at an operation's edge.
//
//   PError failure = PError::transient("503 from gmail");
//   to_text(failure);        // "transient: 503 from gmail"
//   to_api_error(failure);   // PROVIDER_UNAVAILABLE "503 from gmail", retryable
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "orvel/kernel/contract_types.h"

namespace orvel::kernel {

// A failed call to the mail, calendar or contacts provider.
struct PError {
  struct ReauthRequired {
    bool operator==(const ReauthRequired&) const = default;
  };
  struct InsufficientScope {
    bool operator==(const InsufficientScope&) const = default;
  };
  struct RateLimited {
    std::uint64_t retry_after_ms = 0;
    bool operator==(const RateLimited&) const = default;
  };
  struct CursorExpired {
    bool operator==(const CursorExpired&) const = default;
  };
  struct NotFound {
    bool operator==(const NotFound&) const = default;
  };
  struct Transient {
    std::string text;
    bool operator==(const Transient&) const = default;
  };
  struct Permanent {
    std::string text;
    bool operator==(const Permanent&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  std::variant<ReauthRequired, InsufficientScope, RateLimited, CursorExpired, NotFound, Transient,
               Permanent, Offline>
      value;

  static PError reauth_required() { return {ReauthRequired{}}; }
  static PError insufficient_scope() { return {InsufficientScope{}}; }
  static PError rate_limited(std::uint64_t retry_after_ms) { return {RateLimited{retry_after_ms}}; }
  static PError cursor_expired() { return {CursorExpired{}}; }
  static PError not_found() { return {NotFound{}}; }
  static PError transient(std::string text) { return {Transient{std::move(text)}}; }
  static PError permanent(std::string text) { return {Permanent{std::move(text)}}; }
  static PError offline() { return {Offline{}}; }

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  bool operator==(const PError&) const = default;
};

// A failed call to the language-model service.
struct LlmError {
  struct NotConfigured {
    bool operator==(const NotConfigured&) const = default;
  };
  struct BudgetExceeded {
    bool operator==(const BudgetExceeded&) const = default;
  };
  struct Refused {
    bool operator==(const Refused&) const = default;
  };
  struct InvalidOutput {
    std::string text;
    bool operator==(const InvalidOutput&) const = default;
  };
  struct RateLimited {
    std::uint64_t retry_after_ms = 0;
    bool operator==(const RateLimited&) const = default;
  };
  // The repeat guard reports itself with the text kRepeatGuard; it must not be retried.
  struct Unavailable {
    std::string text;
    bool operator==(const Unavailable&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct Offline {
    bool operator==(const Offline&) const = default;
  };
  struct CreditsExhausted {
    CreditsReason reason = CreditsReason::kInsufficientCredits;
    bool operator==(const CreditsExhausted&) const = default;
  };
  std::variant<NotConfigured, BudgetExceeded, Refused, InvalidOutput, RateLimited, Unavailable,
               Cancelled, Offline, CreditsExhausted>
      value;

  static constexpr const char* kRepeatGuard = "repeat guard";

  static LlmError not_configured() { return {NotConfigured{}}; }
  static LlmError budget_exceeded() { return {BudgetExceeded{}}; }
  static LlmError refused() { return {Refused{}}; }
  static LlmError invalid_output(std::string text) { return {InvalidOutput{std::move(text)}}; }
  static LlmError rate_limited(std::uint64_t retry_after_ms) {
    return {RateLimited{retry_after_ms}};
  }
  static LlmError unavailable(std::string text) { return {Unavailable{std::move(text)}}; }
  static LlmError cancelled() { return {Cancelled{}}; }
  static LlmError offline() { return {Offline{}}; }
  static LlmError credits_exhausted(CreditsReason reason) { return {CreditsExhausted{reason}}; }

  template <typename V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
  // The ledger status of the kind: "not_configured", "budget_exceeded", "refused",
  // "invalid_output", "rate_limited", "unavailable", "cancelled", "offline",
  // "credits_exhausted".
  std::string_view kind_str() const;
  bool operator==(const LlmError&) const = default;
};

// Display texts, for logs and messages: "rate limited", "transient: <text>", ... The
// payload texts of LlmError's InvalidOutput and Unavailable are left out.
std::string to_text(const PError& error);
std::string to_text(const LlmError& error);

// The operation error an edge returns for a provider or model failure. Total: every
// variant has exactly one ApiError; rate limits carry "retryAfter" details and exhausted
// credits carry their reason.
ApiError to_api_error(const PError& error);
ApiError to_api_error(const LlmError& error);

}  // namespace orvel::kernel
