// The JSON form of link records, stored with the rendered body.
#include <array>
#include <string_view>

#include "orvel/contract/codec.h"
#include "orvel/html/links.h"

namespace orvel::html::links {
namespace {

using contract::EnumBuilder;
using contract::RecordBuilder;
using contract::TypeInfo;

// The builder is given names alone, with no enumerator beside them, so their order here has to
// follow that of LinkKind.
constexpr std::array<std::string_view, 2> kLinkKinds = {"web", "mailto"};

}  // namespace

ORVEL_CONTRACT_TYPE(LinkKind) {
  // Built on the first call, which the language makes thread-safe, and shared by every later one.
  static const TypeInfo info = EnumBuilder<LinkKind>("LinkKind").values(kLinkKinds).build();
  return info;
}

ORVEL_CONTRACT_TYPE(LinkEntry) {
  // The quoted names are the stored form and are independent of the members: renaming display_url
  // leaves old records readable, while changing "displayUrl" does not.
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
                                   .describe("One analysed link of a rendered message body.")
                                   .build();
  return info;
}

}  // namespace orvel::html::links
