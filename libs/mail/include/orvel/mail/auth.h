// auth: the sender-authentication evidence a receiving server recorded in a message's
// Authentication-Results, DKIM-Signature and ARC-Seal fields, reduced to a verdict. No
// signature is verified and nothing is looked up: only the trusted server's record counts.
//
//   auto results = auth::trusted_results(headers.authentication_results, kInboundId);
//   AuthSummary summary = auth::summarize(results);
//   if (results) summary.dmarc = auth::dmarc_verdict(*results, arc_seals);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/contract/type_info.h"

namespace orvel::mail::auth {

// The order is the code; the text form is "pass", "fail", "softfail", "neutral", "none",
// "unknown".
enum class AuthStatus : std::uint8_t { kPass, kFail, kSoftfail, kNeutral, kNone, kUnknown };

[[nodiscard]] std::string_view to_text(AuthStatus status);
[[nodiscard]] std::optional<AuthStatus> auth_status_from_text(std::string_view text);

struct MethodResult {
  std::string method;                                           // lower case, version dropped
  std::string result;                                           // the result word, lower case
  std::vector<std::pair<std::string, std::string>> properties;  // keys lower case
  std::string comment;
  AuthStatus status = AuthStatus::kUnknown;

  // The signing domain a DKIM result names (header.d, else the domain of header.i).
  [[nodiscard]] std::optional<std::string> dkim_domain() const;

  friend bool operator==(const MethodResult&, const MethodResult&) = default;
};

struct AuthResults {
  std::string authserv_id;  // lower case
  std::vector<MethodResult> spf;
  std::vector<MethodResult> dkim;
  std::vector<MethodResult> dmarc;
  std::vector<MethodResult> other;

  friend bool operator==(const AuthResults&, const AuthResults&) = default;
};

struct DkimSignature {
  std::string d;  // lower case, may be empty
  std::string s;
  std::vector<std::string> h;  // lower case, none empty
  std::string b;               // never empty
  std::optional<std::string> i;

  friend bool operator==(const DkimSignature&, const DkimSignature&) = default;
};

struct ArcSeal {
  std::string domain;  // lower case, never empty
  std::uint32_t instance = 0;

  friend bool operator==(const ArcSeal&, const ArcSeal&) = default;
};

struct AuthSummary {
  AuthStatus spf = AuthStatus::kUnknown;
  AuthStatus dkim = AuthStatus::kUnknown;
  AuthStatus dmarc = AuthStatus::kUnknown;
  bool ok = true;

  friend bool operator==(const AuthSummary&, const AuthSummary&) = default;
};

// The authserv-id of the provider's inbound servers and the provider's ARC sealing domain.
inline constexpr std::string_view kTrustedAuthservId = "mx.google.com";
inline constexpr std::string_view kProviderSealDomain = "google.com";

// One field value; nothing when it has no valid authserv-id or an invalid version.
[[nodiscard]] std::optional<AuthResults> parse_authentication_results(std::string_view value);

// The first field (in message order) written by `trusted_id`, parsed; later ones are never
// believed, and a malformed first match gives nothing.
[[nodiscard]] std::optional<AuthResults> trusted_results(const std::vector<std::string>& values,
                                                         std::string_view trusted_id);

[[nodiscard]] AuthSummary summarize(const std::optional<AuthResults>& results);

ORVEL_CONTRACT_TYPE(AuthStatus);
ORVEL_CONTRACT_TYPE(AuthSummary);

// The summary as stored with a message: an object holding "spf", "dkim", "dmarc" and "ok"
// (further keys skipped; a repeated one refused) or the array of those four values; none
// for any other text.
[[nodiscard]] std::optional<AuthSummary> read_summary(std::string_view text);

// DMARC, with a failure forgiven only through a passing ARC result sealed by the provider.
[[nodiscard]] AuthStatus dmarc_verdict(const AuthResults& results,
                                       const std::vector<std::string>& arc_seals);

[[nodiscard]] std::optional<DkimSignature> parse_dkim_signature(std::string_view value);
[[nodiscard]] std::optional<ArcSeal> parse_arc_seal(std::string_view value);

// Whether a DKIM method result reports on this signature (domain, selector, b= prefix).
[[nodiscard]] bool matches_signature(const MethodResult& result, const DkimSignature& signature);

}  // namespace orvel::mail::auth
