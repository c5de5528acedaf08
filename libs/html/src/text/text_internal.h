// The Markdown converter's pieces that the pipe-table pass shares with the whole-document
// conversion.
#pragma once

#include <string>
#include <string_view>

#include "orvel/html/dom.h"

namespace orvel::html::text::detail {

// The Markdown of the node's children, untidied.
[[nodiscard]] std::string markdown_of(dom::Node node);
// Inline " <target>" marks that only repeat the link text before them are left out.
[[nodiscard]] std::string dedup_inline_links(std::string_view text);
// Markdown links whose text is their own address become the bare text.
[[nodiscard]] std::string simplify_links(std::string_view markdown);
// The HTML with each data table replaced by a preformatted Markdown pipe table.
[[nodiscard]] std::string pipe_tables(std::string_view html);

}  // namespace orvel::html::text::detail
