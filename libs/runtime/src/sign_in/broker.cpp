/*
 * Renews Gmail access tokens through a web service, using the orvel key from the secret store as
 * the bearer credential. LateLlmLink forwards to a link that may be bound after construction and
 * gives fixed answers until then. OrvelBrokerOAuth hands consent to its link and does refreshes
 * itself: refresh_with checks key, origin and key binding in that order, posts the token, and
 * passes the collected reply to map_refresh, which turns status and body into tokens or an
 * ApiError. BrokerAccounts counts the accounts issued through this service, or marks them for
 * reconnection, by way of count_broker and retire_broker.
 */
#include "orvel/runtime/broker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "log_targets.h"
#include "orvel/base/expected.h"
#include "orvel/base/json_string.h"
#include "orvel/base/log.h"
#include "orvel/base/secret.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/contract/peer_answer.h"
#include "orvel/net/client.h"

namespace orvel::runtime {
namespace {

using kernel::ErrorCode;

constexpr std::string_view kRefreshPath = "/api/orvel/v1/google/token";

// Errors built here are retryable unless the caller says otherwise, unlike the kAuthReauthRequired
// ones below, which ask the user to act.
ApiError unavailable(std::string message, bool retryable = true) {
  return ApiError(ErrorCode::kProviderUnavailable, std::move(message), retryable);
}

std::string named(std::string_view service, std::string_view words) {
  return std::string(service) + " " + std::string(words);
}

}  // namespace

// The first link that is not null wins and later calls change nothing. Setting null leaves the
// slot open, so a real link can still be bound afterwards.
void LateLlmLink::set(std::shared_ptr<OrvelGmailLink> link) {
  std::lock_guard lock(mutex_);
  if (!link_) link_ = std::move(link);
}

// Returns a copy of the shared pointer, so callers use the link after the mutex is released and
// the link stays alive for as long as they hold the copy. Calling into the link under the lock
// would keep the mutex held for the length of that call.
std::shared_ptr<OrvelGmailLink> LateLlmLink::bound() {
  std::lock_guard lock(mutex_);
  return link_;
}

std::optional<std::string> LateLlmLink::origin() {
  auto link = bound();
  return link ? link->origin() : std::nullopt;
}

// An unbound link counts as having no bound key, which is the answer that makes refresh_with hold
// back the request.
bool LateLlmLink::key_bound() {
  auto link = bound();
  return link && link->key_bound();
}

// Without a link the answer is nullopt, meaning unknown, and not false.
// OrvelBrokerOAuth::authorize stops only on an outright false.
std::optional<bool> LateLlmLink::broker_available() {
  auto link = bound();
  return link ? link->broker_available() : std::nullopt;
}

AuthResult<TokenGrant> LateLlmLink::link_gmail(bool read_only,
                                               std::optional<std::string> login_hint,
                                               std::shared_ptr<ShellHost> shell, CancelToken cancel,
                                               std::shared_ptr<AuthProgress> progress) {
  // The local copy lives in the coroutine frame, so the link outlasts the whole consent flow and
  // the mutex is not held across the co_await.
  auto link = bound();
  if (!link) {
    co_return std::unexpected(
        ApiError(ErrorCode::kUnsupported, named(service_, "is not available here")));
  }
  co_return co_await link->link_gmail(read_only, std::move(login_hint), std::move(shell),
                                      std::move(cancel), std::move(progress));
}

namespace orvel_broker {
namespace {

// The service's refresh reply, read as its other answers are: keys it does not name are
// skipped whatever they hold, and only one of its own keys given twice makes the reply
// unreadable (neither of two tokens or codes is taken).
struct RefreshAnswer {
  // The members are AnyValue so that a value of an unexpected type does not fail the whole read.
  // map_refresh checks each type itself, and can still map an error reply by its status when
  // "error" is, say, a number.
  std::optional<contract::AnyValue> access_token;
  std::optional<contract::AnyValue> expires_in;
  std::optional<contract::AnyValue> refresh_token;
  std::optional<contract::AnyValue> error;
};
ORVEL_CONTRACT_TYPE(RefreshAnswer) {
  constexpr auto kOptional = contract::Presence::kOptional;
  // Built once, on first use; later calls return the same object.
  static const contract::TypeInfo info =
      contract::peer_answer<RefreshAnswer>("RefreshAnswer")
          .field("access_token", &RefreshAnswer::access_token, kOptional)
          .field("expires_in", &RefreshAnswer::expires_in, kOptional)
          .field("refresh_token", &RefreshAnswer::refresh_token, kOptional)
          .field("error", &RefreshAnswer::error, kOptional)
          .build();
  return info;
}

}  // namespace

// Only status 200 can yield a token, and there any malformed field that matters turns the whole
// reply into a retryable "response unreadable". Any other status is mapped from the pair of status
// and error code, so a body that does not parse still gives an error fitting its status.
std::expected<RefreshedToken, ApiError> map_refresh(std::uint16_t status, std::string_view body,
                                                    bool rotating, std::string_view service) {
  auto read = contract::from_text<RefreshAnswer>(body);
  // A member's value, or null when the reply does not read or leaves it out.
  auto member = [&](std::optional<contract::AnyValue> RefreshAnswer::*key) -> nlohmann::json* {
    // Member selection binds looser than the leading star, so this reads as (*read).*key. The
    // returned pointer points into the parsed reply and is valid only while `read` lives.
    if (!read || !(*read.*key)) return nullptr;
    return &(*read.*key)->json();
  };
  // The reply's tokens are copied out as secrets; the parsed texts are wiped on every way out.
  struct WipeTokens {
    // Filled before the status is looked at, so tokens in an error reply are wiped too. The guard
    // is declared after `read` and is therefore destroyed first, while its pointers still hold.
    // Null and non-string members are skipped.
    nlohmann::json* tokens[2];
    ~WipeTokens() {
      for (nlohmann::json* token : tokens) {
        if (token != nullptr && token->is_string()) base::wipe(token->get_ref<std::string&>());
      }
    }
  } wipe_tokens{{member(&RefreshAnswer::access_token), member(&RefreshAnswer::refresh_token)}};
  if (status == 200) {
    const ApiError unreadable = unavailable(named(service, "response unreadable"));
    if (!read) return std::unexpected(unreadable);
    const nlohmann::json* token = member(&RefreshAnswer::access_token);
    // The type test has to come before get_ref, which throws when the value is not a string.
    if (token == nullptr || !token->is_string() || token->get_ref<const std::string&>().empty()) {
      return std::unexpected(unreadable);
    }
    RefreshedToken out{Secret(token->get<std::string>()), std::nullopt, std::nullopt};
    if (const nlohmann::json* expires = member(&RefreshAnswer::expires_in);
        expires != nullptr && !expires->is_null()) {
      // Read as every outside integer is: a number past the signed 64-bit range is no time.
      const auto seconds = contract::json_i64(*expires);
      // Zero is accepted. For example 3600 gives a lifetime of one hour, while -1, or a value
      // json_i64 does not accept, rejects the reply even though its access token was good.
      if (!seconds || *seconds < 0) return std::unexpected(unreadable);
      // A lifetime too long to hold in milliseconds is left out rather than overflowed.
      if (*seconds <= std::numeric_limits<std::int64_t>::max() / 1000) {
        out.expires_in = std::chrono::seconds(*seconds);
      }
    }
    if (const nlohmann::json* refresh = member(&RefreshAnswer::refresh_token);
        refresh != nullptr && !refresh->is_null()) {
      // A token that is no text is no reply of the service, rotating or not.
      if (!refresh->is_string()) return std::unexpected(unreadable);
      // A caller that did not ask for rotation never sees the new token, and an empty string
      // counts as no rotation. In both cases rotated_refresh_token stays empty.
      if (rotating && !refresh->get_ref<const std::string&>().empty()) {
        out.rotated_refresh_token = Secret(refresh->get<std::string>());
      }
    }
    return out;
  }
  // "-" stands for a reply without a textual error code, and "other" for a code outside the list.
  // Text chosen by the peer therefore never reaches the log, and the comparisons below work on a
  // closed set of words.
  std::string reason = "-";
  if (const nlohmann::json* code = member(&RefreshAnswer::error);
      code != nullptr && code->is_string()) {
    const auto& text = code->get_ref<const std::string&>();
    const bool known = text == "invalid_key" || text == "missing_key" ||
                       text == "insufficient_scope" || text == "invalid_grant" ||
                       text == "grant_unknown";
    reason = known ? text : "other";
  }
  log::info(log_target::kBroker, "orvel broker: refresh refused",
            {{"status", status}, {"reason", reason}});
  // Reconnection is demanded only when status and code agree. A 400 with "grant_unknown", for
  // instance, matches none of these branches and ends as the retryable refusal on the last line,
  // so an odd reply does not force the user to sign in.
  if (status == 400 && reason == "invalid_grant") {
    return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired, "reconnect required"));
  }
  if (status == 401 && (reason == "invalid_key" || reason == "missing_key")) {
    return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired, "sign in to orvel again"));
  }
  if (status == 401 && reason == "grant_unknown") {
    return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired,
                                    "this mailbox was disconnected at " + std::string(service)));
  }
  if (status == 403 && reason == "insufficient_scope") {
    return std::unexpected(
        ApiError(ErrorCode::kAuthReauthRequired, "the orvel key cannot refresh Gmail"));
  }
  if (status == 429) {
    return std::unexpected(ApiError(ErrorCode::kRateLimited, named(service, "rate limit"), true));
  }
  if (status >= 500) return std::unexpected(unavailable(named(service, "unavailable")));
  return std::unexpected(unavailable(named(service, "refused the refresh")));
}

