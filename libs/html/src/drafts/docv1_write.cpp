// Outgoing HTML from the draft document. Every element carries its look inline; paragraphs
// inside list items become lines with <br>, and spaces that a receiving client would fold
// (leading, doubled, trailing at a line end) are written as &nbsp;.
#include <algorithm>

#include "drafts/docv1_internal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/docv1.h"
#include "orvel/html/dom.h"
#include "orvel/html/outgoing.h"
#include "unicode.h"

namespace orvel::html::docv1 {
namespace {

namespace node = contract::docv1::node;
namespace mark = contract::docv1::mark;

// Renders a draft's node tree by appending to one output string, then passes the result through
// the outgoing sanitizer. to_outgoing_html_checked first checks that the quotes it collects can be
// looked up, then write_outgoing_blocks walks the nodes, handling spacing between neighbours and
// forward groups itself and leaving the rest to write_block. Inline content goes through
// inline_run and write_text, which share after_space by reference: it says whether the last thing
// written was a space or line start, so the pieces of a line must be written in document order.
// Blockquotes re-enter write_outgoing_blocks, and blocks found in inline content return to
// write_block.
constexpr std::string_view kParagraphGap = "margin:0 0 12px 0;";
constexpr std::string_view kBlockquoteStyle =
    "margin:0 0 12px 0;padding-left:12px;border-left:3px solid #cccccc;";
constexpr std::string_view kPreStyle =
    "margin:0 0 12px 0;padding:8px 12px;background-color:#f6f8fa;border:1px solid #d0d7de;"
    "border-radius:6px;color:#1f2328;font-family:Menlo,Consolas,Monaco,monospace;"
    "font-size:13px;line-height:1.45;white-space:pre-wrap;word-wrap:break-word;";
constexpr std::string_view kCodeStyle = "font-family:inherit;font-size:inherit;";
constexpr std::string_view kRuleStyle =
    "border:0;border-top:1px solid #d0d7de;height:0;margin:16px 0;";
constexpr std::string_view kQuoteStyle =
    "margin:0 0 0 0.8ex;border-left:1px solid #cccccc;padding-left:1ex;";

void write_block(const DocNode& n, const QuoteLookup& lookup, std::string& out, bool tight);
void write_outgoing_list(const DocNode& list, unsigned depth, const QuoteLookup& lookup,
                         std::string& out);

void open_paragraph(std::string& out, bool tight) {
  out += "<p style=\"";
  out += tight ? std::string_view("margin:0;") : kParagraphGap;
  out += "\">";
}

// The paragraph's children as one run, or <br> when it has none.
void paragraph_body(const DocContent& children, const QuoteLookup& lookup, std::string& out) {
  if (children.empty()) {
    // A paragraph element without content has no line box and would collapse, so the break keeps
    // the empty line visible.
    out += "<br>";
    return;
  }
  // Starts true because the start of a line counts as following a space: a leading space then
  // becomes &nbsp;.
  bool after_space = true;
  inline_run(children, lookup, out, after_space, true);
}

// The closing tag of a mark, after writing its opening; empty when the mark writes nothing.
std::string open_mark(const Mark& m, std::string& out) {
  // The tags of the plain marks, in the contract's order: bold, italic, underline, strike, code.
  static constexpr std::pair<std::string_view, std::string_view> kPlainTags[] = {
      {"<strong>", "</strong>"},
      {"<em>", "</em>"},
      {"<u>", "</u>"},
      {"<s>", "</s>"},
      {"<code>", "</code>"}};
  // Relies on the five plain marks being the first alternatives of the variant, in table order;
  // reordering the contract would silently swap tags.
  if (m.index() < std::size(kPlainTags)) {
    out += kPlainTags[m.index()].first;
    return std::string(kPlainTags[m.index()].second);
  }
  if (const auto* l = std::get_if<mark::Link>(&m)) {
    const auto href = safe_href(l->attrs.href);
    // Nothing has been written yet, so the empty closing tag matches and the text still appears,
    // just without a link.
    if (!href) return {};
    out += "<a href=\"";
    dom::escape_attr(*href, out);
    out += "\">";
    return "</a>";
  }
  // Only colour and highlight remain at this point; std::get would throw for any other
  // alternative.
  const bool highlight = std::holds_alternative<mark::Highlight>(m);
  const auto& value =
      highlight ? std::get<mark::Highlight>(m).attrs.color : std::get<mark::Color>(m).attrs.color;
  const auto colour = normalize_hex_color(value);
  if (!colour) return {};
  out += highlight ? "<span style=\"background-color:" : "<span style=\"color:";
  out += *colour;
  // Highlighted text gets a fixed dark colour. A colour mark ranks after highlight, so its span
  // opens inside this one and its own colour wins.
  out += highlight ? ";color:#1f2328;\">" : ";\">";
  return "</span>";
}

void write_text(const node::Text& t, bool at_end, std::string& out, bool& after_space) {
  // Sorts pointers, so the const text node keeps its own order and no mark is copied.
  std::vector<const Mark*> marks;
  marks.reserve(t.marks.size());
  for (const auto& m : t.marks) marks.push_back(&m);
  std::stable_sort(marks.begin(), marks.end(),
                   [](const Mark* a, const Mark* b) { return mark_rank(*a) < mark_rank(*b); });
  std::vector<std::string> closings;
  closings.reserve(marks.size());
  // A mark that writes nothing still adds an empty closing, which does no harm when the closings
  // are written in reverse below.
  for (const auto* m : marks) closings.push_back(open_mark(*m, out));
  const std::string_view s = t.text;
  for (std::size_t i = 0; i < s.size();) {
    const auto d = base::decode_utf8(s, i);
    // A byte that does not decode advances by one and is written as U+FFFD, so the loop makes
    // progress on malformed UTF-8.
    const std::size_t len = d ? d->length : 1;
    if (s[i] == '\t') {
      out += "&nbsp;&nbsp;&nbsp;&nbsp;";
      after_space = true;
    } else if (s[i] == ' ') {
      // The first space after a visible character stays plain and the following ones become
      // &nbsp;: "a  b" gives "a &nbsp;b". A last space at the line end is also written as &nbsp;.
      out += after_space || (i + 1 == s.size() && at_end) ? "&nbsp;" : " ";
      after_space = true;
    } else {
      dom::escape_text(d ? s.substr(i, len) : std::string_view("\uFFFD"), out);
      after_space = false;
    }
    i += len;
  }
  // Reverse order keeps the tags properly nested: the mark opened last closes first.
  for (auto it = closings.rbegin(); it != closings.rend(); ++it) out += *it;
}

// The node ends its line: no later node of the run but empty texts, or a hard break next.
bool ends_line(const DocContent& nodes, std::size_t j) {
  for (std::size_t k = j + 1; k < nodes.size(); ++k) {
    // Empty texts show no characters, so they are looked past: in "a ", "", hard break, the first
    // text still ends its line.
    if (const auto* t = std::get_if<node::Text>(&nodes[k]); t && t->text.empty()) continue;
    return std::holds_alternative<node::HardBreak>(nodes[k]);
  }
  return true;
}

void write_outgoing_heading(std::uint8_t level, const DocContent& content, bool first,
                            const QuoteLookup& lookup, std::string& out) {
  static constexpr int kSize[] = {18, 15, 14};
  static constexpr int kHeight[] = {24, 22, 20};
  // Clamping keeps the table index in range: level 0 is written as h1, level 5 as h3 with 14px
  // text on 20px lines.
  const int l = std::clamp<int>(level, 1, 3);
  const auto n = std::to_string(l);
  out += "<h" + n + " style=\"margin:" + (first ? "0" : "16px") +
         " 0 8px 0;font-size:" + std::to_string(kSize[l - 1]) +
         "px;line-height:" + std::to_string(kHeight[l - 1]) + "px;font-weight:bold;\">";
  bool after_space = true;
  inline_run(content, lookup, out, after_space, true);
  out += "</h" + n + ">";
}

// An index past the end is simply not blank, so callers can ask about i + 1 on the last node.
bool is_blank_at(const DocContent& nodes, std::size_t i) {
  return i < nodes.size() && std::holds_alternative<node::Paragraph>(nodes[i]) &&
         is_blank_paragraph(nodes[i]);
}

void write_outgoing_list_item(const DocContent& nodes, unsigned depth, const QuoteLookup& lookup,
                              std::string& out) {
  out += "<li style=\"margin:0;padding:0;\">";
  if (nodes.empty()) {
    out += "<br></li>";
    return;
  }
  // True while the last thing written was a paragraph, the one case where the next paragraph needs
  // a separating <br>. Lists and other blocks already end their line and reset it.
  bool after_paragraph = false;
  for (const auto& n : nodes) {
    if (std::holds_alternative<node::BulletList>(n) ||
        std::holds_alternative<node::OrderedList>(n)) {
      write_outgoing_list(n, depth + 1, lookup, out);
      after_paragraph = false;
    } else if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      // For "a", blank, "b" the blank paragraph writes just this separator, and "b" adds its own,
      // giving a<br><br>b.
      if (after_paragraph) out += "<br>";
      if (!is_blank_paragraph(n)) {
        bool after_space = true;
        inline_run(p->content, lookup, out, after_space, true);
      } else if (!after_paragraph) {
        // A blank paragraph with no paragraph before it has no separator to stand for it, so it
        // writes its own break.
        out += "<br>";
      }
      after_paragraph = true;
    } else {
      write_block(n, lookup, out, true);
      after_paragraph = false;
    }
  }
  out += "</li>";
}

void write_outgoing_list(const DocNode& list, unsigned depth, const QuoteLookup& lookup,
                         std::string& out) {
  static constexpr std::string_view kBullets[] = {"disc", "circle", "square"};
  const auto* ordered = std::get_if<node::OrderedList>(&list);
  // The node must be one of the two list kinds; std::get throws for anything else.
  const auto& content = ordered ? ordered->content : std::get<node::BulletList>(list).content;
  // Bullets cycle with depth: 0 disc, 1 circle, 2 square, 3 disc again. Ordered levels count too,
  // so a bullet list directly inside a top-level ordered one starts with circle.
  const std::string_view marker = ordered ? "1" : kBullets[depth % 3];
  out += ordered ? "<ol" : "<ul";
  if (ordered && ordered->attrs && ordered->attrs->start != 1)
    out += " start=\"" + std::to_string(ordered->attrs->start) + "\"";
  out += " type=\"";
  out += marker;
  out += "\" style=\"";
  // Only the outermost list leaves a gap below; on nested lists it would open space between items.
  out += depth == 0 ? "margin:0 0 12px 24px;" : "margin:0 0 0 24px;";
  out += "padding:0;list-style-type:";
  out += ordered ? "decimal" : marker;
  out += ";\">";
  for (const auto& child : content) {
    if (std::holds_alternative<node::BulletList>(child) ||
        std::holds_alternative<node::OrderedList>(child)) {
      // HTML allows only items as list content, so a list placed directly in a list gets a wrapper
      // item, with its marker hidden to avoid a stray bullet.
      out += "<li style=\"margin:0;padding:0;list-style-type:none;\">";
      write_outgoing_list(child, depth + 1, lookup, out);
      out += "</li>";
    } else if (const auto* item = std::get_if<node::ListItem>(&child)) {
      write_outgoing_list_item(item->content, depth, lookup, out);
    } else {
      // Any other stray child is copied into a one-node content and written as if it were an item.
      write_outgoing_list_item(DocContent{child}, depth, lookup, out);
    }
  }
  out += ordered ? "</ol>" : "</ul>";
}

void write_quote(MessageId id, const QuoteLookup& lookup, std::string& out) {
  const auto html = lookup ? lookup(id) : std::nullopt;
  // An empty lookup or an unknown id writes nothing, not even the wrapper.
  if (!html) return;
  out += "<div class=\"gmail_quote\"><blockquote class=\"gmail_quote\" style=\"";
  out += kQuoteStyle;
  out += "\">";
  // The looked-up HTML is inserted as markup, without escaping.
  out += *html;
  out += "</blockquote></div>";
}

// The tight flag matters only for paragraphs and loose inline nodes, where it removes the bottom
// margin. Headings reached here count as first and get no top margin; callers that know the
// neighbours call write_outgoing_heading themselves.
void write_block(const DocNode& n, const QuoteLookup& lookup, std::string& out, bool tight) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, node::Paragraph>) {
          open_paragraph(out, tight);
          paragraph_body(v.content, lookup, out);
          out += "</p>";
        } else if constexpr (std::is_same_v<T, node::Heading>) {
          write_outgoing_heading(v.attrs.level, v.content, true, lookup, out);
        } else if constexpr (std::is_same_v<T, node::BulletList> ||
                             std::is_same_v<T, node::OrderedList>) {
          // Depth restarts at 0 here. Nested lists bypass this function, so the count grows only
          // along lists nested directly or through items.
          write_outgoing_list(n, 0, lookup, out);
        } else if constexpr (std::is_same_v<T, node::ListItem>) {
          out += "<li>";
          for (std::size_t i = 0; i < v.content.size(); ++i) {
            // Handled here, not by write_block, because the top margin depends on whether the
            // heading comes first or follows a blank paragraph.
            if (const auto* h = std::get_if<node::Heading>(&v.content[i])) {
              write_outgoing_heading(h->attrs.level, h->content,
                                     i == 0 || is_blank_at(v.content, i - 1), lookup, out);
            } else {
              write_block(v.content[i], lookup, out, true);
            }
          }
          out += "</li>";
        } else if constexpr (std::is_same_v<T, node::Blockquote>) {
          out += "<blockquote style=\"";
          out += kBlockquoteStyle;
          out += "\">";
          write_outgoing_blocks(v.content, lookup, out);
          out += "</blockquote>";
        } else if constexpr (std::is_same_v<T, node::CodeBlock>) {
          out += "<pre style=\"";
          out += kPreStyle;
          out += "\"><code style=\"";
          out += kCodeStyle;
          out += "\">";
          // Marks are lost in code, as code_text returns plain characters; its newlines show
          // because the pre style sets pre-wrap.
          dom::escape_text(code_text(v.content), out);
          out += "</code></pre>";
        } else if constexpr (std::is_same_v<T, node::HardBreak>) {
          out += "<br>";
        } else if constexpr (std::is_same_v<T, node::HorizontalRule>) {
          out += "<hr style=\"";
          out += kRuleStyle;
          out += "\">";
        } else if constexpr (std::is_same_v<T, node::Signature>) {
          out += "<div class=\"gmail_signature\">";
          write_blocks_as_divs(v.content, lookup, out);
          out += "</div>";
        } else if constexpr (std::is_same_v<T, node::Quote>) {
          write_quote(v.attrs.message_id, lookup, out);
        } else {  // a decision or text standing among blocks
          open_paragraph(out, tight);
          bool after_space = true;
          // inline_run sends block nodes back to write_block, so this branch must receive only
          // kinds inline_run writes itself. A new block kind without its own branch above would
          // recurse without end.
          inline_run(DocContent{n}, lookup, out, after_space, true);
          out += "</p>";
        }
      },
      static_cast<const contract::docv1::DocNodeVariant&>(n));
}

