#include "orvel/base/unicode_space.h"

#include "orvel/base/utf8.h"

namespace orvel::base {

std::string_view trim_unicode_space(std::string_view text) {
  return trim_unicode_space_end(trim_unicode_space_start(text));
}

std::string_view trim_unicode_space_start(std::string_view text) {
  while (!text.empty()) {
    // Most texts start with a plain ASCII character: no decoding needed to tell.
    if (const auto b = static_cast<unsigned char>(text.front()); b < 0x80) {
      if (!is_unicode_space(b)) break;
      text.remove_prefix(1);
      continue;
    }
    const auto ch = decode_utf8(text, 0);
    if (!ch || !is_unicode_space(ch->cp)) break;
    text.remove_prefix(ch->length);
  }
  return text;
}

std::string_view trim_unicode_space_end(std::string_view text) {
  while (!text.empty()) {
    if (const auto b = static_cast<unsigned char>(text.back()); b < 0x80) {
      if (!is_unicode_space(b)) break;
      text.remove_suffix(1);
      continue;
    }
    const Utf8Char ch = decode_utf8_before(text, text.size());
    if (!ch.well_formed || !is_unicode_space(ch.cp)) break;
    text.remove_suffix(ch.length);
  }
  return text;
}

bool has_unicode_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = decode_utf8_lossy(text, pos);
    if (is_unicode_space(ch.cp)) return true;
    pos += ch.length;
  }
  return false;
}

std::string collapse_unicode_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = decode_utf8_lossy(text, pos);
    if (is_unicode_space(ch.cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  return out;
}

}  // namespace orvel::base
