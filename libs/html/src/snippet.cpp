// One-line previews: placeholders and heading marks out, invisible fillers out, white space
// folded, and a cut at a word with an ellipsis.
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/text.h"
#include "unicode.h"

namespace orvel::html::text {
namespace {

constexpr std::size_t kPlaceholderSpan = 300;  // bytes from "[" to its "]"

bool filler(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x180E || c == 0x200B || c == 0x200C || c == 0x200D ||
         c == 0x2060 || c == 0x2800 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0;
}

// The first marker whose "]" follows within the span.
std::size_t find_placeholder(std::string_view low, std::string_view marker, std::size_t from) {
  // low must be in lower case. The distance runs from the opening bracket, and a marker whose
  // bracket closes too late is passed over while later ones are still tried.
  for (auto p = low.find(marker, from); p != std::string_view::npos; p = low.find(marker, p + 1)) {
    const auto close = low.find(']', p);
    if (close != std::string_view::npos && close - p <= kPlaceholderSpan) return p;
  }
  return std::string_view::npos;
}

// Takes one line without its newline. "## Title" gives "Title" and "a ## b" gives "a b", while
// "#tag", "a # b" and a run of seven marks stay. Only one space goes with the marks.
std::string strip_heading_marks(std::string_view line) {
  std::string out;
  bool at_start = true;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '#') {
      if (line[i] != ' ' && line[i] != '\t') at_start = false;
      out += line[i++];
      continue;
    }
    auto e = i;
    while (e < line.size() && line[e] == '#') ++e;
    const auto run = e - i;
    const bool spaced = e < line.size() && (line[e] == ' ' || line[e] == '\t');
    const bool after_space = i > 0 && (line[i - 1] == ' ' || line[i - 1] == '\t');
    if (spaced && run <= 6 && (at_start || (run >= 2 && after_space))) {
      i = e + 1;
      at_start = false;
      continue;
    }
    at_start = false;
    out.append(line.substr(i, run));
    i = e;
  }
  return out;
}

}  // namespace

std::string strip_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    // Only well-formed fillers are dropped; damaged bytes are copied as they stand.
    if (!filler(d.cp) || !d.well_formed) out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

std::string strip_preview_markup(std::string_view text) {
  // Lowering keeps the length, so positions found in low can cut text, whose case is kept.
  const auto low = base::ascii_lower(text);
  std::string kept;
  std::size_t at = 0;
  for (;;) {
    const auto a = find_placeholder(low, "[image:", at);
    const auto b = find_placeholder(low, "[cid:", at);
    const auto p = std::min(a, b);
    // npos is the largest value, so the minimum is the earlier marker, and is npos only when
    // neither is left.
    if (p == std::string_view::npos) break;
    kept.append(text.substr(at, p - at));
    // The bracket is sure to be found, as find_placeholder has just checked it.
    at = low.find(']', p) + 1;
  }
  kept.append(text.substr(at));
  std::string out;
  std::size_t from = 0;
  while (from < kept.size()) {
    const auto nl = kept.find('\n', from);
    const auto end = nl == std::string::npos ? kept.size() : nl + 1;
    auto line = std::string_view(kept).substr(from, end - from);
    const bool newline = line.ends_with('\n');
    if (newline) line.remove_suffix(1);
    out += strip_heading_marks(line);
    if (newline) out += '\n';
    from = end;
  }
  return out;
}

std::string snippet(std::string_view text, std::uint64_t limit) {
  // The order matters: heading marks are recognised at line starts, which folding would remove,
  // and fillers go before folding so that the spaces around one meet and fold together.
  auto line = base::collapse_unicode_space(strip_invisible(strip_preview_markup(text)));
  if (base::utf8_char_count(line) <= limit) return line;
  // One character is kept free for the ellipsis. A limit of 0 is handled apart because limit - 1
  // would wrap around.
  std::string head = line.substr(0, limit == 0 ? 0 : base::utf8_prefix_length(line, limit - 1));
  const auto space = head.rfind(' ');
  // Cuts at a word only in the second half, so a long last word does not cost most of the text.
  // "hello wonderful" with limit 10 gives "hello won", whose space at 5 is past 4, and ends as
  // "hello" with the ellipsis.
  if (space != std::string::npos && space > head.size() / 2) head.resize(space);
  while (!head.empty() && (head.back() == ',' || head.back() == '.' || head.back() == ' ' ||
                           head.back() == ':' || head.back() == ';'))
    head.pop_back();
  return head + "\u2026";
}

}  // namespace orvel::html::text
