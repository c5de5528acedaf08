// The link post-passes over converted text: inline targets that only repeat the link text,
// and Markdown links whose text is their own address, are reduced to the text.
#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "text/text_internal.h"
#include "unicode.h"

namespace orvel::html::text::detail {
namespace {

// A link target compared with its text: without "mailto:" (when asked), the web scheme and one
// trailing "/", ASCII lower case.
std::string strip_link_prefixes(std::string_view s, bool mailto) {
  if (mailto && s.starts_with("mailto:")) s.remove_prefix(7);
  if (s.starts_with("https://")) {
    s.remove_prefix(8);
  } else if (s.starts_with("http://")) {
    s.remove_prefix(7);
  }
  if (s.ends_with('/')) s.remove_suffix(1);
  return base::ascii_lower(s);
}

bool same_target(std::string_view p, std::string_view u) {
  return strip_link_prefixes(p, false) == strip_link_prefixes(u, false);
}

// A bracketed target that only repeats the link text before it is left out.
// The text after the last white space (Unicode), or also the last double quote or opening
// parenthesis when `quotes` holds.
std::string_view after_last_break(std::string_view text, bool quotes) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8(text, i);
    const std::size_t length = c ? c->length : 1;
    if (c && ((quotes && (c->cp == '"' || c->cp == '(')) || base::is_unicode_space(c->cp)))
      start = i + length;
    i += length;
  }
  return text.substr(start);
}

}  // namespace

std::string dedup_inline_links(std::string_view s) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto open = s.find(" <", at);
    if (open == std::string_view::npos) break;
    const auto close = s.find('>', open + 2);
    if (close == std::string_view::npos) break;
    const auto u = s.substr(open + 2, close - open - 2);
    const auto before = s.substr(at, open - at);
    const auto p = after_last_break(before, true);
    const bool spaced = after_last_break(u, false).size() != u.size();
    const bool dup = !u.empty() && !spaced && !p.empty() && same_target(p, u);
    out.append(before);
    if (!dup) out.append(s.substr(open, close - open + 1));
    at = close + 1;
  }
  out.append(s.substr(at));
  return out;
}

// A Markdown link whose text already is its address becomes the bare text.
// Each "[" asks for the next "](", the next ")" after it and the next "[" or line break;
// the places asked from only move forward, so each search resumes where the last answer
// still holds and a long run of "[" costs one pass, not one pass per bracket.
std::string simplify_links(std::string_view s) {
  constexpr auto npos = std::string_view::npos;
  struct Next {
    std::size_t at = 0;
    bool known = false;
  };
  auto next = [](Next& n, std::size_t from, auto find) {
    if (!n.known || (n.at != npos && n.at < from)) {
      n.at = find(from);
      n.known = true;
    }
    return n.at;
  };
  Next mid_of;
  Next close_of;
  Next break_of;
  auto find_mid = [&](std::size_t from) {
    return next(mid_of, from, [&](std::size_t f) { return s.find("](", f); });
  };
  auto find_close = [&](std::size_t from) {
    return next(close_of, from, [&](std::size_t f) { return s.find(')', f); });
  };
  // T holds a line break or "[" exactly when one comes before its "](".
  auto has_break = [&](std::size_t open, std::size_t mid) {
    return next(break_of, open + 1, [&](std::size_t f) { return s.find_first_of("\n[", f); }) < mid;
  };
  std::string out;
  std::size_t at = 0;
  for (;;) {
    const auto open = s.find('[', at);
    if (open == npos) break;
    const auto mid = find_mid(open + 1);
    if (open > 0 && s[open - 1] == '!' && mid != npos) {
      const auto close = find_close(mid + 2);
      if (!has_break(open, mid) && close != npos) {
        out.append(s.substr(at, close + 1 - at));
        at = close + 1;
        continue;
      }
    }
    if (mid == npos) break;
    const auto close = find_close(mid + 2);
    if (close == npos) break;
    out.append(s.substr(at, open - at));
    if (has_break(open, mid)) {
      out += '[';
      at = open + 1;
      continue;
    }
    const auto t = s.substr(open + 1, mid - open - 1);
    const auto u = s.substr(mid + 2, close - mid - 2);
    if (strip_link_prefixes(base::trim_unicode_space(t), true) == strip_link_prefixes(u, true)) {
      out.append(t);
    } else {
      out.append(s.substr(open, close + 1 - open));
    }
    at = close + 1;
  }
  out.append(s.substr(at));
  return out;
}

}  // namespace orvel::html::text::detail
