#include <algorithm>
#include <optional>
#include <string>

#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/quote_patterns.h"
#include "unicode.h"

namespace orvel::extract::quote {
namespace {

constexpr std::size_t kSignatureTail = 160;  // characters after a "-- " in a snippet

constexpr std::string_view kForwardPrefixes[] = {
    "fwd:", "fw:",      "fwd :",   "fw :", "wg:",    "tr:",
    "rv:",  "пересл.:", "пересл:", "fwd[", "prosl:", "prosleđeno:"};

}  // namespace

std::string_view snippet_reply(std::string_view text) {
  const auto attribution = patterns::snippet_attribution_start(text);
  const auto head = text.substr(0, attribution.value_or(text.size()));
  std::optional<std::size_t> cut;
  auto allowed = [&](std::size_t p) {
    return attribution.has_value() ||
           base::utf8_char_count(base::trim_unicode_space_end(head.substr(p))) <= kSignatureTail;
  };
  for (auto p = head.find("-- "); p != std::string_view::npos; p = head.find("-- ", p + 1)) {
    if ((p == 0 || head[p - 1] == ' ') && allowed(p)) {
      cut = p;
      break;
    }
  }
  if (!cut) {
    const auto h = base::trim_unicode_space_end(head);
    if (h.size() >= 3 && h.ends_with(" --")) cut = h.size() - 2;
  }
  std::size_t end = text.size();
  if (attribution) end = std::min(end, *attribution);
  if (cut) end = std::min(end, *cut);
  const auto reply = base::trim_unicode_space_end(text.substr(0, end));
  return reply.empty() ? text : reply;
}

std::string clean_lines(const std::vector<std::string_view>& lines) {
  std::string out;
  bool first = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    if (base::trim_unicode_space_start(line).starts_with('>') || patterns::is_splitter_window(line))
      continue;
    if (i + 1 < lines.size() && !base::trim_unicode_space(lines[i + 1]).empty()) {
      std::string joined(base::trim_unicode_space_end(line));
      joined += ' ';
      joined += base::trim_unicode_space_start(lines[i + 1]);
      if (patterns::is_splitter_window(joined)) {
        ++i;
        continue;
      }
    }
    if (!first) out += '\n';
    out += line;
    first = false;
  }
  return std::string(base::trim_unicode_space(out));
}

bool is_forward_subject(std::string_view subject) {
  const auto s =
      base::unicode_lower(base::trim_unicode_space_start(subject), base::IllFormedUtf8::kReplace);
  return std::any_of(std::begin(kForwardPrefixes), std::end(kForwardPrefixes),
                     [&](std::string_view p) { return std::string_view(s).starts_with(p); });
}

}  // namespace orvel::extract::quote
