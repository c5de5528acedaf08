// The arena tree behind dom::Node, and the stage form of the walk: a visitor's output built as a
// new tree (instead of text) and brought into the shape the parser would give that text, so the
// display stages pass one tree along instead of writing and parsing HTML between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/html/dom.h"

namespace orvel::html::dom::detail {

struct AttrView {
  std::string_view name;
  std::string_view value;
};

enum ItemFlag : std::uint8_t {
  kForeign = 1,  // an element outside the HTML namespace
  kRaw = 4,      // a comment-kind item holding HTML written as it is
};

// One node of a tree; lives in its document's arena.
struct Item {
  NodeKind kind = NodeKind::kText;
  std::uint8_t flags = 0;
  std::string_view name;  // elements: the local name
  std::string_view text;  // text, comments and raw HTML
  AttrView* attrs = nullptr;
  std::uint32_t attr_count = 0;
  Item* parent = nullptr;
  Item* first = nullptr;
  Item* last = nullptr;
  Item* next = nullptr;
  Item* prev = nullptr;
};

// A bump allocator; everything goes when the arena goes, so no depth can overflow a free.
// Its chunks go back to a small process-wide pool: a render builds several trees on a thread
// of its own, and memory fresh from the system costs a page fault per page.
class Arena {
 public:
  Arena() = default;
  ~Arena();
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  // Inline: the parser and every stage allocate many small pieces, most from the current chunk.
  void* allocate(std::size_t size) {
    size = (size + (size == 0 ? 1 : 0) + kAlign - 1) & ~(kAlign - 1);
    if (current_ != nullptr && size <= kChunk - used_ && size <= kChunk / 4) {
      void* p = current_ + used_;
      used_ += size;
      return p;
    }
    return allocate_new(size);
  }
  // A zeroed piece. The parser asks for thousands of small ones: the current chunk is zeroed
  // ahead of them in blocks, one large clear instead of one small clear per piece.
  void* allocate_zeroed(std::size_t size) {
    size = (size + (size == 0 ? 1 : 0) + kAlign - 1) & ~(kAlign - 1);
    if (current_ == nullptr || size > kChunk - used_ || size > kChunk / 4)
      return allocate_new_zeroed(size);
    std::byte* p = current_ + used_;
    if (zeroed_chunk_ != current_ || zeroed_end_ < p) {
      zeroed_chunk_ = current_;
      zeroed_end_ = p;
    }
    if (p + size > zeroed_end_) zero_ahead(p + size);
    used_ += size;
    return p;
  }
  std::string_view copy(std::string_view text);
  Item* item() { return new (allocate(sizeof(Item))) Item(); }

 private:
  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kChunk = 256 * 1024;
  static constexpr std::size_t kZeroBlock = 8 * 1024;
  // A large piece, or a piece from a new chunk; `size` is aligned.
  void* allocate_new(std::size_t size);
  void* allocate_new_zeroed(std::size_t size);
  // Zeroes the current chunk from `zeroed_end_` to at least `end`, a block at a time.
  void zero_ahead(std::byte* end);
  std::vector<std::unique_ptr<std::byte[]>> chunks_;  // kChunk bytes each
  std::vector<std::unique_ptr<std::byte[]>> large_;   // one allocation each
  std::byte* current_ = nullptr;
  std::size_t used_ = 0;
  // The bytes of `zeroed_chunk_` from its first unused byte up to `zeroed_end_` are zero.
  std::byte* zeroed_chunk_ = nullptr;
  std::byte* zeroed_end_ = nullptr;
};

// What a parsed document knows of itself beyond its tree.
struct Shape {
  // Nothing in it that the fast reading of a stage's output may get wrong: no foreign content,
  // no elements parsed differently in a fragment, no foster parenting, no carriage returns,
  // controls or non-characters in text or values.
  bool plain = true;
  // Only the start of the source up to here was read before the body began (documents only).
  std::size_t before_body = 0;
  // Counted as the parser's tree is copied, so that sizing a parsed document needs no walk of
  // its own; a tree built otherwise leaves `counted` unset.
  bool counted = false;
  std::uint64_t elements = 0;
  std::uint64_t max_depth = 0;  // deepest element nesting, the element itself included
};

struct State {
  std::string source;
  Arena arena;
  Item* root = nullptr;
  Shape shape;
  // The parser stopped on one of its own checks; the tree holds the source's text alone.
  bool parse_failed = false;
  // The parser read `source` as a fragment into this tree.
  bool parsed_fragment = false;
  // Documents whose strings this tree points into.
  std::vector<std::shared_ptr<const State>> keep;
};

struct Access {
  static const State& state(const Document& doc) { return *doc.state_; }
  static std::shared_ptr<const State> share(const Document& doc) { return doc.state_; }
  static Document make(std::shared_ptr<State> state) { return Document(std::move(state)); }
};

inline Item* item_of(Node node) { return static_cast<Item*>(const_cast<void*>(node.raw())); }
inline Node node_of(const Item* item) { return Node::from_raw(item); }

// A stage's output as a tree, before it is read back.
struct Written {
  std::shared_ptr<State> state;
  // Something in it only the parser reads back exactly (raw HTML, a scope-changing unwrap...).
  bool needs_parser = false;
};

// The walk of `doc` with `visitor`, built as a tree.
[[nodiscard]] Written write(const Document& doc, Visitor& visitor);
// The same walk with its output thrown away, for visitors that only record.
void visit(const Document& doc, Visitor& visitor);
// The text rewrite_doc would have written for the same walk.
[[nodiscard]] std::string serialize(const Written& written);
// The same text, appended to `out`.
void serialize_to(const Written& written, std::string& out);
// The text up to and including the start tag of the first top-level body element; all of it
// when there is none.
[[nodiscard]] std::string serialize_through_body(const Written& written);
// The written tree as Document::parse_fragment would read its text: directly when it is plain,
// through the parser otherwise, or always when `through_parser`.
[[nodiscard]] Document reread(Written written, bool through_parser);

// The elements parse_fragment would find below its root for a document's source, in order;
// nothing when only the parser can tell.
[[nodiscard]] std::optional<std::vector<Node>> fragment_elements(const Document& doc);

}  // namespace orvel::html::dom::detail
