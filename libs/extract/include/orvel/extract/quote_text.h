// quote_text.h: the plain-text quote split of a received message: quoted regions, inline
// replies, forwards and the writer's signature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/extract/signature.h"
#include "orvel/extract/span.h"

namespace orvel::extract {

enum class SplitMethod : std::uint8_t {
  kNoQuote = 0,
  kSplitter = 1,
  kMarkers = 2,
  kInterleaved = 3,
  kForward = 4,
  kMarkup = 5,
  kTextMapped = 6,
};

}  // namespace orvel::extract

namespace orvel::extract::quote {

// kQuoted: the quoted tail or block of a reply; kInline: a quoted block between the writer's
// own lines. Stored with the body, so record and JSON form are the contract's.
using QuoteKind = contract::types::body::QuoteKind;
using QuoteSpan = contract::types::body::QuoteSpan;

struct TextSplit {
  std::vector<QuoteSpan> quotes;  // in text order
  std::optional<SignatureHit> signature;
  float confidence = 0;
  SplitMethod method = SplitMethod::kNoQuote;
};

// The spans of the kQuoted quotes, in order.
std::vector<span::Span> quoted_spans(const TextSplit& split);
// The writer's own words: the text without quoted spans and signature, trimmed. `text` is the
// text the split was computed on.
std::string body_text(const TextSplit& split, std::string_view text);
// The preview of a body; nothing when the split gives no reason to change the text.
std::optional<std::string> preview_text(const TextSplit& split, std::string_view text);

}  // namespace orvel::extract::quote

namespace orvel::extract::quote::text {

TextSplit split_text(std::string_view text, const SplitContext& ctx);

}  // namespace orvel::extract::quote::text
