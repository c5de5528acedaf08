// A display stage's output as a tree, and that tree brought into the shape the fragment parser
// would give its text: the stages of one render share a single parse. Whatever the direct
// reading is not sure to get exactly right goes through the parser instead.
#include <algorithm>
#include <array>
#include <cstring>

#include "dom_tree.h"
#include "dom_walk.h"
#include "orvel/base/ascii.h"
#include "orvel/base/utf8.h"

namespace orvel::html::dom::detail {
namespace {

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
  return walk::listed(list, name);
}

// Unwrapping one of these moves its children across a boundary the parser keeps track of
// (scopes, formatting, tables, lists, headings, raw text...).
constexpr std::array<std::string_view, 63> kUnsettledUnwraps = {
    "applet", "object", "marquee", "button",  "template", "caption",  "td",       "th",
    "table",  "tbody",  "thead",   "tfoot",   "tr",       "col",      "colgroup", "html",
    "head",   "body",   "select",  "option",  "optgroup", "datalist", "ruby",     "rb",
    "rp",     "rt",     "rtc",     "li",      "dd",       "dt",       "p",        "h1",
    "h2",     "h3",     "h4",      "h5",      "h6",       "a",        "b",        "big",
    "code",   "em",     "font",    "i",       "nobr",     "s",        "small",    "strike",
    "strong", "tt",     "u",       "pre",     "listing",  "textarea", "title",    "style",
    "script", "xmp",    "iframe",  "noembed", "noframes", "noscript", "plaintext"};

// Elements that end the parser's search for an open list item (address, div and p aside).
constexpr std::array<std::string_view, 79> kSpecial = {
    "applet",     "area",       "article", "aside",    "base",     "basefont", "bgsound",
    "blockquote", "body",       "br",      "button",   "caption",  "center",   "col",
    "colgroup",   "dd",         "details", "dir",      "dl",       "dt",       "embed",
    "fieldset",   "figcaption", "figure",  "footer",   "form",     "frame",    "frameset",
    "h1",         "h2",         "h3",      "h4",       "h5",       "h6",       "head",
    "header",     "hgroup",     "hr",      "html",     "iframe",   "img",      "input",
    "keygen",     "li",         "link",    "listing",  "main",     "marquee",  "menu",
    "meta",       "nav",        "noembed", "noframes", "noscript", "object",   "ol",
    "param",      "plaintext",  "pre",     "script",   "search",   "section",  "select",
    "source",     "style",      "summary", "table",    "tbody",    "td",       "template",
    "textarea",   "tfoot",      "th",      "thead",    "title",    "tr",       "track",
    "ul",         "xmp"};

constexpr std::array<std::string_view, 6> kRawText = {"style",  "script",  "xmp",
                                                      "iframe", "noembed", "noframes"};
constexpr std::array<std::string_view, 2> kEscapable = {"title", "textarea"};

// The same answers as the lists above, asked at every end tag and every element read back:
// the length leaves at most two names to compare.
constexpr bool is_raw_text(std::string_view n) {
  switch (n.size()) {
    case 3:
      return walk::same_name(n, "xmp");
    case 5:
      return walk::same_name(n, "style");
    case 6:
      return walk::same_name(n, "script") || walk::same_name(n, "iframe");
    case 7:
      return walk::same_name(n, "noembed");
    case 8:
      return walk::same_name(n, "noframes");
    default:
      return false;
  }
}
constexpr bool is_raw_or_escapable(std::string_view n) {
  return is_raw_text(n) || (n.size() == 5 && walk::same_name(n, "title")) ||
         (n.size() == 8 && walk::same_name(n, "textarea"));
}
static_assert(std::all_of(kRawText.begin(), kRawText.end(), is_raw_text));
static_assert(std::all_of(kEscapable.begin(), kEscapable.end(), is_raw_or_escapable));
static_assert(std::count_if(kUnsettledUnwraps.begin(), kUnsettledUnwraps.end(), is_raw_text) ==
              std::ssize(kRawText));
static_assert(std::count_if(kUnsettledUnwraps.begin(), kUnsettledUnwraps.end(),
                            is_raw_or_escapable) == std::ssize(kRawText) + std::ssize(kEscapable));
constexpr std::array<std::string_view, 5> kTableParts = {"table", "tbody", "thead", "tfoot", "tr"};
constexpr std::size_t kListScan = 4096;  // elements looked at below one unwrapped element

bool is_heading(std::string_view n) {
  return n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6';
}

bool is_html_element(const Item* item, std::string_view name) {
  return item->kind == NodeKind::kElement && (item->flags & kForeign) == 0 &&
         walk::same_name(item->name, name);
}

// Whether any of the eight bytes is NUL, a carriage return or outside ASCII: the usual
// word-at-a-time zero-byte test, on the word itself and on the word xor "\r" in every byte.
constexpr bool word_needs_look(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const std::uint64_t cr = w ^ (kOnes * '\r');
  return (((w - kOnes) & ~w) | ((cr - kOnes) & ~cr) | w) & kHighs;
}
static_assert(!word_needs_look(0x6162636465666768ULL) && word_needs_look(0x61626364650d6768ULL) &&
              word_needs_look(0x6162006465666768ULL) && word_needs_look(0x61626364656667c3ULL) &&
              !word_needs_look(0x0c0e1f2021227e7fULL));

// Valid UTF-8 without NUL or carriage return: text the parser reads back as it is.
bool reads_back(std::string_view text) {
  // Style texts and addresses are mostly long ASCII runs: eight bytes at a time until one
  // needs a closer look.
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    if (word_needs_look(w)) break;
  }
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == 0 || c == '\r') return false;
      ++i;
      continue;
    }
    const auto ch = base::decode_utf8(text, i);
    if (!ch) return false;
    i += ch->length;
  }
  return true;
}

