// The MCP tests' fixture: a real encrypted database with the full schema in a temporary
// folder, accounts and settings written with the owners' own tables, the service over it,
// and the client operations registered behind a real dispatcher.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/registry.h"
#include "orvel/mcp/clients.h"
#include "orvel/mcp/ops.h"
#include "orvel/mcp/service.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/api_error.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::contract::error {
inline void PrintTo(const ApiError& error, std::ostream* os) {
  *os << "ApiError(" << wire_name(error.code) << ", \"" << error.message << "\")";
}
}  // namespace orvel::contract::error

namespace orvel::mcp::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;

// Keeps the single writer busy in a transaction of its own until release() or the end.
class WriterHold {
 public:
  explicit WriterHold(const store::Db& db)
      : holder_([this, &db, released = release_.get_future()] {
          (void)db.write([&](store::WriteTx&) -> std::expected<void, store::StoreError> {
            holding_.set_value();
            released.wait();
            return {};
          });
        }) {
    holding_.get_future().wait();
  }
  ~WriterHold() { release(); }
  WriterHold(const WriterHold&) = delete;
  WriterHold& operator=(const WriterHold&) = delete;

  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
  std::thread holder_;
};

using ::orvel::testing::ApiErrorIs;

class McpTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000'000;

  McpTest() {
    std::array<std::uint8_t, store::DbKey::kSize> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x21 + i);
    store::DbOptions options(dir_.path() / "data" / "orvel.db", store::DbKey(bytes));
    options.vector = false;
    options.readers = 1;
    auto opened = store::Db::open(options);
    EXPECT_TRUE(opened.has_value());
    db_.emplace(std::move(*opened));
    service_ = McpService::make(*db_, config(), clock_);
  }

  McpConfig config() const {
    return McpConfig::assemble("com.orvel.app.dev", dir_.path() / "home", "/opt/orvel/orvel-mcp",
                               dir_.path() / "data");
  }

  // Raw statements for the rows a test sets up (accounts, settings, journal rows).
  void exec(const std::string& sql) {
    auto done = db_->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      return tx.conn().exec(sql);
    });
    ASSERT_TRUE(done.has_value()) << sql;
  }

  void add_account(std::int64_t id, const std::string& address, const std::string& status = "ok") {
    const auto n = std::to_string(id);
    exec("INSERT OR IGNORE INTO context_group(id, name) VALUES(" + n + ", 'g" + n + "');" +
         "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
         "granted_scopes, can_write, context_group_id, created_at) VALUES(" +
         n + ", 'email', 'gmail', '" + address + "', 0, " + n + ", '" + status + "', '', 1, " + n +
         ", 0)");
  }

  void set_enabled(const std::string& value_json) {
    exec(
        "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES('global', "
        "'mcp.enabled', '" +
        value_json + "', 0)");
  }

  void journal(std::int64_t client, const std::string& accounts_json, std::int64_t at) {
    exec(
        "INSERT INTO mcp_call(client_id, tool, account_ids_json, args_digest, result_code, "
        "duration_ms, created_at) VALUES(" +
        std::to_string(client) + ", 'get_thread', '" + accounts_json + "', x'00', 'ok', 1, " +
        std::to_string(at) + ")");
  }

  // A client stored with a fresh token; the token comes back beside its record.
  struct Stored {
    ClientRecord record;
    std::string token;
  };
  Stored add_client(std::vector<Scope> scopes = {Scope::kRead},
                    std::vector<AccountId> accounts = {AccountId(1)}, bool revoked = false) {
    Stored out;
    out.token = tokens::mint().value();
    out.record.name = "client";
    out.record.kind = McpClientKind::kCodex;
    out.record.token_hash = tokens::hash(out.token);
    out.record.scopes = std::move(scopes);
    out.record.accounts = std::move(accounts);
    out.record.created_at = Ts(kNow);
    if (revoked) out.record.revoked_at = Ts(kNow);
    auto id = write<McpClientId>([&](store::WriteTx& tx) -> Result<McpClientId> {
      ORVEL_TRY(auto inserted, clients::insert(tx.conn(), out.record));
      auto saved = out.record;
      saved.id = inserted;
      ORVEL_TRY_VOID(clients::save(tx.conn(), saved));
      return inserted;
    });
    EXPECT_TRUE(id.has_value());
    if (id) out.record.id = *id;
    return out;
  }

  // One store job with the library's own error type.
  template <class T>
  Result<T> read(kernel::frame::ReadFn<T> fn) {
    auto job = kernel::frame::read<T>(*db_, std::move(fn));
    return drive(std::move(job));
  }
  template <class T>
  Result<T> write(kernel::frame::WriteFn<T> fn) {
    auto job = kernel::frame::write<T>(*db_, std::move(fn));
    return drive(std::move(job));
  }

  void reload() { ASSERT_THAT(drive(service_->reload_clients()), IsOk()); }

  template <class T>
  T drive(asio::awaitable<T> task) {
    auto outcome = orvel::testing::spawn_on(io_, std::move(task));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }

  // One operation through the dispatcher, as the front end's main window calls it.
  kernel::OpResult call(const std::string& op, nlohmann::json input,
                        kernel::Caller caller = kernel::Caller::ui("main")) {
    if (!dispatcher_) {
      kernel::Registry registry;
      ops::register_operations(registry);
      auto ctx = kernel::Ctx::builder().clock(call_clock_).provide<McpService>(service_).build();
      dispatcher_.emplace(std::move(registry), ctx, io_.get_executor());
    }
    return drive(dispatcher_->call(op, std::move(caller), std::move(input)));
  }

  orvel::testing::TempDir dir_;
  asio::io_context io_;
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(kNow);
  // The dispatcher's clock; the service's own unless a test sets another before its first call.
  std::shared_ptr<kernel::ManualClock> call_clock_ = clock_;
  std::optional<store::Db> db_;
  std::shared_ptr<McpService> service_;
  std::optional<kernel::Dispatcher> dispatcher_;
};

}  // namespace orvel::mcp::testing
