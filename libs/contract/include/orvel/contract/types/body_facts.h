// Facts about a received message body that are kept as JSON text beside it: where its quoted
// parts lie (quote_spans_json) and its analysed links (links_json). Read back with
// contract::from_text<std::vector<QuoteSpan>>(text) and likewise for LinkEntry; no key of
// these records may be null or left out.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include "orvel/contract/codec.h"

namespace orvel::contract::types::body {

// A range of the body text; what the offsets count is the quote splitter's business. Ordered
// by start, then end.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend auto operator<=>(const Span&, const Span&) = default;
};

enum class QuoteKind : std::uint8_t { kQuoted, kInline };

struct QuoteSpan {
  Span span;
  QuoteKind kind = QuoteKind::kQuoted;
  friend bool operator==(const QuoteSpan&, const QuoteSpan&) = default;
};

enum class LinkKind : std::uint8_t { kWeb, kMailto };

// One link of a message body as the HTML pipeline analysed it.
struct LinkEntry {
  std::uint32_t idx = 0;
  LinkKind kind = LinkKind::kWeb;
  std::string href;
  std::string target;
  std::string host;
  std::string display_url;
  std::string text;
  bool mismatch = false;
  bool suspicious = false;
  bool unwrapped = false;
  friend bool operator==(const LinkEntry&, const LinkEntry&) = default;
};

ORVEL_CONTRACT_TYPE(Span);
ORVEL_CONTRACT_TYPE(QuoteKind);
ORVEL_CONTRACT_TYPE(QuoteSpan);
ORVEL_CONTRACT_TYPE(LinkKind);
ORVEL_CONTRACT_TYPE(LinkEntry);

}  // namespace orvel::contract::types::body
