// The quote split of an HTML body: the forward flag, then the markup of mail programs, then the
// plain-text split mapped back onto the nodes; the signature is looked for outside the quotes.
#include <algorithm>

#include "orvel/base/unicode_space.h"
#include "orvel/extract/quote_html.h"
#include "orvel/html/dom.h"
#include "unicode.h"

namespace orvel::extract::quote::html {
namespace {

namespace dom = orvel::html::dom;

constexpr float kMarkupConfidence = 0.97F;
constexpr float kForwardConfidence = 0.9F;
// Mapping the text split back onto nodes lowers its confidence a little: 0.8 becomes 0.76.
constexpr float kMappedFactor = 0.95F;

enum class NodeClass : std::uint8_t { kAllQuoted, kAllOwn, kBlank, kMixed };

// Empty runs mean that nothing is cut from the body, whatever the method says.
struct Choice {
  std::vector<NodeRun> runs;
  SplitMethod method = SplitMethod::kNoQuote;
  float confidence = 0;
};

bool non_blank_text(const DNode& d) { return d.text() != nullptr && !is_blank(d.text()->text); }

// Walks the preorder backwards, so that the classes of a node's children are final before the node
// combines them. A text node without a rendered range and a node that is neither text nor element
// stay kBlank.
std::vector<NodeClass> classify(const Nodes& nodes, const render::Rendered& r,
                                const std::vector<span::Span>& quoted) {
  std::vector<NodeClass> cls(nodes.size(), NodeClass::kBlank);
  const auto order = preorder(nodes);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const auto n = *it;
    const auto& d = nodes[n];
    if (d.text() != nullptr) {
      if (const auto& range = r.ranges[n]) {
        // A text node counts as quoted only if one span holds its whole range; one that is quoted
        // in part is the writer's own, so no own words are cut with it.
        const bool in = std::any_of(quoted.begin(), quoted.end(), [&](const span::Span& s) {
          return s.start <= range->start && range->end <= s.end;
        });
        cls[n] = in ? NodeClass::kAllQuoted : NodeClass::kAllOwn;
      }
      continue;
    }
    if (d.element() == nullptr) continue;
    bool quote = false;
    bool own = false;
    bool mixed = false;
    for (auto c : d.children) {
      quote = quote || cls[c] == NodeClass::kAllQuoted;
      own = own || cls[c] == NodeClass::kAllOwn;
      mixed = mixed || cls[c] == NodeClass::kMixed;
    }
    // Blank children do not sway the result: quoted and blank give kAllQuoted, quoted and own give
    // kMixed, and one mixed child is enough for kMixed.
    if (!quote && !mixed) {
      cls[n] = own ? NodeClass::kAllOwn : NodeClass::kBlank;
    } else {
      cls[n] = own || mixed ? NodeClass::kMixed : NodeClass::kAllQuoted;
    }
  }
  return cls;
}

// Splits the rendered text, then turns the quoted spans into runs of sibling nodes. Only mixed
// nodes are entered, so a run never lies inside another one.
Choice text_mapped(const Nodes& nodes, const SplitContext& ctx) {
  // The set is all zeros, so nothing is left out, and the node ranges refer to the same text that
  // is split.
  const auto rendered = render::to_text(nodes, NodeSet(nodes.size(), 0));
  const auto split = quote::text::split_text(rendered.text, ctx);
  const auto quoted = quoted_spans(split);
  if (quoted.empty()) return {{}, split.method, split.confidence};
  const auto cls = classify(nodes, rendered, quoted);
  std::vector<NodeRun> runs;
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    const auto n = stack.back();
    stack.pop_back();
    const auto& ch = nodes[n].children;
    for (std::size_t p = 0; p < ch.size(); ++p) {
      if (cls[ch[p]] == NodeClass::kMixed) stack.push_back(ch[p]);
      if (cls[ch[p]] != NodeClass::kAllQuoted) continue;
      // The run is stretched over blank siblings but ends at its last quoted one. Quoted, blank,
      // quoted, blank, own gives 0 to 2; without the own child it reaches the end of the parent
      // and takes the closing blank too, 0 to 3.
      auto last = p;
      auto q = p + 1;
      while (q < ch.size() &&
             (cls[ch[q]] == NodeClass::kAllQuoted || cls[ch[q]] == NodeClass::kBlank)) {
        if (cls[ch[q]] == NodeClass::kAllQuoted) last = q;
        ++q;
      }
      if (q == ch.size()) last = ch.size() - 1;
      runs.push_back({n, p, last});
      p = last;
    }
  }
  // The stack takes up later mixed nodes first, so the runs are not found in document order.
  std::sort(runs.begin(), runs.end());
  return {std::move(runs), SplitMethod::kTextMapped, split.confidence * kMappedFactor};
}

// Numbers the elements in document order from 0, leaving out the root. Text nodes and the root
// also hold 0, so a lookup means something only for an element below the root.
std::vector<std::uint32_t> element_ordinals(const Nodes& nodes) {
  std::vector<std::uint32_t> ord(nodes.size(), 0);
  std::uint32_t next = 0;
  for (auto n : preorder(nodes))
    if (n != 0 && nodes[n].element() != nullptr) ord[n] = next++;
  return ord;
}

