// The writer's signature in the part of an HTML body that is not quoted: signature markup of
// mail programs, a closing line followed by a trailing block of logos or legal links, or a
// "--" separator followed by a short block.
#include <algorithm>
#include <array>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/quote_html.h"
#include "unicode.h"

namespace orvel::extract::quote::html {
namespace {

constexpr std::array<std::string_view, 8> kDisclaimerWords = {
    "disclaimer", "privacy",     "confidential",   "legal notice",
    "impressum",  "datenschutz", "конфиденциальн", "политика"};

constexpr std::size_t kAppleLines = 6;
constexpr std::size_t kAppleChars = 300;
constexpr std::size_t kClosingLineChars = 40;
constexpr std::size_t kSmallImage = 64;

std::size_t chars(std::string_view s) { return base::utf8_char_count(s); }

bool is_prose(std::string_view line) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size();) {
    const auto d = base::decode_utf8_lossy(line, i);
    const bool space = base::is_unicode_space(d.cp);
    if (!space && !in_word) ++words;
    in_word = !space;
    i += d.length;
  }
  if (words <= 3 || line.empty()) return false;
  const char last = line.back();
  return last == '.' || last == '!' || last == '?' || last == ':';
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += (out.empty() ? "" : " ") + l;
  return out;
}

bool subtree_has(const Nodes& nodes, std::size_t node, std::string_view name) {
  std::vector<std::size_t> stack{node};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    if (nodes[n].is(name)) return true;
    for (auto c : nodes[n].children) stack.push_back(c);
  }
  return false;
}

// The children of P after `after`, and the siblings after P and after each of its ancestors
// below the root, show nothing outside the set: the block ends the visible document.
bool ends_document(const Nodes& nodes, const NodeSet& set, std::size_t parent, std::size_t after) {
  const auto rest_empty = [&](std::size_t p, std::size_t from) {
    const auto& ch = nodes[p].children;
    for (auto i = from; i < ch.size(); ++i)
      if (!is_empty_outside(nodes, set, ch[i])) return false;
    return true;
  };
  if (!rest_empty(parent, after)) return false;
  for (auto n = parent; n != 0 && nodes[n].parent;) {
    const auto p = nodes[n].parent_index();
    if (!rest_empty(p, position_in_parent(nodes, n) + 1)) return false;
    n = p;
  }
  return true;
}

std::optional<NodeRun> markup_rule(const Nodes& nodes, const NodeSet& x) {
  const auto order = preorder(nodes);
  std::vector<std::size_t> seen_text;
  bool text_before = false;
  for (auto n : order) {
    if (n == 0 || x[n] != 0) continue;
    if (const auto* t = nodes[n].text()) {
      text_before = text_before || !is_blank(t->text);
      continue;
    }
    const auto* e = nodes[n].element();
    if (e == nullptr) continue;
    bool hit = e->has_class("gmail_signature") || e->has_class("moz-signature") ||
               e->has_class("protonmail_signature_block") || id_is(nodes, n, "signature");
    if (!hit && id_is(nodes, n, "AppleMailSignature")) {
      const auto text = node_text(nodes, n);
      // Lines end at line feeds only (a carriage return before one goes with it), so a lone
      // carriage return in the text starts no line of its own.
      std::size_t lines = 0;
      for (std::size_t from = 0; from <= text.size();) {
        const auto nl = text.find('\n', from);
        const auto line =
            std::string_view(text).substr(from, nl == std::string::npos ? nl : nl - from);
        lines += is_blank(line) ? 0 : 1;
        if (nl == std::string::npos) break;
        from = nl + 1;
      }
      hit = lines >= 1 && lines <= kAppleLines &&
            chars(base::trim_unicode_space(text)) <= kAppleChars &&
            !subtree_has(nodes, n, "blockquote") && text_before;
    }
    hit = hit || e->smartmail_signature;
    if (hit) {
      const auto pos = position_in_parent(nodes, n);
      return NodeRun{nodes[n].parent_index(), pos, pos};
    }
  }
  return std::nullopt;
}

