#include "orvel/mcp/service.h"

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mcp/journal.h"
#include "orvel/mcp/tools.h"
#include "orvel/store/write_tx.h"

namespace orvel::mcp {

std::shared_ptr<McpService> McpService::make(store::Db db, McpConfig config,
                                             std::shared_ptr<const kernel::Clock> clock) {
  return std::make_shared<McpService>(std::move(db), std::move(config), std::move(clock));
}

McpService::McpService(store::Db db, McpConfig config, std::shared_ptr<const kernel::Clock> clock)
    : config_(std::move(config)),
      db_(std::move(db)),
      clock_(std::move(clock)),
      blocking_(kernel::named_pool("orvel-mcp-blocking", 1)),
      journal_queue_(journal::Queue::make()) {}

McpService::~McpService() { blocking_->join(); }

std::optional<ClientRecord> McpService::authenticate(std::string_view token) const {
  if (!tokens::well_formed(token)) return std::nullopt;
  const Digest digest = tokens::hash(token);
  std::shared_lock lock(clients_mutex_);
  const ClientRecord* found = nullptr;
  for (const auto& [id, client] : clients_) {
    // Every digest is compared in full and the scan never stops early.
    const bool same = tokens::same_digest(client.token_hash, digest);
    if (same && !client.revoked()) found = &client;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

asio::awaitable<Result<void>> McpService::reload_clients() {
  auto self = shared_from_this();
  auto reloading = kernel::frame::run_write(db_, [self](store::WriteTx& tx) -> Result<void> {
    ORVEL_TRY(auto rows, clients::all(tx.conn()));
    self->replace_clients(std::move(rows));
    return {};
  });
  co_return co_await std::move(reloading);
}

void McpService::replace_clients(std::vector<ClientRecord> rows) {
  std::map<McpClientId, ClientRecord> map;
  for (auto& row : rows) {
    const auto id = row.id;
    map.insert_or_assign(id, std::move(row));
  }
  std::unique_lock lock(clients_mutex_);
  clients_.swap(map);
}

void McpService::forget_client(McpClientId client) {
  {
    std::unique_lock lock(clients_mutex_);
    clients_.erase(client);
  }
  drop_sessions(client);
}

std::optional<ClientRecord> McpService::client(McpClientId id) const {
  std::shared_lock lock(clients_mutex_);
  const auto found = clients_.find(id);
  if (found == clients_.end()) return std::nullopt;
  return found->second;
}

kernel::Caller McpService::caller_for(const ClientRecord& client) const {
  return kernel::Caller::mcp(client.id.value(), client.scopes, client.accounts);
}

kernel::CancelToken McpService::register_session(McpClientId client,
                                                 const kernel::CancelToken& parent) {
  kernel::CancelToken child;
  const auto id = parent.on_cancel([child] { child.cancel(); });
  // A session that ends takes its callback off the parent, which outlives it.
  child.on_cancel([parent, id] { parent.forget(id); });
  std::lock_guard lock(sessions_mutex_);
  sessions_[client].push_back(child);
  return child;
}

void McpService::drop_sessions(McpClientId client) {
  std::vector<kernel::CancelToken> handles;
  {
    std::lock_guard lock(sessions_mutex_);
    const auto found = sessions_.find(client);
    if (found == sessions_.end()) return;
    handles = std::move(found->second);
    sessions_.erase(found);
  }
  for (const auto& handle : handles) handle.cancel();
}

void McpService::forget_account(AccountId account, const std::optional<std::string>& address) {
  std::vector<McpClientId> affected;
  {
    std::unique_lock lock(clients_mutex_);
    for (auto& [id, client] : clients_) {
      if (std::find(client.accounts.begin(), client.accounts.end(), account) !=
          client.accounts.end()) {
        affected.push_back(id);
      }
      std::erase(client.accounts, account);
      if (address) std::erase(client.send_allowlist, *address);
    }
  }
  for (const auto id : affected) drop_sessions(id);
  broker_.withdraw_account(account);
}

void McpService::set_session_runner(SessionRunner runner) {
  std::lock_guard lock(runner_mutex_);
  runner_ = std::move(runner);
}

SessionRunner McpService::session_runner() const {
  std::lock_guard lock(runner_mutex_);
  return runner_;
}

Result<ClientRecord> Session::record() const {
  auto found = service_->client(client_);
  if (!found || found->revoked() || !tokens::same_digest(found->token_hash, token_hash_)) {
    return std::unexpected(fail(ErrorCode::kPermissionDenied, "client revoked"));
  }
  return std::move(*found);
}

Result<nlohmann::json> Session::list_tools() const {
  ORVEL_TRY(auto client, record());
  nlohmann::json out = nlohmann::json::array();
  for (const auto& tool : tools::catalogue()) {
    if (std::find(client.scopes.begin(), client.scopes.end(), tool.scope) != client.scopes.end()) {
      out.push_back(tool.to_json());
    }
  }
  return out;
}

std::expected<void, ApiError> McpErase::erase_account(store::WriteTx& tx, AccountId account) {
  ORVEL_TRY(auto erased, clients::erase_account_rows_with_address(tx.conn(), account));
  if (auto service = service_.lock()) service->forget_account(account, erased.address);
  return {};
}

nlohmann::json error_json(const ApiError& error) {
  nlohmann::json details = nullptr;
  if (error.details) {
    if (auto written = contract::to_value(*error.details)) details = std::move(*written);
  }
  return {{"error",
           {{"code", contract::error::wire_name(error.code)},
            {"details", std::move(details)},
            {"message", error.message},
            {"retryable", error.retryable}}}};
}

}  // namespace orvel::mcp
