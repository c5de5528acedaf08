/*
 * Flattens a document tree into plain-text blocks, each with its path, the byte ranges of its
 * commitments and flags for signature, blockquote and quote header. blocks() starts a recursive
 * walk that shares one path and one output list; at each level the walk first asks
 * quote_header_lines which siblings introduce a quote. body_text joins the same blocks with line
 * feeds. Quote nodes give neither text nor a block.
 */
#include "orvel/assist/doctext.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "orvel/base/unicode_space.h"

namespace orvel::assist::doctext {
namespace {

namespace node = contract::docv1::node;
using contract::docv1::DocContent;
using contract::docv1::DocNode;

constexpr std::string_view kForwardMarker = "---------- Forwarded";
constexpr std::size_t kForwardLookBack = 8;

// The recursion appends to one shared string, so ranges at every depth are byte offsets into the
// whole of `text`: "Hi " followed by a decision "by Friday" is marked 3 to 12. An inner decision
// is pushed before the one around it.
void append_text(const DocContent& nodes, std::string& text, std::vector<Marked>& marked) {
  for (const auto& n : nodes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, node::Text>) {
            text += v.text;
          } else if constexpr (std::is_same_v<T, node::HardBreak>) {
            text += '\n';
          } else if constexpr (std::is_same_v<T, node::HorizontalRule> ||
                               std::is_same_v<T, node::Quote>) {
          } else if constexpr (std::is_same_v<T, node::Decision>) {
            const std::size_t start = text.size();
            append_text(v.content, text, marked);
            marked.push_back({v.attrs.commitment_id, start, text.size()});
          } else {
            append_text(v.content, text, marked);
          }
        },
        static_cast<const contract::docv1::DocNodeVariant&>(n));
  }
}

const node::Paragraph* paragraph_of(const DocNode& n) { return std::get_if<node::Paragraph>(&n); }

std::string paragraph_text(const node::Paragraph& p) {
  std::string text;
  std::vector<Marked> ignored;
  append_text(p.content, text, ignored);
  return text;
}

std::uint32_t saturated(std::size_t i) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(i, std::numeric_limits<std::uint32_t>::max()));
}

// Each level must leave the shared `path` as it found it. The two flags go down by value: once set
// by a signature or blockquote they hold for everything below it, and later siblings don't see
// them.
void collect(const DocContent& nodes, std::vector<std::uint32_t>& path, bool in_signature,
             bool in_blockquote, std::vector<TextBlock>& out) {
  // These indices count within this sibling list only, so they are worked out anew at each level.
  const auto headers = quote_header_lines(nodes);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    path.push_back(saturated(i));
    const DocNode& n = nodes[i];
    auto block = [&](const DocContent& content, bool header, bool whole_decision,
                     const contract::ids::CommitmentId* id) {
      TextBlock b;
      b.path = path;
      append_text(content, b.text, b.marked);
      // The block is the decision itself, so the mark spans its full text. `id` is read only here,
      // which lets the other calls pass null.
      if (whole_decision) b.marked.push_back({*id, 0, b.text.size()});
      b.in_signature = in_signature;
      b.in_blockquote = in_blockquote;
      b.quote_header = header;
      out.push_back(std::move(b));
    };
    if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      block(p->content, std::find(headers.begin(), headers.end(), i) != headers.end(), false,
            nullptr);
    } else if (const auto* h = std::get_if<node::Heading>(&n)) {
      block(h->content, std::find(headers.begin(), headers.end(), i) != headers.end(), false,
            nullptr);
    } else if (const auto* d = std::get_if<node::Decision>(&n)) {
      block(d->content, false, true, &d->attrs.commitment_id);
    } else if (const auto* l = std::get_if<node::BulletList>(&n)) {
      collect(l->content, path, in_signature, in_blockquote, out);
    } else if (const auto* o = std::get_if<node::OrderedList>(&n)) {
      collect(o->content, path, in_signature, in_blockquote, out);
    } else if (const auto* li = std::get_if<node::ListItem>(&n)) {
      collect(li->content, path, in_signature, in_blockquote, out);
    } else if (const auto* c = std::get_if<node::CodeBlock>(&n)) {
      collect(c->content, path, in_signature, in_blockquote, out);
    } else if (const auto* q = std::get_if<node::Blockquote>(&n)) {
      collect(q->content, path, in_signature, true, out);
    } else if (const auto* s = std::get_if<node::Signature>(&n)) {
      collect(s->content, path, true, in_blockquote, out);
    }
    path.pop_back();
  }
}

}  // namespace

