// Routines of the draft document writers shared by the HTML and the plain-text forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/docv1.h"
#include "orvel/html/dom.h"

namespace orvel::html::docv1 {

// The block children of lists, list items, blockquotes and signatures; nothing for others.
[[nodiscard]] const DocContent* block_children(const DocNode& node);
// Inline nodes as outgoing HTML. `after_space` carries across the run: a space after a space
// or a line start is written as &nbsp;, as is a space that ends a line when `at_end` holds.
void inline_run(const DocContent& nodes, const QuoteLookup& lookup, std::string& out,
                bool& after_space, bool at_end);
// The marks with one more, unless an equal one is there, in opening order.
[[nodiscard]] std::vector<Mark> with_mark(std::vector<Mark> marks, const Mark& mark);
// The marks with what the element's inline style adds or takes away.
[[nodiscard]] std::vector<Mark> style_marks(dom::Node element, std::vector<Mark> marks);
// An optional "+" and decimal digits, at most `max`.
[[nodiscard]] std::optional<unsigned long> parse_unsigned(std::string_view text, unsigned long max);
// Characters (Unicode scalar values) of UTF-8 text.
[[nodiscard]] inline std::size_t char_length(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace orvel::html::docv1
