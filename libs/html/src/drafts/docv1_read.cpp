// Drafts from HTML: a walk over the parsed fragment that collects inline runs (text with
// marks, line breaks, decisions) and turns them into paragraphs at block boundaries. Markup
// nested 64 levels deep collapses into its text, so hostile depth costs one linear pass.
#include <algorithm>
#include <charconv>
#include <span>

#include "drafts/docv1_internal.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/html/dom.h"
#include "orvel/html/style.h"
#include "unicode.h"

namespace orvel::html::docv1 {
namespace {

namespace cd = contract::docv1;
namespace node = cd::node;
namespace mark = cd::mark;
using Marks = std::vector<Mark>;

// Depth starts at 0 in from_html and grows with each nested call. A list uses two levels, one for
// itself and one for its item, so nested lists reach the limit sooner than nested inline elements.
constexpr std::size_t kReadDepthLimit = 64;
// Used by has_block_child alone, to tell a div or p that only groups blocks from one that is a
// paragraph itself.
constexpr std::string_view kBlockNames[] = {
    "p",  "div", "section",    "article", "header", "footer", "center", "table",  "ul",
    "ol", "li",  "blockquote", "pre",     "hr",     "h1",     "h2",     "h3",     "h4",
    "h5", "h6",  "dl",         "figure",  "main",   "aside",  "nav",    "address"};
// Elements that leave no node of their own but end the paragraph before and after them, so
// neighbouring table cells don't run together.
constexpr std::string_view kContainerNames[] = {
    "main",   "body",   "html",   "nav",    "tr",      "td",      "th",     "li",
    "dl",     "dt",     "dd",     "table",  "tbody",   "thead",   "tfoot",  "aside",
    "header", "footer", "center", "figure", "section", "article", "address"};
// Dropped with all their content.
constexpr std::string_view kDroppedNames[] = {"head",   "style",    "title", "script", "iframe",
                                              "object", "template", "img",   "svg"};

bool one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_break(const DocNode& n) { return std::holds_alternative<node::HardBreak>(n); }

// `run` holds inline nodes that are not yet in a paragraph and come after everything in `blocks`.
// Whoever adds a block must flush first, or the block would land ahead of the text before it.
struct Builder {
  DocContent blocks;
  DocContent run;