// Expects a group found by forward_block: paragraphs from "from" up to "end", and a quote at
// "end". std::get throws on anything else. Unlike write_quote, the message goes in without a
// blockquote.
void write_forward(const DocContent& nodes, std::size_t from, std::size_t end,
                   const QuoteLookup& lookup, std::string& out) {
  out += "<br><div class=\"gmail_quote\"><div dir=\"ltr\" class=\"gmail_attr\">";
  for (std::size_t i = from; i < end; ++i) {
    bool after_space = true;
    inline_run(std::get<node::Paragraph>(nodes[i]).content, lookup, out, after_space, true);
    out += "<br>";
  }
  out += "</div><br>";
  const auto id = std::get<node::Quote>(nodes[end]).attrs.message_id;
  if (auto html = lookup ? lookup(id) : std::nullopt) out += *html;
  out += "</div>";
}

}  // namespace

void inline_run(const DocContent& nodes, const QuoteLookup& lookup, std::string& out,
                bool& after_space, bool at_end) {
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    // A nested decision inherits this, so a trailing space inside it is known to end the line only
    // when the decision itself does.
    const bool own_end = at_end && ends_line(nodes, j);
    const auto& n = nodes[j];
    if (std::holds_alternative<node::HardBreak>(n)) {
      out += "<br>";
      after_space = true;
    } else if (const auto* d = std::get_if<node::Decision>(&n)) {
      // Passing the same after_space on lets spaces fold across node borders: "a " followed by a
      // decision starting with " b" gives "a &nbsp;b".
      inline_run(d->content, lookup, out, after_space, own_end);
    } else if (const auto* t = std::get_if<node::Text>(&n)) {
      write_text(*t, own_end, out, after_space);
    } else {
      write_block(n, lookup, out, false);
    }
  }
}

