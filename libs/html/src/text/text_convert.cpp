// Plain text from message HTML: a preparing rewrite (links resolved or reduced to their text,
// images resolved, marked parts dropped), then a block-aware walk that writes the text with
// the chosen link decoration, then line tidying.
#include <algorithm>
#include <unordered_map>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/dom.h"
#include "orvel/html/prescan.h"
#include "orvel/html/text.h"
#include "orvel/html/trackers.h"
#include "render/render_post.h"
#include "text/text_internal.h"
#include "unicode.h"
#include "word_wrap.h"

namespace orvel::html::text {
namespace {

// Beyond this nesting depth both converters give up on layout and return the text with its tags
// stripped.
constexpr std::uint64_t kConverterDepth = 400;
// Stands for "no wrapping": used for Markdown and when the options give a width of 0. A line
// longer than this would still be broken.
constexpr std::size_t kWideColumns = 10000;

// Presence is what counts, so a marker attribute with an empty value is found too.
bool has(const dom::Attrs& attrs, std::string_view name) {
  return std::any_of(attrs.begin(), attrs.end(), [&](const auto& a) { return a.first == name; });
}

// Escapes characters that would break a source out of the parentheses Markdown puts around it: "a
// b(1)" becomes "a%20b%281%29". A "%" is left alone, so text already encoded is not encoded twice.
std::string encode_source(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '(':
        out += "%28";
        break;
      case ')':
        out += "%29";
        break;
      case '<':
        out += "%3C";
        break;
      case '>':
        out += "%3E";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The preparing rewrite. For each element it decides whether to drop it with its content, unwrap
// it to its content, or keep it with changed attributes. Links without a usable target are
// unwrapped here, so the writer can decorate each `a` with an href that it meets.
class Prepare : public dom::Visitor {
 public:
  // The records are indexed once, the first of a number or token winning: a body of many
  // links or images must not search them all for each anchor or image.
  explicit Prepare(const TextOptions& o) : o_(o) {
    // Both record lists are optional. The maps hold pointers and views into the options' records,
    // not copies.
    if (o_.links)
      for (const auto& l : *o_.links) targets_.try_emplace(l.idx, &l.target);
    if (o_.images)
      for (const auto& t : *o_.images) images_.try_emplace(t.token, &t);
  }

  // The drop rules come first, so an image or link inside a dropped part, or carrying a marker
  // itself, is not resolved.
  dom::OpenResult open(std::uint32_t, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx&) override {
    if (name == "style") return {{}, dom::Drop{}};
    if (o_.drop_hidden && (has(attrs, "data-orvel-hidden") || has(attrs, "data-orvel-tracker")))
      return {{}, dom::Drop{}};
    if (o_.drop_quotes && has(attrs, "data-quote")) return {{}, dom::Drop{}};
    if (o_.drop_signature && has(attrs, "data-signature")) return {{}, dom::Drop{}};
    // With image records at hand, the old sources are removed before the lookup, so an image that
    // cannot be resolved is left with no source but keeps its alt text. Without records the
    // attributes stay as they are.
    if (name == "img" && o_.images) {
      const auto resolved = resolve_image(dom::get(attrs, "src").value_or(""));
      dom::remove(attrs, "src");
      dom::remove(attrs, "srcset");
      if (resolved) dom::set(attrs, "src", *resolved);
      return {};
    }
    if (name != "a") return {};
    const auto href = dom::get(attrs, "href");
    // A missing or very short href, such as "#", leaves just the link's text.
    if (!href || href->size() < 4) return {{}, dom::Unwrap{}};
    std::optional<std::string> target;
    // "#nl-" is four bytes long, and what follows it must read as a marker number.
    const auto n =
        href->starts_with("#nl-") ? render::detail::marker_number(href->substr(4)) : std::nullopt;
    // A marker whose number has no record leaves `target` empty and is unwrapped below. Any other
    // href must be a web or mail link to survive.
    if (n) {
      if (const auto it = targets_.find(*n); it != targets_.end()) target = *it->second;
    } else if (href->starts_with("http") || href->starts_with("mailto:")) {
      target = *href;
    }
    // When neither link style is asked for, even a resolved link is reduced to its text.
    if (!target || !(o_.footnotes || o_.inline_links)) return {{}, dom::Unwrap{}};
    dom::set(attrs, "href", *target);
    return {};
  }

 private:
  std::optional<std::string> resolve_image(std::string_view src) const {
    if (!o_.images) return std::nullopt;
    std::string_view rest;
    if (src.starts_with("orvel-img://localhost/")) {
      // 22 is the length of the prefix just tested, and 27 that of the one below; each must change
      // together with its literal.
      rest = src.substr(22);
    } else if (src.starts_with("http://orvel-img.localhost/")) {
      rest = src.substr(27);
    } else {
      return std::nullopt;
    }
    // Either letter is accepted, and the record found decides the kind of source, not the letter.
    if (!rest.starts_with("r/") && !rest.starts_with("c/")) return std::nullopt;
    const auto id = rest.substr(2);
    // A token is letters, digits, "-" and "_", so an address with a query or a further path
    // segment is refused before the lookup.
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
          return base::ascii_is_alnum(c) || c == '-' || c == '_';
        }))
      return std::nullopt;
    const auto it = images_.find(id);
    if (it == images_.end()) return std::nullopt;
    const auto& t = *it->second;
    if (const auto* r = std::get_if<RemoteImage>(&t.source)) return encode_source(r->url);
    if (const auto* c = std::get_if<CidImage>(&t.source)) return encode_source(c->content_id);
    // Reached when the source is neither remote nor a content id; a data image is represented by
    // its mime type alone.
    return encode_source(std::get<DataImage>(t.source).mime);
  }

