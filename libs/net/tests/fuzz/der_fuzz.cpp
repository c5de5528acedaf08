// Fuzz target: the DER reader, time-stamp answers and certificates as a TSA or a stored
// export could hand them over, read alone and as the client checks an answer and verifies a
// stored token against the built-in service's certificates.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvel/net/tsa.h"
#include "orvel/net/tsa_cms.h"
#include "orvel/net/tsa_der.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_net_der {

ORVEL_FUZZ_TARGET(net_der)(const uint8_t* data, size_t size) {
  using namespace orvel::net::tsa;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  der::Reader reader(bytes);
  while (auto element = reader.read_any()) {
    if (element->whole.size() < 2 || element->content.size() > element->whole.size())
      __builtin_trap();
  }
  (void)cms::read_token(bytes);
  (void)cms::read_certificate(bytes);
  (void)cms::gen_time_ms(bytes.substr(0, 32));
  // The whole check with the input as token and as signer certificate.
  static const std::string kData = "hi";
  (void)cms::verify_core(bytes, kData, bytes, {}, bytes);
  static const std::string kImprint = cms::digest(cms::Hash::kSha256, kData);
  (void)check_response(bytes, kImprint, "\x01\x02\x03\x04\x05\x06\x07\x08");
  static const TsaTrust kTrust = default_trust();
  (void)verify(bytes, kData, kTrust);
  return 0;
}

}  // namespace fuzz_net_der
