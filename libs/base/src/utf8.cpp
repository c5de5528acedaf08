#include "orvel/base/utf8.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace orvel::base {

namespace {

// A lead byte's sequence length and the range of the byte after it; later bytes are always
// 80..BF. The narrower second ranges shut out overlong forms, surrogates and values past
// U+10FFFF. Length 0: no sequence starts with the byte.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

// Every byte's Lead, looked up: the readers below take one for each byte beyond ASCII.
constexpr std::array<Lead, 256> kLeads = [] {
  std::array<Lead, 256> leads{};
  for (unsigned b = 0xC2; b <= 0xDF; ++b) leads[b] = {2};
  for (unsigned b = 0xE0; b <= 0xEF; ++b) leads[b] = {3};
  for (unsigned b = 0xF0; b <= 0xF4; ++b) leads[b] = {4};
  leads[0xE0].low = 0xA0;
  leads[0xED].high = 0x9F;
  leads[0xF0].low = 0x90;
  leads[0xF4].high = 0x8F;
  return leads;
}();

const Lead& lead_of(unsigned char b0) { return kLeads[b0]; }

}  // namespace

Utf8Char detail::decode_utf8_lossy_beyond_ascii(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const Lead& lead = lead_of(b0);
  if (lead.length == 0) return Utf8Char{0xFFFD, 1, false};
  char32_t cp = b0 & (lead.length == 2 ? 0x1F : lead.length == 3 ? 0x0F : 0x07);
  unsigned char low = lead.low;
  unsigned char high = lead.high;
  for (std::size_t i = 1; i < lead.length; ++i) {
    if (pos + i >= text.size()) return Utf8Char{0xFFFD, i, false};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < low || b > high) return Utf8Char{0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return Utf8Char{cp, lead.length};
}

Utf8Char decode_utf8_before(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  const Utf8Char c = decode_utf8_lossy(text, start);
  if (start + c.length != pos) return Utf8Char{0xFFFD, 1, false};
  return c;
}

std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos) {
  const Utf8Char c = decode_utf8_lossy(text, pos);
  if (!c.well_formed) return std::nullopt;
  return c;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Well-formed runs are copied whole; each ill-formed sequence that ends one is replaced.
  while (!bytes.empty()) {
    const std::size_t good = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, good));
    bytes.remove_prefix(good);
    if (bytes.empty()) break;
    append_utf8(out, 0xFFFD);
    bytes.remove_prefix(decode_utf8_lossy(bytes, 0).length);
  }
  return out;
}

std::u32string lossy_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8_lossy(text, pos);
    out.push_back(c.cp);
    pos += c.length;
  }
  return out;
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    // ASCII bytes are one character each; only the others need decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    pos += decode_utf8_lossy(text, pos).length;
  }
  return count;
}

std::size_t utf8_prefix_length(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < text.size() && count < n; ++count) {
    pos += decode_utf8_lossy(text, pos).length;
  }
  return pos;
}

std::size_t valid_utf8_prefix(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t pos = 0;
  while (pos < size) {
    // ASCII, most of most texts, is passed eight bytes at a time.
    for (std::uint64_t word = 0; pos + 8 <= size; pos += 8) {
      std::memcpy(&word, bytes + pos, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (pos == size) break;
    const unsigned char b0 = bytes[pos];
    if (b0 < 0x80) {
      ++pos;
      continue;
    }
    const Lead& lead = lead_of(b0);
    if (lead.length == 0 || size - pos < lead.length || bytes[pos + 1] < lead.low ||
        bytes[pos + 1] > lead.high)
      return pos;
    for (std::size_t i = 2; i < lead.length; ++i) {
      if ((bytes[pos + i] & 0xC0) != 0x80) return pos;
    }
    pos += lead.length;
  }
  return pos;
}

}  // namespace orvel::base