// Marks each account issued by kOrvel and returns just those, so the caller knows which ones to
// nudge. An account whose issuing client is unknown compares unequal and is left alone.
std::vector<AccountKey> retire_broker(RuntimeAuthHost& host,
                                      const std::vector<AccountKey>& accounts) {
  std::vector<AccountKey> retired;
  for (AccountKey account : accounts) {
    if (host.issuing_client(account) != OAuthClientKind::kOrvel) continue;
    host.mark_reauth(account);
    retired.push_back(account);
  }
  return retired;
}

std::uint32_t count_broker(RuntimeAuthHost& host, const std::vector<AccountKey>& accounts) {
  std::uint32_t count = 0;
  for (AccountKey account : accounts) {
    // The count stops at the largest 32-bit value instead of wrapping to zero.
    if (host.issuing_client(account) == OAuthClientKind::kOrvel &&
        count != std::numeric_limits<std::uint32_t>::max()) {
      ++count;
    }
  }
  return count;
}

}  // namespace orvel_broker

OrvelBrokerOAuth::OrvelBrokerOAuth(std::shared_ptr<OrvelGmailLink> link,
                                   std::shared_ptr<kernel::SecretStore> secrets,
                                   std::string gmail_origin, std::string service_name,
                                   std::shared_ptr<net::client::ApiClient> token_http,
                                   std::shared_ptr<net::client::ApiClient> api_http)
    : link_(std::move(link)),
      secrets_(std::move(secrets)),
      gmail_origin_(std::move(gmail_origin)),
      service_(std::move(service_name)),
      token_http_(std::move(token_http)),
      api_http_(std::move(api_http)) {}

