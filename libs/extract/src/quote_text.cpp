#include "orvel/extract/quote_text.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <string>

#include "orvel/extract/quote_patterns.h"
#include "pattern.h"
#include "quote_letters.h"
#include "unicode.h"

namespace orvel::extract::quote {

std::vector<span::Span> quoted_spans(const TextSplit& split) {
  std::vector<span::Span> out;
  for (const auto& q : split.quotes)
    if (q.kind == QuoteKind::kQuoted) out.push_back(q.span);
  return out;
}

}  // namespace orvel::extract::quote

namespace orvel::extract::quote::text {
namespace {

constexpr std::size_t kPassLimit = 1000;  // lines the splitter passes look at
constexpr std::size_t kHeaderBlock = 12;  // lines
constexpr std::size_t kMaxSenderLine = 400;

const Regex& url_line_re() {
  static const Regex re("^\\(https?://\\S*\\)?$");
  return re;
}
const Regex& open_url_at_end_re() {
  static const Regex re("\\(https?://[^)\\s]*\\s*$");
  return re;
}
// Each white-space run is followed by ">", ":" or a letter, which it can never match.
const Regex& quote_hints_re() {
  static const Regex re(
      possessive("(?im)^\\s*>|\\b(?:wrote|schrieb|написал|написала|пишет|napisao|napisala|piše|a "
                 "écrit)\\b\\s*:|^\\s*(?:From|От|Von|Od)\\s*:"));
  return re;
}

std::string_view skip_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

bool starts_lower(std::string_view s) {
  return !s.empty() && base::is_unicode_lowercase(base::decode_utf8_lossy(s, 0).cp);
}
bool starts_upper(std::string_view s) {
  if (s.empty()) return false;
  const auto c = base::decode_utf8_lossy(s, 0).cp;
  return (c >= 'A' && c <= 'Z') || (c >= 0xC0 && base::is_unicode_uppercase(c));
}
bool has_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); i += base::decode_utf8_lossy(s, i).length)
    if (base::is_unicode_space(base::decode_utf8_lossy(s, i).cp)) return true;
  return false;
}
bool ends_with_any(std::string_view s, std::string_view chars) {
  return !s.empty() && chars.find(s.back()) != std::string_view::npos;
}

struct Lines {
  std::string_view text;
  std::vector<span::Line> lines;
  [[nodiscard]] std::string_view at(std::size_t i) const {
    return text.substr(lines[i].text.start, lines[i].text.end - lines[i].text.start);
  }
  [[nodiscard]] std::size_t start(std::size_t i) const { return lines[i].text.start; }
  [[nodiscard]] std::size_t stop(std::size_t i) const { return lines[i].with_break.end; }
};

void classify(const Lines& ls, std::string& letters) {
  for (std::size_t i = 0; i < ls.lines.size(); ++i) {
    const auto line = ls.at(i);
    const auto trimmed = base::trim_unicode_space(line);
    if (trimmed.empty()) {
      letters[i] = 'e';
    } else if (skip_blanks(line).starts_with('>') && trimmed != ">:") {
      letters[i] = 'm';
    } else if (patterns::is_forward_line(line)) {
      letters[i] = 'f';
    } else {
      letters[i] = 't';
    }
  }
}

void mark_header_blocks(const Lines& ls, std::string& letters, std::size_t limit) {
  std::size_t i = 0;
  while (i < limit) {
    if (letters[i] != 't' || !patterns::is_header_field(ls.at(i))) {
      ++i;
      continue;
    }
    std::size_t j = i;
    std::size_t fields = 0;
    for (; j - i < kHeaderBlock && j < limit && letters[j] == 't'; ++j) {
      const auto line = ls.at(j);
      if (patterns::is_header_field(line)) {
        ++fields;
        continue;
      }
      const auto t = base::trim_unicode_space(line);
      const bool wrapped =
          !t.empty() && t.size() < 120 &&
          (t.find('@') != std::string_view::npos || t.starts_with('[') || t.starts_with('<'));
      if (!wrapped) break;
    }
    if (fields < 2) {
      ++i;
      continue;
    }
    std::fill(letters.begin() + static_cast<std::ptrdiff_t>(i),
              letters.begin() + static_cast<std::ptrdiff_t>(j), 's');
    for (std::size_t k = i; k-- > 0;) {
      if (letters[k] == 'e') continue;
      if (letters[k] == 't' && patterns::is_separator_underscores(ls.at(k))) letters[k] = 's';
      break;
    }
    i = j;
  }
}

