/*
 * Splits an image candidate list into pairs of URL and descriptor, checks such lists and writes
 * them back as text. Splitting is lenient and takes any input; the strict variant runs the same
 * splitting and then refuses the whole list as soon as one candidate breaks a rule. Candidates
 * stay in source order throughout.
 */
#include "orvel/html/srcset.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>

#include "orvel/base/ascii.h"
#include "unicode.h"

namespace orvel::html::srcset {
namespace {

constexpr std::size_t kMaxCandidates = 16;

// An empty descriptor passes. Otherwise one to six characters stand before the unit: digits for w,
// digits and dots for x, whose number must also parse and be above zero, so 1.5x passes and 0x
// does not.
bool valid_descriptor(std::string_view d) {
  if (d.empty()) return true;
  if (!base::is_ascii(d)) return false;
  const std::string_view number = d.substr(0, d.size() - 1);
  if (d.back() == 'w') {
    return d.size() >= 2 && d.size() <= 7 &&
           std::all_of(number.begin(), number.end(), base::ascii_is_digit);
  }
  if (d.back() == 'x') {
    if (d.size() < 2 || d.size() > 7) return false;
    if (!std::all_of(number.begin(), number.end(),
                     [](char c) { return base::ascii_is_digit(c) || c == '.'; }))
      return false;
    const auto value = unicode::parse_decimal(number);
    return value && *value > 0;
  }
  return false;
}

}  // namespace

std::vector<Candidate> parse(std::string_view value) {
  std::vector<Candidate> out;
  std::size_t i = 0;
  while (true) {
    while (i < value.size() && (base::ascii_is_html_space(value[i]) || value[i] == ',')) ++i;
    if (i >= value.size()) break;
    const std::size_t url_start = i;
    while (i < value.size() && !base::ascii_is_html_space(value[i])) ++i;
    std::string_view url = value.substr(url_start, i - url_start);
    // A comma at the end of the URL closes the candidate: in "a.png, b.png 2x" the first one gets
    // no descriptor, while "a.png,b.png" without the space stays one URL.
    if (url.ends_with(',')) {
      while (url.ends_with(',')) url.remove_suffix(1);
      out.push_back({std::string(url), ""});
      continue;
    }
    const std::size_t descriptor_start = i;
    int depth = 0;
    while (i < value.size()) {
      if (value[i] == '(') ++depth;
      if (value[i] == ')') --depth;
      // A comma inside parentheses belongs to the descriptor. A stray closing parenthesis makes
      // the depth negative, and the next comma must still split.
      if (value[i] == ',' && depth <= 0) break;
      ++i;
    }
    out.push_back({std::string(url), std::string(base::trim_unicode_space(
                                         value.substr(descriptor_start, i - descriptor_start)))});
    if (i < value.size()) ++i;
  }
  return out;
}

std::optional<std::vector<Candidate>> parse_strict(std::string_view value) {
  auto candidates = parse(value);
  if (candidates.empty() || candidates.size() > kMaxCandidates) return std::nullopt;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const Candidate& c = candidates[k];
    if (c.url.empty() || !valid_descriptor(c.descriptor)) return std::nullopt;
    for (std::size_t earlier = 0; earlier < k; ++earlier) {
      if (candidates[earlier].descriptor == c.descriptor) return std::nullopt;
    }
  }
  return candidates;
}

std::string serialize(const std::vector<Candidate>& candidates) {
  std::string out;
  for (const Candidate& c : candidates) {
    if (!out.empty()) out += ", ";
    out += c.url;
    if (!c.descriptor.empty()) out += " " + c.descriptor;
  }
  return out;
}

}  // namespace orvel::html::srcset
