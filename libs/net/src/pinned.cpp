// Host pinning. Hosts compare in ASCII case only: the URL reader has already mapped
// international names to ASCII, so a look-alike cannot fold onto the pinned host.
#include "orvel/net/pinned.h"

#include "orvel/base/ascii.h"
#include "orvel/base/log.h"

namespace orvel::net {

std::optional<HostPin> HostPin::from_origin(const base::url::Url& url) {
  if (url.scheme != "https" || !url.host || url.host->text.empty()) return std::nullopt;
  return HostPin{"https", base::ascii_lower(url.host->text), url.port_or_default().value_or(443)};
}

HostPin HostPin::https(std::string_view host) {
  return HostPin{"https", base::ascii_lower(host), 443};
}

bool HostPin::matches(const base::url::Url& url) const {
  if (url.scheme != scheme || !url.host) return false;
  if (!base::ascii_iequals(url.host->text, host)) return false;
  if (url.port_or_default() != port) return false;
  // An empty password is no password: "https://:@host/" is sent without credentials.
  return url.username.empty() && (!url.password || url.password->empty());
}

AuthorizeOutcome HostPinnedSecret::authorize(Request& request) const {
  const auto target = base::url::parse(request.url);
  if (!target || !pin.matches(*target)) {
    log::warn("orvel_net::pinned", "pinned: secret refused for a foreign origin");
    return AuthorizeOutcome::kRefused;
  }
  const std::string name = header.value_or("Authorization");
  // Built in one buffer of its final size: a concatenation would free a copy of the secret
  // that nothing wipes.
  std::string value = header ? std::string(secret.view()) : base::bearer(secret.view());
  if (!is_token(name) || !is_header_value(value)) {
    wipe(value);
    return AuthorizeOutcome::kInvalidHeader;
  }
  set_header(request.headers, name, value);
  wipe(value);
  // The request goes out as the URL reader read it: the HTTP client reads some texts (a
  // backslash before an "@") with another host than the one just matched.
  request.url = base::url::serialize(*target);
  return AuthorizeOutcome::kAuthorized;
}

}  // namespace orvel::net