std::expected<std::shared_ptr<OrvelBrokerOAuth>, ApiError> OrvelBrokerOAuth::create(
    std::shared_ptr<OrvelGmailLink> link, std::shared_ptr<kernel::SecretStore> secrets,
    std::string gmail_origin, std::string service_name) {
  // Plain http is allowed by the clients only so that a loopback peer can answer; every
  // request is checked with secure_endpoint before it carries the key or a token.
  ORVEL_TRY(auto token_http, oauth_http(std::chrono::seconds(30), true));
  ORVEL_TRY(auto api_http, oauth_http(std::chrono::seconds(120), true));
  return std::shared_ptr<OrvelBrokerOAuth>(
      new OrvelBrokerOAuth(std::move(link), std::move(secrets), std::move(gmail_origin),
                           std::move(service_name), std::move(token_http), std::move(api_http)));
}

AuthResult<TokenGrant> OrvelBrokerOAuth::authorize(bool read_only,
                                                   std::optional<std::string> login_hint,
                                                   std::shared_ptr<ShellHost> shell,
                                                   CancelToken cancel,
                                                   std::shared_ptr<AuthProgress> progress) {
  // The comparison with false is deliberate in form: an empty optional is not equal to false, so
  // an unknown availability goes on to link_gmail. Writing this as a plain negation would refuse
  // that case as well.
  if (link_->broker_available() == false) {
    log::info(log_target::kBroker,
              "orvel broker: Gmail through " + service_ + " is off; consent not started");
    co_return std::unexpected(unavailable("Gmail through " + service_ + " is not available"));
  }
  co_return co_await link_->link_gmail(read_only, std::move(login_hint), std::move(shell),
                                       std::move(cancel), std::move(progress));
}

// Drops any new refresh token the service sends; refresh_rotating is the variant that hands it
// back.
AuthResult<RefreshedToken> OrvelBrokerOAuth::refresh(Secret refresh_token) {
  co_return co_await refresh_with(std::move(refresh_token), false);
}

AuthResult<RefreshedToken> OrvelBrokerOAuth::refresh_rotating(Secret refresh_token) {
  co_return co_await refresh_with(std::move(refresh_token), true);
}

