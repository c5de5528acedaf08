// The inline half of the Markdown reader and its link guard.
#include <algorithm>
#include <array>

#include "orvel/assist/markdown.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::markdown {
namespace {

namespace mark = contract::docv1::mark;
using contract::docv1::Mark;

constexpr std::string_view kEscapable = "\\`*_{}[]()#+-.!~>|";

bool escapable(char c) { return kEscapable.find(c) != std::string_view::npos; }

// The rank of each Mark alternative: bold, italic, underline, strike, code, link, color,
// highlight sort as 0, 1, 2, 3, 4, 5, 7, 6.
constexpr std::array<int, 8> kRank = {0, 1, 2, 3, 4, 5, 7, 6};

char32_t at(std::string_view text, std::size_t pos, std::size_t* length = nullptr) {
  const auto c = base::decode_utf8_lossy(text, pos);
  if (length != nullptr) *length = c.length;
  return c.cp;
}

char32_t before(std::string_view text, std::size_t pos) {
  return base::decode_utf8_before(text, pos).cp;
}

bool space_at(std::string_view text, std::size_t pos) {
  return pos < text.size() && base::is_unicode_space(at(text, pos));
}

bool word_char(char32_t c) { return c == U'_' || base::is_unicode_alphanumeric(c); }

bool odd_backslashes_before(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  while (pos > n && text[pos - n - 1] == '\\') ++n;
  return n % 2 == 1;
}

using base::ascii_lower;

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return base::ascii_istarts_with(text, prefix);
}

bool web_or_mail(std::string_view target) {
  return starts_with_ascii_ci(target, "http://") || starts_with_ascii_ci(target, "https://") ||
         starts_with_ascii_ci(target, "mailto:");
}

bool in_link(const std::vector<Mark>& marks) {
  return std::any_of(marks.begin(), marks.end(),
                     [](const Mark& m) { return std::holds_alternative<mark::Link>(m); });
}

struct Delimiter {
  std::string_view text;
  Mark mark;
};

// The link source holds the target: the thread's own messages mention it.
bool sourced(std::string_view target, std::string_view link_source) {
  const auto trimmed = base::trim_unicode_space(target);
  if (starts_with_ascii_ci(trimmed, "mailto:")) {
    auto address = trimmed.substr(7);
    address = address.substr(0, address.find('?'));
    if (address.empty()) return false;
    auto lower = [](std::string_view s) {
      return base::unicode_lower(s, base::IllFormedUtf8::kKeep);
    };
    return lower(link_source).find(lower(address)) != std::string::npos;
  }
  auto shortened = trimmed;
  while (!shortened.empty() && shortened.back() == '/') shortened.remove_suffix(1);
  if (shortened.size() <= 8) return false;
  return link_source.find(trimmed) != std::string_view::npos ||
         link_source.find(shortened) != std::string_view::npos;
}

class Inline {
 public:
  Inline(std::string_view text, std::size_t base, const std::vector<Mark>& marks,
         std::string_view link_source, std::vector<Piece>& out, int depth)
      : text_(text),
        base_(base),
        marks_(marks),
        source_(link_source),
        out_(out),
        depth_(depth),
        in_link_(in_link(marks)) {}