  // Held by reference, and the maps point into it as well, so the options must outlive the
  // visitor.
  const TextOptions& o_;
  std::unordered_map<std::uint32_t, const std::string*> targets_;
  std::unordered_map<std::string_view, const ImageToken*> images_;
};

// These start and end on a line of their own. Table cells are absent on purpose of layout: a row
// is one line, and enter() puts a space between its cells.
bool is_block(std::string_view n) {
  for (auto b : {"p",       "div",     "ul",     "ol",     "li",      "table",  "tr", "blockquote",
                 "pre",     "hr",      "h1",     "h2",     "h3",      "h4",     "h5", "h6",
                 "section", "article", "header", "footer", "dl",      "dt",     "dd", "center",
                 "address", "figure",  "nav",    "aside",  "details", "summary"})
    if (n == b) return true;
  return false;
}
// Such an element is passed over with its whole subtree, and neither enter() nor leave() is called
// for it.
bool is_skipped(std::string_view n) {
  for (auto b : {"head", "script", "style", "title", "template", "noscript"})
    if (n == b) return true;
  return false;
}
// The blocks set off by an empty line as well; li, div and tr get a plain line break. The digit
// test takes h1 to h6 but not "hr".
bool is_paragraph(std::string_view n) {
  return n == "p" || n == "ul" || n == "ol" || n == "table" || n == "blockquote" || n == "pre" ||
         (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6');
}

// The block-aware text writer with the plain, footnote or inline-link decoration.
class Writer {
 public:
  // A writer serves one run: its state starts empty here, and run() moves the output away at the
  // end.
  Writer(const TextOptions& o, bool markdown, std::size_t width)
      : o_(o), markdown_(markdown), width_(width) {}

  // Walks the tree with its own stack instead of recursion, so nesting does not use up the call
  // stack. Each element is visited twice, on entry and after its children.
  std::string run(dom::Node root) {
    struct Ev {
      dom::Node node;
      bool enter;
    };
    std::vector<Ev> stack;
    // Children are pushed last to first, so that they are popped in document order.
    for (auto c = root.last_child(); c; c = c.prev_sibling()) stack.push_back({c, true});
    while (!stack.empty()) {
      const auto ev = stack.back();
      stack.pop_back();
      if (!ev.enter) {
        leave(ev.node);
        continue;
      }
      if (ev.node.kind() == dom::NodeKind::kText) {
        text(ev.node.text());
        continue;
      }
      if (!ev.node.is_element() || is_skipped(ev.node.name())) continue;
      enter(ev.node);
      // The leaving event goes under the children. For <b>x</b> the stack holds leave(b) below x,
      // so x is written before the closing mark.
      stack.push_back({ev.node, false});
      for (auto c = ev.node.last_child(); c; c = c.prev_sibling()) stack.push_back({c, true});
    }
    // newline() wraps each line it ends; the last line has no newline yet and is wrapped here. The
    // notes are added after this and are not wrapped.
    wrap_line();
    if (!notes_.empty()) {
      out_ += "\n\n";
      // Position i carries number i + 1, the same number enter() stored for the link when it added
      // the note.
      for (std::size_t i = 0; i < notes_.size(); ++i)
        out_ += "[" + std::to_string(i + 1) + "]: " + notes_[i] + "\n";
    }
    return std::move(out_);
  }

 private:
  // Repeating a call adds nothing, so nested blocks do not pile up empty lines: "a" becomes
  // "a\n\n" with `blank`, and a second call finds it so. At the very start nothing is written.
  void line_break(bool blank) {
    if (out_.empty()) return;
    if (!out_.ends_with('\n')) newline();
    if (blank && !out_.ends_with("\n\n")) newline();
  }
  void newline() {
    // Must come before the newline is added, as wrap_line takes everything from `line_start_` to
    // the end of the output as the current line.
    wrap_line();
    out_ += '\n';
    line_start_ = body_start_ = out_.size();
    hang_.clear();
    line_pre_ = false;
  }
  // Prefixes are written late, with the first text of a line. For a bullet inside one quote the
  // line starts "> * " and `hang_` becomes "> " plus two spaces. An empty string still writes the
  // prefixes, which the br case uses.
  void write(std::string_view s) {
    if (out_.empty() || out_.ends_with('\n')) {
      line_start_ = out_.size();
      hang_.clear();
      for (int i = 0; i < quote_depth_; ++i) hang_ += "> ";
      out_ += hang_;
      out_ += pending_prefix_;
      // A list marker is replaced by spaces of equal length, so wrapped text lines up under the
      // item's text. A heading's marks alone do not set this indent.
      if (prefix_hangs_) hang_.append(pending_prefix_.size(), ' ');
      body_start_ = out_.size();
      pending_prefix_.clear();
      prefix_hangs_ = false;
    }
    out_ += s;
  }
  // Characters as a reader sees them: the strike overlay takes no column.
  static std::size_t columns(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so each character
      // counts once, at its lead byte.
      if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
      if (s.substr(i, 2) != "\u0336") ++n;
    }
    return n;
  }
  // Breaks the current line at spaces so that no piece is wider than the width (a longer
  // word stands alone); continuation lines keep the quote marks and hang under list text.
  void wrap_line() {
    // Preformatted lines keep their length, and a line that fits is left untouched.
    if (line_pre_ || line_start_ > out_.size() ||
        columns(std::string_view(out_).substr(line_start_)) <= width_)
      return;
    // A copy is needed: the output is cut back to the line's start below, while `lead` and the
    // pieces are still read from the line.
    const std::string line = out_.substr(line_start_);
    const std::size_t body = std::min(body_start_, out_.size()) - line_start_;
    const auto lead = std::string_view(line).substr(0, body);
    out_.resize(line_start_);
    // The first piece shares its line with the lead and later ones with the hang, so both widths
    // are passed, measured in columns and not bytes.
    const auto pieces = html::detail::fill_words(std::string_view(line).substr(body), width_,
                                                 columns(lead), columns(hang_), columns);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) out_ += '\n';
      out_ += i == 0 ? lead : std::string_view(hang_);
      out_ += pieces[i];
    }
  }
  // Outside pre, white space is folded and the ends are trimmed; a space is then put back where
  // the raw text had one, so that words in neighbouring elements do not run together.
  void text(std::string_view raw) {
    std::string t = pre_ > 0 ? std::string(raw) : base::collapse_unicode_space(raw);
    // White space between elements, as in "<b>a</b> <i>b</i>", becomes one space unless the output
    // already ends in a space or newline.
    if (t.empty() && !raw.empty() && pre_ == 0) {
      if (!out_.empty() && !out_.ends_with(' ') && !out_.ends_with('\n')) out_ += ' ';
      return;
    }
    if (pre_ == 0 && !t.empty() && base::is_unicode_space(base::decode_utf8_lossy(raw, 0).cp) &&
        !out_.empty() && !out_.ends_with(' ') && !out_.ends_with('\n'))
      t.insert(0, " ");
    // The last character, not the last byte: "ą" ends in 0x85 and "Р" in 0xA0, the code
    // points of two white-space characters.
    if (pre_ == 0 && !t.empty() && raw.size() > 0 &&
        base::is_unicode_space(base::decode_utf8_before(raw, raw.size()).cp))
      t += ' ';
    if (t.empty() || (t == " " && (out_.empty() || out_.ends_with(' ') || out_.ends_with('\n'))))
      return;
    // Markdown marks struck text with "~~" through mark(), so the overlay is for plain text.
    if (strike_ > 0 && !markdown_) t = struck(t);
    if (pre_ > 0) {
      std::size_t from = 0;
      for (auto nl = t.find('\n'); nl != std::string::npos; nl = t.find('\n', from)) {
        write(std::string_view(t).substr(from, nl - from));
        // Set before newline(), whose wrap_line checks it. newline() then clears it, so each line,
        // and the tail after the loop, has to set it again.
        line_pre_ = true;
        newline();
        from = nl + 1;
      }
      write(std::string_view(t).substr(from));
      line_pre_ = true;
      return;
    }
    write(t);
  }
  // Puts the overlay after each character that is not white space, so gaps between struck words
  // stay clear.
  static std::string struck(std::string_view t) {
    std::string out;
    for (std::size_t i = 0; i < t.size();) {
      const auto d = base::decode_utf8_lossy(t, i);
      out.append(t.substr(i, d.length));
      if (!base::is_unicode_space(d.cp)) out += "\u0336";
      i += d.length;
    }
    return out;
  }
  // The line break comes before the depth counters rise, so the line being ended belongs to the
  // outer context and the new prefixes begin with the next text.
  void enter(dom::Node n) {
    const auto name = n.name();
    if (name == "br") {
      // The empty write puts quote marks and a waiting prefix on the line, so an empty line made
      // by br inside a quote still shows "> ".
      write("");
      newline();
      return;
    }
    if (is_block(name)) line_break(is_paragraph(name));
    if (name == "blockquote") ++quote_depth_;
    if (name == "pre") ++pre_;
    if (name == "s" || name == "strike" || name == "del") ++strike_;
    mark(name);
    // A positive counter is the next number of an ordered list; 0 marks a bulleted one. leave()
    // pops either.
    if (name == "ol") counters_.push_back(1);
    if (name == "ul") counters_.push_back(0);
    if (name == "li") {
      // An item outside any list gets a bullet. In an ordered list the items take 1, 2 and so on,
      // and `c > 0` also implies there is a counter to raise.
      const auto c = counters_.empty() ? 0 : counters_.back();
      pending_prefix_ = c == 0 ? (markdown_ ? "- " : "* ") : std::to_string(c) + ". ";
      prefix_hangs_ = true;
      if (c > 0) ++counters_.back();
    }
    // The level digit gives the number of marks, so h3 gives "### ", in plain text as well as in
    // Markdown.
    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6')
      pending_prefix_ = std::string(static_cast<std::size_t>(name[1] - '0'), '#') + " ";
    if ((name == "td" || name == "th") && !out_.empty() && !out_.ends_with('\n') &&
        !out_.ends_with(' '))
      out_ += ' ';
    if (name == "sup") write("^{");
    if (name == "img") image(n);
    // The order Markdown, inline, footnote must match that in leave(), which pops what is pushed
    // here.
    if (const auto href = n.attr("href"); name == "a" && href) {
      std::string target(*href);
      if (markdown_) {
        targets_.push_back(target);
        write("[");
      } else if (o_.inline_links) {
        if (target.starts_with("mailto:")) target.erase(0, 7);
        targets_.push_back(target);
      } else if (o_.footnotes) {
        notes_.push_back(target);
        // The size after the push is the note's number, so the first link gets 1.
        open_notes_.push_back(notes_.size());
        write("[");
      }
    }
  }
  // Closing runs inside out: link end, then emphasis mark, then the counters, and the line break
  // last, so that closing marks stay on the line of their text.
  void leave(dom::Node n) {
    const auto name = n.name();
    // The same condition as on entry, an `a` with an href, keeps the stacks balanced. Nested links
    // close with their own target, as the last one opened is taken first.
    if (name == "a" && n.attr("href")) {
      if (markdown_ && !targets_.empty()) {
        write("](" + link_target(targets_.back()) + ")");
        targets_.pop_back();
      } else if (o_.inline_links && !targets_.empty()) {
        write(" <" + targets_.back() + ">");
        targets_.pop_back();
      } else if (o_.footnotes && !o_.inline_links && !open_notes_.empty()) {
        write("][" + std::to_string(open_notes_.back()) + "]");
        open_notes_.pop_back();
      }
    }
    if (name == "sup") write("}");
    mark(name);
    if (name == "blockquote" && quote_depth_ > 0) --quote_depth_;
    if (name == "pre" && pre_ > 0) --pre_;
    if ((name == "s" || name == "strike" || name == "del") && strike_ > 0) --strike_;
    if ((name == "ol" || name == "ul") && !counters_.empty()) counters_.pop_back();
    if (is_block(name)) line_break(is_paragraph(name));
  }

  // An element without a mark writes nothing: an empty write at a line start would put a
  // quote marker or list prefix on a line of its own.
  void mark(std::string_view name) {
    // Called on entry and on leaving, as the opening and closing marks are the same.
    if (const auto m = emphasis(name); markdown_ && !m.empty()) write(m);
  }
  static std::string_view emphasis(std::string_view name) {
    if (name == "em" || name == "i") return "*";
    if (name == "strong" || name == "b") return "**";
    if (name == "code") return "`";
    if (name == "s" || name == "strike" || name == "del") return "~~";
    return "";
  }
  // A space or ")" would end the link's destination early, so both are percent-encoded; other
  // characters pass unchanged.
  static std::string link_target(std::string_view t) {
    std::string out;
    for (char c : t) out += c == ' ' ? "%20" : c == ')' ? "%29" : std::string(1, c);
    return out;
  }
  // Plain text shows "[alt]", or nothing when the alt text is empty. Markdown needs a source and
  // skips an image without one.
  void image(dom::Node n) {
    const auto raw_alt = n.attr("alt").value_or("");
    auto alt = base::collapse_unicode_space(raw_alt);
    if (!markdown_) {
      if (!alt.empty()) write("[" + alt + "]");
      return;
    }
    const auto src = n.attr("src");
    // "orvel-alt:" is the mark MarkdownImages sets; the two literals must stay equal.
    if (!src) return;
    // An image standing in for its alt text is the text as written, not image markup.
    if (*src == "orvel-alt:") {
      write(base::trim_unicode_space(raw_alt));
      return;
    }
    // Brackets would disturb the label. Removing them can leave two spaces side by side, as in "a
    // [ b", hence the second folding.
    std::erase_if(alt, [](char c) { return c == '[' || c == ']'; });
    alt = base::collapse_unicode_space(alt);
    write("![" + alt + "](" + std::string(*src) + ")");
  }

  const TextOptions& o_;
  bool markdown_;
  std::size_t width_;
  std::string out_;
  // Set by a list item or heading and used up by the next write at a line start.
  std::string pending_prefix_;
  bool prefix_hangs_ = false;  // the pending prefix is a list marker
  // A byte offset into `out_`, like `body_start_`; both are renewed by newline() and by the first
  // write of a line.
  std::size_t line_start_ = 0;
  std::size_t body_start_ = 0;  // where the current line's text starts after its prefixes
  std::string hang_;            // what continuation lines of the current line start with
  bool line_pre_ = false;       // the current line holds preformatted text
  // A stack of the links still open, for the Markdown and inline styles.
  std::vector<std::string> targets_;
  // Grows for the whole run and is never popped, since the notes are printed at the end.
  std::vector<std::string> notes_;
  std::vector<std::size_t> open_notes_;  // numbers of the links still open (a cell may nest one)
  // One entry for each open list, the innermost last.
  std::vector<int> counters_;
  int quote_depth_ = 0;
  int pre_ = 0;
  int strike_ = 0;
};

