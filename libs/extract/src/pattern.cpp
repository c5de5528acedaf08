#define PCRE2_CODE_UNIT_WIDTH 8
#include "pattern.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvel::extract {
namespace {

// Bounds the work of one match on hostile text; a match that hits it counts as no match.
constexpr std::uint32_t kMatchLimit = 1'000'000;

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// PCRE2's \w (letters and numbers only) and \s (with U+180E) are Perl's classes, not
// Unicode's: a superscript footnote digit would join the number before it and a combining
// mark would split a word. The escapes are written out as Unicode's classes instead (a \W
// inside a set has no such form and keeps PCRE2's meaning; no pattern writes one).
constexpr std::string_view kWordSet = "\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}";

std::string unicode_classes(std::string_view pattern) {
  const std::string word = "[" + std::string(kWordSet) + "]";
  const std::string not_word = "[^" + std::string(kWordSet) + "]";
  std::string out;
  out.reserve(pattern.size());
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 == pattern.size()) {
      out += c;
      if (!in_class && c == '[') {
        in_class = true;
        // A "]" first in the set (after an optional "^") is a literal.
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
        const std::size_t close = pattern.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(pattern.substr(i + 1, close + 1 - i));
          i = close + 1;
        }
      } else if (in_class && c == ']') {
        in_class = false;
      }
      continue;
    }
    const char e = pattern[++i];
    if (e == 'Q') {
      // Quoted text is taken as it stands.
      const std::size_t end = pattern.find("\\E", i + 1);
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out.append(pattern.substr(i - 1, stop - (i - 1)));
      i = stop - 1;
      continue;
    }
    if (e == 's') {
      out += "\\p{White_Space}";
    } else if (e == 'S') {
      out += "\\P{White_Space}";
    } else if (e == 'w' && in_class) {
      out += kWordSet;
    } else if (e == 'w') {
      out += word;
    } else if (e == 'W' && !in_class) {
      out += not_word;
    } else if (e == 'b' && !in_class) {
      out += "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?=" + word + "))";
    } else if (e == 'B' && !in_class) {
      out += "(?:(?<=" + word + ")(?=" + word + ")|(?<!" + word + ")(?!" + word + "))";
    } else {
      out += '\\';
      out += e;
    }
  }
  return out;
}

}  // namespace

std::string possessive(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c != '\\' || i + 1 == pattern.size()) {
      if (!in_class && c == '[') {
        in_class = true;
        out += c;
        // A "]" first in the set (after an optional "^") is a literal.
        if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
        if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
        continue;
      }
      if (in_class && c == ']') in_class = false;
      out += c;
      continue;
    }
    const std::string_view rest = pattern.substr(i);
    const auto free_after = [&](std::size_t n) {
      return i + n == pattern.size() || (pattern[i + n] != '+' && pattern[i + n] != '?');
    };
    if (!in_class && rest.starts_with("\\w*\\s+") && free_after(6)) {
      out += "\\w*+\\s++";
      i += 5;
    } else if (!in_class && (rest.starts_with("\\s+") || rest.starts_with("\\s*")) &&
               free_after(3)) {
      out.append(rest.substr(0, 3));
      out += '+';
      i += 2;
    } else {
      out.append(rest.substr(0, 2));
      ++i;
    }
  }
  return out;
}

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Without (?m), "$" is the end of the text only, not also the place before a final line feed:
  // a window that ends in "€\n\n" does not end in a currency sign.
  const std::string written = unicode_classes(pattern);
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(written.data()), written.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY,
                             &err, &offset, nullptr);
  if (code == nullptr) {
    std::fputs("static pattern\n", stderr);
    std::abort();
  }
  // Machine code where the platform has it; the interpreter matches the same otherwise.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  groups_ = captures + 1;
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

namespace {

// What every match of one thread reuses: the context with its limit, and match data large
// enough for any fixed pattern, so that matching allocates nothing.
struct ThreadMatch {
  static constexpr std::uint32_t kPairs = 32;
  pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
  pcre2_match_data* data = pcre2_match_data_create(kPairs, nullptr);
  ThreadMatch() { pcre2_set_match_limit(ctx, kMatchLimit); }
  ~ThreadMatch() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(ctx);
  }
  ThreadMatch(const ThreadMatch&) = delete;
  ThreadMatch& operator=(const ThreadMatch&) = delete;
};

ThreadMatch& thread_match() {
  thread_local ThreadMatch match;
  return match;
}

}  // namespace

int Regex::match(std::string_view s, std::size_t from) const {
  ThreadMatch& m = thread_match();
  if (groups_ > ThreadMatch::kPairs) {
    pcre2_match_data_free(m.data);
    m.data = pcre2_match_data_create(groups_, nullptr);
  }
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(s.data());
  const int rc = pcre2_match(code_of(code_), subject, s.size(), from, 0, m.data, m.ctx);
  // The machine code's backtracking stack is small and fixed; a repeated group over a long text
  // runs out of it. The interpreter keeps its frames on the heap and gives the same answer.
  if (rc != PCRE2_ERROR_JIT_STACKLIMIT) return rc;
  return pcre2_match(code_of(code_), subject, s.size(), from, PCRE2_NO_JIT, m.data, m.ctx);
}

bool Regex::search(std::string_view s) const { return match(s, 0) > 0; }

std::optional<RegexMatch> Regex::find(std::string_view s, std::size_t from) const {
  if (from > s.size()) return std::nullopt;
  if (match(s, from) <= 0) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(thread_match().data);
  RegexMatch m;
  m.groups.resize(groups_);
  for (std::uint32_t g = 0; g < groups_; ++g) {
    if (ov[2 * g] != PCRE2_UNSET) m.groups[g] = {ov[2 * g], ov[2 * g + 1], true};
  }
  return m;
}

std::vector<RegexMatch> Regex::find_all(std::string_view s) const {
  std::vector<RegexMatch> out;
  std::size_t from = 0;
  while (from <= s.size()) {
    auto m = find(s, from);
    if (!m) break;
    std::size_t next = m->end();
    if (next == m->start()) {
      next = next + 1;
      while (next < s.size() && (static_cast<unsigned char>(s[next]) & 0xC0) == 0x80) ++next;
    }
    out.push_back(std::move(*m));
    from = next;
  }
  return out;
}

}  // namespace orvel::extract
