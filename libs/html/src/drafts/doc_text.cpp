// The plain-text writer of drafts: each block becomes a chunk of lines, and chunks are joined
// with one empty line unless one of them already stands for an empty line of the document.
#include "orvel/html/doc_text.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "drafts/docv1_internal.h"
#include "orvel/base/ascii.h"
#include "orvel/html/outgoing.h"
#include "orvel/html/text.h"
#include "unicode.h"
#include "word_wrap.h"

namespace orvel::html::doc_text {
namespace {

namespace node = contract::docv1::node;
using docv1::DocContent;
using docv1::DocNode;
using docv1::QuoteLookup;
using Lines = std::vector<std::string>;

// The full line width, counted in characters and not bytes. to_plain_text hands it to
// block_chunks, and lists and quotes pass a reduced width down to what they hold, so that their
// prefixes fit in the same 76. Code, signature paragraphs, forward headers and quoted mail are
// split at their own line breaks and never wrapped to it.
constexpr std::size_t kTextWidth = 76;
// Nesting never squeezes text below this, so deeply nested lines may run past kTextWidth once
// their prefixes are added.
constexpr std::size_t kNarrowest = 20;

struct Chunk {
  Lines lines;
  bool blank = false;  // stands for an empty line of the document
};

// Takes `by` off the width without going under kNarrowest: 76 less 2 is 74, while 21 less 2 stays
// at 20. Comparing before subtracting also keeps the unsigned value from wrapping around.
std::size_t narrower(std::size_t width, std::size_t by) {
  return width > by + kNarrowest ? width - by : kNarrowest;
}

// Every piece between line breaks; a final break gives a final empty line when `keep_last`.
Lines split_lines(std::string_view text, bool keep_last = true) {
  Lines out;
  std::size_t from = 0;
  for (auto nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', from)) {
    out.emplace_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  // "a\n" gives "a" and an empty line, or just "a" without `keep_last`. Empty text gives one empty
  // line, or no lines at all without `keep_last`; wrap relies on the former to put a marker on an
  // empty paragraph.
  if (keep_last || from < text.size()) out.emplace_back(text.substr(from));
  return out;
}

void append(Lines& to, Lines from) { std::move(from.begin(), from.end(), std::back_inserter(to)); }

// Inline text with each link's target written after the link's text, unless the text
// already shows it.
class InlineText {
 public:
  // Good for one call, since it moves the result out. A link's target is written only when
  // something ends the link, so one that runs to the last node has to be finished here.
  std::string take(const DocContent& nodes) {
    walk(nodes);
    finish_link();
    return std::move(out_);
  }

 private:
  // Paragraphs and decisions are transparent: their content runs on with no separator. Node kinds
  // not named here add nothing.
  void walk(const DocContent& nodes) {
    for (const auto& n : nodes) {
      if (const auto* p = std::get_if<node::Paragraph>(&n)) {
        walk(p->content);
      } else if (const auto* d = std::get_if<node::Decision>(&n)) {
        walk(d->content);
      } else if (std::holds_alternative<node::HardBreak>(n)) {
        // The target has to land before the line break. A link that goes on after the break is
        // started afresh, so its target can appear on both lines.
        finish_link();
        out_ += '\n';
      } else if (const auto* t = std::get_if<node::Text>(&n)) {
        text(*t);
      }
    }
  }
  // Neighbouring texts with the same href count as one link, so a link that is partly bold gets
  // its target once, after the last part. A text with another href, or with none, ends the open
  // link first.
  void text(const node::Text& t) {
    const std::string* href = nullptr;
    for (const auto& m : t.marks)
      if (const auto* l = std::get_if<contract::docv1::mark::Link>(&m)) {
        href = &l->attrs.href;
        break;
      }
    if (!(href && href_ && *href_ == *href)) {
      finish_link();
      if (href) href_ = *href;
    }
    std::string s;
    // Tabs become four spaces before wrap measures the line, because char_length would count a tab
    // as one character.
    for (char c : t.text) c == '\t' ? s.append("    ") : s.append(1, c);
    out_ += s;
    if (href_) shown_ += s;
  }
  // The form used only for comparing: outer space and trailing slashes removed, ASCII letters
  // lowered. The target that gets written keeps its own spelling.
  static std::string compared(std::string_view s) {
    s = base::trim_unicode_space(s);
    while (s.ends_with('/')) s.remove_suffix(1);
    return base::ascii_lower(s);
  }
  void finish_link() {
    if (!href_) return;
    const auto t = compared(shown_);
    const auto h = compared(*href_);
    // The visible text counts as showing the target even when it leaves out the scheme, so an
    // address linked to its own mailto gets no second copy.
    const bool shown = t == h || h == "mailto:" + t || h == "https://" + t || h == "http://" + t;
    const auto r = base::trim_unicode_space(*href_);
    std::string target;
    if (base::ascii_istarts_with(r, "mailto:")) {
      // Seven is the length of "mailto:". What follows a '?' (a subject, say) is cut; with no '?'
      // find returns npos and substr keeps the whole address.
      const auto address = r.substr(7);
      target = address.substr(0, address.find('?'));
    } else if (r.starts_with("https://") || r.starts_with("http://")) {
      target = r;
    }
    if (!shown && !target.empty()) out_ += " <" + target + ">";
    // Both are reset together: shown_ must hold only the text of the link now open, or the next
    // comparison would include this one's.
    href_.reset();
    shown_.clear();
  }

  std::string out_;
  std::optional<std::string> href_;
  std::string shown_;
};

std::string inline_text(const DocContent& nodes) { return InlineText().take(nodes); }

std::string quoted_text(std::string_view html) {
  text::TextOptions options;
  options.inline_links = true;
  options.drop_hidden = true;
  auto lines = split_lines(text::to_text_with(outgoing::sanitize_or_text(html), options));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  const auto first = std::find_if(lines.begin(), lines.end(), [](auto& l) { return !l.empty(); });
  std::string out;
  for (auto it = first; it != lines.end(); ++it) {
    if (it != first) out += '\n';
    out += *it;
  }
  return out;
}

std::optional<Chunk> render_block(const DocNode& n, std::size_t width, const QuoteLookup& lookup);
Lines list_lines(const DocNode& list, std::size_t width, const QuoteLookup& lookup);

// The first line of the item carries the marker and later ones an indent as wide, so text lines
// up: two spaces under "- ", four under "10. ".
Lines item_lines(const DocContent& nodes, std::string_view marker, std::size_t width,
                 const QuoteLookup& lookup) {
  const auto marker_width = docv1::char_length(marker);
  const std::string indent(marker_width, ' ');
  const auto inner = narrower(width, marker_width);
  const auto bare_marker = std::string(base::trim_unicode_space_end(marker));
  Lines lines;
  for (const auto& n : nodes) {
    if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      // wrap takes the prefix off the width itself, so it gets the full `width`; the other
      // branches render at `inner` and add the prefix afterwards.
      append(lines, wrap(inline_text(p->content), width, lines.empty() ? marker : indent, indent));
    } else if (std::holds_alternative<node::BulletList>(n) ||
               std::holds_alternative<node::OrderedList>(n)) {
      // A nested list brings markers of its own, so an item that begins with one puts its marker
      // alone on the line above.
      if (lines.empty()) lines.push_back(bare_marker);
      auto nested = list_lines(n, inner, lookup);
      prefix_lines(nested, indent);
      append(lines, std::move(nested));
    } else if (auto chunk = render_block(n, inner, lookup)) {
      for (std::size_t i = 0; i < chunk->lines.size(); ++i) {
        auto& line = chunk->lines[i];
        if (i == 0 && lines.empty()) {
          lines.push_back(std::string(marker) + line);
        } else {
          lines.push_back(line.empty() ? line : indent + line);
        }
      }
    }
  }
  // An item that produced no lines still shows its marker, which keeps the numbering of an ordered
  // list visible.
  if (lines.empty()) lines.push_back(bare_marker);
  return lines;
}

// `list` must be a bullet or an ordered list; std::get throws for other nodes. A list placed
// directly inside a list is indented and takes no number: starting at 3, an item, a bare nested
// list and an item give "3. ", the nested lines, then "4. ".
Lines list_lines(const DocNode& list, std::size_t width, const QuoteLookup& lookup) {
  const auto* ordered = std::get_if<node::OrderedList>(&list);
  const auto& content = ordered ? ordered->content : std::get<node::BulletList>(list).content;
  std::uint32_t number = ordered && ordered->attrs ? ordered->attrs->start : 1;
  const std::size_t nested_indent = ordered ? 3 : 2;
  Lines lines;
  for (const auto& child : content) {
    if (std::holds_alternative<node::BulletList>(child) ||
        std::holds_alternative<node::OrderedList>(child)) {
      auto nested = list_lines(child, narrower(width, nested_indent), lookup);
      prefix_lines(nested, std::string(nested_indent, ' '));
      append(lines, std::move(nested));
      continue;
    }
    const auto marker = ordered ? std::to_string(number) + ". " : std::string("- ");
    const auto* item = std::get_if<node::ListItem>(&child);
    // A child that is not a list item is treated as an item holding just that child.
    append(lines, item_lines(item ? item->content : DocContent{child}, marker, width, lookup));
    // At the largest value the number repeats instead of wrapping to 0.
    if (number < std::numeric_limits<std::uint32_t>::max()) ++number;
  }
  return lines;
}

std::vector<Chunk> block_chunks(const DocContent& nodes, std::size_t width,
                                const QuoteLookup& lookup, bool forward_groups);
Lines join_chunks(const std::vector<Chunk>& chunks);

// Adds one quote level to finished lines. A line that already starts with '>' gets a bare ">", so
// "a" two levels deep goes from "> a" to ">> a". Empty lines become ">", which keeps the quote
// unbroken without trailing space.
Lines quote_lines(const DocNode& n, std::size_t width, const QuoteLookup& lookup) {
  auto inner = join_chunks(
      block_chunks(std::get<node::Blockquote>(n).content, narrower(width, 2), lookup, false));
  for (auto& line : inner) {
    if (line.empty()) {
      line = ">";
    } else {
      line.insert(0, line.starts_with('>') ? ">" : "> ");
    }
  }
  return inner;
}

// Signature paragraphs keep their own line breaks and are not wrapped, and no empty line is put
// between blocks.
Lines signature_lines(const DocContent& content, std::size_t width, const QuoteLookup& lookup) {
  Lines lines;
  for (const auto& c : content) {
    if (const auto* p = std::get_if<node::Paragraph>(&c)) {
      append(lines, split_lines(inline_text(p->content)));
    } else if (auto chunk = render_block(c, width, lookup)) {
      append(lines, std::move(chunk->lines));
    }
  }
  return lines;
}

// No value means the block leaves no trace: a quote whose HTML can't be looked up adds neither
// lines nor a separator. Kinds without a branch of their own are written as inline text.
std::optional<Chunk> render_block(const DocNode& n, std::size_t width, const QuoteLookup& lookup) {
  if (const auto* p = std::get_if<node::Paragraph>(&n)) {
    if (docv1::is_blank_paragraph(n)) return Chunk{{""}, true};
    return Chunk{wrap(inline_text(p->content), width, "", "")};
  }
  if (const auto* h = std::get_if<node::Heading>(&n))
    return Chunk{wrap(inline_text(h->content), width, "", "")};
  if (std::holds_alternative<node::BulletList>(n) || std::holds_alternative<node::OrderedList>(n))
    return Chunk{list_lines(n, width, lookup)};
  if (const auto* item = std::get_if<node::ListItem>(&n))
    return Chunk{item_lines(item->content, "- ", width, lookup)};
  if (std::holds_alternative<node::Blockquote>(n)) return Chunk{quote_lines(n, width, lookup)};
  if (const auto* code = std::get_if<node::CodeBlock>(&n))
    return Chunk{split_lines(docv1::code_text(code->content))};
  if (std::holds_alternative<node::HardBreak>(n)) return Chunk{{""}, true};
  if (std::holds_alternative<node::HorizontalRule>(n)) return Chunk{{"---"}};
  if (const auto* s = std::get_if<node::Signature>(&n))
    return Chunk{signature_lines(s->content, width, lookup)};
  if (const auto* q = std::get_if<node::Quote>(&n)) {
    const auto html = lookup ? lookup(q->attrs.message_id) : std::nullopt;
    if (!html) return std::nullopt;
    return Chunk{split_lines(quoted_text(*html), false)};
  }
  return Chunk{wrap(inline_text(DocContent{n}), width, "", "")};
}

// Nodes from `from` up to `end` must be paragraphs and the one at `end` a quote, as std::get
// throws otherwise. The header lines stay even when the quoted message is missing or has no text;
// only the empty line and the body are left out.
Chunk forward_chunk(const DocContent& nodes, std::size_t from, std::size_t end,
                    const QuoteLookup& lookup) {
  Chunk chunk;
  for (std::size_t i = from; i < end; ++i)
    append(chunk.lines, split_lines(inline_text(std::get<node::Paragraph>(nodes[i]).content)));
  const auto id = std::get<node::Quote>(nodes[end]).attrs.message_id;
  if (const auto html = lookup ? lookup(id) : std::nullopt) {
    const auto text = quoted_text(*html);
    if (!text.empty()) {
      chunk.lines.emplace_back();
      append(chunk.lines, split_lines(text));
    }
  }
  return chunk;
}

std::vector<Chunk> block_chunks(const DocContent& nodes, std::size_t width,
                                const QuoteLookup& lookup, bool forward_groups) {
  std::vector<Chunk> chunks;
  std::size_t no_group_before = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (forward_groups && i >= no_group_before) {
      const auto group = docv1::forward_block(nodes, i);
      if (group.found) {
        chunks.push_back(forward_chunk(nodes, i, group.end, lookup));
        // The loop's own increment then steps past the quote that closed the group.
        i = group.end;
        continue;
      }
      // After a failed search, none is started again before the index it reported, which avoids
      // scanning the same paragraphs from each of them.
      no_group_before = group.end;
    }
    if (auto chunk = render_block(nodes[i], width, lookup)) chunks.push_back(std::move(*chunk));
  }
  return chunks;
}

// "A" and "B" side by side give A, an empty line, B. With one blank chunk between them the result
// is the same, as that chunk is the separator; with two there are two empty lines.
Lines join_chunks(const std::vector<Chunk>& chunks) {
  Lines lines;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0 && !chunks[i].blank && !chunks[i - 1].blank) lines.emplace_back();
    lines.insert(lines.end(), chunks[i].lines.begin(), chunks[i].lines.end());
  }
  return lines;
}

}  // namespace

