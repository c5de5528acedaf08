// Fuzz target for drafts read from outside HTML: whatever the input, reading never crashes or
// hangs, the document it yields writes out again as HTML and as text, and the written HTML
// holds no script and no link outside http, https and mailto.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/html/doc_text.h"
#include "orvel/html/docv1.h"
#include "orvel/html/dom.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_draft {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(draft)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::html;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const auto doc = docv1::from_html(html);
  const auto lookup = [&](docv1::MessageId) { return std::optional<std::string>("<p>q</p>"); };
  std::string out;
  docv1::write_outgoing_blocks(doc.content, lookup, out);
  (void)doc_text::to_plain_text(doc, lookup);
  const auto again = dom::Document::parse_fragment(out);
  for (const auto& [node, depth] : dom::elements_below(again.html())) {
    require(node.name() != "script" && node.name() != "style" && node.name() != "iframe");
    for (const auto& [name, value] : node.attrs()) {
      require(!name.starts_with("on"));
      if (name == "href") require(docv1::safe_href(value).has_value());
    }
  }
  return 0;
}

}  // namespace fuzz_draft