void append_child(Item* parent, Item* child) {
  child->parent = parent;
  child->prev = parent->last;
  child->next = nullptr;
  if (parent->last != nullptr) {
    parent->last->next = child;
  } else {
    parent->first = child;
  }
  parent->last = child;
}

void detach(Item* item) {
  Item* parent = item->parent;
  if (item->prev != nullptr) {
    item->prev->next = item->next;
  } else {
    parent->first = item->next;
  }
  if (item->next != nullptr) {
    item->next->prev = item->prev;
  } else {
    parent->last = item->prev;
  }
  item->parent = item->prev = item->next = nullptr;
}

// Puts the children of `item` in its place.
void splice_out(Item* item) {
  Item* parent = item->parent;
  for (Item* child = item->first; child != nullptr; child = child->next) child->parent = parent;
  if (item->first != nullptr) {
    item->first->prev = item->prev;
    item->last->next = item->next;
    if (item->prev != nullptr) {
      item->prev->next = item->first;
    } else {
      parent->first = item->first;
    }
    if (item->next != nullptr) {
      item->next->prev = item->last;
    } else {
      parent->last = item->last;
    }
  } else {
    detach(item);
  }
  item->first = item->last = nullptr;
}

bool has_element_child(Node node) {
  for (Node c = node.first_child(); c; c = c.next_sibling())
    if (c.is_element()) return true;
  return false;
}

bool child_named(Node node, bool (*test)(std::string_view)) {
  for (Node c = node.first_child(); c; c = c.next_sibling())
    if (c.is_element() && test(c.name())) return true;
  return false;
}

// A list item below `node`, or too many elements to tell.
bool list_item_below(Node node) {
  std::size_t seen = 0;
  for (const auto& [element, depth] : elements_below(node)) {
    const auto n = element.name();
    if (n == "li" || n == "dd" || n == "dt" || ++seen > kListScan) return true;
  }
  return false;
}

class TreeSink {
 public:
  TreeSink(State& state, Item* html) : arena_(state.arena), current_(html) {}

  bool needs_parser = false;

