// Quoted history as mail programs mark it in HTML: Gmail and Proton containers, Yahoo's quoted
// block, Thunderbird's cite prefix, Outlook's reply separators and cited blockquotes.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "orvel/base/unicode_space.h"
#include "orvel/extract/quote_html.h"
#include "orvel/extract/quote_patterns.h"
#include "unicode.h"

namespace orvel::extract::quote::html {
namespace {

constexpr std::array<std::string_view, 3> kOutlookIds = {"appendonsend", "x_divrplyfwdmsg",
                                                         "divrplyfwdmsg"};
// In bytes, not characters; it limits both the joined lines of a block and the words of an inline
// run.
constexpr std::size_t kMaxFromLine = 400;

// Nodes that may stand between an attribution and its quote without parting them.
bool blank_or_other(const DNode& d) {
  if (std::holds_alternative<DOther>(d.kind)) return true;
  const auto* t = d.text();
  return t != nullptr && is_blank(t->text);
}

// The lines are joined with spaces because an attribution may wrap: "On Monday" and "someone
// wrote:" are tested as "On Monday someone wrote:".
bool is_attribution(std::string_view text) {
  const auto t = signature::normalized_lines(text);
  std::string joined;
  for (const auto& l : t) joined += (joined.empty() ? "" : " ") + l;
  return patterns::is_splitter_window(joined) ||
         (joined.size() <= kMaxFromLine && patterns::is_from_address(joined));
}

bool is_outlook_separator(const Nodes& nodes, std::size_t n) {
  for (auto id : kOutlookIds)
    if (id_is(nodes, n, id)) return true;
  const auto* e = nodes[n].element();
  if (e == nullptr || e->name != "div") return false;
  const auto& s = e->style;
  // The strings are searched without spaces and in lower case, so they match only a style held in
  // that form. Both borders and one of the two colours are required, as a border alone is common
  // in ordinary mail.
  return s.find("border:none") != std::string::npos &&
         s.find("border-top:solid") != std::string::npos &&
         (s.find("#e1e1e1") != std::string::npos || s.find("#b5c4df") != std::string::npos);
}

// What the attribution test needs of one parent's children, gathered in one pass so that a
// long run of inline containers is not walked again for each of them.
struct ChildFacts {
  std::vector<std::size_t> run_start;  // first position of the inline run a position ends
  std::vector<std::size_t> kept;       // prefix sums of the children's text without white space
  std::vector<std::size_t> spaced;     // prefix counts of children of white space only
  std::vector<std::size_t> prev_text;  // nearest position at or before with such text, or npos
};

// A run of inline siblings ends with a "br" or a block tag, which still belongs to the run it
// closes. For text, br, text the run starts are 0, 0, 2.
ChildFacts child_facts(const Nodes& nodes, std::size_t parent) {
  const auto& ch = nodes[parent].children;
  ChildFacts f;
  f.run_start.resize(ch.size());
  // One entry more than there are children, so that the sum over positions a to b is kept[b + 1] -
  // kept[a], with no special case at 0.
  f.kept.assign(ch.size() + 1, 0);
  f.spaced.assign(ch.size() + 1, 0);
  f.prev_text.resize(ch.size());
  std::size_t start = 0;
  std::size_t last_text = std::string_view::npos;
  for (std::size_t p = 0; p < ch.size(); ++p) {
    f.run_start[p] = start;
    const auto* b = nodes[ch[p]].element();
    if (b != nullptr && (b->name == "br" || is_block_tag(b->name))) start = p + 1;
    const auto text = node_text(nodes, ch[p]);
    const auto words = base::collapse_unicode_space(text).size();
    if (words > 0) last_text = p;
    f.prev_text[p] = last_text;
    f.kept[p + 1] = f.kept[p] + words;
    // A child with no text at all is not counted, because it does not part the words around it.
    f.spaced[p + 1] = f.spaced[p] + (words == 0 && !text.empty() ? 1 : 0);
  }
  return f;
}

// The inline run [from, i] as one attribution. Its normalised text is at least as long as its
// pieces' words together, so a run past the longest attribution is refused without building it.
bool inline_attribution(const Nodes& nodes, std::size_t parent, const ChildFacts& f,
                        std::size_t from, std::size_t i) {
  if (f.kept[i + 1] - f.kept[from] > kMaxFromLine) return false;
  std::vector<std::size_t> pieces;
  // Jumps from one child with words to the one before it, so empty siblings cost nothing. npos is
  // the largest value and would pass `p >= from`, so it needs its own test.
  for (auto p = f.prev_text[i]; p != std::string_view::npos && p >= from;
       p = p == 0 ? std::string_view::npos : f.prev_text[p - 1]) {
    pieces.push_back(p);
  }
  const auto& ch = nodes[parent].children;
  std::string t;
  // The pieces were collected backwards. For pieces at 2 and 5 the difference spaced[5] -
  // spaced[3] counts the white-space children at 3 and 4.
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
    // Children of white space only between two pieces still part their words.
    if (it != pieces.rbegin() && f.spaced[*it] - f.spaced[*std::prev(it) + 1] > 0) t += ' ';
    t += node_text(nodes, ch[*it]);
  }
  return is_attribution(t);
}

// Looks back from position q over blank nodes and line breaks to the nearest content and tests
// that as an attribution. The second value is where it starts, and counts only when the first is
// true.
std::pair<bool, std::size_t> attribution_with(const Nodes& nodes, std::size_t parent, std::size_t q,
                                              const ChildFacts* facts) {
  const auto& ch = nodes[parent].children;
  std::size_t i = q;
  for (;;) {
    if (i == 0) return {false, 0};
    --i;
    const auto& d = nodes[ch[i]];
    if (!blank_or_other(d) && !d.is("br")) break;
  }
  const auto* e = nodes[ch[i]].element();
  if (e != nullptr && e->has_class("moz-cite-prefix")) return {true, i};
  // A block is judged by its own text alone; inline content is judged together with the rest of
  // its run.
  if (e != nullptr && is_block_tag(e->name)) return {is_attribution(node_text(nodes, ch[i])), i};
  // Without facts from the caller they are built for this one call, which reads the text of every
  // sibling.
  const ChildFacts own = facts != nullptr ? ChildFacts{} : child_facts(nodes, parent);
  const ChildFacts& f = facts != nullptr ? *facts : own;
  const auto from = f.run_start[i];
  return {inline_attribution(nodes, parent, f, from, i), from};
}

// Walks the tree once in document order and records runs of quoted siblings. A recorded node is
// covered, and nothing below it is visited, so the outermost container wins.
class Search {
 public:
  Search(const Nodes& nodes, ContainerMode mode)
      : nodes_(nodes), mode_(mode), covered_(nodes.size(), 0), clean_(nodes.size(), 0) {}