// Empty lines stay empty, so an indent never turns into trailing space.
void prefix_lines(std::vector<std::string>& lines, std::string_view prefix) {
  for (auto& line : lines)
    if (!line.empty()) line.insert(0, prefix);
}

// `width` includes the prefix: 76 with "10. " leaves 72 characters for text. `first_prefix` goes
// on the first output line only, `next_prefix` on all others, including those after a line break
// in the text. A source line that fits is copied as it is.
std::vector<std::string> wrap(std::string_view text, std::size_t width,
                              std::string_view first_prefix, std::string_view next_prefix) {
  Lines out;
  bool first = true;
  for (const auto& source : split_lines(text)) {
    const auto prefix = first ? first_prefix : next_prefix;
    first = false;
    const auto usable = narrower(width, docv1::char_length(prefix));
    if (docv1::char_length(source) <= usable) {
      out.push_back(std::string(prefix) + source);
      continue;
    }
    const auto pieces = detail::fill_words(source, usable, 0, 0, docv1::char_length);
    for (std::size_t i = 0; i < pieces.size(); ++i)
      out.push_back(std::string(i == 0 ? prefix : next_prefix) + pieces[i]);
  }
  return out;
}

std::string to_plain_text(const docv1::DocV1& doc, const QuoteLookup& lookup) {
  const auto lines = join_chunks(block_chunks(doc.content, kTextWidth, lookup, true));
  const auto visible = [](const std::string& l) { return !base::trim_unicode_space(l).empty(); };
  const auto first = std::find_if(lines.begin(), lines.end(), visible);
  // base() of the reverse iterator points just past the last visible line. With no visible line
  // `first` is the end and `last` the beginning, so the loop below must test with `<`; `!=` would
  // run off the end.
  const auto last = std::find_if(lines.rbegin(), lines.rend(), visible).base();
  std::string out;
  for (auto it = first; it < last; ++it) {
    if (it != first) out += '\n';
    out.append(base::trim_unicode_space_end(*it));
  }
  return out;
}

}  // namespace orvel::html::doc_text
