// Greedy word filling shared by the plain-text writers of drafts and of message HTML.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::html::detail {

// The words of `text` (split at single spaces, so a doubled space survives as an empty word)
// filled into lines of at most `width` columns, of which the first line already has
// `first_taken` and every later one `next_taken` in use. A word wider than the room stands
// alone, unbroken. `columns` measures a piece of text.
template <class Columns>
std::vector<std::string> fill_words(std::string_view text, std::size_t width,
                                    std::size_t first_taken, std::size_t next_taken,
                                    Columns columns) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t length = 0;
  std::size_t taken = first_taken;
  bool fresh = true;
  for (std::size_t from = 0; from <= text.size();) {
    const auto space = text.find(' ', from);
    const auto word = text.substr(from, space == std::string_view::npos ? space : space - from);
    const std::size_t w = columns(word);
    if (length > 0 && taken + length + 1 + w > width) {
      lines.push_back(std::move(current));
      current.clear();
      length = 0;
      taken = next_taken;
      fresh = true;
    }
    if (!fresh) {
      current += ' ';
      ++length;
    }
    current += word;
    length += w;
    fresh = false;
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  lines.push_back(std::move(current));
  return lines;
}

}  // namespace orvel::html::detail
