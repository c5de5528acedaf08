// quote_letters.h: the block rules of the plain-text quote split over its letter string (one
// letter a line: e empty, m marker, f forward marker, t text, s splitter). They are written out
// by hand rather than left to the regular-expression engine: the engine's backtracking stack
// runs out on a few thousand lines and then reports no match, so a long thread lost its quote.
// Each function here gives what the pattern named above it gives (leftmost match, greedy
// repetition), in one or two passes over the letters.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "orvel/extract/span.h"

namespace orvel::extract::quote::text::letter_rules {

// The end of the run of letters from `chars` that starts at `from`.
inline std::size_t run_end(std::string_view l, std::size_t from, std::string_view chars) {
  const auto k = l.find_first_not_of(chars, from);
  return k == std::string_view::npos ? l.size() : k;
}

// "((?:s|(?:me*){2,}).*me*)[te]*$": group 1. The trailing `m` must be the last `m` with only `t`
// and `e` after it; the group opens at the first `s` before it, or at the first `m` that is
// followed (across `e` only) by another `m` that is not that last one.
inline std::optional<span::Span> rule_a(std::string_view l) {
  const auto last_m = l.rfind('m');
  if (last_m == std::string_view::npos || run_end(l, last_m + 1, "te") != l.size())
    return std::nullopt;
  const auto end = run_end(l, last_m + 1, "e");
  for (std::size_t p = 0; p < last_m; ++p) {
    if (l[p] == 's') return span::Span{p, end};
    if (l[p] != 'm') continue;
    const auto next = run_end(l, p + 1, "e");
    if (next < last_m && l[next] == 'm') return span::Span{p, end};
    p = next - 1;  // the `e` letters between cannot open a group
  }
  return std::nullopt;
}

// "((?:(?:se*)+|(?:me*){2,}))e*": group 1. The first `s` with the `s`/`e` run after it, or the
// first `m`/`e` run (opening with `m`) that holds at least two `m`.
inline std::optional<span::Span> rule_b(std::string_view l) {
  for (std::size_t p = 0; p < l.size(); ++p) {
    if (l[p] == 's') return span::Span{p, run_end(l, p, "se")};
    if (l[p] != 'm') continue;
    const auto end = run_end(l, p, "me");
    if (l.substr(p + 1, end - p - 1).find('m') != std::string_view::npos) return span::Span{p, end};
    p = end - 1;
  }
  return std::nullopt;
}

// "(?:me*){3}" matches: three `m` with nothing but `e` between them.
inline bool three_markers(std::string_view l) {
  std::size_t run = 0;
  for (const char c : l) {
    if (c == 'm') {
      if (++run == 3) return true;
    } else if (c != 'e') {
      run = 0;
    }
  }
  return false;
}

// "(?:se*)+(?:[tf]+e*)+": where the first match starts. An `s` whose `s`/`e` run ends at a `t`
// or an `f`; the first `s` of that run.
inline std::optional<std::size_t> splitter_then_text(std::string_view l) {
  for (std::size_t p = 0; p < l.size(); ++p) {
    if (l[p] != 's') continue;
    const auto end = run_end(l, p, "se");
    if (end < l.size() && (l[end] == 't' || l[end] == 'f')) return p;
    p = end - 1;
  }
  return std::nullopt;
}

}  // namespace orvel::extract::quote::text::letter_rules
