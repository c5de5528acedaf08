// A hand-written scanner: candidates start only at h, w and @, so plain text costs one test
// per character; candidates are bounded (4,096 bytes, 65-character local parts).
#include "orvel/html/linkify.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include "orvel/base/ascii.h"
#include "orvel/base/url.h"
#include "orvel/html/text.h"
#include "unicode.h"

namespace orvel::html::linkify {
namespace {

// Finds web and mail addresses in plain text and gives their byte ranges in text order, without
// overlaps. find walks the text by character and tries web_at at an h or w, reading forward, and
// email_at at an @, reading both ways. A candidate loses its trailing punctuation before it is
// checked as a URL or a domain. After a hit the walk goes on from its end, and that end is handed
// to email_at so that reading back cannot reach into the hit before.
constexpr std::size_t kMaxCandidate = 4096;
constexpr std::size_t kMaxLocalChars = 65;
// One below the character limit: 65 characters are at least 65 bytes, so a local part of that
// length is refused instead of passing as its last 64.
constexpr std::size_t kMaxLocalBytes = 64;

bool is_word_char(char32_t c) { return base::is_unicode_alphanumeric(c); }

// Characters that glue a would-be address to what stands before it.
bool is_glue(char32_t c) {
  return is_word_char(c) || c == '%' || c == '&' || c == '+' || c == '-' || c == '.' || c == '/' ||
         c == ':' || c == '=' || c == '@' || c == '_';
}

bool is_stop(char32_t c) {
  if (c < 0x20 || c == ' ' || (c >= 0x7F && c <= 0x9F)) return true;
  if (base::is_unicode_space(c)) return true;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '`':
    case 0xAB:
    case 0xBB:
    case 0x2018:
    case 0x2019:
    case 0x201C:
    case 0x201D:
      return true;
    default:
      break;
  }
  // These ranges hold East Asian and full-width punctuation, which can follow an address with no
  // space between.
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F);
}

std::size_t count_byte(std::string_view text, char c) {
  std::size_t n = 0;
  for (char x : text) n += x == c;
  return n;
}

// Trailing punctuation and unbalanced closing brackets are not part of an address.
std::string_view trim_trailing(std::string_view candidate) {
  while (!candidate.empty()) {
    const auto last = base::decode_utf8_before(candidate, candidate.size());
    const char32_t c = last.cp;
    if (c == '!' || c == '\'' || c == '*' || c == ',' || c == '.' || c == ':' || c == ';' ||
        c == '?' || c == 0x2026) {
      candidate.remove_suffix(last.length);
      continue;
    }
    // A closing bracket goes only while it outnumbers its opener: in "f_(x)" the counts are equal
    // and it stays, in "x)" they are 1 to 0 and it goes.
    const char open = c == ')' ? '(' : c == ']' ? '[' : c == '}' ? '{' : 0;
    if (open != 0 && count_byte(candidate, static_cast<char>(c)) > count_byte(candidate, open)) {
      candidate.remove_suffix(1);
      continue;
    }
    break;
  }
  return candidate;
}

bool acceptable_web_address(const std::string& address) {
  const auto parsed = base::url::parse(address);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  const base::url::Host* found = parsed->present_host();
  if (!parsed->username.empty() || !parsed->password.value_or("").empty() || found == nullptr)
    return false;
  const std::string& host = found->text;
  return host.find('.') != std::string::npos && host.front() != '.' && host.back() != '.';
}