// The lines of a subtree's text as far as the closing-line test needs them. A subtree's text is
// its children's texts joined (a block's two line feeds add only empty lines), so the lines are
// built from the children's in one pass over the tree instead of reading every block's subtree
// again.
struct Piece {        // a stretch of text between two line feeds, or before or after all of them
  std::string norm;   // white-space runs made single spaces, ends trimmed
  bool raw = false;   // it has any character at all
  bool lead = false;  // it starts with white space
  bool trail = false;
};

struct TextLines {
  bool exact = true;      // all of its text is well-formed UTF-8, so joins cut no character
  bool too_long = false;  // a line over the limit or more than 3 lines between line feeds: no
                          // text that contains this one passes
  bool broken = false;    // holds a line feed
  Piece head;             // before the first line feed; all of the text when not broken
  std::vector<std::string> whole;  // the non-empty lines between line feeds
  Piece tail;                      // after the last line feed
};

constexpr std::size_t kClosingLines = 3;
constexpr std::size_t kClosingTries = 3;

Piece piece_of(std::string_view raw) {
  Piece p;
  p.norm = base::collapse_unicode_space(raw);
  p.raw = !raw.empty();
  p.lead = p.raw && base::is_unicode_space(base::decode_utf8_lossy(raw, 0).cp);
  p.trail = p.raw && base::is_unicode_space(base::decode_utf8_before(raw, raw.size()).cp);
  return p;
}

Piece concat(Piece a, Piece b) {
  if (!b.raw) return a;
  if (!a.raw) return b;
  if (a.norm.empty()) {
    a.norm = std::move(b.norm);
  } else if (!b.norm.empty()) {
    if (a.trail || b.lead) a.norm += ' ';
    a.norm += b.norm;
  }
  a.trail = b.trail;
  return a;
}

void limit(TextLines& t) {
  const auto over = [](const std::string& l) { return chars(l) > kClosingLineChars; };
  t.too_long = t.too_long || t.whole.size() > kClosingLines || over(t.head.norm) ||
               over(t.tail.norm) || std::any_of(t.whole.begin(), t.whole.end(), over);
  if (t.too_long) t = TextLines{.exact = t.exact, .too_long = true};
}

TextLines line_feed() { return TextLines{.broken = true}; }

TextLines lines_of_text(std::string_view raw) {
  TextLines t{.exact = base::is_valid_utf8(raw)};
  const auto first = raw.find('\n');
  t.head = piece_of(raw.substr(0, first));
  if (first == std::string_view::npos) {
    limit(t);
    return t;
  }
  t.broken = true;
  const auto last = raw.rfind('\n');
  for (std::size_t from = first + 1; from <= last && t.whole.size() <= kClosingLines;) {
    const auto nl = raw.find('\n', from);
    auto n = base::collapse_unicode_space(raw.substr(from, nl - from));
    if (!n.empty()) t.whole.push_back(std::move(n));
    from = nl + 1;
  }
  t.tail = piece_of(raw.substr(last + 1));
  limit(t);
  return t;
}

TextLines append(TextLines a, TextLines b) {
  const bool exact = a.exact && b.exact;
  if (a.too_long || b.too_long) return TextLines{.exact = exact, .too_long = true};
  a.exact = exact;
  if (!b.broken) {
    Piece& end = a.broken ? a.tail : a.head;
    end = concat(std::move(end), std::move(b.head));
  } else if (!a.broken) {
    a.head = concat(std::move(a.head), std::move(b.head));
    a.whole = std::move(b.whole);
    a.tail = std::move(b.tail);
    a.broken = true;
  } else {
    auto middle = concat(std::move(a.tail), std::move(b.head));
    if (!middle.norm.empty()) a.whole.push_back(std::move(middle.norm));
    for (auto& l : b.whole) a.whole.push_back(std::move(l));
    a.tail = std::move(b.tail);
  }
  limit(a);
  return a;
}

