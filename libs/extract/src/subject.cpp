#include "orvel/extract/subject.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "orvel/base/ascii.h"
#include "unicode.h"

namespace orvel::extract::subject {
namespace {

constexpr std::string_view kPrefixes[] = {
#include "subject_prefixes.inc"
};
static_assert(std::size(kPrefixes) == 138);

constexpr std::size_t kColonWindow = 32;  // characters searched for the prefix colon
constexpr std::size_t kTagWindow = 82;    // characters searched for a list tag's "]"

// Removes one "[n]", "(n)" or "^n" counter (with the white space before it) from the end.
std::string_view drop_counter(std::string_view p) {
  auto strip_digits_from = [&](std::size_t open, std::size_t digits_end) -> bool {
    if (open == std::string_view::npos || open + 1 >= digits_end) return false;
    for (std::size_t i = open + 1; i < digits_end; ++i)
      if (!base::ascii_is_digit(p[i])) return false;
    p = base::trim_unicode_space_end(p.substr(0, open));
    return true;
  };
  if (!p.empty() && p.back() == ']' && strip_digits_from(p.rfind('['), p.size() - 1)) return p;
  if (!p.empty() && p.back() == ')' && strip_digits_from(p.rfind('('), p.size() - 1)) return p;
  strip_digits_from(p.rfind('^'), p.size());
  return p;
}

// The text after a leading reply or forward prefix and its colon, or nothing.
std::optional<std::string_view> strip_prefix(std::string_view s) {
  std::size_t i = 0;
  std::size_t colon = std::string_view::npos;
  std::size_t colon_len = 0;
  for (std::size_t n = 0; i < s.size() && n < kColonWindow; ++n) {
    auto d = base::decode_utf8_lossy(s, i);
    if (d.cp == ':' || d.cp == 0xFF1A) {
      colon = i;
      colon_len = d.length;
      break;
    }
    i += d.length;
  }
  if (colon == std::string_view::npos) return std::nullopt;
  auto prefix = drop_counter(base::trim_unicode_space_end(s.substr(0, colon)));
  if (!prefix.empty() && prefix.back() == '.') prefix.remove_suffix(1);
  if (prefix.empty()) return std::nullopt;
  const auto lowered = base::unicode_lower(prefix, base::IllFormedUtf8::kReplace);
  if (std::find(std::begin(kPrefixes), std::end(kPrefixes), lowered) == std::end(kPrefixes))
    return std::nullopt;
  return s.substr(colon + colon_len);
}

std::string_view strip_fwd_suffix(std::string_view s) {
  s = base::trim_unicode_space_end(s);
  if (s.empty() || s.back() != ')') return s;
  const auto open = s.rfind('(', s.size() - 1);
  if (open == std::string_view::npos) return s;
  const auto inner =
      base::unicode_lower(base::trim_unicode_space(s.substr(open + 1, s.size() - open - 2)),
                          base::IllFormedUtf8::kReplace);
  if (inner == "fw" || inner == "fwd") return base::trim_unicode_space_end(s.substr(0, open));
  return s;
}

// Whether the text is blank once a trailing forward marker is dropped. Looked at after every
// list tag, so only a text that can be blank (white space, then "(" or nothing) is scanned
// whole: a subject of many tags ending in ")" stays linear.
bool only_fwd_marker(std::string_view rest) {
  const auto r = base::trim_unicode_space_start(rest);
  if (r.empty()) return true;
  if (r.front() != '(') return false;
  return base::trim_unicode_space(strip_fwd_suffix(r)).empty();
}

}  // namespace

std::string base_subject(std::string_view subject) {
  std::vector<std::string_view> tags;
  std::string_view s = subject;
  for (;;) {
    s = base::trim_unicode_space_start(s);
    if (auto rest = strip_prefix(s)) {
      s = *rest;
      continue;
    }
    if (s.empty() || s.front() != '[') break;
    const auto window = base::utf8_prefix_length(s, kTagWindow);
    const auto close = s.substr(0, window).find(']');
    if (close == std::string_view::npos) break;
    const auto tag = s.substr(1, close - 1);
    if (base::trim_unicode_space(tag).empty() || tag.find('[') != std::string_view::npos) break;
    const auto rest = s.substr(close + 1);
    if (only_fwd_marker(rest) && strip_prefix(base::trim_unicode_space_start(tag))) {
      s = tag;
      continue;
    }
    tags.push_back(s.substr(0, close + 1));
    s = rest;
  }
  const auto tail = base::trim_unicode_space(strip_fwd_suffix(s));
  std::string out;
  for (auto t : tags) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  if (!tail.empty()) {
    if (!out.empty()) out += ' ';
    out += tail;
  }
  return out;
}

}  // namespace orvel::extract::subject
