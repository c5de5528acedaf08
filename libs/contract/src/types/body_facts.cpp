// Declarations of the stored body facts: quote spans and link entries.
#include "orvel/contract/types/body_facts.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>
#include "type_registration.h"

namespace orvel::contract::types::body {

namespace {
// EnumBuilder gets the names with no enumerator beside them, so position is the only tie: "quoted"
// goes with the first QuoteKind enumerator and "inline" with the second. Swapping two names would
// change the meaning of stored values without a compile error.
constexpr std::array<std::string_view, 2> kQuoteKinds = {"quoted", "inline"};
constexpr std::array<std::string_view, 2> kLinkKinds = {"web", "mailto"};
}  // namespace

ORVEL_CONTRACT_TYPE(Span) {
  // The function-local static is built on the first call and reused by later ones, and C++
  // guarantees that concurrent first calls build it once.
  static const TypeInfo info =
      RecordBuilder<Span>("Span").field("start", &Span::start).field("end", &Span::end).build();
  return info;
}

ORVEL_CONTRACT_TYPE(QuoteKind) {
  static const TypeInfo info = EnumBuilder<QuoteKind>("QuoteKind").values(kQuoteKinds).build();
  return info;
}

// The position is nested, not flattened: a quote from 120 to 180 has a span object holding start
// 120 and end 180, with kind beside it.
ORVEL_CONTRACT_TYPE(QuoteSpan) {
  static const TypeInfo info = RecordBuilder<QuoteSpan>("QuoteSpan")
                                   .field("span", &QuoteSpan::span)
                                   .field("kind", &QuoteSpan::kind)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LinkKind) {
  static const TypeInfo info = EnumBuilder<LinkKind>("LinkKind").values(kLinkKinds).build();
  return info;
}

// No field is marked optional, so an entry carries all ten, including the three flags. The quoted
// strings are the published names, so renaming display_url in C++ leaves "displayUrl" as it is.
ORVEL_CONTRACT_TYPE(LinkEntry) {
  static const TypeInfo info = RecordBuilder<LinkEntry>("LinkEntry")
                                   .field("idx", &LinkEntry::idx)
                                   .field("kind", &LinkEntry::kind)
                                   .field("href", &LinkEntry::href)
                                   .field("target", &LinkEntry::target)
                                   .field("host", &LinkEntry::host)
                                   .field("displayUrl", &LinkEntry::display_url)
                                   .field("text", &LinkEntry::text)
                                   .field("mismatch", &LinkEntry::mismatch)
                                   .field("suspicious", &LinkEntry::suspicious)
                                   .field("unwrapped", &LinkEntry::unwrapped)
                                   .build();
  return info;
}

}  // namespace orvel::contract::types::body

namespace orvel::contract {

void register_body_fact_types(Catalogue& catalogue) {
  namespace b = types::body;
  // Span and QuoteKind are added before QuoteSpan, and LinkKind before LinkEntry, so the parts
  // precede the records built from them.
  catalogue.add<b::Span>();
  catalogue.add<b::QuoteKind>();
  catalogue.add<b::QuoteSpan>();
  catalogue.add<b::LinkKind>();
  catalogue.add<b::LinkEntry>();
}

}  // namespace orvel::contract
