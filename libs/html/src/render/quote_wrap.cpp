/*
 * Tags elements of a message as quote or signature by their index in the walk. A mark either sets
 * an attribute on the element itself or asks the walk for a wrapper that carries the attribute. A
 * separate lookup tells whether a class name is on a fixed list of mail client classes.
 */
#include "orvel/html/quote_wrap.h"

#include <algorithm>
#include <array>

#include "orvel/html/render.h"

namespace orvel::html::quote_wrap {

dom::OpenResult Apply::open(std::uint32_t index, std::string_view, dom::Attrs& attrs,
                            const dom::Ctx&) {
  dom::OpenResult result;
  // The loop does not stop at a match: an element with two marks can get both attributes, while a
  // later wrapping mark replaces an earlier wrapper.
  for (const auto& m : marks_) {
    if (m.element != index) continue;
    const std::string_view name = m.signature ? "data-signature" : "data-quote";
    if (m.wrap) {
      result.wrap = dom::Attrs{{std::string(name), "1"}};
    } else {
      dom::set(attrs, name, "1");
    }
  }
  return result;
}

}  // namespace orvel::html::quote_wrap

namespace orvel::html::render {

bool is_known_client_class(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kNames = {
      "gmail_attr",       "gmail_quote",
      "gmail_extra",      "gmail_quote_container",
      "gmail_signature",  "yahoo_quoted",
      "moz-cite-prefix",  "moz-signature",
      "protonmail_quote", "protonmail_signature_block",
      "WordSection1",     "OutlookMessageHeader"};
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

}  // namespace orvel::html::render
