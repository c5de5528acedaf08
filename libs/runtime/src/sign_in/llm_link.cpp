/*
 * Runs the Gmail sign-in through the hosted service and answers questions about the hosted link
 * from the shared key object. link_gmail fills one LinkInputs with the hint, profile, scope,
 * callbacks and cancel token, awaits the link, then repacks the returned broker tokens as a
 * TokenGrant. The three queries read the key object at each call and cache nothing here.
 */
#include "sign_in/llm_link.h"

#include "orvel/llm/link.h"
#include "orvel/runtime/oauth.h"

namespace orvel::runtime {
namespace {

using kernel::AuthStep;
using kernel::AuthStepKind;
using kernel::ErrorCode;

}  // namespace

LlmGmailLink::LlmGmailLink(std::shared_ptr<llm::ProviderKeys> keys,
                           std::shared_ptr<llm::NonceSource> device_ids, std::string service_name)
    : keys_(std::move(keys)),
      device_ids_(std::move(device_ids)),
      service_(std::move(service_name)) {}

std::optional<std::string> LlmGmailLink::origin() { return keys_->hosted()->orvel_api()->origin(); }

bool LlmGmailLink::key_bound() { return keys_->hosted()->orvel_key_bound(); }

std::optional<bool> LlmGmailLink::broker_available() {
  return keys_->hosted()->state().broker_available;
}

AuthResult<TokenGrant> LlmGmailLink::link_gmail(bool read_only,
                                                std::optional<std::string> login_hint,
                                                std::shared_ptr<ShellHost> shell,
                                                CancelToken cancel,
                                                std::shared_ptr<AuthProgress> progress) {
  llm::LinkInputs inputs;
  inputs.login_hint = std::move(login_hint);
  inputs.profile = read_only ? "readonly" : "full";
  inputs.scope = llm::hosted::LinkScope::kLlmGmail;
  // The sink is captured by value, so it lives as long as the callback does. Steps of a kind other
  // than the three tested here are dropped without a word to the sink.
  inputs.progress = [progress](const llm::OrvelLinkProgress& step) {
    using Kind = llm::OrvelLinkProgress::Kind;
    if (!progress) return;
    if (step.kind == Kind::kOpeningBrowser)
      progress->emit(AuthStep{AuthStepKind::kOpeningBrowser, {}});
    if (step.kind == Kind::kWaitingForConsent) {
      progress->emit(AuthStep{AuthStepKind::kWaitingForConsent, {}});
    }
    if (step.kind == Kind::kExchanging) progress->emit(AuthStep{AuthStepKind::kExchanging, {}});
  };
  inputs.open = [shell](std::string_view url) { return shell->open_url(url); };
  inputs.cancel = std::move(cancel);
  // keys_, device_ids_ and, after the wait, service_ are reached through this object, so it must
  // outlive the coroutine.
  auto linked = co_await llm::orvel_link(*keys_, *device_ids_, std::move(inputs));
  if (!linked) co_return std::unexpected(linked.error());
  // The hosted key stays stored: only the mailbox sign-in failed.
  std::optional<llm::hosted::BrokerTokens>& grant = *linked;
  // A link can succeed and still carry no Google tokens, which is reported as the provider being
  // unavailable.
  if (!grant) {
    co_return std::unexpected(
        ApiError(ErrorCode::kProviderUnavailable, service_ + " returned no Gmail grant"));
  }
  auto& google = *grant;
  co_return TokenGrant{std::move(google.access_token), token_lifetime(google.expires_in),
                       std::move(google.refresh_token), std::move(google.scope)};
}

}  // namespace orvel::runtime
