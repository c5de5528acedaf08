/*
 * Turns Serbian Cyrillic into Latin letters, and separately reduces accented Serbian Latin letters
 * to ASCII. Both functions decode the UTF-8 input one character at a time and copy the original
 * bytes of whatever they do not map. They share no state; to_latin followed by fold takes "Чачак"
 * to "Čačak" and then to "Cacak".
 */
#include "orvel/extract/translit_sr.h"
#include "orvel/base/unicode_class.h"

#include <unicode/uchar.h>

#include "orvel/base/utf8.h"
#include "unicode.h"

namespace orvel::extract::stem::translit_sr {
namespace {

// Latin text of the lower-case Cyrillic letters U+0430..U+045F; empty where Serbian has none.
constexpr std::string_view kLatin[0x30] = {
    "a", "b", "v", "g", "d", "e", "ž", "z", "i", "",   "k",  "l", "m", "n", "o", "p",  // а..п
    "r", "s", "t", "u", "f", "h", "c", "č", "š", "",   "",   "",  "",  "",  "",  "",   // р..я
    "",  "",  "đ", "",  "",  "",  "",  "",  "j", "lj", "nj", "ć", "",  "",  "",  "dž"  // ѐ..џ
};

char32_t lower_first(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp | 0x20;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
}

}  // namespace

std::string to_latin(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::decode_utf8_lossy(text, i);
    // Љ lowers to U+0459, index 0x29, and gives "lj"; й has an empty entry, so its own bytes are
    // kept.
    const char32_t low = lower_first(d.cp);
    const std::string_view latin =
        low >= 0x430 && low <= 0x45F ? kLatin[low - 0x430] : std::string_view{};
    if (latin.empty()) {
      out.append(text.substr(i, d.length));
    } else if (!base::is_unicode_uppercase(d.cp)) {
      out.append(latin);
    } else {
      // Upper-cases just the first letter, which can be two bytes long as in "ž", so "ЉУБАВ"
      // becomes "LjUBAV".
      const auto first = base::decode_utf8_lossy(latin, 0);
      base::append_utf8(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first.cp))));
      out.append(latin.substr(first.length));
    }
    i += d.length;
  }
  return out;
}

// The mapped letters take two bytes each and their replacements at most two, so the reserved size
// is enough.
std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::decode_utf8_lossy(text, i);
    switch (d.cp) {
      case 0x10C:
      case 0x106:
        out += 'C';
        break;
      case 0x10D:
      case 0x107:
        out += 'c';
        break;
      case 0x160:
        out += 'S';
        break;
      case 0x161:
        out += 's';
        break;
      case 0x17D:
        out += 'Z';
        break;
      case 0x17E:
        out += 'z';
        break;
      case 0x110:
        out += "Dj";
        break;
      case 0x111:
        out += "dj";
        break;
      default:
        out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

}  // namespace orvel::extract::stem::translit_sr
