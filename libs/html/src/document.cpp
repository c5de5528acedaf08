// The parsed tree: gumbo parses into an arena of ours and its tree is copied once into our own
// items in the same arena; gumbo's own (recursive) destroy is never called, the arena is
// released in one go, whatever the nesting depth.
#include <gumbo.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dom_tree.h"
#include "dom_walk.h"
#include "orvel/base/ascii.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/html/dom.h"
#include "orvel/html/prescan.h"

namespace {

// Gumbo's own checks stay compiled in, and one that fails ends only the parse it fired in: the
// build renames their failure call to the function below, which jumps back to where the parse
// began. Nothing is lost by leaving gumbo half-way: all it allocated is in the tree's arena,
// which goes with the tree, and it keeps no state between parses.
struct ParseGuard {
  std::jmp_buf* active = nullptr;
  const char* check = nullptr;
  const char* file = nullptr;
  unsigned line = 0;
};
thread_local ParseGuard parse_guard;

}  // namespace

extern "C" [[noreturn]] void orvel_gumbo_check_failed(const char* check, const char* file,
                                                      unsigned line, const char*) {
  ParseGuard& guard = parse_guard;
  // A check outside a parse of ours cannot be contained.
  if (guard.active == nullptr) std::abort();
  guard.check = check;
  guard.file = file;
  guard.line = line;
  std::longjmp(*guard.active, 1);
}

namespace orvel::html::dom {
namespace detail {

namespace {

using ArenaChunk = std::unique_ptr<std::byte[]>;

// Chunks of trees that are gone, up to a bound (8 MiB), for the next trees to reuse.
class ChunkPool {
 public:
  static ChunkPool& shared() {
    static auto* pool = new ChunkPool();  // never destroyed: arenas may outlive statics
    return *pool;
  }

  ArenaChunk take(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        ArenaChunk chunk = std::move(free_.back());
        free_.pop_back();
        return chunk;
      }
    }
    return std::make_unique_for_overwrite<std::byte[]>(size);
  }

  void give(std::vector<ArenaChunk>& chunks) {
    std::lock_guard lock(mutex_);
    for (auto& chunk : chunks) {
      if (free_.size() >= kKept) break;
      free_.push_back(std::move(chunk));
    }
  }

 private:
  static constexpr std::size_t kKept = 32;
  std::mutex mutex_;
  std::vector<ArenaChunk> free_;
};

}  // namespace

Arena::~Arena() { ChunkPool::shared().give(chunks_); }

void* Arena::allocate_new(std::size_t size) {
  if (size > kChunk / 4) {
    large_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
    return large_.back().get();
  }
  if (current_ == nullptr || used_ + size > kChunk) {
    chunks_.push_back(ChunkPool::shared().take(kChunk));
    current_ = chunks_.back().get();
    used_ = 0;
  }
  void* p = current_ + used_;
  used_ += size;
  return p;
}

void* Arena::allocate_new_zeroed(std::size_t size) {
  void* p = allocate_new(size);
  std::memset(p, 0, size);
  return p;
}

void Arena::zero_ahead(std::byte* end) {
  const auto left = static_cast<std::size_t>(current_ + kChunk - zeroed_end_);
  const auto wanted = std::max(static_cast<std::size_t>(end - zeroed_end_), kZeroBlock);
  const std::size_t size = std::min(left, wanted);
  std::memset(zeroed_end_, 0, size);
  zeroed_end_ += size;
}

std::string_view Arena::copy(std::string_view text) {
  if (text.empty()) return {};
  auto* p = static_cast<char*>(allocate(text.size()));
  std::memcpy(p, text.data(), text.size());
  return {p, text.size()};
}

}  // namespace detail

