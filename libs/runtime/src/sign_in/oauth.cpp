/*
 * Signs a user in to Google and trades refresh tokens for access tokens. GoogleOAuth::create
 * checks the endpoints and builds two HTTP clients, one for token requests and one for the profile
 * lookup; authorize then runs the browser consent through a loopback listener and redeems the
 * code, while refresh needs no browser. UnconfiguredOAuth takes the same place and answers each
 * call with an error. The scope helpers decide what is asked for and whether a granted scope
 * string allows writing.
 */
#include "orvel/runtime/oauth.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <fstream>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/secret.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/url.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/peer_answer.h"
#include "orvel/kernel/race.h"
#include "orvel/net/client.h"
#include "orvel/net/oauth.h"

namespace orvel::runtime {
namespace {

using kernel::AuthStep;
using kernel::AuthStepKind;
using kernel::ErrorCode;

constexpr std::string_view kScopePrefix = "https://www.googleapis.com/auth/";
constexpr std::string_view kFullMailScope = "https://mail.google.com/";

ApiError setup_failed() { return ApiError(ErrorCode::kInternal, "oauth setup failed"); }

// Puts one space between parts, so "openid" and "email" become "openid email" and an empty list
// gives an empty string. can_write splits such a string again.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
  return out;
}

}  // namespace

AuthResult<RefreshedToken> OAuthBackend::refresh_rotating(Secret refresh_token) {
  co_return co_await refresh(std::move(refresh_token));
}

std::expected<OAuthClient, ApiError> OAuthClient::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(ApiError(ErrorCode::kInternal, "oauth client missing"));
  // Read on the file's own stream, so that a read error (a folder in the file's place) marks
  // it; copying its buffer into another stream would hide that error as an empty text.
  std::string text;
  std::array<char, 65536> chunk{};
  // The last read of a file usually comes up short and fails the stream, yet its bytes count;
  // gcount keeps them. A file of 70,000 bytes gives 65,536, then 4,464, then a read of 0 that ends
  // the loop.
  while (in.read(chunk.data(), chunk.size()) || in.gcount() > 0) {
    text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Only bad() marks a real read error here, as reaching the end of the file sets the fail bit on
  // a successful run too.
  if (in.bad()) return std::unexpected(ApiError(ErrorCode::kInternal, "oauth client missing"));
  const ApiError invalid(ErrorCode::kInternal, "oauth client invalid");
  // A key given twice does not parse: the file must not name one of two clients or secrets.
  auto read = contract::from_outside_text<contract::AnyValue>(text);
  if (!read || !read->json().is_object()) return std::unexpected(invalid);
  const nlohmann::json& doc = read->json();
  auto section = doc.find("installed");
  // "web" is tried only when "installed" is absent. An "installed" entry that is not an object
  // makes the file invalid, even with a good "web" entry beside it.
  if (section == doc.end()) section = doc.find("web");
  if (section == doc.end() || !section->is_object()) return std::unexpected(invalid);
  const auto id = section->find("client_id");
  if (id == section->end() || !id->is_string()) return std::unexpected(invalid);
  OAuthClient client{id->get<std::string>(), std::nullopt};
  // The secret is optional: a missing one, or one that is not a string, leaves the client without
  // a secret and does not fail the load.
  if (auto secret = section->find("client_secret");
      secret != section->end() && secret->is_string()) {
    client.client_secret = Secret(secret->get<std::string>());
  }
  return client;
}

GoogleOAuthEndpoints GoogleOAuthEndpoints::defaults() {
  return {"https://accounts.google.com/o/oauth2/v2/auth", "https://oauth2.googleapis.com/token",
          "https://gmail.googleapis.com"};
}

GoogleOAuthEndpoints GoogleOAuthEndpoints::at(std::string_view origin) {
  const std::string base(origin);
  return {base + "/o/oauth2/v2/auth", base + "/token", base};
}

bool secure_endpoint(std::string_view url) {
  auto parsed = base::url::parse(url);
  if (!parsed || !parsed->host) return false;
  if (parsed->scheme == "https") return true;
  const std::string& host = parsed->host->text;
  return parsed->scheme == "http" &&
         (host == "localhost" || host == "[::1]" || host.starts_with("127."));
}

