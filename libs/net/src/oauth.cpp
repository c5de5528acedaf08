// OAuth configuration, the authorization and token requests, PKCE, and the reading and
// classification of token-endpoint answers.
#include "orvel/net/oauth.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "orvel/base/base64.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/peer_answer.h"

namespace orvel::net {
namespace {

constexpr std::string_view kOauthLog = "orvel_net::oauth";
constexpr std::string_view kGoogleAuthorization = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr std::string_view kGoogleToken = "https://oauth2.googleapis.com/token";

OAuthError error(OAuthErrorKind kind, std::string detail = {}) {
  return OAuthError{kind, std::move(detail)};
}

// The token endpoint's answers are the provider's text, read as its other answers are
// (contract::peer_answer): no answer names one of two tokens or codes.
// Members are read as whatever JSON they hold; their kinds are checked where they are used.
struct TokenAnswer {
  std::optional<contract::AnyValue> access_token;
  std::optional<contract::AnyValue> token_type;
  std::optional<contract::AnyValue> refresh_token;
  std::optional<contract::AnyValue> expires_in;
  std::optional<contract::AnyValue> scope;
};
// Each member is optional to the reader, so an answer without access_token still parses; token_set
// is what refuses it. The description is built once, on first use.
ORVEL_CONTRACT_TYPE(TokenAnswer) {
  constexpr auto kOptional = contract::Presence::kOptional;
  static const contract::TypeInfo info =
      contract::peer_answer<TokenAnswer>("TokenAnswer")
          .field("access_token", &TokenAnswer::access_token, kOptional)
          .field("token_type", &TokenAnswer::token_type, kOptional)
          .field("refresh_token", &TokenAnswer::refresh_token, kOptional)
          .field("expires_in", &TokenAnswer::expires_in, kOptional)
          .field("scope", &TokenAnswer::scope, kOptional)
          .build();
  return info;
}

struct TokenErrorAnswer {
  // Held as any JSON: an error that is not a string still parses, and exchange then leaves
  // server_error unset, which maps to kTokenResponse.
  std::optional<contract::AnyValue> error;
};
ORVEL_CONTRACT_TYPE(TokenErrorAnswer) {
  static const contract::TypeInfo info =
      contract::peer_answer<TokenErrorAnswer>("TokenErrorAnswer")
          .field("error", &TokenErrorAnswer::error, contract::Presence::kOptional)
          .build();
  return info;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& scope : scopes) out += (out.empty() ? "" : " ") + scope;
  return out;
}

}  // namespace

