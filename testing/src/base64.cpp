#include "base64.h"

#include <cstdint>

namespace orvel::testing {
namespace {

constexpr std::string_view kUrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                            std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint8_t(bytes[i]) << 16;
  if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
  out += alphabet[(v >> 18) & 63];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (pad) out.append(3 - rest, '=');
  return out;
}

}  // namespace

std::string b64url(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }

std::string b64(std::string_view bytes, bool fold) {
  std::string flat = encode(bytes, kAlphabet, true);
  if (!fold) return flat;
  std::string out;
  for (std::size_t at = 0; at < flat.size(); at += 76) {
    out += flat.substr(at, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace orvel::testing