// Turns a run into marks on elements, since loose text has no ordinal of its own.
void marks_of(const Nodes& nodes, const std::vector<std::uint32_t>& ord, const NodeRun& run,
              bool signature, std::vector<QuoteMark>& out) {
  const auto& ch = nodes[run.parent].children;
  std::vector<std::uint32_t> elements;
  std::optional<std::size_t> first_element;
  bool text_inside = false;
  for (auto p = run.first; p <= run.last; ++p) {
    if (nodes[ch[p]].element() != nullptr) {
      elements.push_back(ord[ch[p]]);
      if (!first_element) first_element = p;
    }
    text_inside = text_inside || non_blank_text(nodes[ch[p]]);
  }
  if (!first_element) return;  // no element in the run
  const auto content = [&](std::size_t p) {
    return nodes[ch[p]].element() != nullptr || non_blank_text(nodes[ch[p]]);
  };
  bool outside = false;
  for (std::size_t p = 0; p < ch.size() && !outside; ++p)
    outside = (p < run.first || p > run.last) && content(p);
  // Loose text in the run can be covered only by marking the parent, which is right only if the
  // parent shows nothing outside the run. The root has no ordinal, so it cannot be marked.
  if (text_inside && !outside && run.parent != 0) {
    out.push_back({ord[run.parent], signature, false});
    return;
  }
  bool more = false;
  for (auto p = *first_element + 1; p <= run.last && !more; ++p) more = content(p);
  // A run that goes on after its first element up to the parent's end needs one mark, with the
  // last flag set, instead of one per element.
  if (more && run.last + 1 == ch.size()) {
    out.push_back({elements.front(), signature, true});
    return;
  }
  for (auto e : elements) out.push_back({e, signature, false});
}

// The path holds child positions from the root down to the run's parent: the third child of the
// root's first child gives 0, 2. It is collected upwards and then reversed; a run directly below
// the root has an empty path.
NodeRange node_range(const Nodes& nodes, const NodeRun& run) {
  NodeRange r;
  for (auto n = run.parent; nodes[n].parent;) {
    const auto& ch = nodes[nodes[n].parent_index()].children;
    const auto it = std::find(ch.begin(), ch.end(), n);
    r.path.push_back(it == ch.end() ? 0 : static_cast<std::uint32_t>(it - ch.begin()));
    n = nodes[n].parent_index();
  }
  std::reverse(r.path.begin(), r.path.end());
  r.first = static_cast<std::uint32_t>(run.first);
  r.last = static_cast<std::uint32_t>(run.last);
  return r;
}

}  // namespace

HtmlSplit split_html(std::string_view html, const SplitContext& ctx) {
  // Tested before parsing, so that an oversized body costs no parse; the other overload tests
  // again because it can be called directly.
  if (html.size() > kHtmlInputLimit) return {};
  return split_html(html, dom::Document::parse_fragment(html), ctx);
}

HtmlSplit split_html(std::string_view html, const dom::Document& parsed, const SplitContext& ctx) {
  if (html.size() > kHtmlInputLimit) return {};
  const auto flat = flatten(parsed);
  if (!flat) return {};
  const auto& nodes = *flat;
  Choice choice;
  // A forward has no quoted runs, so the forwarded message stays in body_text.
  if (ctx.is_forward) {
    choice = {{}, SplitMethod::kForward, kForwardConfidence};
  } else if (auto runs = find_containers(nodes, ContainerMode::kNormal); !runs.empty()) {
    choice = {std::move(runs), SplitMethod::kMarkup, kMarkupConfidence};
  } else {
    choice = text_mapped(nodes, ctx);
  }
  NodeSet quoted(nodes.size(), 0);
  for (const auto& r : choice.runs) mark_run(nodes, r, quoted);
  // Forwarded containers are closed to the signature search only, so the signature of the
  // forwarded message is not taken for the writer's. The body below is rendered with `quoted`, not
  // with this set.
  NodeSet excluded = quoted;
  if (ctx.is_forward)
    for (const auto& r : find_containers(nodes, ContainerMode::kForward))
      mark_run(nodes, r, excluded);
  const auto signatures = find_signatures(nodes, excluded, ctx);

  HtmlSplit out;
  out.body_text = std::string(base::trim_unicode_space(render::to_text(nodes, quoted).text));
  const auto ord = element_ordinals(nodes);
  for (const auto& r : choice.runs) marks_of(nodes, ord, r, false, out.marks);
  for (const auto& r : signatures) marks_of(nodes, ord, r, true, out.marks);
  for (const auto& r : choice.runs)
    out.quotes.push_back({node_range(nodes, r), QuoteKind::kQuoted});
  // Each signature run gets marks, but only the first is reported as the range.
  if (!signatures.empty()) out.signature = node_range(nodes, signatures.front());
  out.confidence = choice.confidence;
  out.method = choice.method;
  return out;
}

}  // namespace orvel::extract::quote::html