  void push_text(std::string_view text, const Marks& marks) {
    if (text.empty()) return;
    // Text that continues with equal marks joins the previous node, so runs split over several
    // elements become one.
    if (!run.empty())
      if (auto* t = std::get_if<node::Text>(&run.back()); t && t->marks == marks) {
        t->text.append(text);
        return;
      }
    run.emplace_back(node::Text{std::string(text), marks});
  }
  void flush();
};

// Trims only the outer edges of the run, and only HTML space: a no-break space counts as content
// here. A run that is just one break becomes empty, as the break only held the line open.
void tidy_inline_run(DocContent& run) {
  if (!run.empty())
    if (auto* t = std::get_if<node::Text>(&run.front())) {
      const auto start =
          std::find_if_not(t->text.begin(), t->text.end(), base::ascii_is_html_space);
      t->text.erase(t->text.begin(), start);
    }
  if (!run.empty())
    if (auto* t = std::get_if<node::Text>(&run.back()))
      while (!t->text.empty() && base::ascii_is_html_space(t->text.back())) t->text.pop_back();
  std::erase_if(run, [](const DocNode& n) {
    const auto* t = std::get_if<node::Text>(&n);
    return t && t->text.empty();
  });
  if (run.size() == 1 && is_break(run.front())) run.clear();
}

// One break stays a line break; n >= 2 in a row end the paragraph and leave n - 1 empty ones.
DocContent split_paragraphs(DocContent run) {
  DocContent out;
  DocContent current;
  std::size_t breaks = 0;
  const auto finish = [&] {
    tidy_inline_run(current);
    out.emplace_back(node::Paragraph{std::move(current)});
    current.clear();
  };
  // For "a", three breaks, "b", this closes "a" and adds two empty paragraphs, after which "b"
  // starts a new one.
  const auto end_paragraph = [&] {
    finish();
    for (std::size_t i = 1; i < breaks; ++i) out.emplace_back(node::Paragraph{});
  };
  for (auto& n : run) {
    if (is_break(n)) {
      ++breaks;
      continue;
    }
    // White space between breaks is skipped without resetting the count, so breaks separated by
    // source formatting still count as consecutive.
    if (breaks > 0)
      if (const auto* t = std::get_if<node::Text>(&n);
          t && std::all_of(t->text.begin(), t->text.end(), base::ascii_is_html_space))
        continue;
    if (breaks >= 2) {
      end_paragraph();
    } else if (breaks == 1) {
      current.emplace_back(node::HardBreak{});
    }
    current.push_back(std::move(n));
    breaks = 0;
  }
  // Breaks at the end of the run: a single one stays in the paragraph, two or more close it as
  // above. An empty run also comes through here and gives one empty paragraph.
  if (breaks < 2) {
    for (std::size_t i = 0; i < breaks; ++i) current.emplace_back(node::HardBreak{});
    finish();
  } else {
    end_paragraph();
  }
  return out;
}

// A run that comes to one empty paragraph adds nothing, so white space between blocks leaves no
// trace and flushing twice does no harm. An empty line that must survive goes through
// convert_paragraph instead.
void Builder::flush() {
  auto paragraphs = split_paragraphs(std::move(run));
  run.clear();
  if (paragraphs.size() == 1 && std::get<node::Paragraph>(paragraphs[0]).content.empty()) return;
  for (auto& p : paragraphs) blocks.push_back(std::move(p));
}

// Compares whole words, case included, so a longer class name that merely contains `name` does not
// match.
bool has_class(dom::Node element, std::string_view name) {
  std::string_view classes = element.attr("class").value_or("");
  while (!classes.empty()) {
    const auto start = std::find_if_not(classes.begin(), classes.end(), base::ascii_is_html_space);
    classes.remove_prefix(static_cast<std::size_t>(start - classes.begin()));
    const auto end = std::find_if(classes.begin(), classes.end(), base::ascii_is_html_space);
    const auto word = classes.substr(0, static_cast<std::size_t>(end - classes.begin()));
    if (word == name) return true;
    classes.remove_prefix(word.size());
  }
  return false;
}

bool has_block_child(dom::Node element) {
  for (auto c = element.first_child(); c; c = c.next_sibling())
    if (c.is_element() && one_of(c.name(), kBlockNames)) return true;
  return false;
}

void convert_children(dom::Node element, const Marks& marks, Builder& b, std::size_t depth,
                      bool pre);

// For headings and decisions, which hold inline nodes only. Paragraphs formed inside are joined
// with line breaks: "One", a p with "Two", then "Three" become three lines. Other blocks found
// inside, such as lists, are left out.
DocContent inline_content(dom::Node element, const Marks& marks, std::size_t depth) {
  Builder fresh;
  convert_children(element, marks, fresh, depth, false);
  std::vector<DocContent> pieces;
  for (auto& block : fresh.blocks)
    if (auto* p = std::get_if<node::Paragraph>(&block)) pieces.push_back(std::move(p->content));
  tidy_inline_run(fresh.run);
  pieces.push_back(std::move(fresh.run));
  DocContent out;
  for (auto& piece : pieces) {
    if (piece.empty()) continue;
    if (!out.empty()) out.emplace_back(node::HardBreak{});
    std::move(piece.begin(), piece.end(), std::back_inserter(out));
  }
  return out;
}

// Gives at least one block, an empty paragraph if need be. Marks from outside the element are not
// carried in.
DocContent children_to_blocks(dom::Node element, std::size_t depth) {
  Builder fresh;
  convert_children(element, {}, fresh, depth, false);
  fresh.flush();
  if (fresh.blocks.empty()) fresh.blocks.emplace_back(node::Paragraph{});
  return std::move(fresh.blocks);
}

DocNode convert_list(dom::Node element, std::size_t depth) {
  DocContent items;
  for (auto c = element.first_child(); c; c = c.next_sibling()) {
    if (!c.is_element()) continue;
    // A list directly inside a list joins the item before it, or gets a new item with an empty
    // paragraph when there is none. This recursion bypasses convert_children, so it checks the
    // depth itself; at the limit the nested list becomes an ordinary item.
    if ((c.name() == "ul" || c.name() == "ol") && depth < kReadDepthLimit) {
      auto nested = convert_list(c, depth + 1);
      if (!items.empty() && std::holds_alternative<node::ListItem>(items.back())) {
        std::get<node::ListItem>(items.back()).content.push_back(std::move(nested));
      } else {
        items.emplace_back(node::ListItem{{node::Paragraph{}, std::move(nested)}});
      }
      continue;
    }
    // Any other child element becomes an item, whether or not it is an li. Text directly inside
    // the list is skipped.
    items.emplace_back(node::ListItem{children_to_blocks(c, depth + 1)});
  }
  if (element.name() == "ul") return node::BulletList{std::move(items)};
  // A missing or unusable start counts as 1. The upper bound makes the cast to 32 bits lossless.
  const auto start =
      parse_unsigned(base::trim_unicode_space(element.attr("start").value_or("")), 0xFFFFFFFF);
  return node::OrderedList{cd::OrderedListAttrs{static_cast<std::uint32_t>(start.value_or(1))},
                           std::move(items)};
}

// The leftover run is appended as it stands and not flushed, because flush would trim its spaces
// and split it at double breaks. Marks are dropped, as code_text reduces everything to one string.
void convert_pre(dom::Node element, Builder& b, std::size_t depth) {
  b.flush();
  Builder fresh;
  convert_children(element, {}, fresh, depth + 1, true);
  std::move(fresh.run.begin(), fresh.run.end(), std::back_inserter(fresh.blocks));
  auto text = code_text(fresh.blocks);
  node::CodeBlock block;
  if (!text.empty()) block.content.emplace_back(node::Text{std::move(text), {}});
  b.blocks.emplace_back(std::move(block));
}

void convert_text(std::string_view raw, const Marks& marks, Builder& b, bool pre) {
  // Each line feed becomes a break and other white space is kept. push_text ignores empty pieces,
  // so an empty line is simply two breaks in a row.
  if (pre) {
    std::size_t from = 0;
    for (auto nl = raw.find('\n'); nl != std::string_view::npos; nl = raw.find('\n', from)) {
      b.push_text(raw.substr(from, nl - from), marks);
      b.run.emplace_back(node::HardBreak{});
      from = nl + 1;
    }
    b.push_text(raw.substr(from), marks);
    return;
  }
  std::string text;
  for (char c : raw) {
    if (!base::ascii_is_html_space(c)) {
      text += c;
    } else if (!text.ends_with(' ')) {
      text += ' ';
    }
  }
  // A space at the start of a line, or after text that already ends with one, is dropped even
  // across elements: "a " followed by a bold " b" keeps one space.
  bool strip = b.run.empty() || is_break(b.run.back());
  if (!b.run.empty())
    if (const auto* t = std::get_if<node::Text>(&b.run.back()); t && t->text.ends_with(' '))
      strip = true;
  if (strip && text.starts_with(' ')) text.erase(0, 1);
  b.push_text(text, marks);
}

// A div or p: its own paragraphs, unless it holds blocks and is only a container.
void convert_paragraph(dom::Node element, const Marks& marks, Builder& b, std::size_t depth) {
  b.flush();
  if (has_block_child(element)) {
    convert_children(element, marks, b, depth + 1, false);
    b.flush();
    return;
  }
  // Collected apart and split without flush, so that an empty result is kept: a div holding just a
  // br becomes one empty paragraph, where flush would have dropped it.
  Builder fresh;
  convert_children(element, marks, fresh, depth + 1, false);
  std::move(fresh.blocks.begin(), fresh.blocks.end(), std::back_inserter(b.blocks));
  for (auto& p : split_paragraphs(std::move(fresh.run))) b.blocks.push_back(std::move(p));
}

// The checks run in order of precedence: quote reference, signature, gmail_quote, then plain
// paragraph. A quote reference keeps only its id and collapsed state; its children are ignored,
// and an id that doesn't parse drops the whole div.
void convert_div(dom::Node element, const Marks& marks, Builder& b, std::size_t depth) {
  if (const auto id = element.attr("data-quote-message-id")) {
    b.flush();
    if (const auto n = parse_id_attr(*id))
      b.blocks.emplace_back(
          node::Quote{{MessageId{*n}, element.attr("data-collapsed").value_or("") == "1"}});
    return;
  }
  if (has_class(element, "gmail_signature")) {
    b.flush();
    cd::SignatureAttrs attrs;
    if (const auto id = parse_id_attr(element.attr("data-signature-id").value_or("")))
      attrs.signature_id = contract::ids::SignatureId{*id};
    attrs.from_address = std::string(element.attr("data-from").value_or(""));
    attrs.edited = element.attr("data-edited").value_or("") == "1";
    b.blocks.emplace_back(
        node::Signature{std::move(attrs), children_to_blocks(element, depth + 1)});
    return;
  }
  if (has_class(element, "gmail_quote")) {
    b.flush();
    b.blocks.emplace_back(node::Blockquote{children_to_blocks(element, depth + 1)});
    return;
  }
  convert_paragraph(element, marks, b, depth);
}

std::optional<Mark> element_mark(std::string_view name) {
  if (name == "b" || name == "strong") return mark::Bold{};
  if (name == "i" || name == "em") return mark::Italic{};
  if (name == "u" || name == "ins") return mark::Underline{};
  if (name == "s" || name == "strike" || name == "del") return mark::Strike{};
  if (name == "code" || name == "samp" || name == "tt" || name == "kbd") return mark::Code{};
  return std::nullopt;
}

// Block branches flush before adding their node. Inline branches pass `pre` on, while containers,
// headings and lists start again with normal white space handling.
void convert_element(dom::Node e, const Marks& marks, Builder& b, std::size_t depth, bool pre) {
  const auto name = e.name();
  if (one_of(name, kDroppedNames)) return;
  if (name == "br") {
    b.run.emplace_back(node::HardBreak{});
  } else if (name == "hr") {
    b.flush();
    b.blocks.emplace_back(node::HorizontalRule{});
  } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    b.flush();
    // Drafts written here have three heading levels: h2 stays 2, while h4 to h6 all become 3.
    const auto level = static_cast<std::uint8_t>(std::min(name[1] - '0', 3));
    b.blocks.emplace_back(node::Heading{{level}, inline_content(e, marks, depth + 1)});
  } else if (name == "ul" || name == "ol") {
    b.flush();
    b.blocks.push_back(convert_list(e, depth + 1));
  } else if (name == "blockquote") {
    b.flush();
    b.blocks.emplace_back(node::Blockquote{children_to_blocks(e, depth + 1)});
  } else if (name == "pre") {
    convert_pre(e, b, depth);
  } else if (name == "div") {
    convert_div(e, marks, b, depth);
  } else if (name == "p") {
    convert_paragraph(e, marks, b, depth);
  } else if (one_of(name, kContainerNames)) {
    b.flush();
    convert_children(e, marks, b, depth + 1, false);
    b.flush();
  } else if (const auto m = element_mark(name)) {
    // The element's own mark goes on first, so its inline style can still take it away.
    convert_children(e, style_marks(e, with_mark(marks, *m)), b, depth + 1, pre);
  } else if (name == "a") {
    const auto raw_href = e.attr("href");
    // When safe_href gives nothing the text is kept and only the link mark is left out.
    const auto href = raw_href ? safe_href(*raw_href) : std::nullopt;
    convert_children(e, href ? with_mark(marks, mark::Link{{*href}}) : marks, b, depth + 1, pre);
  } else if (const auto commitment = e.attr("data-commitment-id"); name == "span" && commitment) {
    if (const auto id = contract::Uuid::parse(*commitment)) {
      b.run.emplace_back(
          node::Decision{{contract::ids::CommitmentId{*id}}, inline_content(e, marks, depth + 1)});
    } else {
      // With an id that doesn't parse, the text stays as ordinary inline content.
      convert_children(e, marks, b, depth + 1, pre);
    }
  } else {
    convert_children(e, style_marks(e, marks), b, depth + 1, pre);
  }
}

void convert_children(dom::Node element, const Marks& marks, Builder& b, std::size_t depth,
                      bool pre) {
  for (auto c = element.first_child(); c; c = c.next_sibling()) {
    if (c.kind() == dom::NodeKind::kText) {
      convert_text(c.text(), marks, b, pre);
    } else if (!c.is_element()) {
      // Nodes that are neither text nor elements, such as comments, are skipped.
      continue;
    } else if (depth >= kReadDepthLimit) {
      // This is what ends the recursion: the element and all below it become one text with the
      // current marks, without blocks, breaks or white space collapsing.
      b.push_text(dom::text_content(c), marks);
    } else {
      convert_element(c, marks, b, depth, pre);
    }
  }
}

// Must run after the whole tree is built. Collapsing and trimming treat a no-break space as
// content, so replacing it earlier would lose the spacing it protects: a no-break space followed
// by a space ends up as two plain spaces.
void replace_nbsp(DocContent& nodes) {
  for (auto& n : nodes) {
    std::visit(
        [](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, node::Text>) {
            if (v.text.find("\u00A0") == std::string::npos) return;
            std::string spaced;
            for (std::size_t i = 0; i < v.text.size(); ++i) {
              const bool nbsp = v.text.compare(i, 2, "\u00A0") == 0;
              spaced += nbsp ? ' ' : v.text[i];
              // The character takes two bytes in UTF-8; adding the bool skips the second one after
              // a match and changes nothing otherwise.
              i += nbsp;
            }
            v.text = std::move(spaced);
          } else if constexpr (requires { v.content; }) {
            replace_nbsp(v.content);
          }
        },
        static_cast<cd::DocNodeVariant&>(n));
  }
}

}  // namespace

DocV1 from_html(std::string_view html) {
  const auto doc = dom::Document::parse_fragment(html);
  Builder b;
  convert_children(doc.html(), {}, b, 0, false);
  // Inline content after the last block is still in the run and would be lost without this. Input
  // with no content gives a document with no blocks.
  b.flush();
  replace_nbsp(b.blocks);
  DocV1 out;
  out.content = std::move(b.blocks);
  return out;
}

}  // namespace orvel::html::docv1