  std::vector<NodeRun> run() {
    // Each node with its position among its siblings: looking it up would cost a walk over
    // them per node.
    std::vector<std::pair<std::size_t, std::size_t>> stack;
    const auto push_children = [&](std::size_t n) {
      const auto& ch = nodes_[n].children;
      // Pushed from last to first, so that the first child is popped first.
      for (auto p = ch.size(); p-- > 0;) stack.emplace_back(ch[p], p);
    };
    push_children(0);
    while (!stack.empty()) {
      const auto [n, l] = stack.back();
      stack.pop_back();
      // Tested when a node is popped, not when it is pushed: a run recorded in between may cover
      // siblings that are already on the stack.
      if (blocked(n)) continue;
      visit(n, l);
      push_children(n);
    }
    return std::move(runs_);
  }

 private:
  // Covered itself or below a covered ancestor. Chains already found clean since the last
  // recorded run are not climbed again.
  bool blocked(std::size_t n) {
    std::vector<std::size_t> chain;
    for (std::optional<std::size_t> p = n; p; p = nodes_[*p].parent) {
      if (covered_[*p] != 0) return true;
      // Marks start at 0 and the epoch at 1, so no node counts as clean before it has been
      // climbed.
      if (clean_[*p] == epoch_) break;
      chain.push_back(*p);
    }
    for (auto c : chain) clean_[c] = epoch_;
    return false;
  }

  void record(std::size_t parent, std::size_t first, std::size_t last) {
    const auto& ch = nodes_[parent].children;
    for (auto p = first; p <= last && p < ch.size(); ++p) covered_[ch[p]] = 1;
    runs_.push_back({parent, first, last});
    // A new run may cover an ancestor of nodes found clean before; raising the epoch makes all
    // those marks stale without clearing them.
    ++epoch_;
  }

  // The tree does not change during the search, so one parent's facts serve all of its containers.
  std::pair<bool, std::size_t> attribution(std::size_t parent, std::size_t l) {
    auto it = facts_.find(parent);
    if (it == facts_.end()) it = facts_.emplace(parent, child_facts(nodes_, parent)).first;
    return attribution_with(nodes_, parent, l, &it->second);
  }

  void with_attribution(std::size_t parent, std::size_t l) {
    const auto [found, start] = attribution(parent, l);
    record(parent, found ? start : l, l);
  }

