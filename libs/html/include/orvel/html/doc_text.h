// doc_text.h: the plain-text alternative of an outgoing draft: paragraphs wrapped at 76
// columns and separated by one empty line, lists with "- " or "N. " markers and hanging
// indents, blockquotes with ">" prefixes, code kept verbatim, link targets after the link
// text, and quoted or forwarded history as text from the quoted message's HTML.
//
//   std::string text = doc_text::to_plain_text(doc, lookup);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/docv1.h"

namespace orvel::html::doc_text {

// The whole draft as text: no leading or trailing empty lines, lines right-trimmed, no final
// line break; "" when nothing is visible.
[[nodiscard]] std::string to_plain_text(const docv1::DocV1& doc, const docv1::QuoteLookup& lookup);

// The text's lines (split at "\n") word-wrapped at `width` characters, less the prefix but
// never under 20: the first line starts with `first_prefix`, every other with `next_prefix`.
// Words longer than the width stand alone, unbroken.
[[nodiscard]] std::vector<std::string> wrap(std::string_view text, std::size_t width,
                                            std::string_view first_prefix,
                                            std::string_view next_prefix);

// Each non-empty line preceded by the prefix; empty lines stay empty.
void prefix_lines(std::vector<std::string>& lines, std::string_view prefix);

}  // namespace orvel::html::doc_text