  void text(std::string_view text, bool stable) {
    if (text.empty()) return;
    Item* item = arena_.item();
    item->kind = NodeKind::kText;
    item->text = stable ? text : checked(text);
    append_child(current_, item);
  }

  void raw(std::string_view html) {
    needs_parser = true;
    Item* item = arena_.item();
    item->kind = NodeKind::kComment;
    item->flags = kRaw;
    item->text = arena_.copy(html);
    append_child(current_, item);
  }

  void spans(const Spans& spans) {
    for (const auto& span : spans.spans) {
      if (span.tag.empty()) {
        text(span.text, false);
        continue;
      }
      Attrs attrs = span.attrs;
      walk::sort_attrs(attrs);
      Item* element = element_item(checked(span.tag), attrs);
      append_child(current_, element);
      Item* saved = current_;
      current_ = element;
      text(span.text, false);
      current_ = saved;
    }
  }

  void start(std::string_view name, const Attrs& attrs, Node node, bool is_void) {
    Item* element = element_item(name, attrs, item_of(node));
    element->flags = item_of(node)->flags & kForeign;
    append_child(current_, element);
    if (!is_void) current_ = element;
  }

  // The element with the source's own attribute views, in sorted order.
  void start_as_is(std::string_view name, Node node, bool is_void) {
    const Item* source = item_of(node);
    Item* element = arena_.item();
    element->kind = NodeKind::kElement;
    element->name = name;
    if (source->attr_count != 0) {
      element->attrs =
          static_cast<AttrView*>(arena_.allocate(sizeof(AttrView) * source->attr_count));
      element->attr_count = source->attr_count;
      std::copy(source->attrs, source->attrs + source->attr_count, element->attrs);
      walk::sort_views(element->attrs, element->attr_count);
    }
    element->flags = source->flags & kForeign;
    append_child(current_, element);
    if (!is_void) current_ = element;
  }

  void end(std::string_view name) {
    // Raw and escapable text elements hold text alone once read back.
    if (is_raw_or_escapable(name)) {
      for (const Item* c = current_->first; c != nullptr; c = c->next)
        if (c->kind != NodeKind::kText) needs_parser = true;
    }
    current_ = current_->parent;
  }

  void wrapper_open(const Attrs& attrs) {
    needs_parser = true;
    Item* element = element_item("div", attrs);
    append_child(current_, element);
    current_ = element;
  }

  void wrapper_close() { current_ = current_->parent; }

  void unwrapped(Node node) {
    if (!needs_parser && unsettled(node)) needs_parser = true;
  }

 private:
  std::string_view checked(std::string_view text) {
    if (!reads_back(text)) needs_parser = true;
    return arena_.copy(text);
  }

  // An element with these attributes; those `source` already has share its memory.
  Item* element_item(std::string_view name, const Attrs& attrs, const Item* source = nullptr) {
    Item* element = arena_.item();
    element->kind = NodeKind::kElement;
    element->name = name;
    if (!attrs.empty()) {
      element->attrs = static_cast<AttrView*>(arena_.allocate(sizeof(AttrView) * attrs.size()));
      element->attr_count = static_cast<std::uint32_t>(attrs.size());
      for (std::size_t i = 0; i < attrs.size(); ++i)
        element->attrs[i] = attr_view(attrs[i], source, i);
    }
    return element;
  }

  AttrView attr_view(const Attr& attr, const Item* source, std::size_t at) {
    if (source != nullptr) {
      // A list the stage left as it was keeps its places: that one is looked at first.
      if (at < source->attr_count) {
        const AttrView& same = source->attrs[at];
        if (walk::same_name(same.name, attr.first) && same.value == attr.second) return same;
      }
      for (std::uint32_t k = 0; k < source->attr_count; ++k) {
        const AttrView& had = source->attrs[k];
        if (walk::same_name(had.name, attr.first) && had.value == attr.second) return had;
      }
    }
    return {checked(attr.first), checked(attr.second)};
  }

