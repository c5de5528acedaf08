// A draft body as plain text for model prompts and the pre-send checks: one block for every
// paragraph, heading and block-level decision, in document order, with its path in the
// document, the spans its decision nodes cover, and flags that let callers leave out
// signatures, block quotes and the lines that introduce a quoted message.
//
//   for (const auto& block : doctext::blocks(doc)) if (!block.in_signature) use(block.text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "orvel/contract/docv1.h"

namespace orvel::assist::doctext {

// A span of a block's text covered by a decision node; byte offsets, end exclusive.
struct Marked {
  contract::ids::CommitmentId commitment_id;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Marked&, const Marked&) = default;
};

struct TextBlock {
  std::vector<std::uint32_t> path;  // node indexes from the top-level list down to the block
  std::string text;                 // hard breaks as "\n"; marks ignored
  std::vector<Marked> marked;       // in the order their decision nodes end
  bool in_signature = false;
  bool in_blockquote = false;
  bool quote_header = false;  // a paragraph that introduces a quote node
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

[[nodiscard]] std::vector<TextBlock> blocks(const contract::docv1::DocV1& doc);
// The blocks' texts joined with "\n"; "" for an empty document.
[[nodiscard]] std::string body_text(const contract::docv1::DocV1& doc);
// The nodes followed by a copy of every top-level node of the tail, in order.
[[nodiscard]] contract::docv1::DocContent with_tail(contract::docv1::DocContent nodes,
                                                    const contract::docv1::DocV1& tail);
// The indexes, within this list, of the paragraphs that introduce a quote node.
[[nodiscard]] std::vector<std::size_t> quote_header_lines(const contract::docv1::DocContent& nodes);

}  // namespace orvel::assist::doctext