namespace pkce {

// Hashes the verifier's text as it is later sent and encodes the 32 raw digest bytes, not their
// hex form. The server repeats this on the code_verifier of the token request and compares.
std::string challenge_s256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base::base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace pkce

std::expected<OAuthConfig, OAuthError> OAuthConfig::make(std::string client_id,
                                                         std::string_view authorization_endpoint,
                                                         std::string_view token_endpoint,
                                                         std::optional<Secret> client_secret,
                                                         std::vector<std::string> scopes) {
  auto authorization = base::url::parse(authorization_endpoint);
  auto token = base::url::parse(token_endpoint);
  if (!authorization || !token)
    return std::unexpected(error(OAuthErrorKind::kConfiguration, "endpoint"));
  // The values are matched to members by position; the empty braces stand for extra_params, which
  // google() fills in afterwards.
  return OAuthConfig{
      std::move(client_id),    std::move(*authorization), std::move(*token), std::move(scopes), {},
      std::move(client_secret)};
}

std::expected<OAuthConfig, OAuthError> OAuthConfig::google(std::string client_id,
                                                           std::optional<Secret> client_secret,
                                                           std::vector<std::string> scopes) {
  auto config = make(std::move(client_id), kGoogleAuthorization, kGoogleToken,
                     std::move(client_secret), std::move(scopes));
  // Offline access asks Google for a refresh token, and the consent prompt makes a repeated
  // sign-in return one again.
  if (config) config->extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  return config;
}

// An absent redirect is allowed and leaves redirect_uri out of the authorize URL; one that does
// not parse is an error.
std::expected<OAuthClient, OAuthError> OAuthConfig::client(
    std::optional<std::string_view> redirect_url) const {
  std::optional<base::url::Url> redirect;
  if (redirect_url) {
    redirect = base::url::parse(*redirect_url);
    if (!redirect) return std::unexpected(error(OAuthErrorKind::kConfiguration, "redirect url"));
  }
  return OAuthClient(*this, std::move(redirect));
}

// Adds the parameters to whatever query the endpoint already has: a=1 becomes
// a=1&response_type=code and so on. Names and values are form-encoded; extra_params come last and
// do not replace earlier entries of the same name.
std::string OAuthClient::authorize_url(std::string_view state,
                                       std::string_view pkce_challenge) const {
  std::vector<std::pair<std::string, std::string>> params = {{"response_type", "code"},
                                                             {"client_id", config_.client_id}};
  if (redirect_) params.emplace_back("redirect_uri", base::url::serialize(*redirect_));
  params.emplace_back("state", std::string(state));
  if (!config_.scopes.empty()) params.emplace_back("scope", join_scopes(config_.scopes));
  params.emplace_back("code_challenge", std::string(pkce_challenge));
  params.emplace_back("code_challenge_method", "S256");
  for (const auto& extra : config_.extra_params) params.push_back(extra);
  auto target = config_.authorization_endpoint;
  std::string query = target.query.value_or("");
  for (const auto& [name, value] : params) {
    query += (query.empty() ? "" : "&") + base::url::form_encode(name) + "=" +
             base::url::form_encode(value);
  }
  target.query = query;
  return base::url::serialize(target);
}

// With a client secret, the client identifies itself through the Authorization header and
// client_id stays out of the body; without one, client_id goes into the body, as for a public
// client.
Request OAuthClient::form_request(
    std::initializer_list<std::pair<std::string_view, std::string_view>> fields) const {
  // Codes, verifiers, tokens and the client's secret are written once into room reserved up
  // front, so that no growth of the texts leaves a copy of them in freed memory.
  const bool basic = config_.client_secret.has_value();
  std::size_t room =
      basic ? 0 : std::string_view("&client_id=").size() + 3 * config_.client_id.size();
  // Form encoding turns a byte into at most three, and the 2 covers the & and the =. For code with
  // the value a/b this reserves 4 + 2 + 9 = 15, while &code=a%2Fb needs 11.
  for (const auto& [name, value] : fields) room += name.size() + 2 + 3 * value.size();
  std::string body;
  body.reserve(room);
  auto add = [&body](std::string_view name, std::string_view value) {
    if (!body.empty()) body += '&';
    body += name;
    body += '=';
    base::url::append_form_encoded(body, value);
  };
  for (const auto& [name, value] : fields) add(name, value);
  Request request;
  request.method = "POST";
  request.url = base::url::serialize(config_.token_endpoint);
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                     {"Accept", "application/json"}};
  if (basic) {
    std::string credentials;
    credentials.reserve(3 * (config_.client_id.size() + config_.client_secret->size()) + 1);
    // Id and secret are encoded separately before they are joined, so a colon inside either cannot
    // be taken for the separator.
    base::url::append_form_encoded(credentials, config_.client_id);
    credentials += ':';
    base::url::append_form_encoded(credentials, config_.client_secret->view());
    std::string authorization;
    // Base64 turns each started group of three bytes into four characters: 10 bytes need (10 + 2)
    // / 3 * 4 = 16.
    authorization.reserve(std::string_view("Basic ").size() + (credentials.size() + 2) / 3 * 4);
    authorization += "Basic ";
    base::append_base64(authorization, credentials);
    // Wiped by hand, since the string's destructor would free the secret as it stands.
    wipe(credentials);
    request.headers.emplace_back("Authorization", std::move(authorization));
  } else {
    add("client_id", config_.client_id);
  }
  request.body = std::move(body);
  return request;
}