std::vector<std::string> lines_of(TextLines t) {
  std::vector<std::string> out;
  if (!t.head.norm.empty()) out.push_back(std::move(t.head.norm));
  for (auto& l : t.whole) out.push_back(std::move(l));
  if (t.broken && !t.tail.norm.empty()) out.push_back(std::move(t.tail.norm));
  return out;
}

// What the climbs of `trailing_block` ask of a node again and again, read once for the tree.
struct Climbs {
  NodeSet tried;   // a climb passed it without finding a block; a later one ends the same way
  NodeSet marked;  // its subtree holds a node of the excluded set
  NodeSet empty;   // its subtree shows nothing
};

Climbs climbs_of(const Nodes& nodes, const NodeSet& x, const std::vector<std::size_t>& order) {
  Climbs t{NodeSet(nodes.size(), 0), NodeSet(nodes.size(), 0), NodeSet(nodes.size(), 0)};
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto n = *it;
    const auto& d = nodes[n];
    t.marked[n] = x[n];
    for (auto c : d.children) t.marked[n] |= t.marked[c];
    const auto* e = d.element();
    const auto* text = d.text();
    if (e != nullptr && is_hidden_tag(e->name)) {
      t.empty[n] = 1;
    } else if (d.is("img") || (text != nullptr && !is_blank(text->text))) {
      t.empty[n] = 0;
    } else {
      t.empty[n] = std::all_of(d.children.begin(), d.children.end(),
                               [&](std::size_t c) { return t.empty[c] != 0; })
                       ? 1
                       : 0;
    }
  }
  return t;
}

std::optional<NodeRun> block_after(const Nodes& nodes, const NodeSet& x, std::size_t c,
                                   Climbs& climbs);

std::optional<NodeRun> closing_rule(const Nodes& nodes, const NodeSet& x) {
  const auto order = preorder(nodes);
  // Children before their parents: each node's text lines and whether an "img" is below it.
  std::vector<TextLines> text(nodes.size());
  std::vector<std::uint8_t> img(nodes.size(), 0);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto n = *it;
    const auto& d = nodes[n];
    img[n] = d.is("img") ? 1 : 0;
    for (auto c : d.children) img[n] |= img[c];
    if (const auto* t = d.text()) {
      text[n] = lines_of_text(t->text);
      continue;
    }
    const auto* e = d.element();
    if (e != nullptr && is_hidden_tag(e->name)) continue;
    const bool block = e != nullptr && is_block_tag(e->name);
    TextLines acc = block || (e != nullptr && e->name == "br") ? line_feed() : TextLines{};
    for (auto c : d.children) acc = append(std::move(acc), text[c]);
    text[n] = block ? append(std::move(acc), line_feed()) : std::move(acc);
  }
  std::vector<std::size_t> candidates;
  bool own = false;
  for (auto n : order) {
    if (x[n] != 0) continue;
    const auto* e = nodes[n].element();
    if (own && e != nullptr && is_block_tag(e->name) && img[n] == 0) {
      std::vector<std::string> lines;
      if (!text[n].exact) {
        lines = signature::normalized_lines(node_text(nodes, n));
      } else if (!text[n].too_long) {
        lines = lines_of(text[n]);
      }
      if (!lines.empty() && lines.size() <= kClosingLines &&
          signature::is_closing_line(lines.front()) &&
          std::all_of(lines.begin(), lines.end(),
                      [](const std::string& l) { return chars(l) <= kClosingLineChars; }))
        candidates.push_back(n);
    }
    if (const auto* t = nodes[n].text(); t != nullptr && !is_blank(t->text)) own = true;
  }
  auto climbs = climbs_of(nodes, x, order);
  // Only the last few closing lines can stand in front of the signature block.
  const auto tried = std::min(candidates.size(), kClosingTries);
  for (auto it = candidates.rbegin(); it != candidates.rbegin() + tried; ++it)
    if (auto run = block_after(nodes, x, *it, climbs)) return run;
  return std::nullopt;
}

