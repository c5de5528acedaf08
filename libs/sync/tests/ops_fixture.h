// The fixture of the sync operation tests: the engine over the real sync store, the Gmail
// provider over the fake Google server, and the kernel's dispatcher with the sync operations
// registered, called as the front end, an MCP client or the system would call them.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {

inline constexpr std::string_view kModifyScope = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kReadonlyScope = "https://www.googleapis.com/auth/gmail.readonly";

// Every account's mail through the one Gmail provider over the fake server; an account
// listed in `offline` has no usable provider.
class OpsHub final : public kernel::ProviderHub {
 public:
  explicit OpsHub(std::shared_ptr<kernel::provider::MailProvider> mail) : mail_(std::move(mail)) {}
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
      kernel::AccountKey account) override {
    if (account == offline) return std::unexpected(ApiError(ErrorCode::kOffline, "offline"));
    return mail_;
  }
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
      kernel::AccountKey) override {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "no calendar"));
  }
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
      kernel::AccountKey) override {
    return std::unexpected(ApiError(ErrorCode::kNotFound, "no contacts"));
  }
  std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return std::nullopt; }

  kernel::AccountKey offline = -1;

 private:
  std::shared_ptr<kernel::provider::MailProvider> mail_;
};

class OpsTest : public EngineTest {
 protected:
  using Json = nlohmann::json;

  OpsTest() {
    client_->endpoints = google::Endpoints::at(google_.base_url());
    client_->transport = *google::GoogleTransport::for_endpoints(client_->endpoints, false);
    client_->tokens = std::make_shared<FetchTokens>();
    client_->gate = std::make_shared<FetchGate>();
    client_->base_delay_ms = 1;
    client_->max_delay_ms = 5;
    client_->timeout_ms = 5000;
    engine_ = engine::SyncEngine::builder(shared_store(), hub_, clock_).build();
  }

  // A mailbox connected through the engine's account write; its account id.
  AccountId connect(std::int64_t id, const std::string& address,
                    std::string_view scopes = kModifyScope) {
    const engine::Grant grant{id, address, scopes == kReadonlyScope, scopes != kReadonlyScope};
    auto row = engine_->register_connected(grant, scopes);
    EXPECT_TRUE(row.has_value());
    return row ? row->id : AccountId();
  }

  // Changes an account row through the sync store.
  template <class F>
  void edit_account(AccountId id, F change) {
    auto r = engine_->access().write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto row, tx.account(id));
      change(*row);
      return tx.put_account(*row);
    });
    ASSERT_TRUE(r.has_value());
  }

  kernel::Ctx context(bool with_engine = true) {
    auto b = kernel::Ctx::builder().clock(clock_);
    if (with_engine) b.provide<engine::SyncEngine>(engine_);
    for (const auto& provide : extra_) provide(b);
    return b.build();
  }

  kernel::Dispatcher dispatcher(bool with_engine = true) {
    kernel::Registry registry;
    ops::register_operations(registry);
    return kernel::Dispatcher(std::move(registry), context(with_engine), io_.get_executor());
  }

  // One call as the caller makes it; front-end commands carry a fresh idempotency key.
  kernel::OpResult call(const kernel::Dispatcher& d, const std::string& op, kernel::Caller caller,
                        Json input) {
    const auto* entry = d.registry().find(op);
    if (caller.kind == kernel::CallerKind::kUi && entry &&
        entry->spec.kind == kernel::OpKind::kCommand) {
      return ::orvel::testing::run(
          io_, d.call_keyed(op, std::move(caller), std::move(input), "k" + std::to_string(++key_)));
    }
    return ::orvel::testing::run(io_, d.call(op, std::move(caller), std::move(input)));
  }
  kernel::OpResult call(const std::string& op, kernel::Caller caller, Json input) {
    auto d = dispatcher();
    return call(d, op, std::move(caller), std::move(input));
  }
  kernel::OpResult ui(const std::string& op, Json input) {
    return call(op, kernel::Caller::ui("main"), std::move(input));
  }
  static kernel::Caller mcp(std::vector<AccountId> accounts) {
    return kernel::Caller::mcp(7, {kernel::Scope::kRead}, std::move(accounts));
  }

  static ApiError api(ErrorCode code, std::string message) {
    return ApiError(code, std::move(message));
  }

  asio::io_context io_;
  ::orvel::testing::FakeGoogle google_;
  std::shared_ptr<google::GoogleClient> client_ = std::make_shared<google::GoogleClient>();
  std::shared_ptr<OpsHub> hub_ =
      std::make_shared<OpsHub>(std::make_shared<google::GmailProvider>(client_, true));
  std::shared_ptr<engine::SyncEngine> engine_;
  // Further services of the call context.
  std::vector<std::function<void(kernel::CtxBuilder&)>> extra_;
  int key_ = 0;
};

}  // namespace orvel::sync::testing