std::optional<Found> web_at(std::string_view text, std::size_t pos) {
  const std::string_view rest = text.substr(pos);
  const bool www = base::ascii_istarts_with(rest, "www.");
  if (!www && !base::ascii_istarts_with(rest, "https://") &&
      !base::ascii_istarts_with(rest, "http://")) {
    return std::nullopt;
  }
  std::size_t end = pos;
  while (end < text.size()) {
    const auto d = base::decode_utf8_lossy(text, end);
    if (is_stop(d.cp)) break;
    end += d.length;
  }
  const std::string_view candidate = trim_trailing(text.substr(pos, end - pos));
  if (candidate.empty() || candidate.size() > kMaxCandidate) return std::nullopt;
  std::string address = www ? "https://" + std::string(candidate) : std::string(candidate);
  if (!acceptable_web_address(address)) return std::nullopt;
  // The offsets describe the source text, so the scheme put before a www address does not count:
  // 15 bytes found at 4 give the range 4 to 19.
  return Found{std::move(address), pos, pos + candidate.size(), false};
}

// Needs at least two labels of 1 to 63 bytes with no dash at either end, the last made of two or
// more letters: "a.bc" passes, while "bc", "a..bc" and "a.b1" fail. The size limits count bytes,
// the two-letter minimum counts characters.
bool valid_domain(std::string_view domain) {
  if (domain.size() > 253) return false;
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = domain.find('.', start);
    const bool last = dot == std::string_view::npos;
    const std::string_view label =
        domain.substr(start, last ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    ++labels;
    if (last) {
      if (base::utf8_char_count(label) < 2) return false;
      for (std::size_t p = 0; p < label.size();) {
        const auto d = base::decode_utf8_lossy(label, p);
        if (!base::is_unicode_alphabetic(d.cp)) return false;
        p += d.length;
      }
      return labels >= 2;
    }
    start = dot + 1;
  }
}

std::optional<Found> email_at(std::string_view text, std::size_t at, std::size_t previous_end) {
  std::size_t local_start = text::local_part_start(text, at, kMaxLocalChars).start;
  // A skipped quote lets the address stand, since is_glue does not hold for it; a dot or dash
  // skipped last fails the glue test below.
  while (local_start < at &&
         (text[local_start] == '\'' || text[local_start] == '-' || text[local_start] == '.')) {
    ++local_start;
  }
  const std::string_view local = text.substr(local_start, at - local_start);
  if (local.empty() || local.back() == '.' || local.find("..") != std::string_view::npos ||
      local.size() > kMaxLocalBytes) {
    return std::nullopt;
  }
  if (local_start > 0 && is_glue(base::decode_utf8_before(text, local_start).cp))
    return std::nullopt;

  std::size_t end = at + 1;
  while (end < text.size()) {
    const auto d = base::decode_utf8_lossy(text, end);
    if (!(is_word_char(d.cp) || d.cp == '-' || d.cp == '.')) break;
    end += d.length;
  }
  while (end > at + 1 && (text[end - 1] == '-' || text[end - 1] == '.')) --end;
  if (!valid_domain(text.substr(at + 1, end - at - 1))) return std::nullopt;
  // A slash or a second @ right after the domain means the text belongs to something longer, so no
  // link is made.
  if (end < text.size() && (text[end] == '/' || text[end] == '@')) return std::nullopt;
  if (previous_end > local_start) return std::nullopt;
  return Found{"mailto:" + std::string(text.substr(local_start, end - local_start)), local_start,
               end, true};
}

}  // namespace

std::vector<Found> find(std::string_view text) {
  std::vector<Found> hits;
  std::size_t previous_end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    std::optional<Found> hit;
    if (c == 'h' || c == 'H' || c == 'w' || c == 'W') {
      // The character before must not be glue, so the www in "xwww" starts nothing. At position 0
      // there is none to read.
      if (pos == 0 || !is_glue(base::decode_utf8_before(text, pos).cp)) hit = web_at(text, pos);
    } else if (c == '@') {
      hit = email_at(text, pos, previous_end);
    }
    if (hit) {
      previous_end = hit->end;
      pos = hit->end;
      hits.push_back(std::move(*hit));
      continue;
    }
    pos += base::decode_utf8_lossy(text, pos).length;
  }
  return hits;
}

}  // namespace orvel::html::linkify
