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
  auto* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
  if (code == nullptr) {
    std::fputs("static pattern\n", stderr);
    std::abort();
  }
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  code_ = code;
}

Regex::~Regex() { pcre2_code_free(code_of(code_)); }

std::optional<RegexMatch> Regex::find(std::string_view s, std::size_t from) const {
  if (from > s.size()) return std::nullopt;
  auto* code = code_of(code_);
  // One match context per thread, made once: matching keeps no state across calls.
  struct ContextHolder {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    ~ContextHolder() { pcre2_match_context_free(ctx); }
  };
  thread_local const ContextHolder holder;
  auto* ctx = holder.ctx;
  pcre2_set_match_limit(ctx, kMatchLimit);
  auto* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), from, 0, data, ctx);
  std::optional<RegexMatch> out;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const auto n = pcre2_get_ovector_count(data);
    RegexMatch m;
    m.groups.resize(n);
    for (std::uint32_t g = 0; g < n; ++g) {
      if (ov[2 * g] != PCRE2_UNSET) m.groups[g] = {ov[2 * g], ov[2 * g + 1], true};
    }
    out = std::move(m);
  }
  pcre2_match_data_free(data);
  return out;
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
