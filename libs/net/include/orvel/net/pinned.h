// Host pinning of API keys: a secret bound to one https origin is added to an outgoing
// request only when the request's URL has exactly that origin, whatever a configured base
// URL, a redirect or a wrong setting would send elsewhere.
//
//   HostPinnedSecret key{HostPin::https("API.Example.com"), Secret("sk-..."), "x-api-key"};
//   key.authorize(request);   // kAuthorized, kInvalidHeader or kRefused
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "orvel/base/url.h"
#include "orvel/net/http.h"
#include "orvel/net/secret.h"

namespace orvel::net {

struct HostPin {
  std::string scheme = "https";
  std::string host;  // ASCII lower case; an IP literal as written
  std::uint16_t port = 443;

  // The pin of an https URL's origin; none for another scheme or without a host.
  static std::optional<HostPin> from_origin(const base::url::Url& url);
  static HostPin https(std::string_view host);
  bool matches(const base::url::Url& url) const;
  bool operator==(const HostPin&) const = default;
};

enum class AuthorizeOutcome { kAuthorized, kInvalidHeader, kRefused };

struct HostPinnedSecret {
  HostPin pin;
  Secret secret;
  // Absent: "Authorization: Bearer <secret>"; present: the secret alone in this header.
  std::optional<std::string> header;

  // Adds the secret to `request` (replacing any value of that header) when its URL has
  // the pinned origin; otherwise the request is left untouched.
  AuthorizeOutcome authorize(Request& request) const;
};

}  // namespace orvel::net
