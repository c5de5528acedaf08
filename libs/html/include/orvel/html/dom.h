// dom.h: the one walk over parsed message HTML. Every HTML stage parses its input once and
// runs `rewrite` (or `rewrite_doc`) with its own Visitor; the walk owns the order, the element
// numbering, the ancestor context, the serialisation and the escaping.
//
//   struct DropImages : dom::Visitor {
//     dom::OpenResult open(std::uint32_t, std::string_view name, dom::Attrs&, const dom::Ctx&)
//     override {
//       return {.action = name == "img" ? dom::ElementAction{dom::Drop{}} : dom::Keep{}};
//     }
//   };
//   std::string out = dom::rewrite(html, visitor);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::html::dom {

// An element's attributes as (name, value) pairs, in the parser's order; visitors edit it.
using Attr = std::pair<std::string, std::string>;
using Attrs = std::vector<Attr>;

// The local names of the elements the walk is inside, outermost first.
struct Ctx {
  std::vector<std::string> names;
  // True when any entered element has exactly this name.
  [[nodiscard]] bool inside(std::string_view name) const;
};

// What happens to an element.
struct Keep {};    // start tag, children, end tag
struct Drop {};    // nothing for the whole subtree
struct Unwrap {};  // no tags, children walked in its place
struct Replace {   // the raw HTML in place of the whole subtree
  std::string html;
};
using ElementAction = std::variant<Keep, Drop, Unwrap, Replace>;

struct OpenResult {
  // When present: a wrapper div with these attributes opens just before the element, unless
  // one is already open under the same parent; it closes at the end of that parent.
  std::optional<Attrs> wrap;
  ElementAction action = Keep{};
};

// What is written for a text node.
struct KeepText {};   // the node's own text, escaped
struct ReplaceText {  // this text, escaped
  std::string text;
};
struct RawHtml {  // this HTML, unescaped
  std::string html;
};
// Text and small elements of text in its place, written as
// `<tag attrs>text</tag>` (attributes sorted) or, with an empty tag, as the escaped text.
struct Span {
  std::string tag;
  Attrs attrs;
  std::string text;
};
struct Spans {
  std::vector<Span> spans;
};
using TextOut = std::variant<KeepText, ReplaceText, RawHtml, Spans>;

class Node;

class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual OpenResult open(std::uint32_t index, std::string_view name, Attrs& attrs,
                          const Ctx& ctx) = 0;
  // A replacement for plain text, or nothing to keep it; reached through the default text_out.
  virtual std::optional<std::string> text(std::string_view text, const Ctx& ctx);
  virtual TextOut text_out(std::string_view text, const Ctx& ctx);
  // Called at the end of every element that was kept or unwrapped (void ones at once).
  virtual void close(std::uint32_t index, std::string_view name, const Ctx& ctx);
  // True when open() would keep the element with its attributes untouched: the walk then keeps
  // it without calling open() or copying its attributes, so what open() would have recorded is
  // recorded here. False must leave everything for open().
  virtual bool keeps_as_is(std::uint32_t index, std::string_view name, const Node& node);
};

namespace detail {
struct State;
struct Access;
}  // namespace detail

enum class NodeKind { kDocument, kDoctype, kComment, kText, kElement, kProcessingInstruction };

// A read-only handle on a node of a parsed Document; valid while the Document lives. A parsed
// tree is used by one thread at a time.
class Node {
 public:
  Node() = default;
  explicit operator bool() const { return raw_ != nullptr; }
  bool operator==(const Node& other) const { return raw_ == other.raw_; }

  [[nodiscard]] NodeKind kind() const;
  [[nodiscard]] bool is_element() const { return kind() == NodeKind::kElement; }
  // Local name: lower case for HTML elements, the parser's case for foreign ones.
  [[nodiscard]] std::string_view name() const;
  [[nodiscard]] Attrs attrs() const;
  [[nodiscard]] std::optional<std::string_view> attr(std::string_view name) const;
  [[nodiscard]] bool has_attr(std::string_view name) const { return attr(name).has_value(); }
  // Character data of a text node; empty for other kinds.
  [[nodiscard]] std::string_view text() const;

