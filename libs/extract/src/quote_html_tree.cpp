// The flattened tree of a message's HTML and its texts. Every walk keeps its own stack: a
// hostile nesting depth cannot exhaust the call stack.
#include <algorithm>
#include <array>
#include <charconv>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/quote_html.h"
#include "orvel/html/dom.h"
#include "unicode.h"

namespace orvel::extract::quote::html {
namespace {

namespace dom = orvel::html::dom;

// Lookups compare exactly, so these names match only tags already lowered, as element_facts does.
// "br" is left out because node_text and to_text each handle it on its own, as a single break.
constexpr std::array<std::string_view, 27> kBlockTags = {
    "p",     "li",    "tr",     "h1",     "h2",     "h3",      "h4",      "h5",      "h6",
    "hr",    "ul",    "ol",     "dl",     "dt",     "dd",      "div",     "pre",     "table",
    "tbody", "thead", "header", "footer", "center", "section", "article", "address", "blockquote"};
constexpr std::array<std::string_view, 6> kHiddenTags = {"head",   "style",    "title",
                                                         "script", "template", "noscript"};

// Takes decimal digits with white space around them and at most one leading plus: " +12 " gives
// 12, while "12px", "50%", "-3" and an empty value give nothing.
std::optional<std::uint32_t> dimension(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  auto t = base::trim_unicode_space(*value);
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint32_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // Only digits reach this point, so what can still fail is the range: "4294967296" is one too
  // large for 32 bits and gives nothing rather than a wrapped number.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

ElementFacts element_facts(dom::Node e) {
  ElementFacts f;
  f.name = base::ascii_lower(e.name());
  f.id = std::string(e.attr("id").value_or(""));
  for (const auto name : base::split_unicode_space(e.attr("class").value_or("")))
    f.classes.emplace_back(name);
  // Lowered and stripped of the space character alone, so "Border: None" is kept as "border:none".
  // Tabs and line breaks stay in.
  for (char c : base::ascii_lower(e.attr("style").value_or("")))
    if (c != ' ') f.style += c;
  const auto w = dimension(e.attr("width"));
  const auto h = dimension(e.attr("height"));
  // A size needs both attributes to parse; a lone width leaves it unset.
  if (w && h) f.size = std::pair{*w, *h};
  const auto type = e.attr("type");
  f.type_cite = type && base::ascii_iequals(*type, "cite");
  // Compared with case, unlike the type above. A missing attribute is an empty optional and so
  // never equals the value.
  f.smartmail_signature =
      e.attr("data-smartmail") == std::optional<std::string_view>("gmail_signature");
  return f;
}

DNode make_node(dom::Node n, std::optional<std::size_t> parent) {
  DNode d;
  d.parent = parent;
  if (n.kind() == dom::NodeKind::kElement) {
    d.kind = element_facts(n);
  } else if (n.kind() == dom::NodeKind::kText) {
    d.kind = DText{std::string(n.text())};
  } else {
    d.kind = DOther{};
  }
  return d;
}

bool starts_space(std::string_view s) {
  return !s.empty() && base::is_unicode_space(base::decode_utf8_lossy(s, 0).cp);
}
bool ends_space(std::string_view s) {
  return !s.empty() && base::is_unicode_space(base::decode_utf8_before(s, s.size()).cp);
}

// Walks a subtree; `skip` decides whether a node is passed over with its subtree and `stop`
// whether the walk answers true at once.
template <class Skip, class Stop>
bool any_in_subtree(const Nodes& nodes, std::size_t node, Skip skip, Stop stop) {
  // Children are popped last first, so nodes are not visited in document order. That is enough for
  // a yes or no answer or for setting marks; callers that need order use preorder.
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (skip(n)) continue;
    if (stop(n)) return true;
    for (auto c : nodes[n].children) stack.push_back(c);
  }
  return false;
}

}  // namespace

// The node must have a parent. The search is linear in the number of siblings.
std::size_t position_in_parent(const Nodes& nodes, std::size_t n) {
  const auto& ch = nodes[nodes[n].parent_index()].children;
  return static_cast<std::size_t>(std::find(ch.begin(), ch.end(), n) - ch.begin());
}

bool ElementFacts::has_class(std::string_view n) const {
  return std::find(classes.begin(), classes.end(), n) != classes.end();
}

bool DNode::is(std::string_view n) const {
  const auto* e = element();
  return e != nullptr && e->name == n;
}

bool is_block_tag(std::string_view name) {
  return std::find(kBlockTags.begin(), kBlockTags.end(), name) != kBlockTags.end();
}
bool is_hidden_tag(std::string_view name) {
  return std::find(kHiddenTags.begin(), kHiddenTags.end(), name) != kHiddenTags.end();
}
bool is_blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

std::optional<Nodes> flatten(std::string_view html) {
  return flatten(dom::Document::parse_fragment(html));
}

// Gives a node list in which index 0 is the root and each parent has a smaller index than its
// children. Indexes do not follow document order: for a root with children a and b holding one
// child each, a is 1, b is 2, b's child is 3 and a's child is 4. Use preorder for reading order.
std::optional<Nodes> flatten(const dom::Document& parsed) {
  const auto root = parsed.html();
  if (!root) return std::nullopt;
  Nodes nodes;
  nodes.push_back(make_node(root, std::nullopt));
  std::vector<std::pair<dom::Node, std::size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    const auto [el, number] = stack.back();
    stack.pop_back();
    for (auto c = el.first_child(); c; c = c.next_sibling()) {
      // Checked before each node is added, so a tree over the limit gives no result at all instead
      // of a cut one.
      if (nodes.size() >= kHtmlNodeLimit) return std::nullopt;
      nodes.push_back(make_node(c, number));
      // The parent is reached by index because the push_back above may move the whole vector,
      // which would leave a held reference dangling.
      nodes[number].children.push_back(nodes.size() - 1);
      if (c.kind() == dom::NodeKind::kElement) stack.emplace_back(c, nodes.size() - 1);
    }
  }
  return nodes;
}

