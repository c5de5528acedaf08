// The minisign readers over any text: no crash; what reads keeps its parts' sizes, and a
// signature read from bytes nobody signed never verifies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::desktop::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto key = read_public_key(input);
  if (auto signature = read_signature(input)) {
    if (signature->trusted_comment.find('\n') != std::string::npos) std::abort();
    (void)signed_version(signature->trusted_comment);
    PublicKey zero;
    zero.key_id = signature->key_id;
    if (verify(zero, *signature, input)) std::abort();
    if (key) (void)verify(*key, *signature, input);
  }
  (void)signed_version(input);
  return 0;
}
