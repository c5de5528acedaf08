// A hand-written scanner: candidates start only at h, w and @, so plain text costs a search
// for those bytes; candidates are bounded (4,096 bytes, 65-character local parts).
#include "orvel/html/linkify.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"

#include "orvel/base/ascii.h"
#include "orvel/base/url.h"
#include "orvel/html/text.h"
#include "unicode.h"

namespace orvel::html::linkify {
namespace {

constexpr std::size_t kMaxCandidate = 4096;
constexpr std::size_t kMaxLocalChars = 65;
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
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF01 && c <= 0xFF0F);
}

bool is_trailing_punctuation(char32_t c) {
  return c == '!' || c == '\'' || c == '*' || c == ',' || c == '.' || c == ':' || c == ';' ||
         c == '?' || c == 0x2026;
}

constexpr std::string_view kClosers = ")]}";
constexpr std::string_view kOpeners = "([{";

// What the walk learns about one run of text up to a stop character, shared by every web
// candidate that starts in it, so that each candidate costs at most its own 4,096 bytes: where
// the run stops, where its last character that trimming never removes ends, and where the
// closing brackets of the punctuation after that stand.
struct Run {
  std::size_t stop = 0;
  std::size_t core_end = 0;
  std::array<std::vector<std::size_t>, 3> closers;  // the first few of each kind, in order
  std::array<std::size_t, 3> closer_count{};
};

Run read_run(std::string_view text, std::size_t pos) {
  Run run;
  run.stop = pos;
  while (run.stop < text.size()) {
    const auto d = base::decode_utf8_lossy(text, run.stop);
    if (is_stop(d.cp)) break;
    run.stop += d.length;
  }
  run.core_end = run.stop;
  while (run.core_end > pos) {
    const auto last = base::decode_utf8_before(text, run.core_end);
    const bool closer =
        last.cp < 0x80 && kClosers.find(static_cast<char>(last.cp)) != std::string_view::npos;
    if (!closer && !is_trailing_punctuation(last.cp)) break;
    run.core_end -= last.length;
  }
  for (std::size_t i = run.core_end; i < run.stop; ++i) {
    const std::size_t kind = kClosers.find(text[i]);
    if (kind == std::string_view::npos) continue;
    if (run.closers[kind].size() <= kMaxCandidate) run.closers[kind].push_back(i);
    ++run.closer_count[kind];
  }
  return run;
}

// The candidate from `pos` with trailing punctuation and unbalanced closing brackets removed
// (trimmed from the end one character at a time, a closing bracket while the candidate holds
// more of it than of its opening partner); nothing when longer than the limit. Opening
// brackets never trail, so each bracket kind's trailing closers are kept from the left only as
// far as its openers outnumber its closers before them.
std::optional<std::string_view> trimmed_candidate(std::string_view text, std::size_t pos,
                                                  const Run& run) {
  if (run.core_end - pos > kMaxCandidate) return std::nullopt;
  std::array<std::size_t, 3> open{};
  std::array<std::size_t, 3> close{};
  for (std::size_t i = pos; i < run.core_end; ++i) {
    if (const auto k = kOpeners.find(text[i]); k != std::string_view::npos) ++open[k];
    if (const auto k = kClosers.find(text[i]); k != std::string_view::npos) ++close[k];
  }
  std::size_t end = run.core_end;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t kept =
        std::min(run.closer_count[k], open[k] > close[k] ? open[k] - close[k] : 0);
    if (kept > 0) end = std::max(end, run.closers[k][kept - 1] + 1);
  }
  if (end - pos > kMaxCandidate) return std::nullopt;
  return text.substr(pos, end - pos);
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

std::optional<Found> web_at(std::string_view text, std::size_t pos, std::optional<Run>& run) {
  const std::string_view rest = text.substr(pos);
  const bool www = base::ascii_istarts_with(rest, "www.");
  if (!www && !base::ascii_istarts_with(rest, "https://") &&
      !base::ascii_istarts_with(rest, "http://")) {
    return std::nullopt;
  }
  // A run holds no stop character, so a later candidate inside it stops where it does.
  if (!run || pos >= run->stop) run = read_run(text, pos);
  const auto candidate = trimmed_candidate(text, pos, *run);
  if (!candidate || candidate->empty()) return std::nullopt;
  std::string address = www ? "https://" + std::string(*candidate) : std::string(*candidate);
  if (!acceptable_web_address(address)) return std::nullopt;
  return Found{std::move(address), pos, pos + candidate->size(), false};
}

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
  if (end < text.size() && (text[end] == '/' || text[end] == '@')) return std::nullopt;
  if (previous_end > local_start) return std::nullopt;
  return Found{"mailto:" + std::string(text.substr(local_start, end - local_start)), local_start,
               end, true};
}

// The first byte from `from` on where a candidate may start. Candidates start only at these
// ASCII bytes, and no UTF-8 sequence (even a broken one) takes an ASCII byte into itself, so
// the scan may jump from one to the next instead of reading each character.
std::size_t next_start(std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const char c = text[from];
    if (c == 'h' || c == 'w' || c == 'H' || c == 'W' || c == '@') return from;
    ++from;
  }
  return from;
}

}  // namespace

std::vector<Found> find(std::string_view text) {
  std::vector<Found> hits;
  std::size_t previous_end = 0;
  std::optional<Run> run;
  for (std::size_t pos = next_start(text, 0); pos < text.size();) {
    std::optional<Found> hit;
    if (text[pos] == '@') {
      hit = email_at(text, pos, previous_end);
    } else if (pos == 0 || !is_glue(base::decode_utf8_before(text, pos).cp)) {
      hit = web_at(text, pos, run);
    }
    std::size_t next = pos + 1;
    if (hit) {
      previous_end = hit->end;
      next = hit->end;
      hits.push_back(std::move(*hit));
    }
    pos = next_start(text, next);
  }
  return hits;
}

}  // namespace orvel::html::linkify