// A lower rank opens further out, so links enclose everything and colour is innermost. with_mark
// sorts by the same key. The table needs one entry per variant alternative, or the index runs past
// it.
int mark_rank(const Mark& m) {
  // Indexed by the contract's variant order: bold, italic, underline, strike, code, link,
  // colour, highlight.
  static constexpr int kRank[] = {1, 2, 3, 4, 5, 0, 7, 6};
  return kRank[m.index()];
}

// Accepts three schemes in any letter case and returns the trimmed address otherwise unchanged;
// relative addresses and other schemes give nullopt.
std::optional<std::string> safe_href(std::string_view href) {
  const auto trimmed = base::trim_unicode_space(href);
  for (std::string_view scheme : {"https://", "http://", "mailto:"})
    if (base::ascii_istarts_with(trimmed, scheme)) return std::string(trimmed);
  return std::nullopt;
}

// Returns lower-case six-digit form, doubling short digits: "#FA3" becomes "#ffaa33". Lengths
// count the '#', so four- and eight-digit colours with alpha are refused.
std::optional<std::string> normalize_hex_color(std::string_view value) {
  const auto v = base::trim_unicode_space(value);
  if (v.size() != 4 && v.size() != 7) return std::nullopt;
  if (v[0] != '#' ||
      !std::all_of(v.begin() + 1, v.end(), [](char c) { return base::ascii_is_hex_digit(c); }))
    return std::nullopt;
  std::string out = "#";
  for (char c : v.substr(1)) {
    const char low = base::ascii_lower(c);
    out += low;
    if (v.size() == 4) out += low;
  }
  return out;
}

