// One-line previews: placeholders and heading marks out, invisible fillers out, white space
// folded, and a cut at a word with an ellipsis.
#include <array>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/html/snippet.h"
#include "unicode.h"

namespace orvel::html::text {
namespace {

constexpr std::size_t kPlaceholderSpan = 300;  // bytes from "[" to its "]"

bool filler(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x180E || c == 0x200B || c == 0x200C || c == 0x200D ||
         c == 0x2060 || c == 0x2800 || c == 0x3164 || c == 0xFEFF || c == 0xFFA0;
}

// The placeholders of one marker, found left to right. Answers only move forward, so the
// first "]" after a marker is searched once for the whole run of markers before it: a long
// run of markers without a near "]" costs one pass, not one pass per marker.
class Placeholders {
 public:
  Placeholders(std::string_view low, std::string_view marker) : low_(low), marker_(marker) {}

  // The first marker at or after `from` whose "]" follows within the span; `from` never
  // goes back between calls.
  std::size_t next(std::size_t from) {
    if (known_ && (found_ == kNone || found_ >= from)) return found_;
    known_ = true;
    found_ = kNone;
    for (auto p = low_.find(marker_, from); p != kNone; p = low_.find(marker_, p + 1)) {
      if (close_ == kUnsearched || (close_ != kNone && close_ < p)) close_ = low_.find(']', p);
      if (close_ == kNone) break;  // no "]" after this marker, nor after any later one
      if (close_ - p <= kPlaceholderSpan) {
        found_ = p;
        break;
      }
    }
    return found_;
  }

 private:
  static constexpr std::size_t kNone = std::string_view::npos;
  static constexpr std::size_t kUnsearched = kNone - 1;
  std::string_view low_;
  std::string_view marker_;
  bool known_ = false;
  std::size_t found_ = kNone;
  std::size_t close_ = kUnsearched;  // the first "]" at or after the last marker looked at
};

// Heading marks go when they start the line (after white space only) or, from two "#" on,
// when white space stands before them.
std::string strip_heading_marks(std::string_view line) {
  std::string out;
  bool at_start = true;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '#') {
      const auto c = base::decode_utf8_lossy(line, i);
      if (!base::is_unicode_space(c.cp)) at_start = false;
      out.append(line.substr(i, c.length));
      i += c.length;
      continue;
    }
    auto e = i;
    while (e < line.size() && line[e] == '#') ++e;
    const auto run = e - i;
    const bool spaced = e < line.size() && (line[e] == ' ' || line[e] == '\t');
    const bool after_space = i > 0 && base::is_unicode_space(base::decode_utf8_before(line, i).cp);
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
  // Every filler lies beyond ASCII.
  if (base::is_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = base::decode_utf8_lossy(text, pos);
    if (!filler(d.cp) || !d.well_formed) out.append(text.substr(pos, d.length));
    pos += d.length;
  }
  return out;
}

std::string strip_preview_markup(std::string_view text) {
  const auto low = base::ascii_lower(text);
  std::string kept;
  std::size_t at = 0;
  Placeholders images(low, "[image:");
  Placeholders cids(low, "[cid:");
  for (;;) {
    const auto a = images.next(at);
    const auto b = cids.next(at);
    const auto p = std::min(a, b);
    if (p == std::string_view::npos) break;
    kept.append(text.substr(at, p - at));
    at = low.find(']', p) + 1;
  }
  kept.append(text.substr(at));
  // Without a "#" no line has a heading mark.
  if (kept.find('#') == std::string::npos) return kept;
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
  auto line = base::collapse_unicode_space(strip_invisible(strip_preview_markup(text)));
  if (base::utf8_char_count(line) <= limit) return line;
  std::string head = line.substr(0, limit == 0 ? 0 : base::utf8_prefix_length(line, limit - 1));
  const auto space = head.rfind(' ');
  if (space != std::string::npos && space > head.size() / 2) head.resize(space);
  while (!head.empty() && (head.back() == ',' || head.back() == '.' || head.back() == ' ' ||
                           head.back() == ':' || head.back() == ';'))
    head.pop_back();
  return head + "\u2026";
}

}  // namespace orvel::html::text
