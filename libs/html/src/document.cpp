// The parsed tree over gumbo. gumbo allocates through an arena of ours and its own (recursive)
// destroy is never called: the arena is released in one go, whatever the nesting depth.
#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/html/dom.h"

namespace orvel::html::dom {
namespace {

// A bump allocator; frees are no-ops and everything goes when the arena goes.
class Arena {
 public:
  void* allocate(std::size_t size) {
    size = (size + kAlign - 1) & ~(kAlign - 1);
    if (size > kChunk / 4) {
      chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(size));
      return chunks_.back().get();
    }
    if (used_ + size > kChunk || chunks_.empty() || current_ == nullptr) {
      chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(kChunk));
      current_ = chunks_.back().get();
      used_ = 0;
    }
    void* p = current_ + used_;
    used_ += size;
    return p;
  }

  static void* gumbo_alloc(void* self, std::size_t size) {
    return static_cast<Arena*>(self)->allocate(size == 0 ? 1 : size);
  }
  static void gumbo_free(void*, void*) {}

 private:
  static constexpr std::size_t kAlign = 16;
  static constexpr std::size_t kChunk = 256 * 1024;
  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* current_ = nullptr;
  std::size_t used_ = 0;
};

const GumboNode* as_gumbo(const void* raw) { return static_cast<const GumboNode*>(raw); }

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

Node child_at(const GumboNode* parent, std::size_t index) {
  const GumboVector* children = children_of(parent);
  if (children == nullptr || index >= children->length) return {};
  return Node::from_raw(children->data[index]);
}

bool is_gumbo_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

}  // namespace

struct Document::State {
  std::string source;
  Arena arena;
  GumboOutput* output = nullptr;
};

Document::Document(std::unique_ptr<State> state) : state_(std::move(state)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Document Document::parse_fragment(std::string_view html) { return Document(parse(html, true)); }

Document Document::parse_document(std::string_view html) { return Document(parse(html, false)); }

// Parses with gumbo into an arena of the state's own; a fragment is parsed in the body context.
std::unique_ptr<Document::State> Document::parse(std::string_view html, bool fragment) {
  auto state = std::make_unique<Document::State>();
  state->source.assign(html);
  GumboOptions options = kGumboDefaultOptions;
  options.allocator = &Arena::gumbo_alloc;
  options.deallocator = &Arena::gumbo_free;
  options.userdata = &state->arena;
  options.max_errors = 0;
  if (fragment) {
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  }
  state->output = gumbo_parse_with_options(&options, state->source.data(), state->source.size());
  return state;
}

Node Document::root() const { return Node::from_raw(state_->output->document); }

Node Document::html() const {
  for (Node child = root().first_child(); child; child = child.next_sibling()) {
    if (child.is_element()) return child;
  }
  return {};
}

NodeKind Node::kind() const {
  switch (as_gumbo(raw_)->type) {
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

std::string_view Node::name() const {
  const GumboNode* node = as_gumbo(raw_);
  if (!is_gumbo_element(node)) return {};
  const GumboElement& element = node->v.element;
  GumboStringPiece piece = element.original_tag;
  if (piece.length > 0) gumbo_tag_from_original_text(&piece);
  if (element.tag_namespace == GUMBO_NAMESPACE_SVG && piece.length > 0) {
    if (const char* svg = gumbo_normalize_svg_tagname(&piece)) return svg;
  }
  if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
  // Unknown names point into our own copy of the source; lower-casing there is idempotent.
  char* data = const_cast<char*>(piece.data);
  for (std::size_t i = 0; i < piece.length; ++i) data[i] = base::ascii_lower(data[i]);
  return {piece.data, piece.length};
}

Attrs Node::attrs() const {
  Attrs out;
  const GumboNode* node = as_gumbo(raw_);
  if (!is_gumbo_element(node)) return out;
  const GumboVector& list = node->v.element.attributes;
  out.reserve(list.length);
  for (unsigned i = 0; i < list.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(list.data[i]);
    out.emplace_back(attr->name, attr->value);
  }
  return out;
}

std::optional<std::string_view> Node::attr(std::string_view name) const {
  const GumboNode* node = as_gumbo(raw_);
  if (!is_gumbo_element(node)) return std::nullopt;
  const GumboVector& list = node->v.element.attributes;
  for (unsigned i = 0; i < list.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(list.data[i]);
    if (name == attr->name) return std::string_view(attr->value);
  }
  return std::nullopt;
}

std::string_view Node::text() const {
  const GumboNode* node = as_gumbo(raw_);
  switch (node->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_COMMENT:
      return node->v.text.text;
    default:
      return {};
  }
}

Node Node::parent() const {
  const GumboNode* node = as_gumbo(raw_);
  return node->parent == nullptr ? Node{} : Node::from_raw(node->parent);
}

Node Node::first_child() const { return child_at(as_gumbo(raw_), 0); }

Node Node::last_child() const {
  const GumboVector* children = children_of(as_gumbo(raw_));
  if (children == nullptr || children->length == 0) return {};
  return Node::from_raw(children->data[children->length - 1]);
}

Node Node::next_sibling() const {
  const GumboNode* node = as_gumbo(raw_);
  if (node->parent == nullptr) return {};
  return child_at(node->parent, node->index_within_parent + 1);
}

Node Node::prev_sibling() const {
  const GumboNode* node = as_gumbo(raw_);
  if (node->parent == nullptr || node->index_within_parent == 0) return {};
  return child_at(node->parent, node->index_within_parent - 1);
}

}  // namespace orvel::html::dom