  // Whether the parser could read the children of an unwrapped element differently in their
  // new place.
  bool unsettled(Node node) const {
    const std::string_view parent = current_->name;
    const bool table_parent = in(kTableParts, parent);
    if (!has_element_child(node)) return table_parent && node.first_child();
    const std::string_view name = node.name();
    if (table_parent || in(kUnsettledUnwraps, name)) return true;
    if (is_heading(parent) && child_named(node, is_heading)) return true;
    if ((parent == "option" || parent == "optgroup") &&
        child_named(node, [](std::string_view n) { return n == "option" || n == "optgroup"; }))
      return true;
    return in(kSpecial, name) && list_item_below(node);
  }

  Arena& arena_;
  Item* current_;
};

void write_item_start(const Item* item, std::string& out) {
  out += '<';
  out += item->name;
  for (std::uint32_t i = 0; i < item->attr_count; ++i) {
    out += ' ';
    out += item->attrs[i].name;
    out += "=\"";
    escape_attr(item->attrs[i].value, out);
    out += '"';
  }
  out += '>';
}

// Writes the children of `top` in order; stops after the start tag of the first top-level body
// element when `through_body`. True when it stopped there.
bool write_items(const Item* top, std::string& out, bool through_body) {
  const Item* item = top->first;
  while (item != nullptr) {
    bool descend = false;
    if (item->kind == NodeKind::kText) {
      escape_text(item->text, out);
    } else if (item->kind == NodeKind::kComment) {
      if ((item->flags & kRaw) != 0) out += item->text;
    } else if (item->kind == NodeKind::kElement) {
      write_item_start(item, out);
      if (through_body && item->parent == top && item->name == "body") return true;
      if (!walk::is_void(item->name)) {
        const Item* first = item->first;
        if (walk::eats_lead_newline(item->name, (item->flags & kForeign) != 0) &&
            first != nullptr && first->kind == NodeKind::kText && first->text.starts_with('\n'))
          out += '\n';
        descend = true;
      }
    }
    if (descend && item->first != nullptr) {
      item = item->first;
      continue;
    }
    if (descend) {
      out += "</";
      out += item->name;
      out += '>';
    }
    while (item != top && item->next == nullptr) {
      item = item->parent;
      if (item == top) break;
      out += "</";
      out += item->name;
      out += '>';
    }
    item = item == top ? nullptr : item->next;
  }
  return false;
}

// Merges runs of text children into one and drops empty ones, as written text reads back.
void merge_texts(Item* parent, Arena& arena) {
  Item* c = parent->first;
  while (c != nullptr) {
    if (c->kind != NodeKind::kText) {
      c = c->next;
      continue;
    }
    Item* end = c;
    std::size_t size = c->text.size();
    while (end->next != nullptr && end->next->kind == NodeKind::kText) {
      end = end->next;
      size += end->text.size();
    }
    if (end != c) {
      auto* data = static_cast<char*>(arena.allocate(size));
      std::size_t at = 0;
      for (Item* t = c;; t = t->next) {
        std::memcpy(data + at, t->text.data(), t->text.size());
        at += t->text.size();
        if (t == end) break;
      }
      c->text = {data, size};
      Item* const stop = end->next;
      while (c->next != stop) detach(c->next);
    }
    Item* next = c->next;
    if (c->text.empty()) detach(c);
    c = next;
  }
}