namespace {

using detail::Item;

// What gumbo allocates from: the tree's arena, and how many pieces it has asked for so far.
struct GumboMemory {
  detail::Arena* arena;
  std::uint32_t pieces = 0;
};

// Gumbo leaves fields unset: a fragment's quirks mode in the document node, and reading it from
// recycled memory made fragment parses differ from run to run. Pieces the size of a node are
// cleared, and so is every piece asked for before the first token (the parser's, tokenizer's
// and output's own records). Its text buffers and vectors, most of the bytes it asks for, are
// written before they are read and are not cleared.
constexpr std::uint32_t kClearedFirstPieces = 32;

void* gumbo_alloc(void* self, std::size_t size) {
  auto& memory = *static_cast<GumboMemory*>(self);
  void* p = memory.arena->allocate(size);
  if (size == sizeof(GumboNode) || memory.pieces < kClearedFirstPieces) std::memset(p, 0, size);
  ++memory.pieces;
  return p;
}
void gumbo_free(void*, void*) {}

const GumboVector* children_of(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return &node->v.document.children;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return &node->v.element.children;
    default:
      return nullptr;
  }
}

NodeKind kind_of(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_DOCUMENT:
      return NodeKind::kDocument;
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return NodeKind::kElement;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      return NodeKind::kText;
    case GUMBO_NODE_COMMENT:
      return NodeKind::kComment;
  }
  return NodeKind::kComment;
}