std::string code_text(const DocContent& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      // Separates paragraphs by a newline, but adds none at the start or after a hard break that
      // already ended the line.
      if (!out.empty() && !out.ends_with('\n')) out += '\n';
      out += code_text(p->content);
    } else if (std::holds_alternative<node::HardBreak>(n)) {
      out += '\n';
    } else if (const auto* t = std::get_if<node::Text>(&n)) {
      out += t->text;
    }
  }
  return out;
}

bool is_blank_paragraph(const DocNode& n) {
  const auto* p = std::get_if<node::Paragraph>(&n);
  if (!p) return false;
  // A paragraph with no children counts as blank, since all_of is true for an empty range. A
  // decision, even an empty one, makes it not blank.
  return std::all_of(p->content.begin(), p->content.end(), [](const DocNode& c) {
    if (std::holds_alternative<node::HardBreak>(c)) return true;
    const auto* t = std::get_if<node::Text>(&c);
    return t && base::trim_unicode_space(t->text).empty();
  });
}

// Collects ids depth first in document order, descending only into the containers block_children
// knows. A message quoted twice is listed twice.
void quote_refs(const DocContent& nodes, std::vector<MessageId>& into) {
  for (const auto& n : nodes) {
    if (const auto* q = std::get_if<node::Quote>(&n)) {
      into.push_back(q->attrs.message_id);
    } else if (const auto* content = block_children(n)) {
      quote_refs(*content, into);
    }
  }
}

