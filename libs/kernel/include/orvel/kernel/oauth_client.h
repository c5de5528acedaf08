// The user's own Google OAuth client and the reference to whichever client issued an
// account's tokens, shared by the sign-in host and its callers.
//
//   auto client = ByoGoogleClient::from_secret(stored);   // none unless both members are set
//   client->masked_id();                                   // "1234…apps.googleusercontent.com"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace orvel::kernel {

struct ByoGoogleClient {
  std::string client_id;
  std::string client_secret;

  // Reads the stored secret: a JSON object whose "client_id" and "client_secret" are
  // non-empty strings (other members ignored); anything else gives none.
  static std::optional<ByoGoogleClient> from_secret(std::string_view text);
  // Compact JSON {"client_id":..,"client_secret":..}.
  std::string to_secret() const;
  // The first four characters, an ellipsis, and Google's client-id suffix when present.
  std::string masked_id() const;
};

// Which OAuth client issued an account's tokens.
struct OAuthClientRef {
  struct Embedded {
    bool operator==(const Embedded&) const = default;
  };
  struct Byo {
    std::string client_id;
    bool operator==(const Byo&) const = default;
  };
  struct Orvel {
    bool operator==(const Orvel&) const = default;
  };
  std::variant<Embedded, Byo, Orvel> value;

  // From a token record's client kind ("embedded", "byo", "orvel"; absent = embedded) and
  // client id; none when the record names no recognised client.
  static std::optional<OAuthClientRef> from_record(std::optional<std::string_view> kind,
                                                   std::optional<std::string_view> client_id);
  bool operator==(const OAuthClientRef&) const = default;
};

}  // namespace orvel::kernel
