// Where a corrected line differs from the line as written: a token diff (words, runs of
// white space, single other characters) whose pure insertions and spacing changes are
// anchored to a neighbouring word, and a character prefix-and-suffix comparison for lines
// too long for the diff table.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "orvel/assist/proof.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

namespace orvel::assist::proof {
namespace {

// Byte offsets into the text, end exclusive. Tokens sit end to end and cover the whole text, so
// one token's end is the next one's start.
struct RegionToken {
  std::size_t start = 0;
  std::size_t end = 0;
  bool space = false;
};

// pos is the byte offset of the code point, so comparisons can run per character while results
// stay in bytes.
struct Char {
  char32_t cp = 0;
  std::size_t pos = 0;
};

std::vector<Char> region_chars(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = base::decode_utf8_lossy(text, i);
    out.push_back({c.cp, i});
    i += c.length;
  }
  return out;
}

bool apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }

// An apostrophe joins a word only with an alphanumeric on both sides: "don't" is one token, while
// "dogs'" gives "dogs" and "'".
std::vector<RegionToken> region_tokens(std::string_view text) {
  const auto chars = region_chars(text);
  std::vector<RegionToken> out;
  auto pos_of = [&](std::size_t k) { return k < chars.size() ? chars[k].pos : text.size(); };
  for (std::size_t k = 0; k < chars.size();) {
    const auto c = chars[k].cp;
    std::size_t e = k + 1;
    bool space = false;
    if (base::is_unicode_alphanumeric(c)) {
      while (e < chars.size()) {
        if (base::is_unicode_alphanumeric(chars[e].cp)) {
          ++e;
        } else if (apostrophe(chars[e].cp) && e + 1 < chars.size() &&
                   base::is_unicode_alphanumeric(chars[e + 1].cp)) {
          e += 2;
        } else {
          break;
        }
      }
    } else if (base::is_unicode_space(c)) {
      space = true;
      while (e < chars.size() && base::is_unicode_space(chars[e].cp)) ++e;
    }
    out.push_back({pos_of(k), pos_of(e), space});
    k = e;
  }
  return out;
}

// Half-open token index ranges, i for the old text and j for the new; i0 == i1 marks a pure
// insertion.
struct Run {
  std::size_t i0, i1, j0, j1;
};

}  // namespace

// Trims the common prefix and suffix, then widens to whole words: "cat sat" to "car sat" has k = 2
// and s = 4, and backing up to 0 yields bytes 0 to 3 on both sides.
std::optional<Region> changed_region(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return std::nullopt;
  const auto a = region_chars(old_text);
  const auto b = region_chars(new_text);
  const std::size_t p = a.size();
  const std::size_t q = b.size();
  std::size_t k = 0;
  while (k < p && k < q && a[k].cp == b[k].cp) ++k;
  // Capped by what the prefix left over, so repeated characters are not counted twice: "aa" to
  // "aaa" gives k = 2, s = 0.
  std::size_t s = 0;
  while (s < p - k && s < q - k && a[p - 1 - s].cp == b[q - 1 - s].cp) ++s;
  std::size_t e = k;
  while (e > 0 && base::is_unicode_alphanumeric(a[e - 1].cp)) --e;
  std::size_t run = 0;
  while (run < s && base::is_unicode_alphanumeric(a[p - s + run].cp)) ++run;
  // Giving back the rest of a word cut by the suffix lengthens both sides equally, since the
  // suffix is shared.
  s -= run;
  // The new side starts where the old one does: the common prefix holds the same characters.
  auto at_a = [&](std::size_t n) { return n < p ? a[n].pos : old_text.size(); };
  auto at_b = [&](std::size_t n) { return n < q ? b[n].pos : new_text.size(); };
  Region r;
  r.a0 = at_a(e);
  r.a1 = s == 0 ? old_text.size() : at_a(p - s);
  r.b0 = at_b(e);
  r.b1 = s == 0 ? new_text.size() : at_b(q - s);
  r.a1 = std::max(r.a1, r.a0);
  r.b1 = std::max(r.b1, r.b0);
  return r;
}

std::vector<Region> changed_regions(std::string_view old_text, std::string_view new_text) {
  if (old_text == new_text) return {};
  const auto a = region_tokens(old_text);
  const auto b = region_tokens(new_text);
  const std::size_t m = a.size();
  const std::size_t n = b.size();
  // Dividing avoids overflow in m * n; the m != 0 test guards the division.
  if (m != 0 && n > kMaxDiffCells / m) {
    auto one = changed_region(old_text, new_text);
    return one ? std::vector<Region>{*one} : std::vector<Region>{};
  }
  auto same = [&](std::size_t i, std::size_t j) {
    return old_text.substr(a[i].start, a[i].end - a[i].start) ==
           new_text.substr(b[j].start, b[j].end - b[j].start);
  };
  const std::size_t w = n + 1;
  // at(i, j) is the longest common token subsequence of a from i and b from j. The extra zero row
  // and column are the base case, hence the backward fill.
  std::vector<std::uint32_t> table((m + 1) * w, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * w + j]; };
  for (std::size_t i = m; i-- > 0;) {
    for (std::size_t j = n; j-- > 0;) {
      at(i, j) = same(i, j) ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<Run> runs;
  std::optional<std::pair<std::size_t, std::size_t>> open;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < m || j < n) {
    if (i < m && j < n && same(i, j)) {
      if (open) runs.push_back({open->first, i, open->second, j});
      open.reset();
      ++i;
      ++j;
      continue;
    }
    // Adjacent insertions and deletions share one run until the next match closes it.
    if (!open) open.emplace(i, j);
    if (i >= m) {
      ++j;
    } else if (j >= n) {
      ++i;
    } else if (at(i + 1, j) > at(i, j + 1)) {
      ++i;
    } else {
      // Ties consume the new side first.
      ++j;
    }
  }
  if (open) runs.push_back({open->first, m, open->second, n});
  for (auto& r : runs) {
    // all_of is true on an empty range, so pure insertions pass too.
    const bool spacing_only = std::all_of(a.begin() + static_cast<std::ptrdiff_t>(r.i0),
                                          a.begin() + static_cast<std::ptrdiff_t>(r.i1),
                                          [](const auto& t) { return t.space; });
    if (!spacing_only) continue;
    // A run starts at 0, 0 or right after a match, so i0 > 0 implies j0 > 0 and both steps land on
    // the same token.
    if (r.i0 > 0 && !a[r.i0 - 1].space) {
      --r.i0;
      --r.j0;
    } else if (r.i1 < m && !a[r.i1].space) {
      // With i1 < m the run was closed by a match, so j1 is in range too. "the cat" to "the big
      // cat" inserts after a space, so it takes in "cat": bytes 4 to 7 against 4 to 11.
      ++r.i1;
      ++r.j1;
    }
  }
  std::vector<Region> out;
  out.reserve(runs.size());
  auto side = [](const std::vector<RegionToken>& t, std::size_t len, std::size_t i0,
                 std::size_t i1) {
    const std::size_t from = i0 < t.size() ? t[i0].start : len;
    // An empty run collapses to a zero-width position; testing i1 == 0 keeps i1 - 1 from wrapping.
    const std::size_t to = i1 == 0 ? from : std::max(from, t[i1 - 1].end);
    return std::pair{from, to};
  };
  for (const auto& r : runs) {
    const auto [a0, a1] = side(a, old_text.size(), r.i0, r.i1);
    const auto [b0, b1] = side(b, new_text.size(), r.j0, r.j1);
    out.push_back({a0, a1, b0, b1});
  }
  return out;
}

}  // namespace orvel::assist::proof
