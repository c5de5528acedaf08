// The one walk over a tree, shared by the text writer and the tree builder of the display
// stages: iterative (an explicit frame stack), so hostile nesting costs memory, never native stack.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dom_tree.h"
#include "orvel/html/dom.h"

namespace orvel::html::dom::walk {

// Sets `out` to the element's attributes, reusing the strings it and `spare` hold.
void read_attrs(Node node, Attrs& out, Attrs& spare);
// The element's attributes in place, for walks that only read them; valid while the tree lives.
[[nodiscard]] std::span<const detail::AttrView> attr_views(Node node);

inline constexpr std::array<std::string_view, 14> kVoidElements = {
    "area",  "base", "br",   "col",   "embed",  "hr",    "img",
    "input", "link", "meta", "param", "source", "track", "wbr"};

// Equality of element and attribute names, compared byte by byte in place: they are short, and
// a library call per comparison costs more than the comparison.
constexpr bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The order of std::string_view's operator< (bytes compared as unsigned), the same way.
constexpr bool name_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}
static_assert(name_less("a", "b") && name_less("a", "ab") && !name_less("ab", "a") &&
              !name_less("a", "a") && name_less("", "a") && name_less("z", "\xc3") &&
              same_name("style", "style") && !same_name("style", "styles") && same_name("", ""));

// Whether `name` is one of `list`. Looked up for every element of every stage: the length and
// the first letter turn most entries away before a full comparison.
template <std::size_t N>
inline bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
  if (name.empty()) return std::find(list.begin(), list.end(), name) != list.end();
  return std::any_of(list.begin(), list.end(), [name](std::string_view entry) {
    return entry.size() == name.size() && !entry.empty() && entry[0] == name[0] &&
           same_name(entry, name);
  });
}

// The same answer as listed(kVoidElements, name), asked of every element kept: the first letter
// leaves at most two names to compare. The list itself is checked against it below.
constexpr bool is_void(std::string_view name) {
  if (name.size() < 2 || name.size() > 6) return false;
  switch (name[0]) {
    case 'a':
      return same_name(name, "area");
    case 'b':
      return same_name(name, "base") || same_name(name, "br");
    case 'c':
      return same_name(name, "col");
    case 'e':
      return same_name(name, "embed");
    case 'h':
      return same_name(name, "hr");
    case 'i':
      return same_name(name, "img") || same_name(name, "input");
    case 'l':
      return same_name(name, "link");
    case 'm':
      return same_name(name, "meta");
    case 'p':
      return same_name(name, "param");
    case 's':
      return same_name(name, "source");
    case 't':
      return same_name(name, "track");
    case 'w':
      return same_name(name, "wbr");
    default:
      return false;
  }
}
static_assert(std::all_of(kVoidElements.begin(), kVoidElements.end(), is_void));
static_assert(!is_void("a") && !is_void("b") && !is_void("image") && !is_void("bra") &&
              !is_void("colgroup") && !is_void("inputs") && !is_void(""));

struct Frame {
  std::string_view name;
  Node node;
  std::uint32_t index = 0;
  bool unwrapped = false;
  bool wrapper_open = false;
};

// Stable by name. An element mostly has a handful of attributes, sorted in place; std::stable_sort
// (which allocates a buffer every call) only for the long lists hostile mail may hold.
inline void sort_attrs(Attrs& attrs) {
  constexpr std::size_t kInPlace = 32;
  if (attrs.size() > kInPlace) {
    std::stable_sort(attrs.begin(), attrs.end(),
                     [](const Attr& a, const Attr& b) { return name_less(a.first, b.first); });
    return;
  }
  for (std::size_t i = 1; i < attrs.size(); ++i) {
    if (!name_less(attrs[i].first, attrs[i - 1].first)) continue;
    Attr moving = std::move(attrs[i]);
    std::size_t j = i;
    for (; j > 0 && name_less(moving.first, attrs[j - 1].first); --j)
      attrs[j] = std::move(attrs[j - 1]);
    attrs[j] = std::move(moving);
  }
}