  void run() {
    std::size_t i = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      std::size_t next = std::string_view::npos;
      if (c == '\\') {
        if (i + 1 < text_.size() && escapable(text_[i + 1])) {
          flush(i);
          run_ = i + 1;
          next = i + 2;
        }
      } else if (c == '`') {
        next = code(i);
      } else if (c == '*' || c == '_' || c == '~') {
        next = emphasis(i);
      } else if (c == '[') {
        next = link(i);
      } else if (c == '<' && !in_link_) {
        next = angle(i);
      } else if ((c == 'h' || c == 'H') && !in_link_) {
        next = bare(i);
      }
      if (next == std::string_view::npos) {
        i += std::max<std::size_t>(1, at_length(i));
      } else {
        i = next;
      }
    }
    flush(text_.size());
  }

 private:
  std::size_t at_length(std::size_t i) const {
    std::size_t length = 1;
    (void)at(text_, i, &length);
    return length;
  }

  void flush(std::size_t end) {
    if (end > run_) {
      out_.push_back({Piece::Kind::kText, marks_, base_ + run_, base_ + end, {}});
    }
    run_ = end;
  }

  void text_piece(std::size_t start, std::size_t end, std::vector<Mark> marks) {
    out_.push_back({Piece::Kind::kText, std::move(marks), base_ + start, base_ + end, {}});
  }

  std::size_t code(std::size_t i) {
    const auto close = text_.find('`', i + 1);
    if (close == std::string_view::npos || close == i + 1) return std::string_view::npos;
    flush(i);
    text_piece(i + 1, close, {mark::Code{}});
    run_ = close + 1;
    return close + 1;
  }

  std::size_t emphasis(std::size_t p) {
    if (depth_ >= kMaxInlineDepth) return std::string_view::npos;
    static const std::array<std::pair<char, Delimiter>, 5> kDelimiters = {{
        {'*', {"**", mark::Bold{}}},
        {'*', {"*", mark::Italic{}}},
        {'_', {"__", mark::Bold{}}},
        {'_', {"_", mark::Italic{}}},
        {'~', {"~~", mark::Strike{}}},
    }};
    for (const auto& [ch, d] : kDelimiters) {
      if (ch != text_[p]) continue;
      const auto close = closing(p, d.text);
      if (close == std::string_view::npos) continue;
      const std::size_t length = d.text.size();
      flush(p);
      parse_inline(text_.substr(p + length, close - p - length), base_ + p + length,
                   with_mark(marks_, d.mark), source_, out_, depth_ + 1);
      run_ = close + length;
      return close + length;
    }
    return std::string_view::npos;
  }

  // Where the delimiter `d` opened at `p` closes; npos when it does not open there.
  std::size_t closing(std::size_t p, std::string_view d) const {
    const std::size_t length = d.size();
    if (text_.substr(p, length) != d) return std::string_view::npos;
    const bool underscore = d.front() == '_';
    if (underscore && p > 0 && word_char(before(text_, p))) return std::string_view::npos;
    const std::size_t content = p + length;
    if (content >= text_.size()) return std::string_view::npos;
    std::size_t first_length = 1;
    const char32_t first = at(text_, content, &first_length);
    if (base::is_unicode_space(first)) return std::string_view::npos;
    if (length == 1 && first == static_cast<unsigned char>(d.front())) {
      return std::string_view::npos;
    }
    std::size_t from = content + first_length;
    while (true) {
      const auto q = text_.find(d, from);
      if (q == std::string_view::npos) return q;
      from = q + length;
      if (odd_backslashes_before(text_, q)) continue;
      if (base::is_unicode_space(before(text_, q))) continue;
      if (length == 1 && text_.substr(q + length, length) == d) continue;
      if (underscore && q + length < text_.size() && word_char(at(text_, q + length))) continue;
      return q;
    }
  }

  std::size_t link(std::size_t open) {
    if (depth_ >= kMaxInlineDepth) return std::string_view::npos;
    const std::size_t none = std::string_view::npos;
    // The closing bracket: the first not escaped.
    std::size_t close = open + 1;
    while (true) {
      close = text_.find(']', close);
      if (close == none) return none;
      if (!odd_backslashes_before(text_, close)) break;
      ++close;
    }
    const auto label = text_.substr(open + 1, close - open - 1);
    if (label.empty() || label.find('\n') != std::string_view::npos) return none;
    if (close + 1 >= text_.size() || text_[close + 1] != '(') return none;
    std::size_t k = close + 2;
    if (k < text_.size() && text_[k] == '<') ++k;
    const std::size_t target_start = k;
    bool group = false;
    while (k < text_.size()) {
      const char c = text_[k];
      if (c == '\\' && k + 1 < text_.size() && escapable(text_[k + 1])) {
        k += 2;
        continue;
      }
      std::size_t length = 1;
      const char32_t cp = at(text_, k, &length);
      if (c == '(') {
        if (group) return none;
        group = true;
        ++k;
        continue;
      }
      if (c == ')' && group) {
        group = false;
        ++k;
        continue;
      }
      if (c == ')' || c == '<' || c == '>' || base::is_unicode_space(cp)) break;
      k += length;
    }
    if (group) return none;
    const auto raw_target = text_.substr(target_start, k - target_start);
    if (raw_target.empty()) return none;
    const std::string target = unescape(raw_target);
    if (k < text_.size() && text_[k] == '>') ++k;
    // An optional title in double quotes, after spaces or tabs.
    std::size_t t = k;
    while (t < text_.size() && (text_[t] == ' ' || text_[t] == '\t')) ++t;
    if (t > k) {
      if (t >= text_.size() || text_[t] != '"') return none;
      const auto end_quote = text_.find('"', t + 1);
      if (end_quote == none) return none;
      if (text_.substr(t + 1, end_quote - t - 1).find('\n') != std::string_view::npos) return none;
      k = end_quote + 1;
    }
    if (k >= text_.size() || text_[k] != ')') return none;
    const std::size_t after = k + 1;

    flush(open);
    if (!web_or_mail(target) || base::has_unicode_space(target) || in_link_) {
      text_piece(open, after, marks_);
      run_ = after;
      return after;
    }
    const bool text_ok = !looks_like_url(label) || same_url(label, target);
    if (text_ok && sourced(target, source_)) {
      parse_inline(label, base_ + open + 1, with_mark(marks_, mark::Link{{target}}), source_, out_,
                   depth_ + 1);
    } else {
      parse_inline(label, base_ + open + 1, marks_, source_, out_, depth_ + 1);
      if (!same_url(label, target)) {
        out_.push_back(
            {Piece::Kind::kLiteral, {}, base_ + close, base_ + close, " (" + target + ")"});
      }
    }
    run_ = after;
    return after;
  }

  std::size_t angle(std::size_t open) {
    const auto rest = text_.substr(open + 1);
    if (!web_or_mail(rest)) return std::string_view::npos;
    std::size_t k = open + 1;
    while (k < text_.size() && text_[k] != '>' && !space_at(text_, k)) k += at_length(k);
    if (k >= text_.size() || text_[k] != '>' || k - open - 1 <= 7) return std::string_view::npos;
    flush(open);
    const auto address = text_.substr(open + 1, k - open - 1);
    text_piece(open + 1, k, with_mark(marks_, mark::Link{{std::string(address)}}));
    run_ = k + 1;
    return k + 1;
  }

  std::size_t bare(std::size_t p) {
    const auto rest = text_.substr(p);
    std::size_t scheme = 0;
    if (starts_with_ascii_ci(rest, "https://")) {
      scheme = 8;
    } else if (starts_with_ascii_ci(rest, "http://")) {
      scheme = 7;
    } else {
      return std::string_view::npos;
    }
    if (p > 0) {
      const char prev = text_[p - 1];
      if (base::ascii_is_alnum(prev) || prev == '_') return std::string_view::npos;
    }
    std::size_t end = p + scheme;
    while (end < text_.size()) {
      const char c = text_[end];
      if (c == '(' || c == ')' || c == '<' || c == '>' || space_at(text_, end)) break;
      end += at_length(end);
    }
    constexpr std::string_view kTrailing = ".,!\"':;?";
    while (end > p + scheme && kTrailing.find(text_[end - 1]) != std::string_view::npos) --end;
    if (base::utf8_char_count(text_.substr(p + scheme, end - p - scheme)) < 2) {
      return std::string_view::npos;
    }
    flush(p);
    text_piece(p, end, with_mark(marks_, mark::Link{{std::string(text_.substr(p, end - p))}}));
    run_ = end;
    return end;
  }

  std::string_view text_;
  std::size_t base_;
  const std::vector<Mark>& marks_;
  std::string_view source_;
  std::vector<Piece>& out_;
  int depth_;
  bool in_link_;
  std::size_t run_ = 0;
};

}  // namespace

