// span.h: byte spans and lines of one immutable message text, and copying a text without a
// set of spans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/types/body_facts.h"

namespace orvel::extract::span {

// Byte offsets at character boundaries; the stored record, so its JSON form is the contract's.
using Span = contract::types::body::Span;

struct Line {
  Span text;        // without its terminator
  Span with_break;  // with it; the with_break spans of a text are contiguous
  friend bool operator==(const Line&, const Line&) = default;
};

// Lines ended by LF, CR or CRLF; no empty last line after a final terminator.
std::vector<Line> lines(std::string_view text);

}  // namespace orvel::extract::span

namespace orvel::extract::quote {

// The text without the given spans (sorted; overlapping ones merge), trimmed.
std::string strip_spans(std::string_view text, const std::vector<span::Span>& spans);

}  // namespace orvel::extract::quote