// Views in the order sort_attrs gives the same pairs (stable by name), sorted in place.
inline void sort_views(detail::AttrView* views, std::size_t count) {
  for (std::size_t i = 1; i < count; ++i) {
    const detail::AttrView moving = views[i];
    std::size_t j = i;
    for (; j > 0 && name_less(moving.name, views[j - 1].name); --j) views[j] = views[j - 1];
    views[j] = moving;
  }
}

// A copy of the element's attributes in that order.
inline void sorted_views(Node node, std::vector<detail::AttrView>& out) {
  const auto views = attr_views(node);
  out.assign(views.begin(), views.end());
  sort_views(out.data(), out.size());
}

// Over (name, value) pairs of strings or of views alike.
template <typename Pairs>
void write_start_tag(std::string_view name, const Pairs& attrs, std::string& out) {
  out += '<';
  out += name;
  for (const auto& [key, value] : attrs) {
    out += ' ';
    out += key;
    out += "=\"";
    escape_attr(value, out);
    out += '"';
  }
  out += '>';
}

// The parser eats a line feed right after the start tag of these HTML elements, so a writer
// puts one more there when what it writes first inside is text that begins with one.
inline bool eats_lead_newline(std::string_view name, bool foreign) {
  return !foreign && (name == "pre" || name == "textarea" || name == "listing");
}

// The walk writes through a sink: text for rewrite_doc, a tree for the display stages.
class StringSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void text(std::string_view text, bool) {
    lead(text);
    escape_text(text, out_);
  }
  void raw(std::string_view html) {
    lead(html);
    out_ += html;
  }
  void spans(const Spans& spans) {
    for (const auto& span : spans.spans) {
      if (span.tag.empty()) {
        lead(span.text);
        escape_text(span.text, out_);
        continue;
      }
      lead_pending_ = false;
      Attrs attrs = span.attrs;
      sort_attrs(attrs);
      write_start_tag(span.tag, attrs, out_);
      escape_text(span.text, out_);
      out_ += "</";
      out_ += span.tag;
      out_ += '>';
    }
  }
  void start(std::string_view name, Attrs& attrs, Node node, bool is_void) {
    write_start_tag(name, attrs, out_);
    after_start(name, node, is_void);
  }
  void start_as_is(std::string_view name, Node node, bool is_void) {
    sorted_views(node, views_);
    write_start_tag(name, views_, out_);
    after_start(name, node, is_void);
  }
  void end(std::string_view name) {
    lead_pending_ = false;
    out_ += "</";
    out_ += name;
    out_ += '>';
  }
  void wrapper_open(const Attrs& attrs) {
    lead_pending_ = false;
    write_start_tag("div", attrs, out_);
  }
  void wrapper_close() {
    lead_pending_ = false;
    out_ += "</div>";
  }
  void unwrapped(Node) {}

 private:
  static bool foreign(Node node) { return (detail::item_of(node)->flags & detail::kForeign) != 0; }
  // A first child that is text beginning with a line feed gets the extra one at once, whatever
  // the visitor then writes for it. Otherwise the first thing written inside still gets one when
  // it begins with a line feed (the element in front of it may have been dropped), raw HTML
  // included: the parser would eat it too.
  void after_start(std::string_view name, Node node, bool is_void) {
    lead_pending_ = !is_void && eats_lead_newline(name, foreign(node));
    if (!lead_pending_) return;
    const Node first = node.first_child();
    if (first && first.kind() == NodeKind::kText && first.text().starts_with('\n')) {
      out_ += '\n';
      lead_pending_ = false;
    }
  }
  // The first text written in an element that eats a lead line feed (empty text writes nothing).
  void lead(std::string_view text) {
    if (!lead_pending_ || text.empty()) return;
    if (text.front() == '\n') out_ += '\n';
    lead_pending_ = false;
  }

  std::string& out_;
  std::vector<detail::AttrView> views_;
  bool lead_pending_ = false;
};