std::vector<Mark> with_mark(const std::vector<Mark>& marks, Mark added) {
  std::vector<Mark> out = marks;
  out.push_back(std::move(added));
  std::stable_sort(out.begin(), out.end(), [](const Mark& a, const Mark& b) {
    return kRank[a.index()] < kRank[b.index()];
  });
  return out;
}

void parse_inline(std::string_view text, std::size_t base, const std::vector<Mark>& marks,
                  std::string_view link_source, std::vector<Piece>& out, int depth) {
  Inline(text, base, marks, link_source, out, depth).run();
}

std::string inline_text(std::string_view fragment) {
  std::vector<Piece> pieces;
  parse_inline(fragment, 0, {}, {}, pieces);
  std::string out;
  for (const auto& piece : pieces) {
    if (piece.kind == Piece::Kind::kText) {
      out.append(fragment.substr(piece.start, piece.end - piece.start));
    } else if (piece.kind == Piece::Kind::kBreak) {
      out += '\n';
    }
  }
  return out;
}

bool looks_like_url(std::string_view text) {
  const std::string s = ascii_lower(base::trim_unicode_space(text));
  // The address forms are tested first: a text that holds a scheme anywhere shows an address
  // even among other words.
  if (s.find("://") != std::string::npos || s.starts_with("www.") || s.starts_with("mailto:")) {
    return true;
  }
  if (s.empty() || base::has_unicode_space(s)) return false;
  auto host = std::string_view(s).substr(0, s.find_first_of("/?#"));
  if (const auto at_sign = host.rfind('@'); at_sign != std::string_view::npos) {
    host = host.substr(at_sign + 1);
  }
  const auto dot = host.rfind('.');
  if (dot == std::string_view::npos) return false;
  const auto last = host.substr(dot + 1);
  return last.size() >= 2 &&
         std::all_of(last.begin(), last.end(), [](char c) { return base::ascii_is_alpha(c); });
}

std::string normalize_url(std::string_view text) {
  auto s = base::trim_unicode_space(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out = ascii_lower(s);
  std::string_view v = out;
  if (v.starts_with("mailto:")) v.remove_prefix(7);
  if (v.starts_with("https://")) {
    v.remove_prefix(8);
  } else if (v.starts_with("http://")) {
    v.remove_prefix(7);
  }
  if (v.starts_with("www.")) v.remove_prefix(4);
  return std::string(v);
}

bool same_url(std::string_view a, std::string_view b) {
  return normalize_url(a) == normalize_url(b);
}

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && escapable(text[i + 1])) continue;
    out += text[i];
  }
  return out;
}

}  // namespace orvel::assist::markdown
