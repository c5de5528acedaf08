// The one-line texts of lists: reason texts and message previews.
#include <array>
#include <string>
#include <string_view>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/text.h"
#include "orvel/extract/quote.h"
#include "orvel/extract/quote_patterns.h"
#include "orvel/extract/subject.h"
#include "orvel/query/sql.h"

namespace orvel::query::sql {

namespace {

constexpr std::size_t kWhyChars = 140;
constexpr std::size_t kPlaceholderReach = 300;

bool is_bidi_control(char32_t c) {
  return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool is_invisible(char32_t c) {
  static constexpr std::array<char32_t, 11> kInvisible = {
      0x00AD, 0x034F, 0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0x2800, 0x3164, 0xFEFF, 0xFFA0};
  for (char32_t x : kInvisible) {
    if (x == c) return true;
  }
  return false;
}

// Drops the "[cid:...]" and "[image:...]" placeholders whose "]" is near enough.
std::string drop_placeholders(std::string_view text) {
  // Most previews hold no bracket at all: no lower-cased copy for them.
  if (text.find('[') == std::string_view::npos) return std::string(text);
  const std::string lower = base::ascii_lower(text);
  std::string out;
  std::size_t copied = 0;
  std::size_t from = 0;
  for (;;) {
    const auto cid = lower.find("[cid:", from);
    const auto image = lower.find("[image:", from);
    const auto open = std::min(cid, image);
    if (open == std::string::npos) break;
    const auto close = lower.find(']', open);
    if (close == std::string::npos || close - open > kPlaceholderReach) {
      from = open + 1;
      continue;
    }
    out.append(text.substr(copied, open - copied));
    copied = close + 1;
    from = copied;
  }
  out.append(text.substr(copied));
  return out;
}

std::string drop_invisible(std::string_view text) {
  // Every invisible character lies beyond ASCII.
  if (base::is_ascii(text)) return std::string(text);
  // Each invisible character starts with C2, CD, E1, E2, E3 or EF, and the decoder never
  // takes a byte from C2 up as part of the sequence before it: runs between such bytes are
  // copied whole and only they are decoded (previews are long non-ASCII texts).
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b != 0xC2 && b != 0xCD && (b < 0xE1 || b > 0xE3) && b != 0xEF) {
      ++pos;
      continue;
    }
    const auto ch = base::decode_utf8_lossy(text, pos);
    if (is_invisible(ch.cp)) {
      out.append(text.substr(copied, pos - copied));
      copied = pos + ch.length;
    }
    pos += ch.length;
  }
  out.append(text.substr(copied));
  return out;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && text[pos] == ' ') ++pos;
  return pos;
}

// Cuts a "Links: ---" list of link references (the text is already collapsed).
std::string cut_link_list(std::string text) {
  for (std::size_t at = text.find("Links:"); at != std::string::npos;
       at = text.find("Links:", at + 1)) {
    if (at != 0 && text[at - 1] != ' ') continue;
    std::size_t pos = skip_spaces(text, at + 6);
    std::size_t dashes = 0;
    while (pos < text.size() && text[pos] == '-') ++pos, ++dashes;
    if (dashes < 3) continue;
    pos = skip_spaces(text, pos);
    if (pos != text.size() && text[pos] != '[') continue;
    return std::string(base::trim_unicode_space_end(std::string_view(text).substr(0, at)));
  }
  return text;
}

bool is_echo_separator(std::string_view text, std::size_t pos, std::size_t* length) {
  static constexpr std::string_view kAscii = " -:|";
  if (pos >= text.size()) return false;
  if (kAscii.find(text[pos]) != std::string_view::npos) {
    *length = 1;
    return true;
  }
  const auto ch = base::decode_utf8_lossy(text, pos);
  if (ch.cp == 0x2013 || ch.cp == 0x2014 || ch.cp == 0x00B7) {
    *length = ch.length;
    return true;
  }
  return false;
}

bool starts_with_candidate(std::string_view text, std::string_view candidate) {
  const std::string_view head = text.substr(0, candidate.size());
  if (base::ascii_iequals(head, candidate)) return true;
  // Unicode lower-casing changes no ASCII text beyond what ASCII lower-casing does.
  if (base::is_ascii(head) && base::is_ascii(candidate)) return false;
  // Nor does it move an ASCII letter of an ASCII start: a difference there is one after it
  // too, and most previews do not open with the subject.
  for (std::size_t i = 0; i < head.size() && i < candidate.size(); ++i) {
    if (static_cast<unsigned char>(head[i]) >= 0x80 ||
        static_cast<unsigned char>(candidate[i]) >= 0x80)
      break;
    if (base::ascii_lower(head[i]) != base::ascii_lower(candidate[i])) return false;
  }
  return contract::text::lower(head) == contract::text::lower(candidate);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n)
    pos += base::decode_utf8_lossy(text, pos).length;
  return n;
}

// The text without an echo of the subject at its start; none when no candidate strips.
std::optional<std::string> strip_subject_echo(std::string_view text, const SubjectEcho& subject) {
  for (const std::string* candidate_text : {&subject.cleaned, &subject.base}) {
    const std::string& candidate = *candidate_text;
    if (char_count(candidate) < 4 || text.size() <= candidate.size()) continue;
    if (!starts_with_candidate(text, candidate)) continue;
    std::size_t pos = candidate.size();
    std::size_t length = 0;
    if (!is_echo_separator(text, pos, &length)) continue;
    while (is_echo_separator(text, pos, &length)) pos += length;
    if (pos < text.size()) return std::string(text.substr(pos));
  }
  return std::nullopt;
}

}  // namespace

std::string clean_why(std::string_view text) {
  std::string spaced;
  spaced.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto ch = base::decode_utf8_lossy(text, pos);
    if (is_bidi_control(ch.cp)) {
    } else if (ch.cp < 0x20 || (ch.cp >= 0x7F && ch.cp <= 0x9F)) {
      spaced.push_back(' ');
    } else {
      spaced.append(text.substr(pos, ch.length));
    }
    pos += ch.length;
  }
  std::string out = base::collapse_unicode_space(spaced);
  std::size_t pos = 0;
  for (std::size_t n = 0; pos < out.size() && n < kWhyChars; ++n) {
    pos += base::decode_utf8_lossy(out, pos).length;
  }
  out.resize(pos);
  return out;
}

SubjectEcho subject_echo(std::string_view subject) {
  SubjectEcho out;
  std::string visible = drop_invisible(subject);
  out.had_invisible = visible.size() != subject.size();
  out.cleaned = base::collapse_unicode_space(visible);
  out.base = extract::subject::base_subject(out.cleaned);
  return out;
}

std::string snippet_line(std::string_view text, std::string_view subject) {
  return snippet_line(text, subject_echo(subject));
}

std::string snippet_line(std::string_view text, const SubjectEcho& subject) {
  std::string line = base::collapse_unicode_space(drop_invisible(drop_placeholders(text)));
  line = cut_link_list(std::move(line));
  if (auto forward = extract::quote::patterns::snippet_forward(line)) {
    const auto& [label, where] = *forward;
    const auto before = base::trim_unicode_space_end(std::string_view(line).substr(0, where.start));
    if (before.empty() || before == "--" || before.starts_with("-- ")) {
      return base::collapse_unicode_space(std::string(label) + " " + line.substr(where.end));
    }
    line = std::string(before);
  }
  line = std::string(extract::quote::snippet_reply(line));
  if (auto stripped = strip_subject_echo(line, subject)) return *stripped;
  return line;
}

}  // namespace orvel::query::sql