// Characters the parser's reading of its input turns into U+FFFD: NUL, the controls but tab,
// line feed, form feed and carriage return, and the non-characters.
bool replaced_on_reading(char32_t cp) {
  return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r') ||
         (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

// The tag name a start tag's source text gives, as the tokenizer reads it: from the first "<"
// and ASCII letter (the text may begin with an end tag the tokenizer dropped, "</>") up to HTML
// white space, "/" or ">"; ASCII letters lower-cased, and U+FFFD for a NUL, a control or a
// non-character and for each damaged UTF-8 sequence. gumbo keeps only the source text, and its
// own reading of it cuts at C white space (a vertical tab too) and starts at a dropped tag.
// The name is the source's own bytes when they read as they are (`buffer` unused), else
// `buffer`.
std::string_view tag_name_read(std::string_view source, std::string& buffer) {
  std::size_t begin = 0;
  while (begin + 1 < source.size() &&
         !(source[begin] == '<' && base::ascii_is_alpha(source[begin + 1])))
    ++begin;
  if (begin + 1 >= source.size()) return {};
  ++begin;
  bool as_is = true;
  std::size_t pos = begin;
  while (pos < source.size()) {
    const char c = source[pos];
    if (base::ascii_is_html_space(c) || c == '/' || c == '>') break;
    const base::Utf8Char read = base::decode_utf8_lossy(source, pos);
    const bool replaced = !read.well_formed || replaced_on_reading(read.cp);
    const bool upper = c >= 'A' && c <= 'Z';
    if (as_is && (replaced || upper)) {
      as_is = false;
      buffer.assign(source.substr(begin, pos - begin));
    }
    if (!as_is) {
      if (replaced) {
        base::append_utf8(buffer, 0xFFFD);
      } else if (read.length == 1) {
        buffer += base::ascii_lower(c);
      } else {
        buffer.append(source.substr(pos, read.length));
      }
    }
    pos += read.length;
  }
  return as_is ? source.substr(begin, pos - begin) : std::string_view(buffer);
}

// Local name: lower case, but for the SVG names the parser gives their own case. An unknown
// name points into our copy of the source where it reads there as it is, else into the arena.
std::string_view name_of(const GumboElement& element, detail::Arena& arena) {
  const GumboTag tag = element.tag;
  const bool svg = element.tag_namespace == GUMBO_NAMESPACE_SVG;
  if (tag != GUMBO_TAG_UNKNOWN && !svg) return gumbo_normalized_tagname(tag);
  const std::string_view source(
      element.original_tag.data != nullptr ? element.original_tag.data : "",
      element.original_tag.length);
  std::string buffer;
  const std::string_view name = tag_name_read(source, buffer);
  if (svg && !name.empty()) {
    const GumboStringPiece piece{name.data(), name.size()};
    if (const char* adjusted = gumbo_normalize_svg_tagname(&piece)) return adjusted;
  }
  if (tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(tag);
  return name.data() == buffer.data() ? arena.copy(name) : name;
}

// Elements a fragment parse of written text may read differently from the tree they came from.
bool unsettled_name(std::string_view name) {
  return name == "noscript" || name == "plaintext" || name == "frameset" || name == "frame" ||
         name == "template";
}

constexpr unsigned kMovedFlags = GUMBO_INSERTION_ADOPTION_AGENCY_CLONED |
                                 GUMBO_INSERTION_ADOPTION_AGENCY_MOVED |
                                 GUMBO_INSERTION_FROM_ISINDEX;

// Text the parser reads back otherwise once written out: a carriage return (read as a line
// feed) or a character it reads as U+FFFD (a character reference puts those in the tree).
bool reads_back_otherwise(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = bytes[i];
    if (b >= 0x20 && b < 0x7F) continue;
    if (b < 0x80) {
      if (b != '\t' && b != '\n' && b != '\f') return true;
    } else if (b == 0xC2 || b == 0xEF || b >= 0xF0) {
      // Only these lead bytes start a C1 control or a non-character.
      const base::Utf8Char read = base::decode_utf8_lossy(text, i);
      if (read.well_formed && replaced_on_reading(read.cp)) return true;
      i += read.length - 1;
    }
  }
  return false;
}

void append_child(Item* parent, Item* child) {
  child->parent = parent;
  child->prev = parent->last;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->first = child;
  }
  parent->last = child;
}

std::size_t offset_of(const GumboNode* node) {
  switch (node->type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      return node->v.element.start_pos.offset;
    case GUMBO_NODE_DOCUMENT:
      return 0;
    default:
      return node->v.text.start_pos.offset;
  }
}

// Where the body's content begins in the source: what came before was read in the head modes.
std::size_t body_offset(const GumboNode* document, std::size_t size) {
  for (unsigned i = 0; i < document->v.document.children.length; ++i) {
    const auto* html = static_cast<const GumboNode*>(document->v.document.children.data[i]);
    if (html->type != GUMBO_NODE_ELEMENT) continue;
    for (unsigned k = 0; k < html->v.element.children.length; ++k) {
      const auto* body = static_cast<const GumboNode*>(html->v.element.children.data[k]);
      if (body->type != GUMBO_NODE_ELEMENT || body->v.element.tag != GUMBO_TAG_BODY) continue;
      if (body->v.element.children.length == 0) return size;
      return std::min(size,
                      offset_of(static_cast<const GumboNode*>(body->v.element.children.data[0])));
    }
  }
  return size;
}

// gumbo's tree of `text`, or null when one of its checks failed on it. Only C frames lie between
// here and the jump back, so no destructor is skipped.
GumboOutput* guarded_parse(const GumboOptions& options, const std::string& text) {
  std::jmp_buf jump;
  ParseGuard& guard = parse_guard;
  guard.active = &jump;
  if (setjmp(jump) != 0) {
    guard.active = nullptr;
    return nullptr;
  }
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  guard.active = nullptr;
  return output;
}

// A tree for HTML the parser stopped on: its text alone, below the elements every reader looks
// for (html, and head and body for a document).
Item* text_only_tree(std::string_view source, detail::Arena& arena, bool fragment) {
  Item* root = arena.item();
  root->kind = NodeKind::kDocument;
  auto element = [&](std::string_view name, Item* parent) {
    Item* item = arena.item();
    item->kind = NodeKind::kElement;
    item->name = name;
    append_child(parent, item);
    return item;
  };
  Item* parent = element("html", root);
  if (!fragment) {
    element("head", parent);
    parent = element("body", parent);
  }
  // The scan reads the words without a parser; its text may still carry the input's bad bytes.
  const std::string text = base::lossy_utf8(prescan::strip_tags(source));
  if (!text.empty()) {
    Item* item = arena.item();
    item->kind = NodeKind::kText;
    item->text = arena.copy(text);
    append_child(parent, item);
  }
  return root;
}

// Copies gumbo's tree into items, without recursion.
Item* convert(const GumboNode* document, detail::Arena& arena, detail::Shape& shape, bool quirks) {
  struct Step {
    const GumboNode* node;
    Item* parent;
    bool in_p;
    bool in_form;
    std::uint32_t depth;  // elements above
  };
  Item* root = nullptr;
  std::vector<Step> stack{{document, nullptr, false, false, 0}};
  while (!stack.empty()) {
    const Step step = stack.back();
    stack.pop_back();
    const GumboNode* node = step.node;
    Item* item = arena.item();
    item->kind = kind_of(node);
    bool in_p = step.in_p;
    bool in_form = step.in_form;
    std::uint32_t depth = step.depth;
    if (item->kind == NodeKind::kElement) {
      ++depth;
      ++shape.elements;
      shape.max_depth = std::max<std::uint64_t>(shape.max_depth, depth);
      const GumboElement& element = node->v.element;
      item->name = name_of(element, arena);
      if (element.tag_namespace != GUMBO_NAMESPACE_HTML) {
        item->flags |= detail::kForeign;
        shape.plain = false;
      }
      if (unsettled_name(item->name)) shape.plain = false;
      if (quirks && in_p && item->name == "table") shape.plain = false;
      // Shapes only the adoption of misnested formatting or a form left open build: written
      // out, they read back otherwise (foster parenting is found from the order, below).
      if ((node->parse_flags & kMovedFlags) != 0) shape.plain = false;
      if (item->name == "form" && (in_p || in_form)) shape.plain = false;
      in_p = in_p || item->name == "p";
      in_form = in_form || item->name == "form";
      const GumboVector& list = element.attributes;
      if (list.length > 0) {
        item->attrs =
            static_cast<detail::AttrView*>(arena.allocate(sizeof(detail::AttrView) * list.length));
        item->attr_count = list.length;
        for (unsigned i = 0; i < list.length; ++i) {
          const auto* attr = static_cast<const GumboAttribute*>(list.data[i]);
          item->attrs[i] = {attr->name, attr->value};
          if (reads_back_otherwise(item->attrs[i].value)) shape.plain = false;
        }
      }
    } else if (item->kind != NodeKind::kDocument) {
      item->text = node->v.text.text;
      if (item->kind == NodeKind::kText && reads_back_otherwise(item->text)) shape.plain = false;
    }
    if (step.parent == nullptr) {
      root = item;
    } else {
      append_child(step.parent, item);
    }
    if (const GumboVector* children = children_of(node)) {
      const GumboNode* after = nullptr;
      for (unsigned i = children->length; i > 0; --i) {
        const auto* child = static_cast<const GumboNode*>(children->data[i - 1]);
        // gumbo does not mark foster parenting: a node in front of a sibling that began earlier
        // in the source was moved there (before its table). Written out, such a tree may read
        // back otherwise (an anchor or a paragraph put inside one of its own kind).
        if (after != nullptr && offset_of(child) > offset_of(after)) shape.plain = false;
        after = child;
        stack.push_back({child, item, in_p, in_form, depth});
      }
    }
  }
  shape.counted = true;
  return root;
}

Item* item_at(Node node) { return detail::item_of(node); }

}  // namespace

