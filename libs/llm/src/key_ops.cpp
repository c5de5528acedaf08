// The provider key operations ("llm.setKey", "llm.deleteKey", "llm.keyStatus",
// "llm.verifyKey") and the hosted key service operations ("llm.orvelStatus",
// "llm.orvelSignIn", "llm.orvelSignOut").
#include <nlohmann/json.hpp>

#include "ops_internal.h"
#include "orvel/base/log.h"
#include "orvel/base/secret.h"
#include "orvel/contract/declare.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/link.h"
#include "orvel/llm/ops.h"
#include "orvel/llm/service.h"

namespace orvel::llm {

ORVEL_CONTRACT_TYPE(OrvelStatusInput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<OrvelStatusInput>("OrvelStatusInput", contract::Strictness::kStrict)
          .field("refresh", &OrvelStatusInput::refresh, contract::Presence::kOptional)
          .build();
  return info;
}

ORVEL_CONTRACT_TYPE(OrvelSignInInput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<OrvelSignInInput>("OrvelSignInInput", contract::Strictness::kStrict)
          .field("loginHint", &OrvelSignInInput::login_hint, contract::Presence::kOptional)
          .build();
  return info;
}

}  // namespace orvel::llm

namespace orvel::llm::ops {
namespace {

using kernel::ApiResult;
using KeyCall = kernel::frame::Call<LlmService>;

constexpr std::string_view kHostedOpsLogTarget = "orvel_llm::ops";

struct SetKeyInput {
  LlmProvider provider = LlmProvider::kAnthropic;
  std::string key;
};
ORVEL_CONTRACT_TYPE(SetKeyInput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<SetKeyInput>("SetKeyInput", contract::Strictness::kStrict)
          .field("provider", &SetKeyInput::provider)
          .field("key", &SetKeyInput::key)
          .build();
  return info;
}

struct ProviderInput {
  LlmProvider provider = LlmProvider::kAnthropic;
};
ORVEL_CONTRACT_TYPE(ProviderInput) {
  static const contract::TypeInfo info =
      contract::RecordBuilder<ProviderInput>("ProviderInput", contract::Strictness::kStrict)
          .field("provider", &ProviderInput::provider)
          .build();
  return info;
}

// The mailboxes the hosted broker signed in, when the runtime provides their count.
asio::awaitable<std::uint32_t> broker_count(const kernel::Ctx& ctx) {
  auto accounts = ctx.get<hosted::OrvelBrokerAccounts>();
  if (!accounts) co_return 0;
  co_return co_await accounts->count();
}

// A hosted key that mailboxes depend on is changed only through sign-out.
asio::awaitable<ApiResult<void>> guard(const KeyCall& call, LlmProvider provider) {
  auto accounts = call.ctx.get<hosted::OrvelBrokerAccounts>();
  auto keys = call.service->keys();
  auto checking = keys->broker_guard(provider, accounts.get());
  co_return co_await std::move(checking);
}

asio::awaitable<ApiResult<ProviderKeyStatus>> set_key(KeyCall call, SetKeyInput in) {
  auto guarding = guard(call, in.provider);
  if (auto allowed = co_await std::move(guarding); !allowed) {
    base::wipe(in.key);
    co_return std::unexpected(allowed.error());
  }
  auto status = call.service->set_key(in.provider, in.key);
  base::wipe(in.key);
  co_return status;
}

asio::awaitable<ApiResult<ProviderKeyStatus>> delete_key(KeyCall call, ProviderInput in) {
  auto guarding = guard(call, in.provider);
  if (auto allowed = co_await std::move(guarding); !allowed) {
    co_return std::unexpected(allowed.error());
  }
  co_return call.service->delete_key(in.provider);
}

ApiResult<KeyStatusList> key_status(const KeyCall& call, const contract::wire::Empty&) {
  return call.service->keys()->key_statuses();
}

asio::awaitable<ApiResult<ProviderKeyStatus>> verify_key(KeyCall call, ProviderInput in) {
  auto service = call.service;
  auto verifying = service->verify_key(in.provider);
  co_return co_await std::move(verifying);
}

asio::awaitable<ApiResult<OrvelStatus>> orvel_status(KeyCall call, OrvelStatusInput in) {
  auto service = call.service;
  if (in.refresh.value_or(false)) co_await service->orvel_refresh();
  const std::uint32_t brokered = co_await broker_count(call.ctx);
  co_return service->orvel_status(brokered);
}

asio::awaitable<ApiResult<OrvelStatus>> orvel_sign_out(KeyCall call, contract::wire::Empty) {
  auto service = call.service;
  auto signing_out = service->orvel_sign_out();
  if (auto deleted = co_await std::move(signing_out); !deleted) {
    co_return std::unexpected(deleted.error());
  }
  if (auto accounts = call.ctx.get<hosted::OrvelBrokerAccounts>()) {
    const std::uint32_t retired = co_await accounts->retire();
    log::info(kHostedOpsLogTarget, "orvel sign-out: broker mailboxes need reconnect",
              {{"retired", retired}});
  }
  const std::uint32_t brokered = co_await broker_count(call.ctx);
  co_return service->orvel_status(brokered);
}

asio::awaitable<ApiResult<OrvelStatus>> orvel_sign_in(KeyCall call, OrvelSignInInput in,
                                                      kernel::FrameSender frames,
                                                      kernel::CancelToken cancel) {
  auto shell = call.ctx.service<kernel::ShellHost>();
  if (!shell) co_return std::unexpected(std::move(shell.error()));
  auto service = call.service;
  // Copies share one counter, so the frames are numbered in the order they are sent.
  const kernel::NumberedFrames progress(std::move(frames));
  LinkInputs inputs;
  inputs.login_hint = std::move(in.login_hint);
  inputs.scope = hosted::LinkScope::kLlm;
  inputs.progress = [progress](const OrvelLinkProgress& step) { progress.send(to_json(step)); };
  inputs.open = [host = *shell](std::string_view url) { return host->open_url(url); };
  inputs.cancel = std::move(cancel);
  auto linking = orvel_link(*service->keys(), *service->nonces(), std::move(inputs));
  auto linked = co_await std::move(linking);
  if (!linked) {
    progress.send(to_json(OrvelLinkProgress{OrvelLinkProgress::Kind::kFailed, linked.error()}));
    co_return std::unexpected(std::move(linked.error()));
  }
  co_await service->orvel_refresh();
  progress.send(to_json(OrvelLinkProgress{OrvelLinkProgress::Kind::kDone, std::nullopt}));
  const std::uint32_t brokered = co_await broker_count(call.ctx);
  co_return service->orvel_status(brokered);
}

}  // namespace

void register_key_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "llm.setKey"), &set_key);
  kernel::frame::add(registry, spec_of(table(), "llm.deleteKey"), &delete_key);
  kernel::frame::add(registry, spec_of(table(), "llm.keyStatus"), &key_status);
  kernel::frame::add(registry, spec_of(table(), "llm.verifyKey"), &verify_key);
}

void register_hosted_operations(kernel::Registry& registry) {
  kernel::frame::add(registry, spec_of(table(), "llm.orvelStatus"), &orvel_status);
  kernel::frame::add(registry, spec_of(table(), "llm.orvelSignOut"), &orvel_sign_out);
  kernel::frame::add(registry, spec_of(table(), "llm.orvelSignIn"), &orvel_sign_in);
}

}  // namespace orvel::llm::ops