// redirect_uri must repeat the value of the authorization request, and code_verifier must be the
// text behind its challenge, or the server refuses the code.
Request OAuthClient::token_request(const Redeem& redeem) const {
  return form_request({{"grant_type", "authorization_code"},
                       {"code", redeem.code.view()},
                       {"redirect_uri", redeem.redirect_uri},
                       {"code_verifier", redeem.pkce_verifier.view()}});
}

Request OAuthClient::refresh_request(const Secret& refresh_token) const {
  return form_request({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token.view()}});
}

// Sends the request and sorts the answer into tokens or a TokenFailure, which map_token_error
// turns into the error kind. A failed send and a 3xx status set request_failed and end as
// kTransport; a 2xx body goes to token_set; any other status is read for an OAuth error code.
asio::awaitable<std::expected<TokenSet, OAuthError>> OAuthClient::exchange(
    const client::ApiClient& http, Request request) const {
  auto answer = co_await http.send(std::move(request));
  oauth::TokenFailure failure;
  if (!answer) {
    failure.request_failed = true;
    failure.detail = answer.error().detail;
  } else if (answer->status >= 300 && answer->status <= 399) {
    failure.request_failed = true;
    failure.detail = "redirect";
  } else if (answer->status >= 200 && answer->status <= 299) {
    auto tokens = oauth::token_set(answer->body);
    // The body can hold the tokens in plain text, so it is wiped whether or not token_set could
    // read it.
    wipe(answer->body);
    if (tokens) co_return std::move(*tokens);
    failure = tokens.error();
  } else {
    auto read = contract::from_text<TokenErrorAnswer>(answer->body);
    // An HTML page sent by a proxy with status 502 lands here and ends as kTokenResponse, not as a
    // transport failure.
    if (!read) {
      failure.detail = "unreadable error answer";
    } else if (read->error && read->error->json().is_string()) {
      failure.server_error = read->error->json().get<std::string>();
    }
  }
  co_return std::unexpected(error(oauth::map_token_error(failure), failure.detail));
}

asio::awaitable<std::expected<TokenSet, OAuthError>> OAuthClient::redeem(
    const client::ApiClient& http, Redeem redeem) const {
  co_return co_await exchange(http, token_request(redeem));
}

asio::awaitable<std::expected<TokenSet, OAuthError>> OAuthClient::refresh(
    const client::ApiClient& http, Secret refresh_token) const {
  co_return co_await exchange(http, refresh_request(refresh_token));
}