AuthResult<RefreshedToken> OrvelBrokerOAuth::refresh_with(Secret refresh_token, bool rotating) {
  auto stored = secrets_->get(kOrvelKeySecret);
  // Two different misses: a store that cannot be read passes its own error on, while a store that
  // reads well but holds no key asks for a new sign-in.
  if (!stored) co_return std::unexpected(stored.error());
  const auto& key = *stored;
  if (!key) {
    log::warn(log_target::kBroker, "orvel broker: no orvel key on this Mac; reconnect required");
    co_return std::unexpected(ApiError(ErrorCode::kAuthReauthRequired, "sign in to orvel again"));
  }
  // A missing origin or a key bound elsewhere gives a retryable error, not a demand to reconnect,
  // because the account's grant itself has not been refused. Both tests must stay ahead of
  // building the request, so the key is not sent to an origin it does not belong to.
  const auto origin = link_->origin();
  if (!origin) co_return std::unexpected(unavailable(named(service_, "not configured")));
  if (!link_->key_bound()) {
    log::warn(log_target::kBroker, "orvel broker: the orvel key belongs to another " + service_ +
                                       " origin; refresh held");
    co_return std::unexpected(unavailable(named(service_, "address changed")));
  }
  net::Request request;
  request.method = "POST";
  request.url = *origin + std::string(kRefreshPath);
  // The key goes only to an https origin (or a loopback peer), whatever the setting allows.
  if (!secure_endpoint(request.url)) {
    co_return std::unexpected(unavailable(named(service_, "not configured")));
  }
  // The key and the token are written once, each into a buffer sized for it, so that no
  // copy is left behind by growth or a temporary; the client wipes both after the exchange.
  request.headers.reserve(3);
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("accept", "application/json");
  request.headers.emplace_back("authorization", base::bearer(key->view()));
  std::string body_text;
  body_text.reserve(20 + 6 * refresh_token.size());
  body_text.append("{\"refresh_token\":");
  base::append_json_string(body_text, refresh_token.view(), base::JsonShortEscapes::kAll);
  body_text.push_back('}');
  request.body = std::move(body_text);
  base::wipe(body_text);
  // An oversized reply means the service was reached, so it is reported as a provider problem;
  // every other transport failure is reported as offline. Both can be retried.
  const auto failed = [this](const net::client::TransportFailure& failure) {
    if (failure.too_large) return unavailable(named(service_, "response too large"));
    return ApiError(ErrorCode::kOffline, "network error", true);
  };
  // The head first: a redirect is refused on its status, whatever body follows it.
  auto opened = co_await token_http_->open(std::move(request), kMaxReply);
  if (!opened) co_return std::unexpected(failed(opened.error()));
  if (opened->status >= 300 && opened->status <= 399) {
    co_return std::unexpected(unavailable(named(service_, "redirected")));
  }
  std::string body;
  // Each step has two layers: a failed `piece` is a transport error, and an empty optional inside
  // it is the normal end of the body. Pieces may hold parts of a token, so each is wiped once
  // appended, as is the partial body on failure.
  for (;;) {
    auto piece = co_await opened->body->next();
    if (!piece) {
      base::wipe(body);
      co_return std::unexpected(failed(piece.error()));
    }
    if (!*piece) break;
    body += **piece;
    base::wipe(**piece);
  }
  auto mapped = orvel_broker::map_refresh(opened->status, body, rotating, service_);
  // Wiped only after mapping, which reads the text; the result owns its own copies of the tokens.
  base::wipe(body);
  co_return mapped;
}

AuthResult<std::string> OrvelBrokerOAuth::profile_address(Secret access_token) {
  // The token is a by-value parameter and so stays in this coroutine's frame until the awaited
  // lookup has finished.
  co_return co_await fetch_profile_address(*api_http_, gmail_origin_, access_token);
}

// A missing account source, a missing list function and a failed listing all come back as an empty
// list, so count then gives 0 and retire marks nothing.
std::vector<AccountKey> BrokerAccounts::listed() const {
  if (!accounts_ || !accounts_->list) return {};
  auto listed = accounts_->list();
  return listed ? std::move(*listed) : std::vector<AccountKey>{};
}

asio::awaitable<std::uint32_t> BrokerAccounts::count() {
  co_return orvel_broker::count_broker(*host_, listed());
}

asio::awaitable<std::uint32_t> BrokerAccounts::retire() {
  // Marking comes first and nudging second, so a nudged account is already in its reauthorisation
  // state.
  const auto retired = orvel_broker::retire_broker(*host_, listed());
  // The retired accounts pass at once, so they show that they need reconnecting.
  if (accounts_ && accounts_->nudge) {
    for (AccountKey account : retired) accounts_->nudge(account);
  }
  co_return static_cast<std::uint32_t>(
      std::min<std::size_t>(retired.size(), std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace orvel::runtime
