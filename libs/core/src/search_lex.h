// Tokens of the search grammar over a decoded query (code points with UTF-16 offsets).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/core/search.h"

namespace orvel::core::search::lex {

// The query as code points; utf16[i] is the UTF-16 offset of code point i, and
// utf16[size()] the UTF-16 length of the whole text.
struct Text {
  std::vector<char32_t> chars;
  std::vector<std::uint32_t> utf16;

  [[nodiscard]] std::size_t size() const { return chars.size(); }
  // The code points [from, to) as UTF-8.
  [[nodiscard]] std::string slice(std::size_t from, std::size_t to) const;
};

// Bad UTF-8 bytes decode to U+FFFD one by one, so every offset stays meaningful.
[[nodiscard]] Text decode(std::string_view utf8);

struct Tok {
  enum class Kind : std::uint8_t { kWord, kOpen, kClose, kOr, kAnd };
  Kind kind = Kind::kWord;
  std::optional<Key> key;  // words only
  std::string value;       // words only: the value or phrase as read
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool negated = false;  // words and open parentheses
  bool quoted = false;
  bool unterminated = false;
};

[[nodiscard]] std::vector<Tok> tokenize(const Text& text);

// Unicode White_Space.
[[nodiscard]] bool is_space(char32_t c);

}  // namespace orvel::core::search::lex