namespace oauth {

// None unless the id is a non-empty string. A missing or empty secret still gives a client, one
// without a secret.
std::optional<BuiltinClient> builtin_google_client(const nlohmann::json& client_id,
                                                   const nlohmann::json& client_secret) {
  if (!client_id.is_string() || client_id.get_ref<const std::string&>().empty())
    return std::nullopt;
  BuiltinClient client{client_id.get<std::string>(), std::nullopt};
  if (client_secret.is_string() && !client_secret.get_ref<const std::string&>().empty()) {
    client.client_secret = Secret(client_secret.get<std::string>());
  }
  return client;
}

// A code from the server decides before request_failed is looked at. Codes other than the three
// named, such as invalid_request, count as a bad token response; without a code, request_failed
// alone separates transport errors from unreadable answers.
OAuthErrorKind map_token_error(const TokenFailure& failure) {
  if (failure.server_error) {
    const auto& code = *failure.server_error;
    if (code == "invalid_grant") {
      log::info(kOauthLog, "oauth: invalid_grant");
      return OAuthErrorKind::kInvalidGrant;
    }
    if (code == "invalid_client" || code == "unauthorized_client") {
      log::info(kOauthLog, "oauth: invalid_client");
      return OAuthErrorKind::kInvalidClient;
    }
    return OAuthErrorKind::kTokenResponse;
  }
  return failure.request_failed ? OAuthErrorKind::kTransport : OAuthErrorKind::kTokenResponse;
}

// Needs access_token and token_type as strings; the other members are taken when usable and passed
// over otherwise, so a bad expires_in does not cost the tokens.
std::expected<TokenSet, TokenFailure> token_set(std::string_view body) {
  auto unreadable = [] {
    return std::unexpected(TokenFailure{std::nullopt, false, "unreadable token answer"});
  };
  auto read = contract::from_text<TokenAnswer>(body);
  if (!read) return unreadable();
  // Gives a pointer into the parsed answer rather than a copy, so that the code below can wipe or
  // move the very text it holds.
  auto text = [](std::optional<contract::AnyValue>& member) -> std::string* {
    if (!member || !member->json().is_string()) return nullptr;
    return &member->json().get_ref<std::string&>();
  };
  std::string* access_token = text(read->access_token);
  if (!access_token || !text(read->token_type)) return unreadable();
  TokenSet tokens;
  tokens.access_token = Secret(std::string(*access_token));
  wipe(*access_token);
  // An empty refresh token is no token: stored, it would replace a working grant with one that
  // can never refresh.
  if (std::string* refresh = text(read->refresh_token); refresh && !refresh->empty()) {
    // Taken over, not copied: the parsed answer is freed without a wipe.
    tokens.refresh_token = Secret(std::move(*refresh));
  }
  // A number written as a string, a negative number or a fraction leaves expires_in unset.
  if (read->expires_in && read->expires_in->json().is_number_unsigned()) {
    tokens.expires_in = read->expires_in->json().get<std::uint64_t>();
  }
  if (const std::string* scope = text(read->scope)) {
    // Splits at spaces and skips empty pieces: for a, two spaces and b, the pass with start 2
    // finds end 2 and pushes nothing, so the result is a and b.
    std::size_t start = 0;
    while (start < scope->size()) {
      auto end = scope->find(' ', start);
      if (end == std::string::npos) end = scope->size();
      if (end > start) tokens.scopes.push_back(scope->substr(start, end - start));
      start = end + 1;
    }
  }
  return tokens;
}

// The texts depend on the kind and never carry the server's own words. kTransport leaves the
// switch and gets the offline error at the end, as would a value outside the enum.
kernel::ApiError api_error(OAuthErrorKind kind, bool refresh) {
  using kernel::ApiError;
  using kernel::ErrorCode;
  switch (kind) {
    case OAuthErrorKind::kConfiguration:
    case OAuthErrorKind::kListener:
      return ApiError(ErrorCode::kInternal, "oauth setup failed");
    case OAuthErrorKind::kTimedOut:
      return ApiError(ErrorCode::kCancelled, "cancelled");
    case OAuthErrorKind::kStateMismatch:
    case OAuthErrorKind::kTokenResponse:
      return ApiError(ErrorCode::kValidationFailed, "oauth flow failed");
    case OAuthErrorKind::kConsentDenied:
      return ApiError(ErrorCode::kPermissionDenied, "consent denied");
    case OAuthErrorKind::kServerUnavailable:
      return ApiError(ErrorCode::kProviderUnavailable, "authorization server unavailable", true);
    case OAuthErrorKind::kInvalidGrant:
      return ApiError(ErrorCode::kAuthReauthRequired, "reconnect required");
    // The code is the same either way; refresh changes only the text, as reconnecting makes sense
    // just where a connection existed.
    case OAuthErrorKind::kInvalidClient:
      return ApiError(ErrorCode::kAuthReauthRequired,
                      refresh ? "reconnect required" : "oauth client refused");
    case OAuthErrorKind::kTransport:
      break;
  }
  return ApiError(ErrorCode::kOffline, "network error", true);
}

}  // namespace oauth
}  // namespace orvel::net