// Tracking pixels out; an image without source keeps its alt text.
class MarkdownImages : public dom::Visitor {
 public:
  // The pixel test comes before the source test, so a tracking pixel goes whether or not it has a
  // source or alt text. An image with neither source nor alt text is kept, and the writer then
  // writes nothing for it.
  dom::OpenResult open(std::uint32_t, std::string_view name, dom::Attrs& attrs,
                       const dom::Ctx&) override {
    if (name != "img") return {};
    if (trackers::is_pixel(attrs)) return {{}, dom::Drop{}};
    if (has(attrs, "src")) return {};
    if (!base::trim_unicode_space(dom::get(attrs, "alt").value_or("")).empty())
      dom::set(attrs, "src", "orvel-alt:");
    return {};
  }
};

// Drops an element for any one of the four markers, whatever the text options say.
class DropFolded : public dom::Visitor {
 public:
  dom::OpenResult open(std::uint32_t, std::string_view, dom::Attrs& attrs,
                       const dom::Ctx&) override {
    for (auto m : {"data-signature", "data-quote", "data-orvel-hidden", "data-orvel-tracker"})
      if (has(attrs, m)) return {{}, dom::Drop{}};
    return {};
  }
};

}  // namespace

namespace detail {

// Converts a single node without the preparing rewrite or the line tidying, so links and images
// appear with the attributes the node already has.
std::string markdown_of(dom::Node node) {
  TextOptions linked;
  linked.inline_links = true;
  Writer writer(linked, true, kWideColumns);
  return writer.run(node);
}

}  // namespace detail