std::vector<std::size_t> preorder(const Nodes& nodes) {
  std::vector<std::size_t> out;
  if (nodes.empty()) return out;
  out.reserve(nodes.size());
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    out.push_back(n);
    const auto& ch = nodes[n].children;
    // Pushed in reverse so that the first child is popped first, which makes the output document
    // order.
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

std::string node_text(const Nodes& nodes, std::size_t node) {
  // Stands on the stack for a pending line break; as the largest index value it cannot be a real
  // node.
  constexpr auto kBreak = static_cast<std::size_t>(-1);
  std::string out;
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (n == kBreak) {
      out += '\n';
      continue;
    }
    const auto& d = nodes[n];
    if (const auto* t = d.text()) {
      out += t->text;
      continue;
    }
    if (const auto* e = d.element()) {
      if (is_hidden_tag(e->name)) continue;
      if (e->name == "br") {
        out += '\n';
      } else if (is_block_tag(e->name)) {
        out += '\n';
        // Pushed before the children, so it comes off only after the whole subtree. Two sibling
        // divs holding a and b give "\na\n\nb\n": breaks are not merged here.
        stack.push_back(kBreak);
      }
    }
    for (auto it = d.children.rbegin(); it != d.children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

namespace {

// Only an image or non-blank text counts as showing something, so a subtree of nothing but "br" or
// "hr" is empty. A hidden tag, or a node in the set, takes its whole subtree out of the test, the
// starting node included.
bool shows_nothing(const Nodes& nodes, std::size_t node, const NodeSet* set) {
  return !any_in_subtree(
      nodes, node,
      [&](std::size_t n) {
        const auto* e = nodes[n].element();
        return (set != nullptr && (*set)[n] != 0) || (e != nullptr && is_hidden_tag(e->name));
      },
      [&](std::size_t n) {
        const auto* t = nodes[n].text();
        return nodes[n].is("img") || (t != nullptr && !is_blank(t->text));
      });
}

}  // namespace

// Without a set of its own to pass: a table as long as the tree per call made every scan of
// siblings cost the whole tree for each sibling.
bool is_empty(const Nodes& nodes, std::size_t node) { return shows_nothing(nodes, node, nullptr); }

bool is_empty_outside(const Nodes& nodes, const NodeSet& set, std::size_t node) {
  return shows_nothing(nodes, node, &set);
}

bool has_marked(const Nodes& nodes, const NodeSet& set, std::size_t node) {
  return any_in_subtree(
      nodes, node, [](std::size_t) { return false; }, [&](std::size_t n) { return set[n] != 0; });
}

// The range is half open and clipped to the child count, whereas region_text and mark_run include
// their last position.
std::vector<std::size_t> content_positions(const Nodes& nodes, std::size_t parent, std::size_t from,
                                           std::size_t to) {
  std::vector<std::size_t> out;
  const auto& ch = nodes[parent].children;
  for (auto p = from; p < to && p < ch.size(); ++p)
    if (!is_empty(nodes, ch[p])) out.push_back(p);
  return out;
}

std::string marked_text(const Nodes& nodes, const NodeSet& set) {
  std::string all;
  for (auto n : preorder(nodes)) {
    if (set[n] == 0) continue;
    const auto& p = nodes[n].parent;
    // The text of a marked parent already holds this node's, so writing it again would double it.
    // Only the direct parent is looked at, which relies on marks covering whole subtrees, as
    // mark_run sets them.
    if (p && set[*p] != 0) continue;
    all += node_text(nodes, n);
    all += '\n';
  }
  return base::collapse_unicode_space(all);
}

std::string region_text(const Nodes& nodes, std::size_t parent, std::size_t first,
                        std::size_t last) {
  std::string out;
  const auto& ch = nodes[parent].children;
  for (auto p = first; p <= last && p < ch.size(); ++p) out += node_text(nodes, ch[p]);
  return out;
}

bool id_is(const Nodes& nodes, std::size_t node, std::string_view text) {
  const auto* e = nodes[node].element();
  return e != nullptr && base::ascii_iequals(e->id, text);
}

void mark_run(const Nodes& nodes, const NodeRun& run, NodeSet& set) {
  const auto& ch = nodes[run.parent].children;
  for (auto p = run.first; p <= run.last && p < ch.size(); ++p) {
    any_in_subtree(
        nodes, ch[p], [](std::size_t) { return false; },
        [&](std::size_t n) {
          // The walk is used for its side effect: answering false each time keeps it going through
          // the whole subtree. Marks are only added, so runs can be gathered into one set.
          set[n] = 1;
          return false;
        });
  }
}

}  // namespace orvel::extract::quote::html

namespace orvel::extract::quote::html::render {
namespace {

// One visit to a node: on the way in, or on the way out after its children.
struct Ev {
  bool enter;
  std::size_t node;
};

// Quote prefixes are written lazily, when text arrives at the start of a line, so a block that
// turns out empty leaves no stray prefix.
struct TextWriter {
  Rendered out;
  bool line_start = true;
  std::size_t depth = 0;

  void prefixes(std::string_view each) {
    for (std::size_t d = 0; d < depth; ++d) out.text += each;
  }
  void newline() {
    out.text += '\n';
    line_start = true;
  }
  void text(std::size_t node, std::string_view raw) {
    const auto words = base::collapse_unicode_space(raw);
    auto& t = out.text;
    if (words.empty()) {
      // White space alone still separates words in the middle of a line, but is dropped at a line
      // start or after a space.
      if (!line_start && !raw.empty() && !t.ends_with(' ')) t += ' ';
      return;
    }
    if (line_start) {
      prefixes("> ");
    } else if (starts_space(raw) && (t.empty() || !t.ends_with(' '))) {
      t += ' ';
    }
    // Taken after the prefix and the joining space, so the range covers just the collapsed words.
    // With "a" written, the raw text " big  cat " makes "a big cat " and gets the range 2 to 9.
    const auto start = t.size();
    t += words;
    out.ranges[node] = span::Span{start, t.size()};
    if (ends_space(raw)) t += ' ';
    line_start = false;
  }
};

}  // namespace

// For example, a, then a blockquote of b, two "br" and c, then d, gives "a\n> b\n>\n> c\nd". The
// set needs an entry for each node.
Rendered to_text(const Nodes& nodes, const NodeSet& leave_out) {
  TextWriter w;
  // Ranges are indexed by node; nodes that write no words keep the default entry.
  w.out.ranges.resize(nodes.size());
  if (nodes.empty()) return std::move(w.out);
  std::vector<Ev> stack{{true, 0}};
  while (!stack.empty()) {
    const auto ev = stack.back();
    stack.pop_back();
    const auto& d = nodes[ev.node];
    const auto* e = d.element();
    // Leave events are pushed for elements only, so the element pointer is not null in this
    // branch.
    if (!ev.enter) {
      if (e->name == "blockquote" && w.depth > 0) --w.depth;
      // Breaks only a line that has content, so nested blocks that end together give one line
      // break, not several.
      if (is_block_tag(e->name) && !w.line_start) w.newline();
      continue;
    }
    // Tested before any state changes: a left-out blockquote neither raises the depth nor gets a
    // leave event, which keeps the depth balanced.
    if (leave_out[ev.node] != 0) continue;
    if (const auto* t = d.text()) {
      w.text(ev.node, t->text);
      continue;
    }
    if (e == nullptr || is_hidden_tag(e->name)) continue;
    if (e->name == "br") {
      // A blank quoted line gets bare marks, ">>" at depth two, where a line of text gets "> > ".
      if (w.line_start && w.depth > 0) w.prefixes(">");
      w.newline();
      continue;
    }
    if (is_block_tag(e->name) && !w.line_start) w.newline();
    if (e->name == "blockquote") ++w.depth;
    stack.push_back({false, ev.node});
    for (auto it = d.children.rbegin(); it != d.children.rend(); ++it) stack.push_back({true, *it});
  }
  // A member of a local is not moved implicitly on return; without the move, the text and ranges
  // would be copied.
  return std::move(w.out);
}

}  // namespace orvel::extract::quote::html::render