void write_outgoing_blocks(const DocContent& nodes, const QuoteLookup& lookup, std::string& out) {
  // On a miss, forward_block reports the index before which no group can start. A miss at 0 with
  // end 5 skips the test for 1 to 4, so a long run of header paragraphs is scanned once, not again
  // from each line.
  std::size_t no_group_before = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (i >= no_group_before) {
      const auto group = forward_block(nodes, i);
      if (group.found) {
        write_forward(nodes, i, group.end, lookup, out);
        // Leaves i on the quote just written; the loop's increment then moves past it.
        i = group.end;
        continue;
      }
      no_group_before = group.end;
    }
    const auto& n = nodes[i];
    if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      if (is_blank_paragraph(n)) {
        out += "<p style=\"margin:0;line-height:16px;\">";
        paragraph_body(p->content, lookup, out);
        out += "</p>";
      } else if (is_blank_at(nodes, i + 1)) {
        // The blank paragraph that follows provides the distance, so the usual 12px gap is left
        // out; otherwise both would add up.
        open_paragraph(out, true);
        paragraph_body(p->content, lookup, out);
        out += "</p>";
      } else {
        write_block(n, lookup, out, false);
      }
    } else if (const auto* h = std::get_if<node::Heading>(&n)) {
      write_outgoing_heading(h->attrs.level, h->content, i == 0 || is_blank_at(nodes, i - 1),
                             lookup, out);
    } else {
      write_block(n, lookup, out, false);
    }
  }
}

