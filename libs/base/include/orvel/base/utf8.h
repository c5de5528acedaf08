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
  std::size_t length = 0;   // bytes taken from the input, 1 to 4
  bool well_formed = true;  // false: damaged bytes read as U+FFFD
};

// The character that starts at text[pos] (pos < text.size()); nullopt when the bytes there
// are not a well-formed UTF-8 sequence.
std::optional<Utf8Char> decode_utf8(std::string_view text, std::size_t pos);

// As decode_utf8, for readers that go on over damaged text. Where no well-formed sequence
// starts, the maximal ill-formed subsequence (the longest start of a well-formed sequence
// there, at least one byte) reads as one U+FFFD with well_formed false: "E2 82" then "A"
// is one U+FFFD and "A", "ED A0 80" (a surrogate) is three, as Unicode recommends.
namespace detail {
Utf8Char decode_utf8_lossy_beyond_ascii(std::string_view text, std::size_t pos);
}  // namespace detail
// ASCII, most bytes of most texts, is read here; only the others take the call.
inline Utf8Char decode_utf8_lossy(std::string_view text, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return Utf8Char{b0, 1};
  return detail::decode_utf8_lossy_beyond_ascii(text, pos);
}

// The character that ends just before text[pos] (0 < pos <= text.size()), for readers that
// walk backwards: the sequence that starts at most three continuation bytes back when it
// ends exactly at pos, else the byte before pos alone as a damaged one (U+FFFD, length 1).
// Its start is pos - length.
Utf8Char decode_utf8_before(std::string_view text, std::size_t pos);

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one U+FFFD;
// well-formed sequences are kept as they are.
std::string lossy_utf8(std::string_view bytes);

// The characters of `text` as decode_utf8_lossy steps through it, and their count.
std::u32string lossy_code_points(std::string_view text);
std::size_t utf8_char_count(std::string_view text);
// The byte length of the first `n` characters of `text` (all of it when shorter).
std::size_t utf8_prefix_length(std::string_view text, std::size_t n);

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

// The UTF-8 bytes of `code_points` (each a valid scalar value).
inline std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (const char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

}  // namespace orvel::base
