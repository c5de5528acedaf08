#include "orvel/base/base64.h"

namespace orvel::base {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

void encode_into(std::string& out, std::span<const std::uint8_t> bytes, std::string_view kAlphabet,
                 bool pad) {
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
}

std::string encode(std::span<const std::uint8_t> bytes, std::string_view kAlphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode_into(out, bytes, kAlphabet, pad);
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base64(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64(std::string_view bytes) { return encode(as_bytes(bytes), kStandard, true); }

void append_base64(std::string& out, std::string_view bytes) {
  encode_into(out, as_bytes(bytes), kStandard, true);
}

std::string base64url(std::string_view bytes) { return encode(as_bytes(bytes), kUrlSafe, false); }

std::string base64_lines(std::string_view bytes) {
  const std::string flat = base64(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
  for (std::size_t at = 0; at < flat.size(); at += 76) {
    out.append(flat, at, 76);
    out += "\r\n";
  }
  return out;
}

}  // namespace orvel::base