void mark_attributions(const Lines& ls, std::string& letters, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    if (letters[i] != 't') continue;
    std::optional<std::size_t> from;
    for (std::size_t w = 0; w <= 2 && w <= i; ++w) {
      if (std::any_of(letters.begin() + static_cast<std::ptrdiff_t>(i - w),
                      letters.begin() + static_cast<std::ptrdiff_t>(i + 1),
                      [](char c) { return c != 't'; }))
        break;
      const auto first = ls.at(i - w);
      if (w >= 1 && !from && ends_with_any(base::trim_unicode_space_end(first), ".!?")) break;
      if (w >= 1 && from && !patterns::is_attribution_start(first)) continue;
      std::string window;
      for (std::size_t k = i - w; k <= i; ++k) {
        if (!window.empty()) window += ' ';
        window += base::trim_unicode_space(ls.at(k));
      }
      if (patterns::is_splitter_window(window)) from = i - w;
    }
    if (from)
      std::fill(letters.begin() + static_cast<std::ptrdiff_t>(*from),
                letters.begin() + static_cast<std::ptrdiff_t>(i + 1), 's');
  }
}

bool wrapped_line(std::string_view prev, std::string_view cur) {
  const auto prev_end = base::trim_unicode_space_end(prev);
  if (base::utf8_char_count(prev_end) >= 50 && !ends_with_any(prev_end, ":;!),.?")) {
    const auto n = base::utf8_char_count(cur);
    if (n >= 1 && n <= 60 && starts_lower(cur) && !cur.ends_with(':')) return true;
  }
  auto link = cur;
  while (link.starts_with('<')) link.remove_prefix(1);
  while (link.ends_with('>')) link.remove_suffix(1);
  const auto low = base::unicode_lower(link.substr(0, 8), base::IllFormedUtf8::kReplace);
  if ((low.starts_with("http://") || low.starts_with("https://")) &&
      base::utf8_char_count(link) >= 60 && !has_space(link))
    return true;
  const auto n = base::utf8_char_count(cur);
  if (n < 1 || n > 40 || has_space(cur)) return false;
  auto prevq = prev;
  while (!prevq.empty() && (prevq.front() == '>' || prevq.front() == ' ' || prevq.front() == '\t'))
    prevq.remove_prefix(1);
  prevq = base::trim_unicode_space(prevq);
  if (base::utf8_char_count(prevq) < 40) return false;
  if (patterns::is_splitter_window(std::string(prevq) + " " + std::string(cur))) return true;
  if (ends_with_any(prevq, ":;.!?")) return false;
  if (cur.starts_with('<') || cur.starts_with('[') || cur.starts_with('(') ||
      cur.find('@') != std::string_view::npos)
    return true;
  if (starts_lower(cur)) return true;
  return cur.ends_with(',') && starts_upper(cur);
}

void mark_wrapped(const Lines& ls, std::string& letters) {
  for (std::size_t i = 1; i + 1 < letters.size(); ++i) {
    if (letters[i] == 't' && letters[i - 1] == 'm' && letters[i + 1] == 'm' &&
        wrapped_line(ls.at(i - 1), base::trim_unicode_space(ls.at(i))))
      letters[i] = 'm';
  }
}

void mark_senders(const Lines& ls, std::string& letters, std::size_t limit) {
  for (std::size_t i = 0; i < limit; ++i) {
    const auto line = ls.at(i);
    if (letters[i] != 't' || line.size() > kMaxSenderLine || !patterns::is_from_address(line))
      continue;
    std::size_t up = i;
    while (up > 0 && letters[up - 1] == 'e') --up;
    const bool rule_above = up > 0 && patterns::is_separator_underscores(ls.at(up - 1));
    std::size_t down = i + 1;
    while (down < letters.size() && letters[down] == 'e') ++down;
    const bool marker_below = down < letters.size() && letters[down] == 'm';
    if (rule_above || marker_below) letters[i] = 's';
  }
}