// The direct reading: head and body tags vanish in a fragment, text runs merge, raw text stays
// escaped and a repeated attribute loses (the line feed the parser eats after a pre start tag
// is the one more the writer put there).
void settle(Item* html, Arena& arena) {
  for (Item* c = html->first; c != nullptr;) {
    Item* next = c->next;
    if (is_html_element(c, "head") || is_html_element(c, "body")) splice_out(c);
    c = next;
  }
  std::vector<Item*> stack{html};
  while (!stack.empty()) {
    Item* item = stack.back();
    stack.pop_back();
    merge_texts(item, arena);
    const bool html_ns = (item->flags & kForeign) == 0;
    if (html_ns && is_raw_text(item->name)) {
      for (Item* c = item->first; c != nullptr; c = c->next) {
        if (c->kind != NodeKind::kText) continue;
        std::string escaped;
        escape_text(c->text, escaped);
        if (escaped.size() != c->text.size()) c->text = arena.copy(escaped);
      }
    }
    if (item->attr_count > 1) {
      std::uint32_t kept = 1;
      for (std::uint32_t i = 1; i < item->attr_count; ++i) {
        if (walk::same_name(item->attrs[i].name, item->attrs[kept - 1].name)) continue;
        item->attrs[kept++] = item->attrs[i];
      }
      item->attr_count = kept;
    }
    for (Item* c = item->last; c != nullptr; c = c->prev)
      if (c->kind == NodeKind::kElement) stack.push_back(c);
  }
}

bool starts_end_p(std::string_view text, std::size_t at) {
  return at + 3 <= text.size() && text[at] == '<' && text[at + 1] == '/' &&
         base::ascii_lower(text[at + 2]) == 'p';
}

}  // namespace

Written write(const Document& doc, Visitor& visitor) {
  const State& in = Access::state(doc);
  auto state = std::make_shared<State>();
  state->keep.push_back(Access::share(doc));
  state->keep.insert(state->keep.end(), in.keep.begin(), in.keep.end());
  state->shape.plain = in.shape.plain;
  state->root = state->arena.item();
  state->root->kind = NodeKind::kDocument;
  Item* html = state->arena.item();
  html->kind = NodeKind::kElement;
  html->name = "html";
  append_child(state->root, html);
  TreeSink sink(*state, html);
  Node root = doc.html();
  // The parser always builds the html element; a tree without it is a programming fault.
  if (!root) std::abort();
  walk::Walk<TreeSink>(visitor, sink).run(root);
  return {std::move(state), sink.needs_parser || !in.shape.plain};
}

namespace {

// Takes nothing: the walk is run only for what its visitor records.
class NullSink {
 public:
  void text(std::string_view, bool) {}
  void raw(std::string_view) {}
  void spans(const Spans&) {}
  void start(std::string_view, Attrs&, Node, bool) {}
  void start_as_is(std::string_view, Node, bool) {}
  void end(std::string_view) {}
  void wrapper_open(const Attrs&) {}
  void wrapper_close() {}
  void unwrapped(Node) {}
};

}  // namespace

void visit(const Document& doc, Visitor& visitor) {
  NullSink sink;
  Node root = doc.html();
  if (!root) std::abort();
  walk::Walk<NullSink>(visitor, sink).run(root);
}

std::string serialize(const Written& written) {
  std::string out;
  out.reserve(1024);
  serialize_to(written, out);
  return out;
}

void serialize_to(const Written& written, std::string& out) {
  write_items(written.state->root->first, out, false);
}

std::string serialize_through_body(const Written& written) {
  std::string out;
  write_items(written.state->root->first, out, true);
  return out;
}

Document reread(Written written, bool through_parser) {
  if (through_parser || written.needs_parser) return Document::parse_fragment(serialize(written));
  settle(written.state->root->first, written.state->arena);
  return Access::make(std::move(written.state));
}

std::optional<std::vector<Node>> fragment_elements(const Document& doc) {
  const State& state = Access::state(doc);
  if (!state.shape.plain) return std::nullopt;
  const std::string_view head = std::string_view(state.source).substr(0, state.shape.before_body);
  for (std::size_t at = head.find("</"); at != std::string_view::npos; at = head.find("</", at + 1))
    if (starts_end_p(head, at)) return std::nullopt;
  std::vector<Node> out;
  const Node html = doc.html();
  for (const auto& [node, depth] : elements_below(html)) {
    if (depth == 1 && (node.name() == "head" || node.name() == "body")) continue;
    out.push_back(node);
  }
  return out;
}

}  // namespace orvel::html::dom::detail