// allow_loopback_http only lifts the https-only rule of the client and does not look at hosts, so
// the caller must have run its endpoints through secure_endpoint first, as create does.
std::expected<std::shared_ptr<net::client::ApiClient>, ApiError> oauth_http(
    std::chrono::milliseconds timeout, bool allow_loopback_http) {
  auto client = net::client::api_client({.timeout = timeout,
                                         .connect_timeout = std::chrono::seconds(10),
                                         .user_agent = "orvel/0.1.0",
                                         .https_only = !allow_loopback_http,
                                         .gzip = true,
                                         .ca_file = {}});
  if (!client) return std::unexpected(net::to_api_error(client.error()));
  return std::move(*client);
}

GoogleOAuth::GoogleOAuth(OAuthClient client, GoogleOAuthEndpoints endpoints,
                         std::chrono::milliseconds consent_wait,
                         std::shared_ptr<net::client::ApiClient> token_http,
                         std::shared_ptr<net::client::ApiClient> api_http)
    : client_(std::move(client)),
      endpoints_(std::move(endpoints)),
      consent_wait_(consent_wait),
      token_http_(std::move(token_http)),
      api_http_(std::move(api_http)) {}

std::expected<std::shared_ptr<GoogleOAuth>, ApiError> GoogleOAuth::create(
    OAuthClient client, GoogleOAuthEndpoints endpoints, std::chrono::milliseconds consent_wait) {
  for (const auto* url : {&endpoints.authorization, &endpoints.token, &endpoints.gmail}) {
    if (!secure_endpoint(*url)) {
      log::warn(log_target::kAuthHost, "oauth: endpoint refused: neither https nor loopback");
      return std::unexpected(setup_failed());
    }
  }
  // The authorization URL is left out because the browser opens it, not these clients. One http
  // endpoint among the other two relaxes both clients.
  const bool loopback =
      !endpoints.token.starts_with("https:") || !endpoints.gmail.starts_with("https:");
  ORVEL_TRY(auto token_http, oauth_http(std::chrono::seconds(30), loopback));
  ORVEL_TRY(auto api_http, oauth_http(std::chrono::seconds(120), loopback));
  return std::shared_ptr<GoogleOAuth>(new GoogleOAuth(std::move(client), std::move(endpoints),
                                                      consent_wait, std::move(token_http),
                                                      std::move(api_http)));
}

AuthResult<TokenGrant> GoogleOAuth::authorize(bool read_only, std::optional<std::string> login_hint,
                                              std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                              std::shared_ptr<AuthProgress> progress) {
  auto config =
      net::OAuthConfig::make(client_.client_id, endpoints_.authorization, endpoints_.token,
                             client_.client_secret, auth_host::scopes(read_only));
  if (!config) co_return std::unexpected(net::oauth::api_error(config.error().kind, false));
  // Google issues a refresh token only for offline access, and for an account that has consented
  // before only when consent is asked again. Without these two parameters the check for a refresh
  // token below could fail on a repeated sign-in.
  config->extra_params = {{"access_type", "offline"}, {"prompt", "consent"}};
  if (login_hint) config->extra_params.emplace_back("login_hint", *login_hint);
  auto flow = net::LoopbackFlow::start(co_await asio::this_coro::executor, *config);
  if (!flow) co_return std::unexpected(net::oauth::api_error(flow.error().kind, false));

  // The listener is closed before any answer goes back, so a late redirect finds no one.
  auto attempt = [&]() -> AuthResult<TokenGrant> {
    // The progress sink is optional: a caller with nobody watching passes none.
    const auto tell = [&progress](AuthStepKind kind) {
      if (progress) progress->emit(AuthStep{kind, {}});
    };
    tell(AuthStepKind::kOpeningBrowser);
    if (auto opened = shell->open_url(flow->authorize_url()); !opened) {
      co_return std::unexpected(opened.error());
    }
    tell(AuthStepKind::kWaitingForConsent);
    using namespace asio::experimental::awaitable_operators;
    // The first to finish wins: index 0 holds the outcome of the wait for the code, an error
    // included, and index 1 means that the cancel token fired.
    auto raced = co_await kernel::on_strand(flow->wait_for_code(consent_wait_) || cancel.wait());
    if (raced.index() == 1) {
      log::info(log_target::kAuthHost, "oauth: consent wait cancelled");
      co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
    }
    auto code = std::get<0>(std::move(raced));
    if (!code) co_return std::unexpected(net::oauth::api_error(code.error().kind, false));

    tell(AuthStepKind::kExchanging);
    co_await flow->close();
    auto redeem = std::move(*flow).into_redeem(std::move(*code));
    // The token request has to repeat the redirect address used for the authorization, so the
    // client is built with the one that the flow carried over.
    auto client = config->client(redeem.redirect_uri);
    if (!client)
      co_return std::unexpected(net::oauth::api_error(net::OAuthErrorKind::kTokenResponse, false));
    auto tokens = co_await client->redeem(*token_http_, std::move(redeem));
    if (!tokens) co_return std::unexpected(net::oauth::api_error(tokens.error().kind, false));
    auto& refresh_token = tokens->refresh_token;
    // A grant without a refresh token would stop working when its access token expires, so the
    // sign-in fails here instead of handing out half a grant.
    if (!refresh_token) {
      co_return std::unexpected(ApiError(ErrorCode::kValidationFailed, "no refresh token issued"));
    }
    co_return TokenGrant{std::move(tokens->access_token), token_lifetime(tokens->expires_in),
                         std::move(*refresh_token), join(tokens->scopes)};
  };
  // The lambda refers to locals by reference, which holds because it is awaited at once in this
  // frame. Each co_return inside it still leads to the close below; after a redeemed code that is
  // the second close, on a flow that into_redeem has consumed, so close must put up with both.
  auto result = co_await attempt();
  co_await flow->close();
  co_return result;
}