// Strips trailing white space, reduces runs of empty lines to one and trims both ends: "a
// \n\n\nb\n" becomes "a\n\nb".
std::string tidy_lines(std::string_view text) {
  std::string out;
  bool blank_written = false;
  std::size_t from = 0;
  // "<=" lets the piece after a final newline be visited too; the loop then ends at the break, as
  // no further newline is found.
  while (from <= text.size()) {
    const auto nl = text.find('\n', from);
    auto line = text.substr(from, nl == std::string_view::npos ? nl : nl - from);
    line = base::trim_unicode_space_end(line);
    if (line.empty()) {
      if (!blank_written) out += '\n';
      blank_written = true;
    } else {
      out.append(line);
      out += '\n';
      blank_written = false;
    }
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return std::string(base::trim_unicode_space(out));
}

std::string to_text_with(std::string_view html, const TextOptions& options) {
  return to_text_with(dom::Document::parse_fragment(html), options);
}

// Rewrites, measures, parses again and writes. Depth is measured on the rewritten HTML because
// that is what the writer walks, and dropped or unwrapped parts no longer count.
std::string to_text_with(const dom::Document& parsed, const TextOptions& options) {
  Prepare prepare(options);
  const auto prepared = dom::rewrite_doc(parsed, prepare);
  if (prescan::measure(prepared).max_depth > kConverterDepth) return prescan::strip_tags(prepared);
  const auto doc = dom::Document::parse_fragment(prepared);
  Writer writer(options, false, options.width == 0 ? kWideColumns : options.width);
  const auto text = writer.run(doc.html());
  // Repeated link targets are reduced only in the inline style, before tidying.
  return tidy_lines(options.inline_links ? detail::dedup_inline_links(text) : text);
}

std::string to_markdown(std::string_view html, const TextOptions& options) {
  // The link settings are overridden on a copy: inline links must be on or Prepare would unwrap
  // every link. The width option has no effect here.
  TextOptions linked = options;
  linked.inline_links = true;
  linked.footnotes = false;
  Prepare prepare(linked);
  MarkdownImages images;
  // Prepare must run first: it removes the sources it cannot resolve, and MarkdownImages then
  // falls back to the alt text for those images.
  const auto prepared = dom::rewrite(dom::rewrite(html, prepare), images);
  if (prescan::measure(prepared).max_depth > kConverterDepth) return prescan::strip_tags(prepared);
  // Tables are turned into pipe form before the final parse, and HTML without a table skips that
  // pass.
  const auto tabled =
      prepared.find("<table") == std::string::npos ? prepared : detail::pipe_tables(prepared);
  const auto doc = dom::Document::parse_fragment(tabled);
  Writer writer(linked, true, kWideColumns);
  return tidy_lines(detail::simplify_links(writer.run(doc.html())));
}

std::optional<std::string> own_words_text(std::string_view html) {
  // A plain substring search spares parsing when there is no signature marker.
  if (html.find("data-signature") == std::string_view::npos) return std::nullopt;
  return own_words_text(html, dom::Document::parse_fragment(html));
}

std::optional<std::string> own_words_text(std::string_view html, const dom::Document& parsed) {
  // Repeated here because this overload can be called directly with a document already parsed.
  if (html.find("data-signature") == std::string_view::npos) return std::nullopt;
  DropFolded drop;
  auto text = to_text_with(dom::rewrite_doc(parsed, drop), TextOptions{});
  // When nothing remains after the marked parts are dropped, the caller gets no value instead of
  // an empty string.
  if (base::trim_unicode_space(text).empty()) return std::nullopt;
  return text;
}

}  // namespace orvel::html::text
