// Single forward passes over bytes: no parsing and no recursion, so they serve precisely for
// inputs too large or too deep for the parser.
#include "orvel/html/prescan.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "dom_tree.h"
#include "orvel/base/ascii.h"
#include "orvel/html/dom.h"
#include "unicode.h"

namespace orvel::html::prescan {
namespace {

// Counts the characters between '&' and ';', with the '#' of a numeric reference included.
constexpr std::size_t kMaxReferenceName = 10;

// Opening and closing tags of these names both start a new line in strip_tags.
constexpr std::array<std::string_view, 17> kBlockNames = {
    "p",  "br", "tr", "li", "h1",  "h2",  "h3",    "h4",        "h5",
    "h6", "hr", "ul", "ol", "div", "pre", "table", "blockquote"};
// Elements whose content strip_tags drops along with their tags.
constexpr std::array<std::string_view, 6> kRawTextNames = {"script", "style",    "title",
                                                           "head",   "template", "xmp"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view name) {
  for (auto n : list) {
    if (n == name) return true;
  }
  return false;
}

// Accepts one leading '+' and refuses an empty rest. The check after each digit keeps the value
// within 32 bits, so the next multiplication cannot overflow the 64-bit total.
std::optional<std::uint32_t> read_number(std::string_view digits, int radix) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    const int d = base::ascii_hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = value * radix + static_cast<std::uint64_t>(d);
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Names are matched with their case, and the caller has removed '&' and ';'. "#x41" is read in
// base 16 as 65 and gives "A"; "#x" has no digits and gives nothing.
std::optional<std::string> decode_reference(std::string_view name) {
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "amp") return "&";
  if (name == "#39" || name == "apos") return "'";
  if (name == "quot") return "\"";
  if (name == "nbsp") return " ";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const auto value = hex ? read_number(name.substr(2), 16) : read_number(name.substr(1), 10);
  // Surrogates and values past 0x10FFFF are not Unicode scalar values and have no valid UTF-8
  // form.
  if (!value || *value > 0x10FFFF || (*value >= 0xD800 && *value <= 0xDFFF)) return std::nullopt;
  std::string out;
  base::append_utf8(out, *value);
  return out;
}

bool tag_name_char(char c) { return base::ascii_is_alnum(c) || c == ':' || c == '-'; }

// The first '>' after `from` outside quotes, or npos.
std::size_t tag_end(std::string_view html, std::size_t from) {
  char quote = 0;
  for (std::size_t i = from; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      // Only the quote character that opened the value closes it, so the apostrophe and the '>' in
      // "it's > 1" are both passed over.
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Adds nothing at the very start or after a newline, so adjacent block tags leave one break, not
// several.
void line_break(std::string& out) {
  if (!out.empty() && out.back() != '\n') out += '\n';
}

// Collapses white space within each line and keeps at most one blank line between texts:
// "a\n\n\nb" becomes "a\n\nb". Blank lines ahead of the first text are dropped.
std::string tidy(std::string_view text) {
  std::string out;
  bool blank_pending = false;
  bool any_text = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string collapsed = base::collapse_unicode_space(line);
    if (collapsed.empty()) {
      if (any_text && !blank_pending) {
        out += '\n';
        blank_pending = true;
      }
    } else {
      out += collapsed;
      out += '\n';
      any_text = true;
      blank_pending = false;
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  return std::string(base::trim_unicode_space(out));
}

}  // namespace

// One pass, with decoded output never scanned again: "&amp;lt;" becomes "&lt;" and stays so.
std::string decode_entities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    // The offset found is relative to amp + 1, so it is also the length of the name. For "&amp;"
    // it is 3, and the scan resumes 5 characters after the '&'.
    const std::size_t semicolon = text.substr(amp + 1, kMaxReferenceName + 1).find(';');
    if (semicolon != std::string_view::npos) {
      if (auto decoded = decode_reference(text.substr(amp + 1, semicolon))) {
        out += *decoded;
        i = amp + 1 + semicolon + 1;
        continue;
      }
    }
    // Only the '&' is consumed, so a reference right behind it still decodes: "&&lt;" gives "&<".
    out += '&';
    i = amp + 1;
  }
  return out;
}

// Copies the text between tags, with `pending` marking where uncopied text starts. A tag, comment
// or raw text element that is never closed ends the output there, and the rest of the input is
// dropped.
std::string strip_tags(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  std::size_t pending = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t lt = html.find('<', pos);
    if (lt == std::string_view::npos) break;
    // Decoding happens after the split at '<', so "&lt;b&gt;" comes out as the text "<b>" and is
    // not taken for a tag.
    out += decode_entities(html.substr(pending, lt - pending));
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t close =
          html.size() - lt >= 7 ? html.find("-->", lt + 4) : std::string_view::npos;
      // The search began behind the opening "<!--", so its own dashes cannot serve as the end:
      // "<!-->" is still open.
      if (close == std::string_view::npos) return tidy(out);
      pos = pending = close + 3;
      continue;
    }
    const bool closing = lt + 1 < html.size() && html[lt + 1] == '/';
    std::size_t name_end = lt + (closing ? 2 : 1);
    while (name_end < html.size() && tag_name_char(html[name_end])) ++name_end;
    // For "</P>" the name starts 2 characters after the '<' and is lowered to "p", the form the
    // name lists hold.
    const std::string name =
        base::ascii_lower(html.substr(lt + (closing ? 2 : 1), name_end - lt - (closing ? 2 : 1)));
    const std::size_t end = tag_end(html, lt + 1);
    if (end == std::string_view::npos) return tidy(out);
    pos = pending = end + 1;
    // The text ahead of the tag is already in `out`, so the break falls between it and what
    // follows.
    if (in(kBlockNames, name)) line_break(out);
    if (!closing && in(kRawTextNames, name)) {
      // Searched in place: a lowered copy of the rest per element would make a body of many
      // small scripts quadratic.
      const std::size_t close = base::ascii_ifind(html, "</" + name, end + 1);
      if (close == std::string_view::npos) return tidy(out);
      const std::size_t after = html.find('>', close);
      if (after == std::string_view::npos) return tidy(out);
      pos = pending = after + 1;
    }
  }
  // The text behind the last tag, or the whole input if it has no '<'.
  out += decode_entities(html.substr(pending));
  return tidy(out);
}

