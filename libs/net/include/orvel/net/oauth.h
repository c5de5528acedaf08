// OAuth 2.0 sign-in for installed applications: the configuration, the loopback flow
// (a short-lived listener on 127.0.0.1, the authorization URL with PKCE S256 and state,
// the tiny HTTP server that receives the browser's redirect), the redemption of the code
// and the classification of token-endpoint failures.
//
//   auto config = OAuthConfig::google(client_id, secret, scopes);
//   auto flow = LoopbackFlow::start(executor, *config);
//   open_in_browser(flow->authorize_url());
//   auto code = co_await flow->wait_for_code(300s);
//   auto redeem = std::move(*flow).into_redeem(std::move(*code));
//   auto tokens = co_await config->client(redeem.redirect_uri)->redeem(http, redeem);
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/base/url.h"
#include "orvel/kernel/contract_types.h"
#include "orvel/net/client.h"
#include "orvel/net/http.h"
#include "orvel/net/secret.h"

namespace orvel::net {

enum class OAuthErrorKind : std::uint8_t {
  kConfiguration = 0,      // an endpoint or the redirect URL does not parse
  kListener = 1,           // the loopback listener could not be opened
  kTimedOut = 2,           // no usable redirect arrived in time
  kStateMismatch = 3,      // the redirect's state is missing or wrong
  kConsentDenied = 4,      // "error" other than the two below
  kServerUnavailable = 5,  // "server_error" or "temporarily_unavailable"
  kInvalidGrant = 6,
  kInvalidClient = 7,  // "invalid_client" or "unauthorized_client"
  kTokenResponse = 8,  // any other token error, an unreadable answer
  kTransport = 9,      // the token request could not be sent, or was redirected
};

struct OAuthError {
  OAuthErrorKind kind = OAuthErrorKind::kTokenResponse;
  std::string detail;  // for logs only
};

struct TokenSet {
  Secret access_token;
  std::optional<Secret> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds, as the provider gave it
  std::vector<std::string> scopes;
};

// What redeems an authorization code.
struct Redeem {
  std::string redirect_uri;
  Secret code;
  Secret pkce_verifier;
};

class OAuthClient;

struct OAuthConfig {
  std::string client_id;
  base::url::Url authorization_endpoint;
  base::url::Url token_endpoint;
  std::vector<std::string> scopes;
  std::vector<std::pair<std::string, std::string>> extra_params;
  std::optional<Secret> client_secret;

  // Google's endpoints with ("access_type", "offline") and ("prompt", "consent").
  static std::expected<OAuthConfig, OAuthError> google(std::string client_id,
                                                       std::optional<Secret> client_secret,
                                                       std::vector<std::string> scopes);
  // Any provider, from endpoint texts; kConfiguration when one does not parse.
  static std::expected<OAuthConfig, OAuthError> make(std::string client_id,
                                                     std::string_view authorization_endpoint,
                                                     std::string_view token_endpoint,
                                                     std::optional<Secret> client_secret,
                                                     std::vector<std::string> scopes);

  // The client for this configuration and redirect; kConfiguration when the redirect
  // does not parse.
  std::expected<OAuthClient, OAuthError> client(std::optional<std::string_view> redirect_url) const;
};

class OAuthClient {
 public:
  OAuthClient(OAuthConfig config, std::optional<base::url::Url> redirect)
      : config_(std::move(config)), redirect_(std::move(redirect)) {}

  // The authorization request: response type, client id, redirect, state, scopes, the
  // PKCE challenge and method, then the extra parameters in order.
  std::string authorize_url(std::string_view state, std::string_view pkce_challenge) const;

  // The code-for-tokens request. With a secret the client authenticates with HTTP Basic
  // (form-encoded id ":" form-encoded secret); without one "client_id" is in the body.
  Request token_request(const Redeem& redeem) const;

  // Sends the token request with `http` and reads the answer into a token set.
  asio::awaitable<std::expected<TokenSet, OAuthError>> redeem(const client::ApiClient& http,
                                                              Redeem redeem) const;

  // The refresh request ("grant_type" "refresh_token"), authenticated as token_request is.
  Request refresh_request(const Secret& refresh_token) const;
  asio::awaitable<std::expected<TokenSet, OAuthError>> refresh(const client::ApiClient& http,
                                                               Secret refresh_token) const;

 private:
  // The token endpoint's form request with these fields, values form-encoded.
  Request form_request(
      std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const;
  asio::awaitable<std::expected<TokenSet, OAuthError>> exchange(const client::ApiClient& http,
                                                                Request request) const;

  OAuthConfig config_;
  std::optional<base::url::Url> redirect_;
};

namespace pkce {
// base64url without padding of SHA-256 of the verifier (the "S256" method).
std::string challenge_s256(std::string_view verifier);
}  // namespace pkce

namespace oauth {

// The settings that hold the built-in desktop client; empty texts mean that this
// installation has none.
inline constexpr std::string_view kBuiltinClientIdSetting = "oauth.googleClientId";
inline constexpr std::string_view kBuiltinClientSecretSetting = "oauth.googleClientSecret";

struct BuiltinClient {
  std::string client_id;
  std::optional<Secret> client_secret;
};

// The built-in client from the two settings' values; none when the id is not a
// non-empty text. An empty or non-text secret is no secret.
std::optional<BuiltinClient> builtin_google_client(const nlohmann::json& client_id,
                                                   const nlohmann::json& client_secret);

// The answer of a token endpoint (or the failure to get one).
struct TokenFailure {
  std::optional<std::string> server_error;  // the "error" code of an error answer
  bool request_failed = false;              // transport failure or a redirect answer
  std::string detail;
};

OAuthErrorKind map_token_error(const TokenFailure& failure);

// The operation error of a failed sign-in step. For a refresh, a refused client also means
// that the account must be reconnected.
kernel::ApiError api_error(OAuthErrorKind kind, bool refresh);

// Reads a 2xx token answer: "access_token" and "token_type" required; "refresh_token",
// "expires_in" and the space-separated "scope" when present.
std::expected<TokenSet, TokenFailure> token_set(std::string_view body);

}  // namespace oauth

// One sign-in attempt: a listener on 127.0.0.1, its redirect URL, the authorization URL
// to open, the state and the PKCE verifier. Dropping it closes the listener.
class LoopbackFlow {
 public:
  static std::expected<LoopbackFlow, OAuthError> start(const asio::any_io_executor& executor,
                                                       const OAuthConfig& config);

  LoopbackFlow(LoopbackFlow&&) noexcept;
  LoopbackFlow& operator=(LoopbackFlow&&) noexcept;
  ~LoopbackFlow();

  const std::string& redirect_url() const;
  const std::string& authorize_url() const;
  const std::string& state() const;

  // Serves the listener until a redirect ends the flow or `limit` passes (kTimedOut).
  asio::awaitable<std::expected<Secret, OAuthError>> wait_for_code(std::chrono::milliseconds limit);

  // The answer to one request (its target, none when the request did not read), and
  // the end of the flow when the request ends it.
  struct Handled {
    std::string response;
    std::optional<std::expected<Secret, OAuthError>> end;
  };
  Handled handle(std::optional<std::string_view> target) const;

  // Closes the listener and pairs the code with the redirect and the verifier.
  Redeem into_redeem(Secret code) &&;

  // Closes the listener and every connection now, on the flow's strand; dropping the flow
  // closes them only later. Nothing to do for a flow already consumed.
  asio::awaitable<void> close();

  struct Inner;

 private:
  explicit LoopbackFlow(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};

}  // namespace orvel::net
