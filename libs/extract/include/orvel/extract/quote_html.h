// quote_html.h: quoted history and the writer's signature in the HTML of a received message,
// found on a flattened copy of its tree and answered as runs of sibling nodes and as marks on
// elements that the display pipeline turns into quote and signature markers.
//
//   HtmlSplit split = quote::html::split_html(rendered_html, ctx);
//   for (const auto& m : split.marks) ... // element ordinal, signature or quote, wrap or not
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvel/extract/quote_text.h"
#include "orvel/extract/signature.h"
#include "orvel/extract/span.h"

namespace orvel::html::dom {
class Document;
}  // namespace orvel::html::dom

namespace orvel::extract::quote::html {

inline constexpr std::size_t kHtmlInputLimit = 2'097'152;  // bytes; longer bodies are not split
inline constexpr std::size_t kHtmlNodeLimit = 50'000;      // nodes of the flattened tree

// What the split needs to know of an element.
struct ElementFacts {
  std::string name;  // ASCII lower case
  std::string id;    // as written
  std::vector<std::string> classes;
  std::string style;                                            // ASCII lower case, spaces removed
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;  // width and height
  bool type_cite = false;
  bool smartmail_signature = false;
  [[nodiscard]] bool has_class(std::string_view name) const;
};
struct DText {
  std::string text;
};
struct DOther {};

// One node of the flattened tree; node 0 is the root.
struct DNode {
  std::optional<std::size_t> parent;
  std::vector<std::size_t> children;
  std::variant<ElementFacts, DText, DOther> kind;

  // The parent's number; the root, which has none, reads as 0 (itself).
  [[nodiscard]] std::size_t parent_index() const { return parent.value_or(0); }

  [[nodiscard]] const ElementFacts* element() const { return std::get_if<ElementFacts>(&kind); }
  [[nodiscard]] const DText* text() const { return std::get_if<DText>(&kind); }
  // True for an element of exactly this name.
  [[nodiscard]] bool is(std::string_view name) const;
};
using Nodes = std::vector<DNode>;
// One flag per node number.
using NodeSet = std::vector<std::uint8_t>;

// A run of siblings: children `first` to `last` (inclusive) of node `parent`.
struct NodeRun {
  std::size_t parent = 0;
  std::size_t first = 0;
  std::size_t last = 0;
  friend auto operator<=>(const NodeRun&, const NodeRun&) = default;
};

// ---- the tree and its texts ---------------------------------------------------------------

// The fragment's tree flattened: all children of one element get consecutive numbers. Nothing
// when it needs more than kHtmlNodeLimit nodes.
[[nodiscard]] std::optional<Nodes> flatten(std::string_view html);
// The same for the fragment parse of a text.
[[nodiscard]] std::optional<Nodes> flatten(const ::orvel::html::dom::Document& parsed);

[[nodiscard]] bool is_block_tag(std::string_view name);
[[nodiscard]] bool is_hidden_tag(std::string_view name);
[[nodiscard]] bool is_blank(std::string_view text);

// Every node once, in document order, the root first.
[[nodiscard]] std::vector<std::size_t> preorder(const Nodes& nodes);
// The plain text of a subtree: a block's content between two line feeds, "br" one line feed.
[[nodiscard]] std::string node_text(const Nodes& nodes, std::size_t node);
[[nodiscard]] bool is_empty(const Nodes& nodes, std::size_t node);
[[nodiscard]] bool is_empty_outside(const Nodes& nodes, const NodeSet& set, std::size_t node);
[[nodiscard]] bool has_marked(const Nodes& nodes, const NodeSet& set, std::size_t node);
[[nodiscard]] std::vector<std::size_t> content_positions(const Nodes& nodes, std::size_t parent,
                                                         std::size_t from, std::size_t to);
// The folded text of the set's topmost nodes.
[[nodiscard]] std::string marked_text(const Nodes& nodes, const NodeSet& set);
[[nodiscard]] std::string region_text(const Nodes& nodes, std::size_t parent, std::size_t first,
                                      std::size_t last);
// An element whose id equals the text, ASCII case-insensitive.
[[nodiscard]] bool id_is(const Nodes& nodes, std::size_t node, std::string_view text);
// Every node of the subtrees of the run's children, added to the set.
void mark_run(const Nodes& nodes, const NodeRun& run, NodeSet& set);
// The index of node `n` among its parent's children (`n` has a parent).
[[nodiscard]] std::size_t position_in_parent(const Nodes& nodes, std::size_t n);

}  // namespace orvel::extract::quote::html

namespace orvel::extract::quote::html::render {

// The quote-prefixed text that the plain-text split reads, with the byte range of every text
// node that produced visible words.
struct Rendered {
  std::string text;
  std::vector<std::optional<span::Span>> ranges;  // per node number
};
[[nodiscard]] Rendered to_text(const Nodes& nodes, const NodeSet& leave_out);

}  // namespace orvel::extract::quote::html::render

namespace orvel::extract::quote::html {

// ---- containers and signatures ------------------------------------------------------------

enum class ContainerMode : std::uint8_t { kNormal, kForward };

// The quoted history that mail programs mark in their HTML, sorted and de-duplicated.
[[nodiscard]] std::vector<NodeRun> find_containers(const Nodes& nodes, ContainerMode mode);
// Whether the siblings before `position` end with an attribution, and where it starts.
[[nodiscard]] std::pair<bool, std::size_t> attribution_before(const Nodes& nodes,
                                                              std::size_t parent,
                                                              std::size_t position);
// Whether the node's first non-blank line is a forwarded-message marker.
[[nodiscard]] bool starts_with_forward(const Nodes& nodes, std::size_t node);

// The signature runs outside the excluded set, the signature itself first.
[[nodiscard]] std::vector<NodeRun> find_signatures(const Nodes& nodes, const NodeSet& excluded,
                                                   const SplitContext& ctx);
// The block of logos, linked images, legal links or repeated text that ends the document
// after a closing-line block.
[[nodiscard]] std::optional<NodeRun> trailing_block(const Nodes& nodes, const NodeSet& excluded,
                                                    std::size_t candidate);

// ---- the split ----------------------------------------------------------------------------

// A run located from the root: the child positions down to the run's parent.
struct NodeRange {
  std::vector<std::uint32_t> path;
  std::uint32_t first = 0;
  std::uint32_t last = 0;
  friend bool operator==(const NodeRange&, const NodeRange&) = default;
};

struct HtmlQuote {
  NodeRange range;
  QuoteKind kind = QuoteKind::kQuoted;
  friend bool operator==(const HtmlQuote&, const HtmlQuote&) = default;
};

// A mark on one element, by its ordinal among the fragment's elements in document order.
struct QuoteMark {
  std::uint32_t element = 0;
  bool signature = false;
  bool wrap = false;  // the marked run starts here and runs to the end of its parent
  friend bool operator==(const QuoteMark&, const QuoteMark&) = default;
};

struct HtmlSplit {
  std::vector<HtmlQuote> quotes;
  std::vector<QuoteMark> marks;  // quote marks first, then signature marks
  std::string body_text;         // the text without the quoted runs, trimmed
  std::optional<NodeRange> signature;
  float confidence = 0;
  SplitMethod method = SplitMethod::kNoQuote;
};

[[nodiscard]] HtmlSplit split_html(std::string_view html, const SplitContext& ctx);
// The same, given the fragment parse of `html`.
[[nodiscard]] HtmlSplit split_html(std::string_view html,
                                   const ::orvel::html::dom::Document& parsed,
                                   const SplitContext& ctx);

}  // namespace orvel::extract::quote::html
