// quote_patterns.h: the lines that separate a writer's own text from quoted or forwarded mail
// (attributions, header blocks, original-message separators, forward markers) in many
// languages.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "orvel/extract/span.h"

namespace orvel::extract::quote::patterns {

// Whether a line, or two or three lines joined by single spaces, is an attribution or splitter.
bool is_splitter_window(std::string_view text);
bool has_time_or_year(std::string_view text);
// Where the first attribution in a running text (a one-line preview) begins.
std::optional<std::size_t> snippet_attribution_start(std::string_view text);
// The label and span of the first forwarded-message marker of a text.
std::optional<std::pair<std::string_view, span::Span>> snippet_forward(std::string_view text);

// Single-line tests the splitters and previews share.
bool is_header_field(std::string_view line);
bool is_forward_line(std::string_view line);
bool is_separator_underscores(std::string_view line);
bool is_attribution_start(std::string_view line);
bool is_from_address(std::string_view line);
bool is_original_message(std::string_view line);

}  // namespace orvel::extract::quote::patterns