  void visit(std::size_t n, std::size_t l) {
    const auto parent = nodes_[n].parent_index();
    const auto* e = nodes_[n].element();
    if (e != nullptr) {
      if (e->has_class("gmail_quote_container") || e->has_class("protonmail_quote") ||
          (e->has_class("gmail_quote") && e->name != "span")) {
        // A forwarded message is not quoted history in normal mode. Its container is left
        // unrecorded, but the walk still goes into its children, so a quote inside it can be
        // found.
        if (mode_ == ContainerMode::kNormal && starts_with_forward(nodes_, n)) return;
        with_attribution(parent, l);
        return;
      }
      if (e->name == "blockquote" && e->type_cite) {
        with_attribution(parent, l);
        return;
      }
      // A blockquote without the cite mark may be the writer's own, so it is taken only with an
      // attribution in a block element before it.
      if (e->name == "blockquote") {
        const auto [found, start] = attribution(parent, l);
        const auto* a = found ? nodes_[nodes_[parent].children[start]].element() : nullptr;
        if (a != nullptr && is_block_tag(a->name)) {
          record(parent, start, l);
          return;
        }
      }
    }
    if (id_is(nodes_, n, "OLK_SRC_BODY_SECTION")) {
      // This section and all siblings after it are taken, to the end of the parent.
      record(parent, l, nodes_[parent].children.size() - 1);
      return;
    }
    if (e == nullptr) return;
    if (e->has_class("yahoo_quoted") || (e->id.size() >= 12 && e->id.starts_with("yahoo_quoted"))) {
      record(parent, l, l);
      return;
    }
    if (e->has_class("moz-cite-prefix")) {
      cite_prefix(parent, l);
      return;
    }
    if (is_outlook_separator(nodes_, n)) outlook(n);
  }

  // Takes the prefix together with the blockquote after it. The first sibling that is neither
  // blank nor a line break decides; if it is no blockquote, nothing is recorded.
  void cite_prefix(std::size_t parent, std::size_t l) {
    const auto& ch = nodes_[parent].children;
    for (auto m = l + 1; m < ch.size(); ++m) {
      const auto& d = nodes_[ch[m]];
      if (blank_or_other(d) || d.is("br")) continue;
      if (d.is("blockquote")) record(parent, l, m);
      return;
    }
  }

  void outlook(std::size_t e) {
    // Climbs out of each div that holds nothing visible but the separator, since the quoted
    // message then follows the wrapper, not the separator. It stops below the root.
    for (;;) {
      const auto p = nodes_[e].parent_index();
      if (p == 0 || !nodes_[p].is("div")) break;
      const auto& ch = nodes_[p].children;
      if (!std::all_of(ch.begin(), ch.end(),
                       [&](std::size_t c) { return c == e || blank_or_other(nodes_[c]); }))
        break;
      e = p;
    }
    const auto v = nodes_[e].parent_index();
    const auto c = position_in_parent(nodes_, e);
    if (mode_ == ContainerMode::kNormal && starts_with_forward(nodes_, e)) return;
    auto s = c;
    const auto& ch = nodes_[v].children;
    // Takes in rules and "appendonsend" nodes just before the separator. For text, hr, blank,
    // separator the start moves from 3 to 1; blanks are stepped over and join the run only if such
    // a node stands before them.
    for (auto p = c; p-- > 0;) {
      const auto& d = nodes_[ch[p]];
      if (blank_or_other(d)) continue;
      if (d.is("hr") || id_is(nodes_, ch[p], "appendonsend")) {
        s = p;
        continue;
      }
      break;
    }
    record(v, s, ch.size() - 1);
  }

  // Held by reference, so the nodes must outlive the search.
  const Nodes& nodes_;
  ContainerMode mode_;
  NodeSet covered_;
  std::vector<std::size_t> clean_;
  std::size_t epoch_ = 1;
  std::vector<NodeRun> runs_;
  std::unordered_map<std::size_t, ChildFacts> facts_;
};

}  // namespace

std::pair<bool, std::size_t> attribution_before(const Nodes& nodes, std::size_t parent,
                                                std::size_t q) {
  return attribution_with(nodes, parent, q, nullptr);
}

// The first line that is not blank decides; a forward line further down does not count, and text
// without such a line gives false.
bool starts_with_forward(const Nodes& nodes, std::size_t node) {
  const auto text = node_text(nodes, node);
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto nl = text.find('\n', from);
    auto line = std::string_view(text).substr(
        from, nl == std::string::npos ? std::string::npos : nl - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto t = base::trim_unicode_space(line);
    if (!t.empty()) return patterns::is_forward_line(t);
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return false;
}

std::vector<NodeRun> find_containers(const Nodes& nodes, ContainerMode mode) {
  // The search starts from node 0, so an empty list must not reach it.
  if (nodes.empty()) return {};
  auto runs = Search(nodes, mode).run();
  std::sort(runs.begin(), runs.end());
  std::vector<NodeRun> kept;
  for (const auto& r : runs) {
    // The test looks only at the last kept run, so it relies on the sort to bring runs of one
    // parent together by first position. An attribution may reach back into an earlier run: of 2
    // to 4 and 3 to 6 only the first is kept.
    if (kept.empty() || kept.back().parent != r.parent || r.first > kept.back().last)
      kept.push_back(r);
  }
  return kept;
}

}  // namespace orvel::extract::quote::html
