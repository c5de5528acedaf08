// Routines of the draft document writers shared by the HTML and the plain-text forms.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "orvel/html/docv1.h"

namespace orvel::html::docv1 {

// The block children of lists, list items, blockquotes and signatures; nothing for others.
[[nodiscard]] const DocContent* block_children(const DocNode& node);
// Inline nodes as outgoing HTML. `after_space` carries across the run: a space after a space
// or a line start is written as &nbsp;, as is a space that ends a line when `at_end` holds.
void inline_run(const DocContent& nodes, const QuoteLookup& lookup, std::string& out,
                bool& after_space, bool at_end);
// Characters (Unicode scalar values) of UTF-8 text.
[[nodiscard]] inline std::size_t char_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace orvel::html::docv1
