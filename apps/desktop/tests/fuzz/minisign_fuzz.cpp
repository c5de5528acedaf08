// The minisign readers over any text: no crash; a trusted comment is one line, and a
// signature never verifies under a key of another id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvel/testing/fuzz_target.h"
#include "updater.h"

namespace fuzz_desktop_minisign {

ORVEL_FUZZ_TARGET(desktop_minisign)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::desktop::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto key = read_public_key(input);
  if (auto signature = read_signature(input)) {
    if (signature->trusted_comment.find('\n') != std::string::npos) std::abort();
    (void)signed_version(signature->trusted_comment);
    // A key of another id never verifies, whatever the bytes.
    PublicKey other;
    other.key_id = signature->key_id;
    other.key_id[0] ^= 1;
    if (verify(other, *signature, input)) std::abort();
    if (key) (void)verify(*key, *signature, input);
  }
  (void)signed_version(input);
  return 0;
}

}  // namespace fuzz_desktop_minisign
