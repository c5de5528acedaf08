#include "orvel/extract/span.h"
#include "orvel/base/unicode_space.h"

#include <algorithm>

#include "unicode.h"

namespace orvel::extract::span {

std::vector<Line> lines(std::string_view text) {
  std::vector<Line> out;
  std::uint64_t begin = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::size_t term = 0;
    if (text[i] == '\r') {
      term = i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
    } else if (text[i] == '\n') {
      term = 1;
    } else {
      continue;
    }
    out.push_back({{begin, i}, {begin, i + term}});
    i += term - 1;
    begin = i + 1;
  }
  if (begin < text.size()) out.push_back({{begin, text.size()}, {begin, text.size()}});
  return out;
}

}  // namespace orvel::extract::span

namespace orvel::extract::quote {
namespace {

bool boundary(std::string_view s, std::uint64_t i) {
  return i == s.size() || (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80);
}

}  // namespace

std::string strip_spans(std::string_view text, const std::vector<span::Span>& spans) {
  std::string out;
  std::uint64_t covered = 0;
  for (const auto& s : spans) {
    if (covered < s.start && s.start <= text.size() && boundary(text, covered) &&
        boundary(text, s.start))
      out.append(text.substr(covered, s.start - covered));
    covered = std::max(covered, s.end);
  }
  if (covered < text.size()) out.append(text.substr(covered));
  return std::string(base::trim_unicode_space(out));
}

}  // namespace orvel::extract::quote
