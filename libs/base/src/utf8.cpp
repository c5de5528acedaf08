#include "orvel/base/utf8.h"

namespace orvel::base {

Utf8Char decode_utf8_lossy(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  constexpr Utf8Char kBad{0xFFFD, 1, false};
  std::size_t length = 0;
  char32_t cp = 0;
  // The second byte's range; later continuation bytes are always 80..BF. The narrower first
  // ranges shut out overlong forms, surrogates and values past U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return kBad;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (pos + i >= text.size()) return Utf8Char{0xFFFD, i, false};
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (b < low || b > high) return Utf8Char{0xFFFD, i, false};
    cp = (cp << 6) | (b & 0x3F);
    low = 0x80, high = 0xBF;
  }
  return Utf8Char{cp, length};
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
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Char c = decode_utf8_lossy(bytes, pos);
    if (c.well_formed) {
      out.append(bytes.substr(pos, c.length));
    } else {
      append_utf8(out, 0xFFFD);
    }
    pos += c.length;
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
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const auto c = decode_utf8(text, pos);
    if (!c) break;
    pos += c->length;
  }
  return pos;
}

}  // namespace orvel::base
