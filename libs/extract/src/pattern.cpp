#define PCRE2_CODE_UNIT_WIDTH 8
#include "pattern.h"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

namespace orvel::extract {
namespace {

// Bounds the work of one match on hostile text; a match that hits it counts as no match.
constexpr std::uint32_t kMatchLimit = 1'000'000;

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

}  // namespace

Regex::Regex(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  // Without (?m), "$" is the end of the text only, not also the place before a final line feed:
  // a window that ends in "€\n\n" does not end in a currency sign.
  auto* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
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