// Used for signatures: paragraphs become plain divs without inline margins, so their lines sit
// close together.
void write_blocks_as_divs(const DocContent& nodes, const QuoteLookup& lookup, std::string& out) {
  for (const auto& n : nodes) {
    if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      out += "<div>";
      paragraph_body(p->content, lookup, out);
      out += "</div>";
    } else {
      write_block(n, lookup, out, false);
    }
  }
}

std::expected<std::string, OutgoingRefusal> to_outgoing_html_checked(const DocV1& doc,
                                                                     const QuoteLookup& lookup) {
  std::vector<MessageId> refs;
  quote_refs(doc.content, refs);
  std::vector<MessageId> missing;
  // Checks all collected ids before refusing, so the refusal carries the full list of missing
  // messages rather than the first. Writing calls lookup again for the HTML, so it should answer
  // the same both times.
  for (const auto& id : refs)
    if (!lookup || !lookup(id)) missing.push_back(id);
  if (!missing.empty()) return std::unexpected(OutgoingRefusal(std::move(missing)));
  std::string html;
  write_outgoing_blocks(doc.content, lookup, html);
  auto clean = outgoing::sanitize(html);
  // A sanitizer error becomes a refusal too; the caller never gets the unsanitized string.
  if (!clean) return std::unexpected(OutgoingRefusal(std::move(clean.error())));
  return std::move(*clean);
}

}  // namespace orvel::html::docv1
