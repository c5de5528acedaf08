// The state of the MCP server: its configuration, every registered client in memory (the
// token check and the callers of tool calls read it), the sessions open per client (revoking,
// re-keying or erasing an account ends them at once), and the send broker.
//
//   auto service = McpService::make(db, config, clock);
//   co_await service->reload_clients();
//   ORVEL_TRY(auto tasks, service->start(executor, ctx, shutdown));
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/kernel/caller.h"
#include "orvel/kernel/cancel.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/task.h"
#include "orvel/mcp/broker.h"
#include "orvel/mcp/clients.h"
#include "orvel/mcp/config.h"
#include "orvel/store/db.h"

namespace asio {
class thread_pool;
}

namespace orvel::kernel {
class Dispatcher;
}

namespace orvel::mcp {

namespace journal {
class Queue;
}  // namespace journal

class Session;
struct Connection;

// Runs an authenticated connection until it ends or the session signal fires.
using SessionRunner = std::function<asio::awaitable<void>(Connection&, std::shared_ptr<Session>,
                                                          kernel::CancelToken)>;

class McpService : public std::enable_shared_from_this<McpService> {
 public:
  static constexpr std::chrono::seconds kSweepEvery{300};

  static std::shared_ptr<McpService> make(store::Db db, McpConfig config,
                                          std::shared_ptr<const kernel::Clock> clock);

  const McpConfig& config() const { return config_; }
  const store::Db& db() const { return db_; }
  const kernel::Clock& clock() const { return *clock_; }
  SendBroker& broker() { return broker_; }
  // For file work the operations hand off (configuration files).
  asio::thread_pool& blocking_pool() { return *blocking_; }

  // Binds the socket and starts the accept loop and the sweep of send requests, which end
  // with `shutdown`; gives their handles in that order. INTERNAL "cannot bind the MCP
  // socket" when the bind fails; the bind's own reason is kept by bind_failure().
  [[nodiscard]] Result<std::vector<kernel::TaskHandle>> start(const asio::any_io_executor& executor,
                                                              kernel::Ctx ctx,
                                                              kernel::CancelToken shutdown);
  // Why the last start could not bind, for the start line; empty after one that bound.
  std::string bind_failure() const;

  // The active client whose token this is; a malformed, unknown or revoked token gives none.
  // Every stored digest is compared in full.
  std::optional<ClientRecord> authenticate(std::string_view token) const;
  // Replaces the client map with every row, read inside one writer job so that the map
  // reflects every client write committed before it.
  asio::awaitable<Result<void>> reload_clients();
  void replace_clients(std::vector<ClientRecord> rows);
  std::optional<ClientRecord> client(McpClientId id) const;
  kernel::Caller caller_for(const ClientRecord& client) const;

  // A child of `parent` filed under the client; it ends the session when cancelled.
  kernel::CancelToken register_session(McpClientId client, const kernel::CancelToken& parent);
  void drop_sessions(McpClientId client);
  // Takes a client out of the map and ends its sessions, until the next reload brings it back.
  void forget_client(McpClientId client);
  // Takes an erased account out of every client, ends their sessions and withdraws its sends.
  void forget_account(AccountId account, const std::optional<std::string>& address);

  // The dispatcher the tool calls run through; set once the runtime has built it.
  void set_dispatcher(const kernel::Dispatcher* dispatcher) { dispatcher_.store(dispatcher); }
  const kernel::Dispatcher* dispatcher() const { return dispatcher_.load(); }

  // The call journal's rows on their way to the writer.
  journal::Queue& journal_queue() const { return *journal_queue_; }

  // What runs over a connection after its hello; by default the MCP protocol session.
  void set_session_runner(SessionRunner runner);
  SessionRunner session_runner() const;

  McpService(store::Db db, McpConfig config, std::shared_ptr<const kernel::Clock> clock);
  ~McpService();
  McpService(const McpService&) = delete;
  McpService& operator=(const McpService&) = delete;

 private:
  McpConfig config_;
  store::Db db_;
  std::shared_ptr<const kernel::Clock> clock_;
  mutable std::shared_mutex clients_mutex_;
  std::map<McpClientId, ClientRecord> clients_;
  std::mutex sessions_mutex_;
  std::map<McpClientId, std::vector<kernel::CancelToken>> sessions_;
  SendBroker broker_;
  mutable std::mutex runner_mutex_;
  SessionRunner runner_;
  std::unique_ptr<asio::thread_pool> blocking_;
  std::atomic<const kernel::Dispatcher*> dispatcher_{nullptr};
  std::shared_ptr<journal::Queue> journal_queue_;
  mutable std::mutex bind_mutex_;
  std::string bind_failure_;
};

// One authenticated session: its client, and the token digest it opened with.
class Session {
 public:
  Session(std::shared_ptr<McpService> service, McpClientId client, Digest token_hash,
          std::optional<kernel::Ctx> ctx = std::nullopt)
      : service_(std::move(service)),
        client_(client),
        token_hash_(token_hash),
        ctx_(std::move(ctx)) {}

  // The client's current record; PERMISSION_DENIED "client revoked" once the client is gone,
  // revoked or holds another token.
  [[nodiscard]] Result<ClientRecord> record() const;
  // The tools/list entries of the tools whose scope the client holds, in catalogue order.
  [[nodiscard]] Result<nlohmann::json> list_tools() const;

  McpClientId client() const { return client_; }
  const std::shared_ptr<McpService>& service() const { return service_; }
  // The kernel context the tool calls run in; none in a session without one.
  const std::optional<kernel::Ctx>& ctx() const { return ctx_; }

 private:
  std::shared_ptr<McpService> service_;
  McpClientId client_;
  Digest token_hash_;
  std::optional<kernel::Ctx> ctx_;
};

// The erase coordinator's hook: the account's client rows and journal rows in the erase
// transaction, then the service's memory (when the service still exists).
class McpErase final : public kernel::EraseHook {
 public:
  explicit McpErase(std::weak_ptr<McpService> service) : service_(std::move(service)) {}
  std::expected<void, ApiError> erase_account(store::WriteTx& tx, AccountId account) override;

 private:
  std::weak_ptr<McpService> service_;
};

// {"error": {"code", "details", "message", "retryable"}}, keys in byte order.
nlohmann::json error_json(const ApiError& error);

}  // namespace orvel::mcp