AuthResult<RefreshedToken> GoogleOAuth::refresh(Secret refresh_token) {
  // A refresh without a scope keeps the scopes first granted, so the list is left empty. The
  // client is also built without a redirect address, since no browser takes part.
  auto config = net::OAuthConfig::make(client_.client_id, endpoints_.authorization,
                                       endpoints_.token, client_.client_secret, {});
  if (!config) co_return std::unexpected(net::oauth::api_error(config.error().kind, true));
  auto client = config->client(std::nullopt);
  if (!client) co_return std::unexpected(net::oauth::api_error(client.error().kind, true));
  auto tokens = co_await client->refresh(*token_http_, std::move(refresh_token));
  if (!tokens) co_return std::unexpected(net::oauth::api_error(tokens.error().kind, true));
  // Google does not rotate refresh tokens; one in the answer is dropped (and wiped).
  co_return RefreshedToken{std::move(tokens->access_token), token_lifetime(tokens->expires_in),
                           std::nullopt};
}

AuthResult<std::string> GoogleOAuth::profile_address(Secret access_token) {
  co_return co_await fetch_profile_address(*api_http_, endpoints_.gmail, access_token);
}

AuthResult<TokenGrant> UnconfiguredOAuth::authorize(bool, std::optional<std::string>,
                                                    std::shared_ptr<ShellHost>, CancelToken,
                                                    std::shared_ptr<AuthProgress>) {
  co_return std::unexpected(ApiError(ErrorCode::kInternal, "oauth client not configured"));
}

AuthResult<RefreshedToken> UnconfiguredOAuth::refresh(Secret) {
  co_return std::unexpected(ApiError(ErrorCode::kInternal, "oauth client not configured"));
}

AuthResult<std::string> UnconfiguredOAuth::profile_address(Secret) {
  co_return std::unexpected(ApiError(ErrorCode::kInternal, "oauth client not configured"));
}

std::optional<std::chrono::milliseconds> token_lifetime(std::optional<std::uint64_t> seconds) {
  // A missing lifetime and one too large for milliseconds both come back empty. The limit is
  // 9,223,372,036,854,775 seconds; a lifetime of 3599 becomes 3,599,000 ms.
  if (!seconds || *seconds > static_cast<std::uint64_t>(INT64_MAX / 1000)) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(*seconds) * 1000);
}

