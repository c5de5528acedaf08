// Signature documents normalised: separator paragraphs made "-- " and bare web and e-mail
// addresses made links. Running it on its own output changes nothing.
#include <algorithm>
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/compose/signatures.h"

namespace orvel::compose::signatures {

namespace node = contract::docv1::node;
namespace mark = contract::docv1::mark;
using contract::docv1::DocContent;
using contract::docv1::DocNode;

namespace {

// The characters of `text` with their byte offsets (damaged bytes as U+FFFD, one byte).
struct Char {
  char32_t cp;
  std::size_t at;
  std::size_t length;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto ch = base::decode_utf8(text, pos);
    if (ch) {
      out.push_back({ch->cp, pos, ch->length});
      pos += ch->length;
    } else {
      // Each damaged byte gets its own entry, so the offsets still cut the original text exactly
      // and the loop always advances.
      out.push_back({0xFFFD, pos, 1});
      ++pos;
    }
  }
  return out;
}

// Trimming lets the normalised "-- " match again, so a second run yields the same paragraph.
bool is_separator_text(std::string_view text) {
  auto trimmed = base::trim_unicode_space(text);
  return trimmed == "--" || trimmed == "\u2014" || trimmed == "\u2013";
}

// Joins the text of all children first, so a "--" split over differently marked pieces is still
// found. A child that is not text leaves the paragraph as it is, and a match loses its marks.
DocNode normalize_separator(const DocNode& n) {
  const auto* p = std::get_if<node::Paragraph>(&n);
  if (p == nullptr || p->content.empty()) return n;
  std::string text;
  for (const auto& child : p->content) {
    const auto* t = std::get_if<node::Text>(&child);
    if (t == nullptr) return n;
    text += t->text;
  }
  if (!is_separator_text(text)) return n;
  return node::Paragraph{{DocNode(node::Text{"-- ", {}})}};
}

// Only the top-level nodes: a separator inside a list or a quote is text like any other.
DocContent normalize_separators(const DocContent& nodes) {
  DocContent out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) out.push_back(normalize_separator(n));
  return out;
}

bool has_link(const node::Text& t) {
  return std::any_of(t.marks.begin(), t.marks.end(), [](const contract::docv1::Mark& m) {
    return std::holds_alternative<mark::Link>(m);
  });
}

void linkify_text(const node::Text& t, DocContent& out) {
  // Text that already carries a link passes through whole. This keeps the user's own links and
  // stops a second run from adding another mark.
  if (has_link(t)) {
    out.emplace_back(t);
    return;
  }
  const auto spans = link_spans(t.text);
  if (spans.empty()) {
    out.emplace_back(t);
    return;
  }
  std::size_t from = 0;
  for (const auto& span : spans) {
    if (span.start > from)
      out.emplace_back(node::Text{t.text.substr(from, span.start - from), t.marks});
    auto marks = t.marks;
    marks.emplace_back(mark::Link{{span.href}});
    out.emplace_back(
        node::Text{t.text.substr(span.start, span.end - span.start), std::move(marks)});
    from = span.end;
  }
  if (from < t.text.size()) out.emplace_back(node::Text{t.text.substr(from), t.marks});
}

// Declared ahead because with_children and linkify_nodes call each other to walk nested
// containers.
DocContent linkify_nodes(const DocContent& nodes);

// Takes the container by value, so the other fields of the node are kept and the source document
// stays unchanged.
template <class N>
N with_children(N container) {
  container.content = linkify_nodes(container.content);
  return container;
}

DocContent linkify_nodes(const DocContent& nodes) {
  DocContent out;
  out.reserve(nodes.size());
  for (const auto& n : nodes) {
    if (const auto* t = std::get_if<node::Text>(&n)) {
      linkify_text(*t, out);
    } else if (const auto* p = std::get_if<node::Paragraph>(&n)) {
      out.emplace_back(with_children(*p));
    } else if (const auto* h = std::get_if<node::Heading>(&n)) {
      out.emplace_back(with_children(*h));
    } else if (const auto* l = std::get_if<node::BulletList>(&n)) {
      out.emplace_back(with_children(*l));
    } else if (const auto* o = std::get_if<node::OrderedList>(&n)) {
      out.emplace_back(with_children(*o));
    } else if (const auto* i = std::get_if<node::ListItem>(&n)) {
      out.emplace_back(with_children(*i));
    } else if (const auto* b = std::get_if<node::Blockquote>(&n)) {
      out.emplace_back(with_children(*b));
    } else if (const auto* s = std::get_if<node::Signature>(&n)) {
      out.emplace_back(with_children(*s));
    } else {
      // A new container type lands here too, and the text inside it is not searched until it has
      // its own branch above.
      out.push_back(n);  // code, breaks, rules, quotes and decisions stay as they are
    }
  }
  return out;
}

