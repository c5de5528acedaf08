// The draft document (`DocV1`): the body of drafts, draft revisions and signatures, a tree of
// block and inline nodes (`DocNode`) with marks on runs of text (`Mark`). Every record is
// lenient; the reader checks shapes, JSON types and integer widths only, never nesting
// rules, heading levels or colour forms. The writers leave no key out.
//
//   auto doc = contract::from_text<docv1::DocV1>(doc_json);
//   auto text = docv1::doc_text(*doc);   // INTERNAL "json encoding failed" on error
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/error.h"
#include "orvel/contract/ids.h"

namespace orvel::contract::docv1 {

// The root's tag; its only value is "doc".
enum class DocTag : std::uint8_t { kDoc };
ORVEL_CONTRACT_TYPE(DocTag);

// ---- attributes ---------------------------------------------------------------------------

struct HeadingAttrs {
  std::uint8_t level = 1;  // 1 to 3 by meaning; not enforced
  friend bool operator==(const HeadingAttrs&, const HeadingAttrs&) = default;
};
struct OrderedListAttrs {
  std::uint32_t start = 1;
  friend bool operator==(const OrderedListAttrs&, const OrderedListAttrs&) = default;
};
struct SignatureAttrs {
  std::optional<ids::SignatureId> signature_id;
  std::string from_address;
  bool edited = false;
  friend bool operator==(const SignatureAttrs&, const SignatureAttrs&) = default;
};
struct QuoteAttrs {
  ids::MessageId message_id;
  bool collapsed = false;
  friend bool operator==(const QuoteAttrs&, const QuoteAttrs&) = default;
};
struct DecisionAttrs {
  ids::CommitmentId commitment_id;
  friend bool operator==(const DecisionAttrs&, const DecisionAttrs&) = default;
};
struct LinkAttrs {
  std::string href;
  friend bool operator==(const LinkAttrs&, const LinkAttrs&) = default;
};
struct ColorAttrs {
  std::string color;  // "#rrggbb" by meaning; not enforced
  friend bool operator==(const ColorAttrs&, const ColorAttrs&) = default;
};

ORVEL_CONTRACT_TYPE(HeadingAttrs);
ORVEL_CONTRACT_TYPE(OrderedListAttrs);
ORVEL_CONTRACT_TYPE(SignatureAttrs);
ORVEL_CONTRACT_TYPE(QuoteAttrs);
ORVEL_CONTRACT_TYPE(DecisionAttrs);
ORVEL_CONTRACT_TYPE(LinkAttrs);
ORVEL_CONTRACT_TYPE(ColorAttrs);

// ---- marks --------------------------------------------------------------------------------

namespace mark {
#define ORVEL_UNIT_MARK(Name)                                   \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  }
ORVEL_UNIT_MARK(Bold);
ORVEL_UNIT_MARK(Italic);
ORVEL_UNIT_MARK(Underline);
ORVEL_UNIT_MARK(Strike);
ORVEL_UNIT_MARK(Code);
#undef ORVEL_UNIT_MARK
struct Link {
  LinkAttrs attrs;
  friend bool operator==(const Link&, const Link&) = default;
};
struct Color {
  ColorAttrs attrs;
  friend bool operator==(const Color&, const Color&) = default;
};
struct Highlight {
  ColorAttrs attrs;
  friend bool operator==(const Highlight&, const Highlight&) = default;
};
}  // namespace mark

using Mark = std::variant<mark::Bold, mark::Italic, mark::Underline, mark::Strike, mark::Code,
                          mark::Link, mark::Color, mark::Highlight>;

namespace mark {
ORVEL_CONTRACT_TYPE(Mark);
}  // namespace mark

// ---- nodes --------------------------------------------------------------------------------

struct DocNode;
using DocContent = std::vector<DocNode>;

namespace node {
struct Paragraph {
  DocContent content;
};
struct Heading {
  HeadingAttrs attrs;
  DocContent content;
};
struct BulletList {
  DocContent content;
};
struct OrderedList {
  std::optional<OrderedListAttrs> attrs;
  DocContent content;
};
struct ListItem {
  DocContent content;
};
struct Blockquote {
  DocContent content;
};
// Its children are unmarked text runs; lines are split by "\n" inside the text.
struct CodeBlock {
  DocContent content;
};
struct HardBreak {};
struct HorizontalRule {};
struct Signature {
  SignatureAttrs attrs;
  DocContent content;
};
// Stands for the sanitised quoted HTML of an earlier message, which the core holds.
struct Quote {
  QuoteAttrs attrs;
};
// An unresolved commitment the AI wrote; the draft cannot be sent while one is left.
struct Decision {
  DecisionAttrs attrs;
  DocContent content;
};
struct Text {
  std::string text;
  std::vector<Mark> marks;
};

bool operator==(const Paragraph&, const Paragraph&);
bool operator==(const Heading&, const Heading&);
bool operator==(const BulletList&, const BulletList&);
bool operator==(const OrderedList&, const OrderedList&);
bool operator==(const ListItem&, const ListItem&);
bool operator==(const Blockquote&, const Blockquote&);
bool operator==(const CodeBlock&, const CodeBlock&);
bool operator==(const Signature&, const Signature&);
bool operator==(const Decision&, const Decision&);
inline bool operator==(const HardBreak&, const HardBreak&) { return true; }
inline bool operator==(const HorizontalRule&, const HorizontalRule&) { return true; }
inline bool operator==(const Quote& a, const Quote& b) { return a.attrs == b.attrs; }
inline bool operator==(const Text& a, const Text& b) {
  return a.text == b.text && a.marks == b.marks;
}
}  // namespace node

using DocNodeVariant =
    std::variant<node::Paragraph, node::Heading, node::BulletList, node::OrderedList,
                 node::ListItem, node::Blockquote, node::CodeBlock, node::HardBreak,
                 node::HorizontalRule, node::Signature, node::Quote, node::Decision, node::Text>;

// One block or inline node, tagged by "type". A class of its own (rather than an alias of
// the variant) so that nodes can hold lists of nodes.
struct DocNode : DocNodeVariant {
  using DocNodeVariant::DocNodeVariant;
  using DocNodeVariant::operator=;
  DocNode() = default;
  friend bool operator==(const DocNode& a, const DocNode& b) {
    return static_cast<const DocNodeVariant&>(a) == static_cast<const DocNodeVariant&>(b);
  }
};
ORVEL_CONTRACT_TYPE(DocNode);

// The document root: {"type": "doc", "content": [...]}.
struct DocV1 {
  DocTag type = DocTag::kDoc;
  DocContent content;
  friend bool operator==(const DocV1&, const DocV1&) = default;
};
ORVEL_CONTRACT_TYPE(DocV1);

// The stored text of a document (the doc_json columns). A writer failure, which a document
// read from JSON cannot meet, is INTERNAL "json encoding failed", not retryable.
[[nodiscard]] std::expected<std::string, error::ApiError> doc_text(const DocV1& doc);

}  // namespace orvel::contract::docv1

// The union builder sizes the variant through its class.
template <>
struct std::variant_size<orvel::contract::docv1::DocNode>
    : std::variant_size<orvel::contract::docv1::DocNodeVariant> {};