  [[nodiscard]] Node parent() const;
  [[nodiscard]] Node first_child() const;
  [[nodiscard]] Node last_child() const;
  [[nodiscard]] Node next_sibling() const;
  [[nodiscard]] Node prev_sibling() const;

  [[nodiscard]] const void* raw() const { return raw_; }
  static Node from_raw(const void* raw) {
    Node n;
    n.raw_ = raw;
    return n;
  }

 private:
  const void* raw_ = nullptr;
};

// A parsed document or fragment. Its memory is one arena released at once, so no input depth
// can overflow a recursive free. A tree a display stage built from another one shares memory
// with it, so either may outlive the other.
class Document {
 public:
  // Parses a fragment in the body context: everything ends up under one `html` element.
  static Document parse_fragment(std::string_view html);
  // Parses a whole document (html, head and body are implied when missing).
  static Document parse_document(std::string_view html);

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The tree's root node (of kind kDocument).
  [[nodiscard]] Node root() const;
  // Whether the parser gave up on the input (a check of its own failed on it). The tree then
  // holds the input's text without its markup, below html (and head and body for a document),
  // so that a reader of it goes on with the words; a caller that must not lose the markup,
  // such as the send, refuses the input instead.
  [[nodiscard]] bool parse_failed() const;
  // The first element child of the root: the `html` element.
  [[nodiscard]] Node html() const;

 private:
  friend struct detail::Access;
  explicit Document(std::shared_ptr<detail::State> state);
  static std::shared_ptr<detail::State> parse(std::string_view html, bool fragment);
  std::shared_ptr<detail::State> state_;
};

// A fragment parse that the readers of one text share instead of each parsing it again.
using SharedDocument = std::shared_ptr<const Document>;
// The fragment parse of `html`: `known` when the parser read exactly this text as a fragment
// into it (and did not give up), a new parse otherwise.
[[nodiscard]] SharedDocument fragment_of(std::string_view html,
                                         const SharedDocument& known = nullptr);

// Parses `html` as a fragment and runs rewrite_doc over it.
[[nodiscard]] std::string rewrite(std::string_view html, Visitor& visitor);
// Walks an already parsed tree from the first child of its `html` element and writes HTML with
// sorted attributes and no comments, doctypes or processing instructions.
[[nodiscard]] std::string rewrite_doc(const Document& doc, Visitor& visitor);

// Appends text with &, <, > and U+00A0 escaped.
void escape_text(std::string_view text, std::string& out);
// Appends an attribute value with &, the double quote and U+00A0 escaped.
void escape_attr(std::string_view text, std::string& out);

// The value of the first attribute with exactly this name.
[[nodiscard]] std::optional<std::string> get(const Attrs& attrs, std::string_view name);
// Replaces the value of the first attribute with this name, or appends the pair.
void set(Attrs& attrs, std::string_view name, std::string_view value);
// Removes every attribute with this name, keeping the order of the others.
void remove(Attrs& attrs, std::string_view name);

// Every element below `node` in document order, with its depth (1 for a child).
[[nodiscard]] std::vector<std::pair<Node, std::size_t>> elements_below(Node node);
[[nodiscard]] std::size_t element_count_below(Node node);
// All text below `node` in document order, concatenated; no recursion, so any depth is safe.
[[nodiscard]] std::string text_content(Node node);

// Base64 (standard and URL-safe alphabets, white space skipped, padding optional) decoded to
// at most `cap` bytes; nothing for invalid input or output over the cap.
[[nodiscard]] std::optional<std::string> decode_base64_capped(std::string_view text,
                                                              std::size_t cap);

}  // namespace orvel::html::dom

namespace orvel::html {
// The name the rendering stage uses for dom::decode_base64_capped.
[[nodiscard]] inline std::optional<std::string> base64_decode_limited(std::string_view text,
                                                                      std::size_t limit) {
  return dom::decode_base64_capped(text, limit);
}
}  // namespace orvel::html
