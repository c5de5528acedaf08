// Fuzz target for the authentication header readers: any field value must read without
// crashing; parsed records keep their promises (lower-case ids and methods, a non-empty
// DKIM b= tag, an ARC-Seal domain).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/mail/auth.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_auth {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

bool has_upper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

}  // namespace

ORVEL_FUZZ_TARGET(auth)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::mail::auth;
  const std::string value(reinterpret_cast<const char*>(data), size);
  const auto results = parse_authentication_results(value);
  if (results) {
    require(!has_upper(results->authserv_id));
    for (const auto* list : {&results->spf, &results->dkim, &results->dmarc, &results->other}) {
      for (const auto& r : *list) require(!r.method.empty() && !has_upper(r.method));
    }
    (void)dmarc_verdict(*results, {value});
  }
  (void)summarize(trusted_results({value, value}, kTrustedAuthservId));
  const auto signature = parse_dkim_signature(value);
  if (signature) {
    require(!signature->b.empty());
    if (results) {
      for (const auto& r : results->dkim) (void)matches_signature(r, *signature);
    }
  }
  if (const auto seal = parse_arc_seal(value)) require(!seal->domain.empty());
  return 0;
}

}  // namespace fuzz_auth