// Parses the whole text, unlike the scans above; a caller that already has a document should use
// the other overload.
Measure measure(std::string_view html) {
  const dom::Document doc = dom::Document::parse_document(html);
  return measure(doc, html.size());
}

Measure measure(const dom::Document& doc, std::uint64_t bytes) {
  Measure result;
  result.bytes = bytes;
  // Counts already held by the document are used as they are, which saves the walk.
  if (const auto& shape = dom::detail::Access::state(doc).shape; shape.counted) {
    result.elements = shape.elements;
    result.max_depth = shape.max_depth;
    return result;
  }
  // An explicit stack, so a deeply nested tree cannot exhaust the call stack. Each entry pairs a
  // node with the number of elements above it.
  std::vector<std::pair<dom::Node, std::uint64_t>> stack{{doc.root(), 0}};
  while (!stack.empty()) {
    // Copied, not bound by reference, because pop_back destroys the entry.
    auto [node, ancestors] = stack.back();
    stack.pop_back();
    std::uint64_t below = ancestors;
    if (node.is_element()) {
      ++result.elements;
      result.max_depth = std::max(result.max_depth, ancestors + 1);
      // Only elements add a level: three nested elements give a depth of 3, whatever text the
      // innermost one holds.
      below = ancestors + 1;
    }
    for (dom::Node child = node.first_child(); child; child = child.next_sibling()) {
      stack.emplace_back(child, below);
    }
  }
  return result;
}

}  // namespace orvel::html::prescan