Document::Document(std::shared_ptr<detail::State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse_fragment(std::string_view html) { return Document(parse(html, true)); }

Document Document::parse_document(std::string_view html) { return Document(parse(html, false)); }

// Parses with gumbo into the state's arena; a fragment is parsed in the body context.
std::shared_ptr<detail::State> Document::parse(std::string_view html, bool fragment) {
  auto state = std::make_shared<detail::State>();
  state->source.assign(html);
  state->parsed_fragment = fragment;
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &gumbo_alloc;
  options.deallocator = &gumbo_free;
  GumboMemory memory{&state->arena};
  options.userdata = &memory;
  options.max_errors = 0;
  if (fragment) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  GumboOutput* output = guarded_parse(options, state->source);
  if (output == nullptr) {
    const ParseGuard& guard = parse_guard;
    log::warn("orvel_html::dom", "the HTML parser stopped on its own check; read as text",
              {{"check", guard.check != nullptr ? guard.check : ""},
               {"at", std::string(guard.file != nullptr ? guard.file : "") + ":" +
                          std::to_string(guard.line)},
               {"bytes", state->source.size()}});
    state->parse_failed = true;
    state->shape.plain = false;
    state->root = text_only_tree(state->source, state->arena, fragment);
    return state;
  }
  const bool quirks =
      !fragment && output->document->v.document.doc_type_quirks_mode != GUMBO_DOCTYPE_NO_QUIRKS;
  state->root = convert(output->document, state->arena, state->shape, quirks);
  state->shape.before_body = fragment ? 0 : body_offset(output->document, state->source.size());
  return state;
}

SharedDocument fragment_of(std::string_view html, const SharedDocument& known) {
  if (known) {
    const detail::State& state = detail::Access::state(*known);
    // A failed parse is made again, so that its warning is logged as often as before.
    if (state.parsed_fragment && !state.parse_failed && state.source == html) return known;
  }
  return std::make_shared<const Document>(Document::parse_fragment(html));
}

Node Document::root() const { return detail::node_of(state_->root); }

bool Document::parse_failed() const { return state_->parse_failed; }

Node Document::html() const {
  for (Node child = root().first_child(); child; child = child.next_sibling()) {
    if (child.is_element()) return child;
  }
  return {};
}

NodeKind Node::kind() const { return item_at(*this)->kind; }

std::string_view Node::name() const { return item_at(*this)->name; }

Attrs Node::attrs() const {
  Attrs out;
  const Item* item = item_at(*this);
  out.reserve(item->attr_count);
  for (std::uint32_t i = 0; i < item->attr_count; ++i)
    out.emplace_back(item->attrs[i].name, item->attrs[i].value);
  return out;
}

namespace {

// `to` holds `text` afterwards. Inline and without the checks of a general assign (the text
// cannot be the string's own): the walks copy every attribute of every element.
void copy_into(std::string& to, std::string_view text) {
  to.resize_and_overwrite(text.size(), [text](char* p, std::size_t) {
    if (!text.empty()) std::memcpy(p, text.data(), text.size());
    return text.size();
  });
}

}  // namespace

void walk::read_attrs(Node node, Attrs& out, Attrs& spare) {
  const Item* item = item_at(node);
  // Pairs the list no longer needs wait in `spare` with their memory, for the next longer list.
  while (out.size() > item->attr_count) {
    spare.push_back(std::move(out.back()));
    out.pop_back();
  }
  for (std::uint32_t i = 0; i < item->attr_count; ++i) {
    const detail::AttrView& attr = item->attrs[i];
    if (i == out.size()) {
      if (spare.empty()) {
        out.emplace_back(attr.name, attr.value);
        continue;
      }
      out.push_back(std::move(spare.back()));
      spare.pop_back();
    }
    copy_into(out[i].first, attr.name);
    copy_into(out[i].second, attr.value);
  }
}

std::span<const detail::AttrView> walk::attr_views(Node node) {
  const Item* item = item_at(node);
  return {item->attrs, item->attr_count};
}

std::optional<std::string_view> Node::attr(std::string_view name) const {
  const Item* item = item_at(*this);
  for (std::uint32_t i = 0; i < item->attr_count; ++i)
    if (walk::same_name(item->attrs[i].name, name)) return item->attrs[i].value;
  return std::nullopt;
}

std::string_view Node::text() const {
  const Item* item = item_at(*this);
  return item->kind == NodeKind::kText || item->kind == NodeKind::kComment ? item->text
                                                                           : std::string_view{};
}

Node Node::parent() const { return detail::node_of(item_at(*this)->parent); }
Node Node::first_child() const { return detail::node_of(item_at(*this)->first); }
Node Node::last_child() const { return detail::node_of(item_at(*this)->last); }
Node Node::next_sibling() const { return detail::node_of(item_at(*this)->next); }
Node Node::prev_sibling() const { return detail::node_of(item_at(*this)->prev); }

}  // namespace orvel::html::dom
