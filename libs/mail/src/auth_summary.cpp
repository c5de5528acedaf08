// The stored authentication summary of a message, declared once for the contract's codec
// engine: the thread detail writes and reads it, and the screener's dossier reads the same
// text the same way.
#include <array>
#include <string_view>

#include "orvel/contract/codec.h"
#include "orvel/mail/auth.h"

namespace orvel::mail::auth {
namespace {

constexpr std::array<std::string_view, 6> kAuthStatusNames = {"pass",    "fail", "softfail",
                                                              "neutral", "none", "unknown"};

}  // namespace

using contract::EnumBuilder;
using contract::RecordBuilder;
using contract::TypeInfo;

ORVEL_CONTRACT_TYPE(AuthStatus) {
  static const TypeInfo info =
      EnumBuilder<AuthStatus>("AuthStatus").values(kAuthStatusNames).unpublished().build();
  return info;
}

// Keys the ingest adds of its own ("listUnsubscribeCovered", "authV") are skipped.
ORVEL_CONTRACT_TYPE(AuthSummary) {
  static const TypeInfo info = RecordBuilder<AuthSummary>("AuthSummary")
                                   .field("spf", &AuthSummary::spf)
                                   .field("dkim", &AuthSummary::dkim)
                                   .field("dmarc", &AuthSummary::dmarc)
                                   .field("ok", &AuthSummary::ok)
                                   .unpublished()
                                   .build();
  return info;
}

std::optional<AuthSummary> read_summary(std::string_view text) {
  auto read = contract::from_text<AuthSummary>(text);
  return read ? std::optional(*read) : std::nullopt;
}

}  // namespace orvel::mail::auth