template <typename Sink>
class Walk {
 public:
  Walk(Visitor& visitor, Sink& sink) : visitor_(visitor), sink_(sink) {}

  void run(Node walk_root) {
    Node node = walk_root.first_child();
    while (true) {
      if (node) {
        node = visit(node);
        continue;
      }
      if (frames_.empty()) break;
      node = pop_frame();
    }
    if (top_wrapper_open_) sink_.wrapper_close();
  }

 private:
  // Handles one node and returns the next one to visit (a child, a sibling, or none).
  Node visit(Node node) {
    switch (node.kind()) {
      case NodeKind::kText:
        write_text(node.text());
        return node.next_sibling();
      case NodeKind::kElement:
        return visit_element(node);
      default:
        return node.next_sibling();
    }
  }

  void write_text(std::string_view text) {
    TextOut result = visitor_.text_out(text, ctx_);
    if (std::holds_alternative<KeepText>(result)) {
      sink_.text(text, true);
    } else if (auto* replaced = std::get_if<ReplaceText>(&result)) {
      sink_.text(replaced->text, false);
    } else if (auto* spans = std::get_if<Spans>(&result)) {
      sink_.spans(*spans);
    } else {
      sink_.raw(std::get<RawHtml>(result).html);
    }
  }

  Node visit_element(Node node) {
    const std::string_view name = node.name();
    if (visitor_.keeps_as_is(counter_, name, node)) {
      const std::uint32_t index = counter_;
      const bool void_element = is_void(name);
      sink_.start_as_is(name, node, void_element);
      if (void_element) {
        visitor_.close(index, name, ctx_);
        counter_ += 1 + static_cast<std::uint32_t>(element_count_below(node));
        return node.next_sibling();
      }
      return enter(node, name, index, false);
    }
    // One list reused for every element: its strings keep their memory from one to the next.
    Attrs& attrs = attrs_;
    read_attrs(node, attrs, spare_attrs_);
    const std::uint32_t index = counter_;
    OpenResult result = visitor_.open(index, name, attrs, ctx_);
    if (result.wrap) open_wrapper(std::move(*result.wrap));
    const auto skip = [&] {
      counter_ += 1 + static_cast<std::uint32_t>(element_count_below(node));
      return node.next_sibling();
    };
    if (std::holds_alternative<Keep>(result.action)) {
      sort_attrs(attrs);
      const bool void_element = is_void(name);
      sink_.start(name, attrs, node, void_element);
      if (void_element) {
        visitor_.close(index, name, ctx_);
        return skip();
      }
      return enter(node, name, index, false);
    }
    if (std::holds_alternative<Unwrap>(result.action)) {
      if (is_void(name)) return skip();
      sink_.unwrapped(node);
      return enter(node, name, index, true);
    }
    if (auto* replace = std::get_if<Replace>(&result.action)) sink_.raw(replace->html);
    return skip();
  }

  Node enter(Node node, std::string_view name, std::uint32_t index, bool unwrapped) {
    ctx_.names.emplace_back(name);
    frames_.push_back(Frame{name, node, index, unwrapped, false});
    ++counter_;
    return node.first_child();
  }

  void open_wrapper(Attrs wrap) {
    bool& flag = frames_.empty() ? top_wrapper_open_ : frames_.back().wrapper_open;
    if (flag) return;
    flag = true;
    sort_attrs(wrap);
    sink_.wrapper_open(wrap);
  }

  Node pop_frame() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame.wrapper_open) sink_.wrapper_close();
    ctx_.names.pop_back();
    if (!frame.unwrapped) sink_.end(frame.name);
    visitor_.close(frame.index, frame.name, ctx_);
    return frame.node.next_sibling();
  }

  Visitor& visitor_;
  Sink& sink_;
  Ctx ctx_;
  std::vector<Frame> frames_;
  Attrs attrs_;
  Attrs spare_attrs_;
  std::uint32_t counter_ = 0;
  bool top_wrapper_open_ = false;
};

}  // namespace orvel::html::dom::walk
