/*
 * Links this device to an orvel account through a browser consent and stores the key that comes
 * back. orvel_link reads the device id and hands over to hosted::link, which starts a loopback
 * listener, has the authorize page opened, waits for the code and passes it to redeem_code for the
 * exchange. Both waits race the same cancel token. Back in orvel_link, the key and the origin that
 * issued it are saved as a pair before the key registry is told. Errors travel back as ApiError
 * values; progress events mark just the steps on the way.
 */
#include "orvel/llm/link.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/json_string.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/race.h"
#include "orvel/net/oauth.h"

namespace orvel::llm {
namespace {

using kernel::ApiError;
using kernel::ErrorCode;

constexpr std::string_view kLinkTarget = "orvel_llm::orvel";
constexpr std::string_view kServiceTarget = "orvel_llm::service";

ApiError cancelled() { return ApiError(ErrorCode::kCancelled, "cancelled"); }

// Carries no error: a failure in the flow reaches the caller as the returned ApiError, not as an
// event. An unset progress callback is skipped.
void emit(const LinkInputs& inputs, OrvelLinkProgress::Kind kind) {
  if (inputs.progress) inputs.progress(OrvelLinkProgress{kind, std::nullopt});
}

// Feeds the log line after a redeem. Two scopes, kLlm first, give "llm gmail"; an empty list gives
// an empty string. Anything other than kLlm is written as "gmail", so a new scope needs its own
// branch here.
std::string scope_words(const std::vector<hosted::OrvelScope>& scopes) {
  std::string out;
  for (auto scope : scopes) {
    out += out.empty() ? "" : " ";
    out += scope == hosted::OrvelScope::kLlm ? "llm" : "gmail";
  }
  return out;
}

}  // namespace

nlohmann::json to_json(const OrvelLinkProgress& progress) {
  using Kind = OrvelLinkProgress::Kind;
  // Indexed by the enum's numeric value, so the names must stay in the enumerators' order and a
  // new kind needs an entry here.
  static constexpr std::string_view kNames[] = {"openingBrowser", "waitingForConsent", "exchanging",
                                                "done", "failed"};
  nlohmann::json out = {{"type", kNames[static_cast<std::size_t>(progress.kind)]}};
  if (progress.kind == Kind::kFailed && progress.error) {
    // An error that can't be converted is left out, and the event still goes out as "failed"
    // without an "error" member.
    if (auto error = contract::to_value(*progress.error)) out["error"] = std::move(*error);
  }
  return out;
}

namespace hosted {

// Trades the one-time code and the PKCE verifier for the link reply. The parameters are held by
// value in the coroutine frame, which keeps the string views below valid across the await.
asio::awaitable<std::expected<LinkReply, ApiError>> redeem_code(std::shared_ptr<OrvelApi> api,
                                                                net::Redeem redeem,
                                                                kernel::CancelToken cancel) {
  auto request = api->request(true, "/desktop/token", false, nullptr);
  if (!request) co_return std::unexpected(kernel::to_api_error(request.error()));
  // The JSON writer's text, written here once into a buffer of its final size: the writer
  // grows its own and frees the copies of the code and the verifier it outgrows unwiped.
  const std::string_view code = redeem.code.view();
  const std::string_view verifier = redeem.pkce_verifier.view();
  const std::string_view redirect = redeem.redirect_uri;
  // The body is assembled by hand, so text that isn't valid UTF-8 has to be turned away before any
  // of it is written into the JSON.
  if (!base::is_valid_utf8(code) || !base::is_valid_utf8(verifier) ||
      !base::is_valid_utf8(redirect)) {
    co_return std::unexpected(kernel::to_api_error(LlmError::invalid_output("encode")));
  }
  static constexpr std::string_view kGrant = "authorization_code";
  std::string body;
  // The names, colons, commas and quotes, then every value escaped at worst (6 bytes a byte).
  body.reserve(80 + 6 * (kLinkClientId.size() + code.size() + verifier.size() + kGrant.size() +
                         redirect.size()));
  const auto member = [&body](std::string_view opening, std::string_view value) {
    body.append(opening);
    base::append_json_string(body, value, base::JsonShortEscapes::kAll);
  };
  member("{\"client_id\":", kLinkClientId);
  member(",\"code\":", code);
  member(",\"code_verifier\":", verifier);
  member(",\"grant_type\":", kGrant);
  member(",\"redirect_uri\":", redirect);
  body.push_back('}');
  request->body = std::move(body);
  using namespace asio::experimental::awaitable_operators;
  // The side that finishes first decides the index: 0 is the reply, 1 the cancel. A request that
  // ends in an error value also counts as finished.
  auto raced = co_await kernel::on_strand(
      timed(api, std::move(*request), std::chrono::seconds(30)) || cancel.wait());
  if (raced.index() == 1) co_return std::unexpected(cancelled());
  auto reply = std::get<0>(std::move(raced));
  if (!reply) co_return std::unexpected(kernel::to_api_error(reply.error()));
  if (reply->status == 200) {
    auto linked = parse_link(reply->body);
    // Done whether or not the parse succeeded, and after it, since parse_link reads this buffer.
    base::wipe(reply->body);  // the key and the mailbox's tokens
    co_return linked;
  }
  co_return std::unexpected(redeem_error(reply->status, reply->retry_after_ms, reply->body));
}

// Runs the consent flow up to the redeemed reply and stores nothing itself. The inputs are taken
// by reference, so the caller must keep them alive until the coroutine ends.
asio::awaitable<std::expected<LinkReply, ApiError>> link(std::shared_ptr<OrvelApi> api,
                                                         std::string device_id,
                                                         std::string device_label,
                                                         LinkInputs& inputs,
                                                         std::chrono::milliseconds wait) {
  const std::optional<std::string>& configured = api->origin();
  if (!configured) {
    co_return std::unexpected(
        ApiError(ErrorCode::kProviderUnavailable, "destination refused", true));
  }
  const std::string& origin = *configured;
  auto config = net::OAuthConfig::make(std::string(kLinkClientId), origin + "/desktop/authorize",
                                       origin + "/api/orvel/v1/desktop/token", std::nullopt,
                                       words(inputs.scope));
  if (!config) co_return std::unexpected(ApiError(ErrorCode::kInternal, "orvel link setup failed"));
  config->extra_params = {{"device", device_label}, {"device_id", device_id}};
  // A hint of nothing but white space is treated as absent, so no empty login_hint parameter is
  // sent.
  if (inputs.login_hint) {
    const auto hint = base::trim_unicode_space(*inputs.login_hint);
    if (!hint.empty()) config->extra_params.emplace_back("login_hint", std::string(hint));
  }
  // A profile given with any other scope is ignored.
  if (inputs.scope == LinkScope::kLlmGmail && inputs.profile) {
    config->extra_params.emplace_back("profile", *inputs.profile);
  }
  // The listener, the state and the PKCE verifier live as long as the flow; every way out
  // of this function drops them.
  auto flow = net::LoopbackFlow::start(co_await asio::this_coro::executor, *config);
  if (!flow) co_return std::unexpected(net::oauth::api_error(flow.error().kind, false));

  emit(inputs, OrvelLinkProgress::Kind::kOpeningBrowser);
  // With no open callback the flow still goes on to wait for the code.
  if (inputs.open) {
    if (auto opened = inputs.open(flow->authorize_url()); !opened) {
      co_return std::unexpected(opened.error());
    }
  }
  emit(inputs, OrvelLinkProgress::Kind::kWaitingForConsent);
  using namespace asio::experimental::awaitable_operators;
  auto raced = co_await kernel::on_strand(flow->wait_for_code(wait) || inputs.cancel.wait());
  if (raced.index() == 1) {
    log::info(kLinkTarget, "orvel link: consent wait cancelled");
    co_return std::unexpected(cancelled());
  }
  auto code = std::get<0>(std::move(raced));
  if (!code) co_return std::unexpected(net::oauth::api_error(code.error().kind, false));

  emit(inputs, OrvelLinkProgress::Kind::kExchanging);
  // into_redeem consumes the flow, so nothing after this line may use it.
  auto reply =
      co_await redeem_code(api, std::move(*flow).into_redeem(std::move(*code)), inputs.cancel);
  if (!reply) co_return std::unexpected(reply.error());
  // Logs the scopes and whether mailbox tokens came along, not the key or the tokens themselves.
  log::info(kLinkTarget, "orvel link redeemed",
            {{"scopes", scope_words(reply->scopes)}, {"gmail", reply->google.has_value()}});
  co_return reply;
}

}  // namespace hosted

// The references must outlive the coroutine, and both the hosted account and the secret store must
// be set, as the pointers are dereferenced unchecked.
asio::awaitable<std::expected<std::optional<hosted::BrokerTokens>, ApiError>> orvel_link(
    ProviderKeys& keys, NonceSource& device_ids, LinkInputs inputs) {
  HostedAccount& account = *keys.hosted();
  kernel::SecretStore& secrets = *keys.secrets();
  auto api = account.orvel_api();
  auto device_id = hosted::device_id(secrets, device_ids);
  if (!device_id) co_return std::unexpected(device_id.error());
  auto reply = co_await hosted::link(api, std::move(*device_id), account.device_label(), inputs,
                                     account.consent_wait());
  if (!reply) co_return std::unexpected(reply.error());

  const std::string origin = api->origin().value_or("");
  const std::string name = key_item(LlmProvider::kOrvel);
  if (auto stored = secrets.set(name, std::move(reply->api_key)); !stored) {
    co_return std::unexpected(stored.error());
  }
  // The key is never left without the record of the origin that issued it.
  if (auto stored = secrets.set(kKeyOriginItem, base::Secret(origin)); !stored) {
    // The rollback removes the item under the same name the new key was written to, so a key saved
    // by an earlier link does not come back. The generation is bumped because the stored key has
    // changed even though the link failed.
    log::warn(kServiceTarget, "orvel link: origin record not stored; key dropped");
    (void)secrets.remove(name);
    keys.bump_generation(LlmProvider::kOrvel);
    co_return std::unexpected(stored.error());
  }
  // Reached after both items are stored, so the registry isn't told of a key that failed to save.
  keys.forget_saved_origin();
  keys.note_orvel_key_linked(std::move(reply->email), std::move(reply->scopes),
                             std::move(reply->key_prefix));
  // An LLM-only link returns no mailbox tokens, even if the reply held some. For the wider scope
  // the result may still be empty, and the caller has to check.
  if (inputs.scope == hosted::LinkScope::kLlm) co_return std::nullopt;
  co_return std::move(reply->google);
}

}  // namespace orvel::llm
