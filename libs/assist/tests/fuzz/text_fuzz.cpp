// Fuzz target for the text a model or a stored column hands to assist: the Markdown reader
// (block grammar, inline parser, link guard, decision placing) and the stored-column
// readers. No crash, hang or unbounded recursion on any bytes; every text node of the
// converted Markdown is a piece of the input or a refused link's " (target)" suffix; the
// draft text of the result is computed without fault; a commitment list that reads writes
// back to the same list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/assist/doctext.h"
#include "orvel/assist/markdown.h"
#include "orvel/assist/records.h"
#include "orvel/testing/fuzz_target.h"

namespace fuzz_assist_text {

namespace {

namespace node = orvel::contract::docv1::node;
using orvel::contract::docv1::DocContent;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_texts(const DocContent& nodes, std::string_view input) {
  for (const auto& n : nodes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, node::Text>) {
            require(input.find(v.text) != std::string_view::npos || v.text.starts_with(" ("));
          } else if constexpr (requires { v.content; }) {
            check_texts(v.content, input);
          }
        },
        static_cast<const orvel::contract::docv1::DocNodeVariant&>(n));
  }
}

orvel::contract::ids::CommitmentId commitment(std::uint8_t n) {
  orvel::contract::Uuid uuid;
  uuid.bytes[15] = n;
  return orvel::contract::ids::CommitmentId(uuid);
}

}  // namespace

ORVEL_FUZZ_TARGET(assist_text)(const std::uint8_t* data, std::size_t size) {
  using namespace orvel::assist;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Overlapping spans over the input, and the input itself as the link source for half of it.
  const std::vector<doctext::Marked> spans = {{commitment(1), size / 4, size / 2},
                                              {commitment(2), size / 3, size},
                                              {commitment(3), size / 2, size / 2 + 3}};
  const auto nodes = markdown::markdown_with_decisions(text, spans, text.substr(size / 2));
  require(!nodes.empty());
  check_texts(nodes, text);
  orvel::contract::docv1::DocV1 doc;
  doc.content = nodes;
  (void)doctext::body_text(doc);
  (void)markdown::inline_text(text);

  if (auto list = stored::commitments(text)) {
    const auto again = orvel::contract::to_text(*list);
    require(again.has_value());
    const auto reread = stored::commitments(*again);
    require(reread.has_value() && *reread == *list);
  }
  (void)stored::links(text);
  (void)stored::citations(text);
  (void)stored::document(text);
  return 0;
}

}  // namespace fuzz_assist_text
