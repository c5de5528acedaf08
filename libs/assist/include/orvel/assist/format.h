// The text rules behind formatting a selected passage: cutting it into parts at its own
// seams, the words a layout must keep, a list laid out without a model, putting parts back
// together, and a short excerpt. Pure functions over their arguments.
//
//   auto parts = format::split_parts(text, 6000);
//   if (format::same_words(part, answer)) texts.push_back(answer);
//   auto joined = format::stitch(text, parts, texts);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::assist::format {

// Byte offsets into the text, on character boundaries, end exclusive.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

struct Token {
  std::string word;
  bool last_of_line = false;
  friend bool operator==(const Token&, const Token&) = default;
};

// Parts of at most `limit` characters, in order; none when the trimmed text is empty.
[[nodiscard]] std::vector<Range> split_parts(std::string_view text, std::size_t limit);
// The words of Markdown or plain text, without markers, tags and emphasis.
[[nodiscard]] std::vector<Token> format_tokens(std::string_view text);
// Whether `changed` holds the words of `text` in order (a word ending its line in `changed`
// may lose one trailing ":", ";" or ",").
[[nodiscard]] bool same_words(std::string_view text, std::string_view changed);
// The Markdown list layout of text that reads as a list; none otherwise.
[[nodiscard]] std::optional<std::string> outline_markdown(std::string_view text);
// The new texts of the parts with what stood between the parts.
[[nodiscard]] std::string stitch(std::string_view text, const std::vector<Range>& parts,
                                 const std::vector<std::string>& texts);
// The first words within `limit` characters, "…" when cut.
[[nodiscard]] std::string excerpt(std::string_view text, std::size_t limit);

}  // namespace orvel::assist::format