bool nested_or_splitter(const Lines& ls, const std::string& letters, std::size_t k) {
  if (letters[k] == 's') return true;
  auto s = skip_blanks(ls.at(k));
  if (s.starts_with('>') && skip_blanks(s.substr(1)).starts_with('>')) return true;
  while (!s.empty() && (s.front() == '>' || s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return patterns::is_splitter_window(s);
}

// Inline replies between quoted blocks; the quotes, or nothing when there are none.
std::optional<std::vector<QuoteSpan>> interleaved(const Lines& ls, const std::string& l) {
  const std::size_t n = l.size();
  bool found = false;
  for (std::size_t p = 0; p < n && !found;) {
    if (l[p] != 'm') {
      ++p;
      continue;
    }
    std::size_t q = p + 1;
    while (q < n && l[q] == 'e') ++q;
    if (q >= n || l[q] != 't') {
      p = q;
      continue;
    }
    std::size_t r = q;
    while (r < n && (l[r] == 'e' || l[r] == 't')) ++r;
    if (r < n && l[r] == 'm') {
      const bool wrapped_link =
          r == q + 1 && ((q > 0 && open_url_at_end_re().search(ls.at(q - 1))) ||
                         url_line_re().search(base::trim_unicode_space(ls.at(q))));
      if (!wrapped_link) found = true;
    }
    p = r;
  }
  if (!found) return std::nullopt;
  std::vector<QuoteSpan> quotes;
  for (std::size_t r0 = 0; r0 < n;) {
    if (l[r0] != 'm' && l[r0] != 's') {
      ++r0;
      continue;
    }
    std::size_t r1 = r0;
    while (r1 < n && (l[r1] == 'm' || l[r1] == 's')) ++r1;
    quotes.push_back({{ls.start(r0), ls.stop(r1 - 1)}, QuoteKind::kInline});
    r0 = r1;
  }
  const auto last_own = l.find_last_of("ft");
  if (last_own != std::string::npos) {
    const auto g = l.find_first_of("ms", last_own + 1);
    if (g != std::string::npos) {
      const auto h = l.find_last_not_of('e');
      const auto non_blank = static_cast<std::size_t>(std::count_if(
          l.begin() + static_cast<std::ptrdiff_t>(g),
          l.begin() + static_cast<std::ptrdiff_t>(h + 1), [](char c) { return c != 'e'; }));
      bool quoted = non_blank > 2;
      for (std::size_t k = g; k <= h && !quoted; ++k) quoted = nested_or_splitter(ls, l, k);
      if (quoted) {
        std::erase_if(quotes, [&](const QuoteSpan& q) { return q.span.end > ls.start(g); });
        quotes.push_back({{ls.start(g), ls.text.size()}, QuoteKind::kQuoted});
      }
    }
  }
  return quotes;
}

void finish(std::string_view text, std::size_t own_end, const SplitContext& ctx, TextSplit& out) {
  const auto quoted = quoted_spans(out);
  out.signature = signature::repeated_in_quotes(text, 0, own_end, quoted);
  if (!out.signature) out.signature = signature::detect(text, 0, own_end, ctx);
}

}  // namespace

TextSplit split_text(std::string_view text, const SplitContext& ctx) {
  const Lines ls{text, span::lines(text)};
  const std::size_t n = ls.lines.size();
  const std::size_t limit = std::min(n, kPassLimit);
  std::string letters(n, 't');
  classify(ls, letters);
  mark_header_blocks(ls, letters, limit);
  mark_attributions(ls, letters, limit);
  mark_wrapped(ls, letters);
  mark_senders(ls, letters, limit);

  TextSplit out;
  if (ctx.is_forward) {
    out.method = SplitMethod::kForward;
    out.confidence = 0.9F;
    const auto k = letters.find_first_of("fs");
    finish(text, k == std::string::npos ? text.size() : ls.start(k), ctx, out);
    return out;
  }
  std::string l = letters;
  if (l.find('s') == std::string::npos && !letter_rules::three_markers(l))
    std::replace(l.begin(), l.end(), 'm', 't');
  if (const auto k = l.find_first_not_of("et"); k != std::string::npos && l[k] == 'f') {
    out.method = SplitMethod::kForward;
    out.confidence = 0.9F;
    finish(text, text.size(), ctx, out);
    return out;
  }
  if (auto quotes = interleaved(ls, l)) {
    out.quotes = std::move(*quotes);
    out.method = SplitMethod::kInterleaved;
    out.confidence = 0.75F;
  } else if (const auto k = letter_rules::splitter_then_text(l)) {
    out.quotes.push_back({{ls.start(*k), ls.stop(n - 1)}, QuoteKind::kQuoted});
    out.method = SplitMethod::kSplitter;
    out.confidence = 0.9F;
  } else if (const auto g =
                 letter_rules::rule_a(l).or_else([&] { return letter_rules::rule_b(l); })) {
    const std::size_t g0 = g->start;
    const std::size_t g1 = g->end;
    const bool splitter = l.substr(g0, g1 - g0).find('s') != std::string::npos;
    out.method = splitter ? SplitMethod::kSplitter : SplitMethod::kMarkers;
    out.confidence = splitter ? 0.92F : 0.85F;
    const bool blank_after = l.find_first_not_of('e', g1) == std::string::npos;
    const std::size_t end = blank_after ? n : g1;
    out.quotes.push_back({{ls.start(g0), ls.stop(end - 1)}, QuoteKind::kQuoted});
  } else {
    out.method = SplitMethod::kNoQuote;
    out.confidence = quote_hints_re().search(text) ? 0.45F : 0.9F;
  }
  const auto q = std::find_if(out.quotes.begin(), out.quotes.end(),
                              [](const QuoteSpan& s) { return s.kind == QuoteKind::kQuoted; });
  finish(text, q == out.quotes.end() ? text.size() : q->span.start, ctx, out);
  return out;
}

}  // namespace orvel::extract::quote::text
