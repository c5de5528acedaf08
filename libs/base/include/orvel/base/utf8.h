// UTF-8 reading and writing shared by the text libraries: one strict decoder (no overlong
// forms, surrogates or values past U+10FFFF) and one encoder.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace orvel::base {

struct Utf8Char {
  char32_t cp = 0;
  std::size_t length = 0;  // bytes taken from the input, 1 to 4
};

// The character that starts at text[pos] (pos < text.size()); nullopt when the bytes there
// are not a well-formed UTF-8 sequence. Callers that repair text replace one byte and go on.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// As decode_utf8, for readers that go on over damaged text: a byte that does not start a
// well-formed sequence reads as U+FFFD of length 1 (a U+FFFD in the text has length 3, so
// the two stay apart).
Utf8Char decode_utf8_lossy(std::string_view text, std::size_t pos);

// `bytes` as UTF-8 text: each byte that does not start a well-formed sequence becomes
// U+FFFD; well-formed sequences are kept as they are.
std::string lossy_utf8(std::string_view bytes);

// Length of the longest well-formed prefix of `text`.
std::size_t valid_utf8_prefix(std::string_view text);

inline bool is_valid_utf8(std::string_view text) { return valid_utf8_prefix(text) == text.size(); }

// Appends the UTF-8 bytes of `cp` to `out`; the caller passes a valid scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace orvel::base
