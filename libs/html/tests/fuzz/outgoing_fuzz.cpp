// Fuzz target for the outgoing sanitiser: whatever the input, the output parsed again holds no
// element outside the allow-list's content-dropping set and no comment, and the walk does not
// crash or hang on hostile markup (nor do the media pass and the tag stripper).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvel/html/dom.h"
#include "orvel/html/media.h"
#include "orvel/html/outgoing.h"
#include "orvel/html/prescan.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_outgoing {

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

ORVEL_FUZZ_TARGET(outgoing)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::html;
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  // Unreadable HTML gives its words alone, which must pass the same checks.
  const std::string out = outgoing::sanitize_or_text(html);
  const dom::Document again = dom::Document::parse_fragment(out);
  for (const auto& [node, depth] : dom::elements_below(again.html())) {
    const std::string_view name = node.name();
    require(name != "script" && name != "style" && name != "iframe" && name != "textarea");
    for (const auto& [key, value] : node.attrs()) require(!key.starts_with("on"));
    for (dom::Node child = node.first_child(); child; child = child.next_sibling()) {
      require(child.kind() != dom::NodeKind::kComment);
    }
  }
  // The other whole-document passes must survive the same input.
  (void)media::prepare_with(html, html);
  (void)prescan::strip_tags(html);
  return 0;
}

}  // namespace fuzz_outgoing