namespace auth_host {

BackendFactory google_backend_factory(const GoogleOAuthEndpoints& endpoints) {
  // The endpoints are captured by copy, since the factory may be called after the caller's
  // reference is gone.
  return [endpoints](OAuthClient client) -> std::expected<std::shared_ptr<OAuthBackend>, ApiError> {
    ORVEL_TRY(auto backend, GoogleOAuth::create(std::move(client), endpoints));
    return std::shared_ptr<OAuthBackend>(std::move(backend));
  };
}

// Read-only asks for seven scopes: three for identity and four prefixed read scopes. Otherwise ten
// are asked for: the same three, the full mail scope and six prefixed ones.
std::vector<std::string> scopes(bool read_only) {
  std::vector<std::string> out = {"openid", "email", "profile"};
  auto api = [&](std::string_view name) { out.push_back(std::string(kScopePrefix) += name); };
  if (read_only) {
    for (auto name :
         {"gmail.readonly", "contacts.readonly", "contacts.other.readonly", "calendar.readonly"}) {
      api(name);
    }
    return out;
  }
  out.emplace_back(kFullMailScope);
  for (auto name : {"gmail.modify", "gmail.settings.basic", "contacts.readonly",
                    "contacts.other.readonly", "calendar.readonly", "calendar.events"}) {
    api(name);
  }
  return out;
}

bool can_write(std::string_view granted_scope) {
  const std::string modify = std::string(kScopePrefix) + "gmail.modify";
  for (const auto piece : base::split_unicode_space(granted_scope)) {
    // Whole pieces are compared, so a longer name that merely begins with the modify scope does
    // not count. gmail.settings.basic or gmail.readonly alone gives false.
    if (piece == modify || piece == kFullMailScope) return true;
  }
  return false;
}

}  // namespace auth_host

namespace {

// Google's profile answer, read as its other answers are: keys it does not need are skipped
// whatever they hold, and only "emailAddress" given twice fails (the mailbox must not be one
// of two addresses).
struct ProfileAnswer {
  // Held as any JSON value, so that an address of the wrong type passes the parser and is turned
  // down by the string check in fetch_profile_address.
  std::optional<contract::AnyValue> email_address;
};
ORVEL_CONTRACT_TYPE(ProfileAnswer) {
  static const contract::TypeInfo info =
      contract::peer_answer<ProfileAnswer>("ProfileAnswer")
          .field("emailAddress", &ProfileAnswer::email_address, contract::Presence::kOptional)
          .build();
  return info;
}

}  // namespace

// Takes its arguments by reference and view, so the caller must keep them alive until the
// coroutine ends.
asio::awaitable<std::expected<std::string, ApiError>> fetch_profile_address(
    const net::client::ApiClient& http, std::string_view gmail_origin, const Secret& access_token) {
  const ApiError offline(ErrorCode::kOffline, "network error", true);
  net::Request request;
  request.url = std::string(gmail_origin) + "/gmail/v1/users/me/profile";
  // Checked before the bearer header is built, so a refused address never gets the token. The
  // caller sees the same error as for a failed connection.
  if (!secure_endpoint(request.url)) co_return std::unexpected(offline);
  // Emplaced, not copied out of a list whose copies are freed unwiped; the client wipes these.
  request.headers.reserve(2);
  request.headers.emplace_back("Authorization", base::bearer(access_token.view()));
  request.headers.emplace_back("Accept", "application/json");
  // The head first: a refused lookup is refused whatever becomes of its body.
  auto answer = co_await http.open(std::move(request));
  if (!answer) co_return std::unexpected(offline);
  // Any status outside 200 to 299 gives one error, so a 401 for a stale token looks the same to
  // the caller as a 503.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        ApiError(ErrorCode::kProviderUnavailable, "profile request failed", true));
  }
  std::string body;
  for (;;) {
    auto piece = co_await answer->body->next();
    if (!piece) co_return std::unexpected(offline);
    if (!*piece) break;
    body += **piece;
  }
  auto read = contract::from_text<ProfileAnswer>(body);
  if (read && read->email_address && read->email_address->json().is_string()) {
    co_return read->email_address->json().get<std::string>();
  }
  co_return std::unexpected(ApiError(ErrorCode::kProviderUnavailable, "profile unreadable", true));
}

}  // namespace orvel::runtime
