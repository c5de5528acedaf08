// What both mailbox generators share: the deterministic number source and the RFC 2047
// words of header text.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base64.h"

namespace orvel::testing::mail_text {

// splitmix64, so a mailbox does not depend on the standard library's distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  bool percent(unsigned p) { return below(100) < p; }
  // Evenly in [0, 1).
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  std::uint64_t state_;
};

inline bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The words of a text: runs between white space that hold a letter or a digit (any
// non-ASCII byte counts as a letter), so that quote marks and signature dashes are none.
inline std::size_t words_in(std::string_view text) {
  std::size_t count = 0;
  bool in_word = false;
  bool counted = false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ' || byte == '\t' || byte == '\r' || byte == '\n') {
      in_word = false;
      continue;
    }
    if (!in_word) counted = false;
    in_word = true;
    if (!counted && (byte >= 0x80 || std::isalnum(byte))) {
      ++count;
      counted = true;
    }
  }
  return count;
}

// An RFC 2047 word for non-ASCII text; B or Q encoding by turns.
inline std::string header_text(std::string_view text, bool q_form) {
  if (is_ascii(text)) return std::string(text);
  if (!q_form) return "=?UTF-8?B?" + b64(text) + "?=";
  std::string out = "=?UTF-8?Q?";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == ' ') {
      out += '_';
    } else if (byte < 0x80 && std::isalnum(byte)) {
      out += c;
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "=%02X", byte);
      out += hex;
    }
  }
  return out + "?=";
}

}  // namespace orvel::testing::mail_text