bool is_open_char(char32_t c) {
  return c == '"' || c == '\'' || c == '(' || c == '<' || c == '[' || c == 0xAB;
}

// '/' is not in the list, so an address keeps its closing slash. 0xBB is the closing guillemet
// that pairs with 0xAB above.
bool is_close_char(char32_t c) {
  return c == '!' || c == '"' || c == '\'' || c == ')' || c == ',' || c == '.' || c == ':' ||
         c == ';' || c == '>' || c == '?' || c == ']' || c == 0xBB;
}

// The host part after a scheme: up to the first '#', '/' or '?'.
std::string_view host_part(std::string_view rest) {
  return rest.substr(0, std::min(rest.find_first_of("#/?"), rest.size()));
}

std::optional<LinkSpan> word_span(std::string_view text, std::size_t begin, std::size_t end) {
  auto chars = chars_of(text.substr(begin, end - begin));
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && is_open_char(chars[first].cp)) ++first;
  while (last > first && is_close_char(chars[last - 1].cp)) --last;
  if (first == last) return std::nullopt;
  const std::size_t core_start = begin + chars[first].at;
  const std::size_t core_end = begin + chars[last - 1].at + chars[last - 1].length;
  const std::string core(text.substr(core_start, core_end - core_start));
  std::string lower = core;
  // `lower` serves only the tests, while the href is built from `core` and keeps its case.
  // Changing A to Z alone leaves the bytes of other characters intact.
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = base::ascii_lower(c);
  }
  auto web = [&](std::size_t skip, std::string href) -> std::optional<LinkSpan> {
    if (!is_host_name(host_part(std::string_view(lower).substr(skip)))) return std::nullopt;
    return LinkSpan{core_start, core_end, std::move(href)};
  };
  if (lower.starts_with("https://")) return web(8, core);
  if (lower.starts_with("http://")) return web(7, core);
  if (lower.starts_with("mailto:")) {
    if (!is_email_address(std::string_view(lower).substr(7))) return std::nullopt;
    return LinkSpan{core_start, core_end, core};
  }
  if (lower.starts_with("www.")) return web(4, "https://" + core);
  if (is_email_address(core)) return LinkSpan{core_start, core_end, "mailto:" + core};
  return std::nullopt;
}

bool is_label_char(char32_t c) { return base::is_unicode_alphanumeric(c) || c == '-'; }

}  // namespace

// Separators are rewritten before links are searched for. The result takes over only the content
// of `doc`.
DocV1 autolink(const DocV1& doc) {
  DocV1 out;
  out.content = linkify_nodes(normalize_separators(doc.content));
  return out;
}

// Splits the text at whitespace and gives each word to word_span. The offsets returned are bytes
// into `text`, not characters, so they can be used with substr directly.
std::vector<LinkSpan> link_spans(std::string_view text) {
  std::vector<LinkSpan> out;
  const auto chars = chars_of(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (base::is_unicode_space(chars[i].cp)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && !base::is_unicode_space(chars[j].cp)) ++j;
    // The last word has no following character to take an offset from, so it ends with the text.
    const std::size_t end = j < chars.size() ? chars[j].at : text.size();
    if (auto span = word_span(text, chars[i].at, end)) out.push_back(std::move(*span));
    i = j;
  }
  return out;
}

bool is_host_name(std::string_view text) {
  if (auto at = text.rfind('@'); at != std::string_view::npos) text = text.substr(at + 1);
  text = text.substr(0, std::min(text.find(':'), text.size()));
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  // Adds at least one label, even for empty text, so labels.back() is valid below. Doubled or
  // closing dots give empty labels, which are refused.
  for (;;) {
    auto dot = text.find('.', start);
    labels.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A single label such as "localhost" does not count as a host.
  if (labels.size() < 2) return false;
  for (auto label : labels) {
    if (label.empty() || label.front() == '-') return false;
    for (const auto& c : chars_of(label)) {
      if (!is_label_char(c.cp)) return false;
    }
  }
  const auto last = chars_of(labels.back());
  return last.size() >= 2 && std::all_of(last.begin(), last.end(), [](const Char& c) {
           return base::is_unicode_alphabetic(c.cp);
         });
}

bool is_email_address(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos || text.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  const auto local = text.substr(0, at);
  const auto domain = text.substr(at + 1);
  // The limit of 64 is in bytes, so a local part in a non-Latin script reaches it with fewer
  // characters.
  if (local.empty() || local.size() > 64 || local.front() == '.' || local.back() == '.') {
    return false;
  }
  for (const auto& c : chars_of(local)) {
    const bool allowed = base::is_unicode_alphanumeric(c.cp) || c.cp == '.' || c.cp == '_' ||
                         c.cp == '%' || c.cp == '+' || c.cp == '-' || c.cp == '\'';
    if (!allowed) return false;
  }
  return domain.find(':') == std::string_view::npos && is_host_name(domain);
}

}  // namespace orvel::compose::signatures