// Indices come out ascending and without repeats, since neither the walk back nor a taken header
// block crosses an earlier quote.
std::vector<std::size_t> quote_header_lines(const DocContent& nodes) {
  std::vector<std::size_t> out;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (!std::holds_alternative<node::Quote>(nodes[i])) continue;
    // Step back over empty paragraphs to the line before the quote.
    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) - 1;
    while (j >= 0) {
      const auto* p = paragraph_of(nodes[static_cast<std::size_t>(j)]);
      if (p == nullptr || !base::trim_unicode_space(paragraph_text(*p)).empty()) break;
      --j;
    }
    if (j < 0) continue;
    const auto* last = paragraph_of(nodes[static_cast<std::size_t>(j)]);
    if (last == nullptr) continue;
    // A forwarded-message header block: the marker line and every line down to j.
    const std::ptrdiff_t lowest =
        std::max<std::ptrdiff_t>(0, j - static_cast<std::ptrdiff_t>(kForwardLookBack));
    bool taken = false;
    // The search covers at most nine nodes, j included: j = 10 gives lowest = 2.
    for (std::ptrdiff_t k = j; k >= lowest; --k) {
      const auto* p = paragraph_of(nodes[static_cast<std::size_t>(k)]);
      // A node that is no paragraph is passed over in the search, but one between the marker and j
      // voids the block below and leaves the colon test to decide.
      if (p == nullptr) continue;
      const auto text = paragraph_text(*p);
      const auto lead = base::trim_unicode_space_start(text);
      if (lead.size() < 20 || !lead.starts_with(kForwardMarker)) continue;
      bool all_paragraphs = true;
      for (std::ptrdiff_t m = k; m <= j; ++m) {
        if (paragraph_of(nodes[static_cast<std::size_t>(m)]) == nullptr) all_paragraphs = false;
      }
      if (all_paragraphs) {
        for (std::ptrdiff_t m = k; m <= j; ++m) out.push_back(static_cast<std::size_t>(m));
        taken = true;
      }
      // The marker nearest the quote settles the search, even when its block was refused.
      break;
    }
    if (taken) continue;
    const auto text = paragraph_text(*last);
    const auto trimmed = base::trim_unicode_space_end(text);
    // Without a forward block, the line counts only if it ends in an ASCII colon, trailing space
    // ignored.
    if (!trimmed.empty() && trimmed.back() == ':') out.push_back(static_cast<std::size_t>(j));
  }
  return out;
}

std::vector<TextBlock> blocks(const contract::docv1::DocV1& doc) {
  std::vector<TextBlock> out;
  // Most top-level nodes are one block each: one allocation instead of a dozen moves.
  out.reserve(doc.content.size());
  std::vector<std::uint32_t> path;
  collect(doc.content, path, false, false, out);
  return out;
}

std::string body_text(const contract::docv1::DocV1& doc) {
  std::string out;
  // A flag, not a test for an empty `out`: a blank first block still needs its line feed, so ""
  // and "a" give "\na".
  bool first = true;
  for (const auto& b : blocks(doc)) {
    if (!first) out += '\n';
    first = false;
    out += b.text;
  }
  return out;
}

// `nodes` comes by value, so a caller can move its list in; the tail's nodes are copied and `tail`
// stays intact.
contract::docv1::DocContent with_tail(contract::docv1::DocContent nodes,
                                      const contract::docv1::DocV1& tail) {
  nodes.insert(nodes.end(), tail.content.begin(), tail.content.end());
  return nodes;
}

}  // namespace orvel::assist::doctext
