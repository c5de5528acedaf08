/*
 * Sorts the entries of a List-Unsubscribe value into one mail target and lists of https and http
 * addresses. parse splits the value at commas, cleans each piece and keeps a limited number of
 * candidates, then passes each by its prefix to read_mailto or read_web. Entries that fail their
 * checks are dropped without an error, so the result may be empty.
 */
#include "orvel/mail/unsubscribe.h"

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/base/utf8.h"
#include "orvel/mail/build.h"
#include "orvel/mail/list_unsubscribe.h"

namespace orvel::mail::unsubscribe {
namespace {

constexpr std::size_t kMaxCandidates = 16;

// Pieces at top-level commas (commas inside angle brackets kept), CR and LF dropped.
std::vector<std::string> split_pieces(std::string_view value) {
  std::vector<std::string> pieces(1);
  int depth = 0;
  for (char c : value) {
    if (c == '<') {
      ++depth;
    } else if (c == '>') {
      // A stray '>' leaves the depth at zero, so later commas still separate.
      depth = depth > 0 ? depth - 1 : 0;
    } else if (c == ',' && depth == 0) {
      pieces.emplace_back();
      continue;
    } else if (c == '\r' || c == '\n') {
      continue;
    }
    pieces.back() += c;
  }
  return pieces;
}

// Takes off one pair of angle brackets and removes white space anywhere in the piece, which
// rejoins an address broken by folding.
std::string clean_piece(std::string_view piece) {
  std::string_view t = base::trim_unicode_space(piece);
  if (t.size() > 1 && t.front() == '<' && t.back() == '>') t = t.substr(1, t.size() - 1 - 1);
  std::string out;
  std::size_t pos = 0;
  while (pos < t.size()) {
    const std::size_t start = pos;
    const base::Utf8Char decoded = base::decode_utf8_lossy(t, pos);
    pos += decoded.length;
    if (!base::is_unicode_space(decoded.cp)) out += t.substr(start, pos - start);
  }
  return out;
}

bool has_control(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const base::Utf8Char decoded = base::decode_utf8_lossy(s, pos);
    pos += decoded.length;
    const char32_t c = decoded.cp;
    if ((c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      return true;
    }
  }
  return false;
}

std::optional<MailtoTarget> read_mailto(std::string_view candidate) {
  // Skips "mailto:", which the caller has already matched in any letter case.
  const std::string_view rest = candidate.substr(7);
  const std::size_t question = rest.find('?');
  MailtoTarget target;
  target.to = std::string(base::trim_unicode_space(
      base::lossy_utf8(base::url::percent_decode(rest.substr(0, question)))));
  // Checked after percent-decoding, so the test sees the address that will be used.
  if (!build::validate_address(target.to)) return std::nullopt;
  if (question == std::string_view::npos) return target;
  const std::string_view query = rest.substr(question + 1);
  std::size_t pos = 0;
  // After the last pair `pos` becomes size + 1, which ends the loop; an empty query makes one pass
  // and is skipped for lack of '='.
  while (pos <= query.size()) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, eq);
    std::string value = base::lossy_utf8(base::url::percent_decode(pair.substr(eq + 1)));
    const bool is_body = base::ascii_iequals(key, "body");
    // Only the body may hold line breaks and other controls. Another field with one is dropped,
    // and the rest of the target is kept.
    if (!is_body && has_control(value)) continue;
    if (is_body) {
      if (!target.body) target.body = std::move(value);
    } else if (base::ascii_iequals(key, "subject") && !target.subject) {
      target.subject = std::move(value);
    }
  }
  return target;
}

// A web address is accepted when it reads as a URL with a host and no credentials.
void read_web(const std::string& candidate, UnsubscribeTargets& out) {
  std::string escaped;
  for (char c : candidate) {
    if (c == ',') {
      escaped += "%2C";
    } else {
      escaped += c;
    }
  }
  // The candidate is wrapped as a single entry, with its commas escaped so that they cannot read
  // as separators. The lists below receive the candidate itself, not this escaped form.
  const auto action = list_unsubscribe::parse_with_post("<" + escaped + ">", std::nullopt);
  const auto* browser = std::get_if<list_unsubscribe::Browser>(&action);
  if (browser == nullptr) return;
  const list_unsubscribe::Url& url = browser->url;
  if (url.host.empty() || !url.username.empty() || !url.password.empty()) return;
  if (url.scheme == "https") out.https.push_back(candidate);
  if (url.scheme == "http") out.http.push_back(candidate);
}

}  // namespace

UnsubscribeTargets parse(std::string_view list_unsubscribe, std::optional<std::string_view> post) {
  UnsubscribeTargets out;
  out.one_click = post && base::trim_unicode_space(*post) == "List-Unsubscribe=One-Click";
  std::vector<std::string> candidates;
  for (const std::string& piece : split_pieces(list_unsubscribe)) {
    std::string cleaned = clean_piece(piece);
    if (cleaned.empty()) continue;
    candidates.push_back(std::move(cleaned));
    if (candidates.size() == kMaxCandidates) break;
  }
  for (const std::string& candidate : candidates) {
    const std::string lower = base::ascii_lower(candidate);
    if (lower.starts_with("mailto:")) {
      // The first address that passes wins; a refused one leaves the slot empty for the next.
      if (!out.mailto) out.mailto = read_mailto(candidate);
    } else if ((lower.starts_with("https://") && lower.size() >= 8) ||
               lower.starts_with("http://")) {
      read_web(candidate, out);
    }
  }
  return out;
}

}  // namespace orvel::mail::unsubscribe
