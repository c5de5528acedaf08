/*
 * Turns a list's unsubscribe header, with the optional value that announces one-click support,
 * into a single action. The header is cut into candidates, which are views into the caller's text,
 * while the resulting action holds its own strings. One-click comes first, if announced and a web
 * address parses; then the first mail address; then a web address to open in the browser. Web
 * candidates go through parse_url, so an action never carries a URL that failed to parse.
 */
#include "orvel/mail/list_unsubscribe.h"

#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/base/utf8.h"

namespace orvel::mail::list_unsubscribe {
namespace {

// Trimmed pieces between commas, each without its enclosing angle brackets.
std::vector<std::string_view> candidates(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  // Running up to and including the size handles the last piece, which has no comma after it;
  // `pos` then becomes size + 1 and ends the loop.
  while (pos <= value.size()) {
    const std::size_t comma = std::min(value.find(',', pos), value.size());
    std::string_view piece = base::trim_unicode_space(value.substr(pos, comma - pos));
    // The length test keeps a lone bracket from counting as both ends. An empty pair leaves an
    // empty piece, which is dropped.
    if (piece.size() > 1 && piece.front() == '<' && piece.back() == '>') {
      piece = base::trim_unicode_space(piece.substr(1, piece.size() - 2));
    }
    if (!piece.empty()) out.push_back(piece);
    pos = comma + 1;
  }
  return out;
}

bool is_web_uri(std::string_view candidate) {
  return candidate.size() >= 8 && (base::ascii_istarts_with(candidate, "https://") ||
                                   base::ascii_istarts_with(candidate, "http://"));
}

// application/x-www-form-urlencoded: '+' is a space, then percent-decoding.
std::string form_decode(std::string_view s) {
  std::string plus;
  // Plus signs are replaced before decoding, so an encoded plus survives: a%2Bb+c becomes "a+b c".
  for (char c : s) plus += c == '+' ? ' ' : c;
  return base::lossy_utf8(base::url::percent_decode(plus));
}

// The first key that decodes to "subject", in any case, wins: body=x&Subject=Stop+now gives "Stop
// now". A key without '=' gives an empty subject, which differs from no subject at all.
std::optional<std::string> form_subject(std::string_view query) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    const std::size_t amp = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, amp - pos);
    pos = amp + 1;
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    const std::string key = form_decode(pair.substr(0, eq));
    if (base::ascii_iequals(key, "subject")) {
      return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  auto parsed = base::url::parse(text);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return std::nullopt;
  // Web URLs always parse with a host; the check keeps a parser change from reading nothing.
  if (!parsed->host) return std::nullopt;
  Url url;
  // Must come before the moves below, which empty the parsed parts it reads.
  url.href = base::url::serialize(*parsed);
  url.scheme = std::move(parsed->scheme);
  url.username = std::move(parsed->username);
  url.password = parsed->password.value_or("");
  url.host = parsed->host->text;
  url.port = parsed->port;
  url.path = std::move(parsed->path);
  url.query = std::move(parsed->query);
  url.fragment = std::move(parsed->fragment);
  return url;
}

namespace {

// Keeps the sender's order; a candidate that looks like a web address but does not parse is passed
// over.
std::optional<Url> first_web_url(const std::vector<std::string_view>& list) {
  for (std::string_view candidate : list) {
    if (!is_web_uri(candidate)) continue;
    if (auto url = parse_url(candidate)) return url;
  }
  return std::nullopt;
}

}  // namespace

UnsubscribeAction parse_with_post(std::string_view list_unsubscribe,
                                  std::optional<std::string_view> post) {
  const auto list = candidates(list_unsubscribe);
  // The marker may stand anywhere in the value and in any case. Without a usable web address the
  // search falls through to mail.
  if (post && base::ascii_lower(*post).find("list-unsubscribe=one-click") != std::string::npos) {
    if (auto url = first_web_url(list)) return OneClick{std::move(*url)};
  }
  for (std::string_view candidate : list) {
    if (!base::ascii_istarts_with(candidate, "mailto:")) continue;
    const std::string_view rest = candidate.substr(7);
    const std::size_t question = rest.find('?');
    const std::string_view address = rest.substr(0, question);
    if (address.empty()) return std::monostate{};
    Mailto mailto{std::string(address), std::nullopt};
    if (question != std::string_view::npos)
      mailto.subject = form_subject(rest.substr(question + 1));
    return mailto;
  }
  if (auto url = first_web_url(list)) return Browser{std::move(*url)};
  return std::monostate{};
}

}  // namespace orvel::mail::list_unsubscribe