struct Dash {
  const Nodes& nodes;
  const SplitContext& ctx;
  NodeSet& e;

  std::optional<NodeRun> take(std::size_t dash) {
    auto a = dash;
    for (;;) {
      const auto p = nodes[a].parent_index();
      const auto i = position_in_parent(nodes, a);
      if (p == 0 || e[p] != 0 || has_marked(nodes, e, p)) break;
      const auto& ch = nodes[p].children;
      bool before = false;
      for (std::size_t k = 0; k < i && !before; ++k) before = !is_empty(nodes, ch[k]);
      if (before) break;
      a = p;
    }
    const auto p = nodes[a].parent_index();
    const auto i = position_in_parent(nodes, a);
    const auto& ch = nodes[p].children;
    const auto* ae = nodes[a].element();
    if (i > 0 && !(ae != nullptr && is_block_tag(ae->name))) {
      for (auto k = i; k-- > 0;) {
        const auto& d = nodes[ch[k]];
        if (std::holds_alternative<DOther>(d.kind) || (d.text() && is_blank(d.text()->text)))
          continue;
        const auto* b = d.element();
        if (!(b != nullptr && (b->name == "br" || is_block_tag(b->name)))) return std::nullopt;
        break;
      }
    }
    auto b = ch.size();
    for (auto k = i + 1; k < ch.size(); ++k)
      if (has_marked(nodes, e, ch[k])) {
        b = k;
        break;
      }
    const auto content = content_positions(nodes, p, i, b);
    if (content.empty()) return std::nullopt;
    const auto last = b == ch.size() ? ch.size() - 1 : content.back();
    if (!ends_document(nodes, e, p, b)) return std::nullopt;
    const auto lines = signature::normalized_lines(region_text(nodes, p, i, last));
    if (lines.empty() || !signature::is_dash_line(lines.front())) return std::nullopt;
    const std::vector<std::string> block(lines.begin() + 1, lines.end());
    if (!acceptable(block)) return std::nullopt;
    mark_run(nodes, {p, i, last}, e);
    return NodeRun{p, i, last};
  }

  bool acceptable(const std::vector<std::string>& block) const {
    if (block.empty() || block.size() > 10) return false;
    std::size_t total = 0;
    bool start = false;
    for (const auto& l : block) {
      const auto n = chars(l);
      if (n > 80) return false;
      total += n;
      const bool starts = signature::is_block_start_line(l, ctx);
      start = start || starts;
      if (is_prose(l) && !starts && !signature::has_link(l)) return false;
    }
    if (total > 400) return false;
    const auto joined = join(block);
    return start ||
           (chars(joined) >= 12 && marked_text(nodes, e).find(joined) != std::string::npos);
  }
};

std::vector<NodeRun> dash_rule(const Nodes& nodes, const NodeSet& x, const SplitContext& ctx) {
  std::vector<std::size_t> dashes;
  bool own = false;
  for (auto n : preorder(nodes)) {
    if (x[n] != 0) continue;
    const auto* t = nodes[n].text();
    if (t == nullptr) continue;
    if (own && base::trim_unicode_space(t->text) == "--") dashes.push_back(n);
    own = own || !is_blank(t->text);
  }
  NodeSet e = x;
  Dash dash{nodes, ctx, e};
  std::vector<NodeRun> runs;
  for (auto it = dashes.rbegin(); it != dashes.rend(); ++it) {
    if (e[*it] != 0) continue;
    if (auto r = dash.take(*it)) runs.push_back(*r);
  }
  std::reverse(runs.begin(), runs.end());
  return runs;
}

struct BlockFacts {
  std::size_t images = 0;
  std::size_t linked = 0;
  std::size_t small = 0;
  std::size_t links = 0;
  bool legal = false;
};

