// Forwarded messages in the display HTML: the header block is found in a text made from the
// tree (quoted parts marked by the display pipeline end it), then the note and the forwarded
// part are cut out of the tree at the nodes where the block begins and ends.
#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/html_escape.h"
#include "orvel/base/unicode_space.h"
#include "orvel/extract/forward.h"
#include "orvel/html/dom.h"
#include "unicode.h"

namespace orvel::extract::forward {
namespace {

namespace dom = orvel::html::dom;

constexpr std::size_t kInputLimit = 2'097'152;
constexpr std::size_t kNodeLimit = 50'000;
constexpr std::array<std::string_view, 21> kBlocks = {
    "p",  "li", "ul", "ol", "tr",  "h1",  "h2",    "h3",    "h4",    "h5",    "h6",
    "hr", "dl", "dt", "dd", "div", "pre", "table", "tbody", "thead", "header"};
constexpr std::array<std::string_view, 5> kMoreBlocks = {"footer", "center", "section", "article",
                                                         "blockquote"};
constexpr std::array<std::string_view, 5> kSkipped = {"head", "style", "title", "script",
                                                      "template"};
constexpr std::array<std::string_view, 13> kVoid = {"br",    "hr",    "img",   "wbr",  "col",
                                                    "meta",  "area",  "base",  "link", "input",
                                                    "embed", "track", "source"};
constexpr std::array<std::string_view, 4> kQuoteClasses = {"gmail_quote", "gmail_quote_container",
                                                           "yahoo_quoted", "protonmail_quote"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::find(set.begin(), set.end(), name) != set.end();
}
bool is_block(std::string_view n) { return in(kBlocks, n) || in(kMoreBlocks, n); }

enum class Kind : std::uint8_t { kText, kElement, kOther };

struct Node {
  std::vector<std::size_t> children;
  Kind kind = Kind::kOther;
  std::string name;  // element, ASCII lower case
  dom::Attrs attrs;
  std::string text;
  std::size_t last = 0;
  std::size_t parent = 0;
};

std::optional<std::vector<Node>> flatten(dom::Node root) {
  std::vector<Node> nodes(1);
  nodes[0].kind = Kind::kElement;
  nodes[0].name = base::ascii_lower(root.name());
  std::vector<std::pair<dom::Node, std::size_t>> stack;
  const auto push_children = [&](dom::Node el, std::size_t idx) {
    std::vector<dom::Node> kids;
    for (auto c = el.first_child(); c; c = c.next_sibling()) kids.push_back(c);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.emplace_back(*it, idx);
  };
  push_children(root, 0);
  while (!stack.empty()) {
    const auto [n, parent] = stack.back();
    stack.pop_back();
    if (nodes.size() >= kNodeLimit) return std::nullopt;
    Node d;
    d.parent = parent;
    if (n.kind() == dom::NodeKind::kElement) {
      d.kind = Kind::kElement;
      d.name = base::ascii_lower(n.name());
      d.attrs = n.attrs();
    } else if (n.kind() == dom::NodeKind::kText) {
      d.kind = Kind::kText;
      d.text = std::string(n.text());
    }
    nodes.push_back(std::move(d));
    const auto idx = nodes.size() - 1;
    nodes[parent].children.push_back(idx);
    if (n.kind() == dom::NodeKind::kElement) push_children(n, idx);
  }
  for (std::size_t i = nodes.size(); i-- > 0;) {
    nodes[i].last = i;
    for (auto c : nodes[i].children) nodes[i].last = std::max(nodes[i].last, nodes[c].last);
  }
  return nodes;
}

bool has_attr(const Node& n, std::string_view name) {
  return std::any_of(n.attrs.begin(), n.attrs.end(),
                     [&](const auto& a) { return a.first == name; });
}

bool visible(const Node& n) {
  return n.kind == Kind::kText && !base::trim_unicode_space(n.text).empty();
}

// The plain text of the tree and every node's start offset in it.
struct FlatText {
  std::string text;
  std::vector<std::size_t> start;
};

FlatText text_of(const std::vector<Node>& nodes) {
  FlatText out;
  std::vector<std::optional<std::size_t>> start(nodes.size());
  auto& t = out.text;
  const auto line = [&] {
    if (!t.empty() && !t.ends_with('\n')) t += '\n';
  };
  std::vector<std::pair<std::size_t, bool>> stack{{0, true}};
  std::size_t pre = 0;
  while (!stack.empty()) {
    const auto [i, enter] = stack.back();
    stack.pop_back();
    const auto& n = nodes[i];
    if (!enter) {
      if (n.name == "pre") --pre;
      if (is_block(n.name)) line();
      continue;
    }
    start[i] = t.size();
    if (n.kind == Kind::kText) {
      for (char c : n.text) t += pre == 0 && (c == '\t' || c == '\n' || c == '\r') ? ' ' : c;
      continue;
    }
    if (n.kind != Kind::kElement) continue;
    if (n.name == "br") {
      t += '\n';
      continue;
    }
    if (in(kSkipped, n.name)) continue;
    if (has_attr(n, "data-quote")) {
      line();
      t += "\x01\n";
      break;
    }
    if (is_block(n.name)) line();
    if ((n.name == "td" || n.name == "th") && !t.empty() && !t.ends_with('\n') && !t.ends_with(' '))
      t += ' ';
    if (n.name == "pre") ++pre;
    stack.emplace_back(i, false);
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
      stack.emplace_back(*it, true);
  }
  out.start.resize(nodes.size(), 0);
  for (std::size_t i = 0; i < nodes.size(); ++i)
    out.start[i] = start[i].value_or(i > 0 ? out.start[i - 1] : 0);
  return out;
}

std::optional<std::string> cleaned_class(std::string_view value) {
  std::string out;
  for (const auto tok : base::ascii_split_space(value)) {
    if (!in(kQuoteClasses, tok)) out += (out.empty() ? "" : " ") + std::string(tok);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Everything before the cut node (before mode), or from it on with its ancestors (from mode).
std::string serialize_range(const std::vector<Node>& nodes, std::size_t cut, bool from) {
  std::string out;
  std::vector<std::pair<std::size_t, bool>> stack;
  const auto push_children = [&](std::size_t i) {
    const auto& ch = nodes[i].children;
    for (auto it = ch.rbegin(); it != ch.rend(); ++it) stack.emplace_back(*it, true);
  };
  push_children(0);
  while (!stack.empty()) {
    const auto [i, enter] = stack.back();
    stack.pop_back();
    const auto& n = nodes[i];
    const bool ancestor = i < cut && n.last >= cut;
    const std::string name = from && ancestor && n.name == "blockquote" ? "div" : n.name;
    if (!enter) {
      out += "</" + name + ">";
      continue;
    }
    if (from ? (i < cut && !ancestor) : i >= cut) continue;
    if (n.kind == Kind::kText) {
      base::append_html_escaped(out, n.text, base::HtmlEscape::kText);
      continue;
    }
    if (n.kind != Kind::kElement) continue;
    out += "<" + name;
    if (!(from && ancestor && n.name == "blockquote")) {
      for (const auto& [k, v] : n.attrs) {
        std::optional<std::string> value = v;
        if (from && ancestor && k == "data-quote") continue;
        if (from && ancestor && k == "class") value = cleaned_class(v);
        if (!value) continue;
        out += " " + k + "=\"";
        base::append_html_escaped(out, *value, base::HtmlEscape::kAttribute);
        out += '"';
      }
    }
    out += '>';
    if (in(kVoid, n.name)) continue;
    stack.emplace_back(i, false);
    push_children(i);
  }
  return out;
}

}  // namespace

std::optional<HtmlForward> split_html(std::string_view html, bool is_forward) {
  if (html.size() > kInputLimit) return std::nullopt;
  const auto doc = dom::Document::parse_fragment(html);
  if (!doc.html()) return std::nullopt;
  const auto flat = flatten(doc.html());
  if (!flat) return std::nullopt;
  const auto& nodes = *flat;
  const auto ft = text_of(nodes);
  std::vector<std::string_view> lines;
  std::vector<std::size_t> starts;
  std::size_t from = 0;
  for (;;) {
    const auto nl = ft.text.find('\n', from);
    const auto line =
        std::string_view(ft.text).substr(from, nl == std::string::npos ? nl : nl - from);
    if (line.find('\x01') != std::string_view::npos) break;
    starts.push_back(from);
    lines.push_back(line);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  auto found = find_header(lines, is_forward);
  if (!found) return std::nullopt;
  const auto marker = starts[found->marker];
  const auto body = found->end < lines.size() ? starts[found->end] : ft.text.size();
  // An element that gives no text (an image, or a block holding only one) starts where the
  // marker's line starts too; taken as the cut it would leave a note of only an image in
  // neither half. The cut is the first node at the marker that holds the marker's text.
  std::optional<std::size_t> marker_text;
  for (std::size_t i = 1; i < nodes.size() && !marker_text; ++i)
    if (ft.start[i] >= marker && visible(nodes[i])) marker_text = i;
  std::optional<std::size_t> marker_node;
  for (std::size_t i = 1; i < nodes.size() && !marker_node; ++i)
    if (ft.start[i] >= marker && (nodes[i].kind == Kind::kElement || visible(nodes[i])) &&
        (!marker_text || (i <= *marker_text && nodes[i].last >= *marker_text)))
      marker_node = i;
  if (!marker_node) return std::nullopt;
  HtmlForward out;
  out.header = std::move(found->header);
  for (auto i = *marker_node; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (ft.start[i] >= body && (visible(n) || (n.kind == Kind::kElement && n.name != "br"))) {
      out.forwarded_html = serialize_range(nodes, i, true);
      break;
    }
  }
  bool media = false;
  for (std::size_t i = 1; i < *marker_node && !media; ++i) {
    const auto& n = nodes[i];
    media = (n.name == "img" || n.name == "svg" || n.name == "video") && n.last < *marker_node;
  }
  if (!base::trim_unicode_space(std::string_view(ft.text).substr(0, marker)).empty() || media)
    out.note_html = serialize_range(nodes, *marker_node, false);
  return out;
}

}  // namespace orvel::extract::forward
