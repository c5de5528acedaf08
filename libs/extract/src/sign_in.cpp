// Sign-in and e-mail verification mail, and the helpers of the sign-in link choice.
#include <algorithm>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_case.h"
#include "orvel/base/unicode_class.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/extract/otp.h"
#include "otp_words.h"
#include "unicode.h"

namespace orvel::extract::otp {
namespace {

#include "sign_in_lists.inc"

constexpr std::size_t kSignInBodyHead = 300;  // characters of the body that are read
constexpr std::size_t kLongBody = 1500;       // characters; longer bodies are not sign-in notes
constexpr std::string_view kHttps = "https://";

const PhraseList& sign_in_ac() {
  static const PhraseList ac(kSignInWords, MatchKind::kLeftmostLongest);
  return ac;
}
const PhraseList& reset_ac() {
  static const PhraseList ac(kResetWords, MatchKind::kLeftmostLongest);
  return ac;
}
// Each white-space run is followed by a letter, a digit, a listed sign or the end of the text,
// which it can never match.
const Regex& confirm_account_re() {
  static const Regex re(possessive(
      "(?:^|[^\\p{L}\\p{N}])(?:confirm|verify|activate)\\s+your\\s+(?:[\\p{L}\\p{N}][\\p{L}\\p{"
      "N}.&'’-]*\\s+){0,3}?account(?:\\s*$|\\s*[.!?:,;)(|\\-–—]|\\s+(?:to|now|and|for|on|with|"
      "in|at|before|within|today|please|here)\\b)"));
  return re;
}

bool signals_sign_in(std::string_view lowered) {
  return has_phrase(sign_in_ac(), lowered) || confirm_account_re().search(lowered);
}

}  // namespace

const PhraseList& link_ac() {
  static const PhraseList ac(kLinkWords, MatchKind::kLeftmostLongest);
  return ac;
}

bool has_phrase(const PhraseList& list, std::string_view lowered) {
  for (const auto& m : list.find_all(lowered)) {
    if (m.start > 0 && base::is_unicode_alphanumeric(base::decode_utf8_before(lowered, m.start).cp))
      continue;
    const auto entry = list.entry(m.pattern);
    const bool open_ended = std::find(std::begin(kOpenEndedWords), std::end(kOpenEndedWords),
                                      entry) != std::end(kOpenEndedWords);
    if (!open_ended && m.end < lowered.size() &&
        base::is_unicode_alphanumeric(base::decode_utf8_lossy(lowered, m.end).cp))
      continue;
    return true;
  }
  return false;
}

bool is_sign_in_mail(std::string_view subject, std::string_view body) {
  const auto s = base::unicode_lower(subject, base::IllFormedUtf8::kReplace);
  const auto b =
      base::unicode_lower(body.substr(0, base::utf8_prefix_length(body, kSignInBodyHead)),
                          base::IllFormedUtf8::kReplace);
  if (has_phrase(reset_ac(), s) || has_phrase(reset_ac(), b)) return false;
  if (signals_sign_in(s)) return true;
  if (base::utf8_char_count(body) > kLongBody) return false;
  std::string_view rest = b;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (base::trim_unicode_space(line).empty()) continue;
    return signals_sign_in(line);
  }
  return false;
}

std::optional<std::string> https_host(std::string_view url) {
  url = base::trim_unicode_space(url);
  if (!base::ascii_istarts_with(url, kHttps)) return std::nullopt;
  auto authority = url.substr(kHttps.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    const auto port = authority.substr(colon + 1);
    if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  std::string host;
  for (char c : authority) {
    const bool ok = base::ascii_is_alnum(c) || c == '-' || c == '.';
    if (!ok) return std::nullopt;
    host += base::ascii_lower(c);
  }
  return host;
}

std::string_view url_path(std::string_view url) {
  url = base::trim_unicode_space(url);
  if (url.size() < kHttps.size() || uni::floor_boundary(url, kHttps.size()) != kHttps.size())
    return {};
  auto rest = url.substr(kHttps.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  rest = rest.substr(slash);
  return rest.substr(0, rest.find_first_of("?#"));
}

LinkRef ref_of_link(std::string_view text, std::size_t start, std::size_t end) {
  start = std::min(start, text.size());
  end = std::clamp(end, start, text.size());
  const auto before = start == 0 ? std::string_view::npos : text.rfind('\n', start - 1);
  const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
  const std::size_t line_end = std::min(text.find('\n', end), text.size());
  std::size_t context = 0;
  if (line_start >= 2) {  // a previous line exists and ends at line_start - 1
    const auto prev = text.rfind('\n', line_start - 2);
    context = prev == std::string_view::npos ? 0 : prev + 1;
  }
  return LinkRef{std::string(base::trim_unicode_space(text.substr(context, line_end - context))),
                 std::string(text.substr(start, end - start))};
}

}  // namespace orvel::extract::otp
