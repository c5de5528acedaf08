/*
 * Writes 32 bytes as 64 lowercase hex digits, high half first: 0xa3 gives index 10, then 3, hence
 * "a3".
 */
#include "orvel/kernel/hex_digest.h"

namespace orvel::kernel::kstore {

std::string hex32(const std::array<std::uint8_t, 32>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

}  // namespace orvel::kernel::kstore
