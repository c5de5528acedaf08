// OAuth back-ends of the sign-in host: the interface through which it runs a consent,
// refreshes an access token and learns which mailbox a token belongs to; its Google form
// (browser consent over a loopback listener with PKCE, token requests at Google's token
// endpoint, Gmail's profile for the address); the Google scope lists; and the reader of a
// downloaded client file.
//
//   auto google = GoogleOAuth::create(OAuthClient{id, Secret(secret)});
//   auto grant = co_await (*google)->authorize(false, std::nullopt, shell, cancel, progress);
//   auto address = co_await (*google)->profile_address(grant->access_token);
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/kernel/auth.h"

namespace orvel::net::client {
class ApiClient;
}

namespace orvel::runtime {

using kernel::ApiError;
using kernel::AuthProgress;
using kernel::AuthResult;
using kernel::CancelToken;
using kernel::OAuthClientRef;
using kernel::Secret;
using kernel::ShellHost;

// What a consent gives: always with a refresh token.
struct TokenGrant {
  Secret access_token;
  std::optional<std::chrono::milliseconds> expires_in;
  Secret refresh_token;
  std::string scope;  // granted scopes joined by single spaces; may be empty
};

struct RefreshedToken {
  Secret access_token;
  std::optional<std::chrono::milliseconds> expires_in;
  std::optional<Secret> rotated_refresh_token;  // only from a provider that rotates them
};

class OAuthBackend {
 public:
  virtual ~OAuthBackend() = default;
  virtual AuthResult<TokenGrant> authorize(bool read_only, std::optional<std::string> login_hint,
                                           std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                           std::shared_ptr<AuthProgress> progress) = 0;
  virtual AuthResult<RefreshedToken> refresh(Secret refresh_token) = 0;
  virtual AuthResult<std::string> profile_address(Secret access_token) = 0;
  virtual OAuthClientRef client_ref() const = 0;
  // Runs refresh unless the provider rotates refresh tokens.
  virtual AuthResult<RefreshedToken> refresh_rotating(Secret refresh_token);
};

// One OAuth client; its secret is wiped when dropped.
struct OAuthClient {
  std::string client_id;
  std::optional<Secret> client_secret;

  // A client file as Google Cloud offers it: "installed" (or, without it, "web") holding a
  // string "client_id". INTERNAL "oauth client missing" / "oauth client invalid".
  static std::expected<OAuthClient, ApiError> from_file(const std::filesystem::path& path);
};

// Where Google's sign-in and Gmail live. Requests that carry a client secret, a code or a
// token go only to https origins, or to a loopback address (the tests' fake server).
struct GoogleOAuthEndpoints {
  std::string authorization;
  std::string token;
  std::string gmail;  // the Gmail API origin; the profile is under "/gmail/v1/users/me/"
  static GoogleOAuthEndpoints defaults();
  // All three at one origin, as the fake Google server serves them.
  static GoogleOAuthEndpoints at(std::string_view origin);
};

// A token's lifetime from the seconds a provider gave; none when absent or too large.
std::optional<std::chrono::milliseconds> token_lifetime(std::optional<std::uint64_t> seconds);

// True for an https URL, or an http URL whose host is a loopback address.
bool secure_endpoint(std::string_view url);

class GoogleOAuth final : public OAuthBackend {
 public:
  static constexpr std::chrono::seconds kConsentWait{300};

  // Builds the token and API clients; their error, or INTERNAL "oauth setup failed" when an
  // endpoint is neither https nor loopback.
  static std::expected<std::shared_ptr<GoogleOAuth>, ApiError> create(
      OAuthClient client, GoogleOAuthEndpoints endpoints = GoogleOAuthEndpoints::defaults(),
      std::chrono::milliseconds consent_wait = kConsentWait);

  AuthResult<TokenGrant> authorize(bool read_only, std::optional<std::string> login_hint,
                                   std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                   std::shared_ptr<AuthProgress> progress) override;
  AuthResult<RefreshedToken> refresh(Secret refresh_token) override;
  AuthResult<std::string> profile_address(Secret access_token) override;
  OAuthClientRef client_ref() const override { return {OAuthClientRef::Embedded{}}; }

  const OAuthClient& client() const { return client_; }
  const GoogleOAuthEndpoints& endpoints() const { return endpoints_; }

 private:
  GoogleOAuth(OAuthClient client, GoogleOAuthEndpoints endpoints,
              std::chrono::milliseconds consent_wait,
              std::shared_ptr<net::client::ApiClient> token_http,
              std::shared_ptr<net::client::ApiClient> api_http);

  OAuthClient client_;
  GoogleOAuthEndpoints endpoints_;
  std::chrono::milliseconds consent_wait_;
  std::shared_ptr<net::client::ApiClient> token_http_;
  std::shared_ptr<net::client::ApiClient> api_http_;
};

// The back-end of a build without any client: every call fails with INTERNAL "oauth client
// not configured".
class UnconfiguredOAuth final : public OAuthBackend {
 public:
  AuthResult<TokenGrant> authorize(bool, std::optional<std::string>, std::shared_ptr<ShellHost>,
                                   CancelToken, std::shared_ptr<AuthProgress>) override;
  AuthResult<RefreshedToken> refresh(Secret) override;
  AuthResult<std::string> profile_address(Secret) override;
  OAuthClientRef client_ref() const override { return {OAuthClientRef::Embedded{}}; }
};

using BackendFactory =
    std::function<std::expected<std::shared_ptr<OAuthBackend>, ApiError>(OAuthClient)>;

// HTTP clients that may reach loopback over plain http, for endpoints that are loopback.
std::expected<std::shared_ptr<net::client::ApiClient>, ApiError> oauth_http(
    std::chrono::milliseconds timeout, bool allow_loopback_http);

namespace auth_host {

// The factory the host uses for the user's own client: GoogleOAuth::create at `endpoints`.
BackendFactory google_backend_factory(
    const GoogleOAuthEndpoints& endpoints = GoogleOAuthEndpoints::defaults());

// The OpenID scopes, then the Google API scopes of read-only (7 in all) or full (10) access.
std::vector<std::string> scopes(bool read_only);

// Whether a granted scope text allows writing: "gmail.modify" or the full-mailbox scope.
bool can_write(std::string_view granted_scope);

}  // namespace auth_host

// Gmail's users.getProfile for "me" with the token as bearer: its "emailAddress".
asio::awaitable<std::expected<std::string, ApiError>> fetch_profile_address(
    const net::client::ApiClient& http, std::string_view gmail_origin, const Secret& access_token);

}  // namespace orvel::runtime
