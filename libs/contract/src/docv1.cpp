// Declarations of the draft document: the root, its nodes, marks and attribute records.
#include "orvel/contract/docv1.h"
#include "orvel/contract/catalogue.h"

#include <array>
#include <string_view>

namespace orvel::contract::docv1 {

ORVEL_CONTRACT_TYPE(DocTag) {
  // With a single name in the list, read_enum_value finds index 0 for "doc" and raises an
  // unknown-variant error for any other text.
  static constexpr std::array<std::string_view, 1> kNames = {"doc"};
  // The static local is built on the first call and reused afterwards. C++ makes that
  // initialisation thread-safe, so concurrent first calls still build it once.
  static const TypeInfo info = EnumBuilder<DocTag>("DocTag")
                                   .values(kNames)
                                   .describe("The tag of a document root: always \"doc\".")
                                   .build();
  return info;
}

// ---- attributes ---------------------------------------------------------------------------

ORVEL_CONTRACT_TYPE(HeadingAttrs) {
  // The presence is spelled out because the description comes after it in the argument list. With
  // kRequired, read_record raises a missing-field error when the key is absent, unless the
  // member's type is itself optional.
  static const TypeInfo info =
      RecordBuilder<HeadingAttrs>("HeadingAttrs")
          .field("level", &HeadingAttrs::level, Presence::kRequired, "The heading level, 1 to 3.")
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OrderedListAttrs) {
  // DocNode declares the attrs of an OrderedList with kOptional, so a list node may leave out this
  // whole record or give null for it.
  static const TypeInfo info = RecordBuilder<OrderedListAttrs>("OrderedListAttrs")
                                   .field("start", &OrderedListAttrs::start)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(SignatureAttrs) {
  // An absent or null signatureId is accepted. In the array form it still needs its place:
  // kOptional is not among the presences that defaulted_in_array lets a short array leave out.
  static const TypeInfo info =
      RecordBuilder<SignatureAttrs>("SignatureAttrs")
          .field("signatureId", &SignatureAttrs::signature_id, Presence::kOptional)
          .field("fromAddress", &SignatureAttrs::from_address)
          .field("edited", &SignatureAttrs::edited)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(QuoteAttrs) {
  // read_record matches an object by key but an array by position, so where the array form is
  // allowed, the order of these field calls is part of the accepted input.
  static const TypeInfo info = RecordBuilder<QuoteAttrs>("QuoteAttrs")
                                   .field("messageId", &QuoteAttrs::message_id)
                                   .field("collapsed", &QuoteAttrs::collapsed)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(DecisionAttrs) {
  static const TypeInfo info = RecordBuilder<DecisionAttrs>("DecisionAttrs")
                                   .field("commitmentId", &DecisionAttrs::commitment_id)
                                   .build();
  return info;
}

ORVEL_CONTRACT_TYPE(LinkAttrs) {
  static const TypeInfo info =
      RecordBuilder<LinkAttrs>("LinkAttrs").field("href", &LinkAttrs::href).build();
  return info;
}

ORVEL_CONTRACT_TYPE(ColorAttrs) {
  static const TypeInfo info = RecordBuilder<ColorAttrs>("ColorAttrs")
                                   .field("color", &ColorAttrs::color)
                                   .describe("A colour \"#rrggbb\", of text or of a highlight.")
                                   .build();
  return info;
}

// ---- marks and nodes ----------------------------------------------------------------------

namespace mark {
ORVEL_CONTRACT_TYPE(Mark) {
  // A field call belongs to the variant call before it, so an attrs line must stay directly below
  // its own mark. Bold, italic, underline, strike and code declare no fields.
  static const TypeInfo info = UnionBuilder<Mark>("Mark")
                                   .tags_by_name()
                                   .variant<Bold>("bold", "Bold")
                                   .variant<Italic>("italic", "Italic")
                                   .variant<Underline>("underline", "Underline")
                                   .variant<Strike>("strike", "Strike")
                                   .variant<Code>("code", "Code")
                                   .variant<Link>("link", "Link")
                                   .field("attrs", &Link::attrs)
                                   .variant<Color>("color", "Color")
                                   .field("attrs", &Color::attrs)
                                   .variant<Highlight>("highlight", "Highlight")
                                   .field("attrs", &Highlight::attrs)
                                   .build();
  return info;
}
}  // namespace mark

namespace node {
// Comparing content compares the child nodes in turn, so equality is deep: it recurses through the
// tree, and a difference far down makes the outer nodes unequal.
bool operator==(const Paragraph& a, const Paragraph& b) { return a.content == b.content; }
// The attributes are compared first, so two headings that differ there are told apart without
// walking their children.
bool operator==(const Heading& a, const Heading& b) {
  return a.attrs == b.attrs && a.content == b.content;
}
bool operator==(const BulletList& a, const BulletList& b) { return a.content == b.content; }
bool operator==(const OrderedList& a, const OrderedList& b) {
  return a.attrs == b.attrs && a.content == b.content;
}
bool operator==(const ListItem& a, const ListItem& b) { return a.content == b.content; }
bool operator==(const Blockquote& a, const Blockquote& b) { return a.content == b.content; }
bool operator==(const CodeBlock& a, const CodeBlock& b) { return a.content == b.content; }
bool operator==(const Signature& a, const Signature& b) {
  return a.attrs == b.attrs && a.content == b.content;
}
bool operator==(const Decision& a, const Decision& b) {
  return a.attrs == b.attrs && a.content == b.content;
}
}  // namespace node

// The declaration refers to itself, since content lists hold nodes again. This works because the
// reader fetches a field's type through the call f.type() while it walks, not while this static is
// still being built.
ORVEL_CONTRACT_TYPE(DocNode) {
  using namespace node;
  // "content" and "marks" read as empty lists when absent, refuse null, and are always written.
  constexpr Presence kList = Presence::kDefaulted;
  // Nodes nest freely, so depth is bounded by the nesting check of the inputs, not by this
  // declaration. A node takes at least two JSON levels, its object and its content array: a text
  // in a paragraph in a listItem in a bulletList opens at level 9 or deeper, counting the document
  // object as 1. Strictness::kLenient is written out where a description has to follow it; for a
  // record it means that unknown keys are skipped.
  static const TypeInfo info =
      UnionBuilder<DocNode>("DocNode")
          .tags_by_name()
          .variant<Paragraph>("paragraph", "Paragraph")
          .field("content", &Paragraph::content, kList)
          .variant<Heading>("heading", "Heading")
          .field("attrs", &Heading::attrs)
          .field("content", &Heading::content, kList)
          .variant<BulletList>("bulletList", "BulletList")
          .field("content", &BulletList::content, kList)
          .variant<OrderedList>("orderedList", "OrderedList")
          .field("attrs", &OrderedList::attrs, Presence::kOptional)
          .field("content", &OrderedList::content, kList)
          .variant<ListItem>("listItem", "ListItem")
          .field("content", &ListItem::content, kList)
          .variant<Blockquote>("blockquote", "Blockquote")
          .field("content", &Blockquote::content, kList)
          .variant<CodeBlock>("codeBlock", "CodeBlock", Strictness::kLenient,
                              "A monospace block for code or logs. Its children are text nodes "
                              "without marks; lines are separated by \"\\n\" inside the text, "
                              "not by hardBreak nodes.")
          .field("content", &CodeBlock::content, kList)
          .variant<HardBreak>("hardBreak", "HardBreak")
          .variant<HorizontalRule>("horizontalRule", "HorizontalRule")
          .variant<Signature>("signature", "Signature", Strictness::kLenient,
                              "The editable signature block. When the draft's From address "
                              "changes, it is swapped for the new identity's signature only if "
                              "`edited` is false.")
          .field("attrs", &Signature::attrs)
          .field("content", &Signature::content, kList)
          .variant<Quote>("quote", "Quote", Strictness::kLenient,
                          "A reference to the sanitised quoted HTML of an earlier message, "
                          "which the core holds; no content. Exported verbatim as the "
                          "provider's quote block.")
          .field("attrs", &Quote::attrs)
          .variant<Decision>("decision", "Decision", Strictness::kLenient,
                             "An unresolved commitment that AI wrote into the draft; the draft "
                             "cannot be sent while such a marker is unresolved.")
          .field("attrs", &Decision::attrs)
          .field("content", &Decision::content, kList)
          .variant<Text>("text", "Text")
          .field("text", &Text::text)
          .field("marks", &Text::marks, kList)
          .describe(
              "A block or inline node of a draft document. Any node may stand in any content "
              "list; what the editor and the converters accept is theirs to decide.")
          .build();
  return info;
}

// The content member uses the same presence as the content lists of the nodes: {"type":"doc"} is
// accepted and leaves the member as constructed, while "content": null is refused, because
// read_field takes null as empty just for kOptional and kOmitEmpty.
ORVEL_CONTRACT_TYPE(DocV1) {
  static const TypeInfo info =
      RecordBuilder<DocV1>("DocV1")
          .field("type", &DocV1::type)
          .field("content", &DocV1::content, Presence::kDefaulted)
          .describe(
              "A draft or signature document: a tree of block and inline nodes with marks on "
              "runs of text.")
          .build();
  return info;
}

// Writes the document as JSON text through the declarations above. The caller gets either the text
// or one fixed error.
std::expected<std::string, error::ApiError> doc_text(const DocV1& doc) {
  auto text = to_text(doc);
  // The cause reported by to_text is dropped. The caller sees kInternal with retryable set to
  // false, so it is told not to repeat the call.
  if (!text) {
    return std::unexpected(
        error::ApiError{error::ErrorCode::kInternal, "json encoding failed", false});
  }
  // The result is a local that ends here, so its string is moved out instead of copied.
  return std::move(*text);
}

}  // namespace orvel::contract::docv1

namespace orvel::contract {

// Registration order can decide names: as register_engine_types notes for Patch, the first type
// added keeps the plain definition name. Keep this in mind before reordering or inserting a type
// whose name another one shares.
void register_document_types(Catalogue& catalogue) {
  catalogue.add<docv1::DocV1>();
  catalogue.add<docv1::DocTag>();
  catalogue.add<docv1::DocNode>();
  catalogue.add<docv1::Mark>();
  catalogue.add<docv1::HeadingAttrs>();
  catalogue.add<docv1::OrderedListAttrs>();
  catalogue.add<docv1::SignatureAttrs>();
  catalogue.add<docv1::QuoteAttrs>();
  catalogue.add<docv1::DecisionAttrs>();
  catalogue.add<docv1::LinkAttrs>();
  catalogue.add<docv1::ColorAttrs>();
}

}  // namespace orvel::contract