void gather(const Nodes& nodes, std::size_t root, BlockFacts& f) {
  // A link that encloses the whole block links its images as much as one inside it.
  bool linked = false;
  for (auto n = nodes[root].parent; n && !linked; n = nodes[*n].parent) linked = nodes[*n].is("a");
  std::vector<std::pair<std::size_t, bool>> stack{{root, linked}};
  while (!stack.empty()) {
    const auto [n, in_link] = stack.back();
    stack.pop_back();
    const auto* e = nodes[n].element();
    if (e != nullptr && e->name == "img") {
      ++f.images;
      f.linked += in_link ? 1 : 0;
      if (e->size && e->size->first >= 1 && e->size->first <= kSmallImage && e->size->second >= 1 &&
          e->size->second <= kSmallImage)
        ++f.small;
    }
    if (e != nullptr && e->name == "a") {
      ++f.links;
      const auto low = base::unicode_lower(node_text(nodes, n), base::IllFormedUtf8::kReplace);
      for (auto w : kDisclaimerWords) f.legal = f.legal || low.find(w) != std::string::npos;
    }
    for (auto c : nodes[n].children) stack.emplace_back(c, in_link || (e && e->name == "a"));
  }
}

}  // namespace

namespace {

std::optional<NodeRun> block_after(const Nodes& nodes, const NodeSet& x, std::size_t c,
                                   Climbs& climbs) {
  std::vector<std::size_t> climbed;
  const auto none = [&] {
    for (auto v : climbed) climbs.tried[v] = 1;
    return std::optional<NodeRun>{};
  };
  for (;;) {
    if (climbs.tried[c] != 0) return none();
    climbed.push_back(c);
    if (!nodes[c].parent) return none();
    const auto p = nodes[c].parent_index();
    const auto n = position_in_parent(nodes, c);
    const auto& ch = nodes[p].children;
    auto k = n + 1;
    while (k < ch.size() && climbs.marked[ch[k]] == 0) ++k;
    auto first = n + 1;
    while (first < k && climbs.empty[ch[first]] != 0) ++first;
    if (first == k) {
      if (p == 0 || x[p] != 0) return none();
      c = p;
      continue;
    }
    auto last = k - 1;
    while (climbs.empty[ch[last]] != 0) --last;
    if (!ends_document(nodes, x, p, last + 1)) return none();
    // A line that fails fails the block whatever follows, so the children are read only until
    // one does.
    std::vector<std::string> lines;
    std::size_t total = 0;
    BlockFacts f;
    for (auto i = first; i <= last; ++i) {
      for (auto& l : signature::normalized_lines(node_text(nodes, ch[i]))) {
        if (is_prose(l) || chars(l) > 80) return none();
        total += chars(l);
        lines.push_back(std::move(l));
      }
      if (lines.size() > 8 || total > 300) return none();
      gather(nodes, ch[i], f);
    }
    if (f.images < 1 && f.links < 2) return none();
    const auto joined = join(lines);
    const bool repeats =
        chars(joined) >= 12 && marked_text(nodes, x).find(joined) != std::string::npos;
    if (repeats || (f.images >= 2 && f.linked >= 1) || f.small >= 2 || f.legal)
      return NodeRun{p, first, last};
    return none();
  }
}

}  // namespace

std::optional<NodeRun> trailing_block(const Nodes& nodes, const NodeSet& x, std::size_t c) {
  auto climbs = climbs_of(nodes, x, preorder(nodes));
  return block_after(nodes, x, c, climbs);
}

std::vector<NodeRun> find_signatures(const Nodes& nodes, const NodeSet& excluded,
                                     const SplitContext& ctx) {
  if (nodes.empty()) return {};
  if (auto r = markup_rule(nodes, excluded)) return {*r};
  if (auto r = closing_rule(nodes, excluded)) return {*r};
  return dash_rule(nodes, excluded, ctx);
}

}  // namespace orvel::extract::quote::html
