// The client of the outside MCP servers the owner adds: their rows in mcp_server, the tool
// catalogue with schema fingerprints and approvals, tests, and tool calls. Every operation
// opens its own short session (a child process over stdio, or streamable HTTP) and closes
// it; the manager keeps no state of its own: the rows and the secret store hold it all.
//
//   auto mcp = std::make_shared<McpManager>(db, secrets, std::make_shared<ProtocolConnector>());
//   auto info = co_await mcp->add("Notes", McpStdio{"notes-mcp", {}}, std::nullopt);
//   auto outcome = co_await mcp->test(info->mcp_server_id);
//   auto answer = co_await mcp->call_tool(server, "create_page", args, step_approval);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "orvel/base/secret.h"
#include "orvel/flows/db.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/auth.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/mcp_client_port.h"
#include "orvel/mcp_wire/streamed.h"
#include "orvel/mcp_wire/tools.h"
#include "orvel/store/db.h"

namespace orvel::store {
class Connection;
class Statement;
}  // namespace orvel::store

namespace orvel::flows::mcp_client {

using contract::ids::McpServerId;
using flows::McpHttp;
using flows::McpServerInfo;
using flows::McpStdio;
using flows::McpToolInfo;
using flows::McpTransport;
using kernel::McpToolOutcome;
using mcp_wire::ToolCallResult;

inline constexpr std::string_view kLogTarget = "orvel_flows::mcp_client";
inline constexpr std::string_view kUserAgent = "orvel/0.1.0";
inline constexpr std::chrono::milliseconds kTimeout{60'000};

// A tool as one listing gives it.
using RemoteTool = mcp_wire::ListedTool;

// A tool as the row's cache keeps it.
struct CachedTool {
  std::string name;
  std::string description;   // the first 2000 characters
  std::string input_schema;  // canonical JSON text
  std::string fingerprint;
  friend bool operator==(const CachedTool&, const CachedTool&) = default;
};

// One approval, pinned to the fingerprint the tool had when it was approved.
struct Grant {
  std::string name;
  std::string fingerprint;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct ServerRow {
  std::int64_t id = 0;
  std::string name;
  McpTransport transport;
  bool enabled = true;
  bool has_secret = false;
  std::vector<CachedTool> tools;
  std::vector<Grant> approved;
  std::string status;
};

// 64 lower-case hexadecimal digits of SHA-256 over the canonical {"inputSchema", "name"}:
// member order and white space of the schema do not change it, its description takes no part.
[[nodiscard]] std::string fingerprint(const RemoteTool& tool);
[[nodiscard]] CachedTool cached(const RemoteTool& tool);
[[nodiscard]] std::string tools_cache_text(std::span<const CachedTool> tools);
[[nodiscard]] std::string grants_text(std::span<const Grant> grants);
// Whether some tool of `tools` holds a grant of `grants` with its name and fingerprint.
[[nodiscard]] bool any_valid(std::span<const CachedTool> tools, std::span<const Grant> grants);

// VALIDATION_FAILED "invalid mcp command" or "mcp url must be https".
[[nodiscard]] Result<void> validate_transport(const McpTransport& transport);
// The bearer as sent: trimmed, without a leading "Bearer " or "bearer ", trimmed again.
[[nodiscard]] std::string bearer_value(std::string_view text);
// The secret store's key of a server's bearer: "mcp:" and the id.
[[nodiscard]] std::string secret_key(std::int64_t id);

// The row of `id` (the ten columns in their order), none when there is none.
[[nodiscard]] Result<std::optional<ServerRow>> server_row(const ::orvel::store::Connection& conn,
                                                          std::int64_t id);
// One result row of those ten columns; damaged JSON reads as empty, never as a failure.
[[nodiscard]] Result<ServerRow> row(const ::orvel::store::Statement& st);
[[nodiscard]] McpServerInfo info(const ServerRow& row);

// ---- sessions ------------------------------------------------------------------------------

// One open connection to a server, used by one task; close() ends it (a stdio child is
// ended with its whole process group), and so does dropping it.
class McpSession {
 public:
  virtual ~McpSession() = default;
  // Every page, in the server's order; PROVIDER_UNAVAILABLE "mcp server unavailable".
  [[nodiscard]] virtual asio::awaitable<Result<std::vector<RemoteTool>>> list_tools() = 0;
  // Never an error: a lost answer is outcome_unknown.
  [[nodiscard]] virtual asio::awaitable<ToolCallResult> call(std::string name,
                                                             mcp_wire::StreamedJson arguments) = 0;
  [[nodiscard]] asio::awaitable<ToolCallResult> call(std::string name,
                                                     const contract::AnyValue& arguments) {
    return call(std::move(name), mcp_wire::StreamedJson::of(arguments));
  }
  // Tells the server about a request given up on, then ends the connection.
  virtual asio::awaitable<void> close() = 0;
};

class McpConnector {
 public:
  virtual ~McpConnector() = default;
  // Takes the bearer over and wipes it before answering.
  [[nodiscard]] virtual asio::awaitable<Result<std::unique_ptr<McpSession>>> connect(
      const McpTransport& transport, std::optional<base::Secret> bearer) = 0;
};

// The real connector: stdio children and streamable HTTP over net's API client.
class ProtocolConnector final : public McpConnector {
 public:
  struct Options {
    std::string ca_file;  // a test's own authority; empty: the system's
  };
  ProtocolConnector() = default;
  explicit ProtocolConnector(Options options) : options_(std::move(options)) {}
  [[nodiscard]] asio::awaitable<Result<std::unique_ptr<McpSession>>> connect(
      const McpTransport& transport, std::optional<base::Secret> bearer) override;

 private:
  Options options_;
};

// PROVIDER_UNAVAILABLE "mcp server unavailable", retryable.
[[nodiscard]] ApiError unavailable();

// ---- the manager ---------------------------------------------------------------------------

struct TestOutcome {
  bool passed = false;
  std::optional<ErrorCode> error;  // when failed
  std::uint32_t tool_count = 0;
};

// A file handed to an MCP target.
struct DeliveredFile {
  std::string path;
  // Text, or the byte vector a package was gathered in: handed over without a copy.
  std::variant<std::string, std::vector<std::uint8_t>> bytes;
};

class McpManager final : public kernel::McpClientPort {
 public:
  McpManager(::orvel::store::Db db, std::shared_ptr<kernel::SecretStore> secrets,
             std::shared_ptr<McpConnector> connector, std::chrono::milliseconds timeout = kTimeout)
      : db_(std::move(db)),
        secrets_(std::move(secrets)),
        connector_(std::move(connector)),
        timeout_(timeout) {}

  [[nodiscard]] asio::awaitable<Result<McpServerInfo>> add(std::string name, McpTransport transport,
                                                           std::optional<std::string> bearer);
  [[nodiscard]] asio::awaitable<Result<ServerRow>> load(McpServerId id) const;
  [[nodiscard]] asio::awaitable<Result<std::vector<McpServerInfo>>> list() const;
  [[nodiscard]] asio::awaitable<Result<void>> remove(McpServerId id);
  [[nodiscard]] Result<std::optional<base::Secret>> bearer(const ServerRow& row) const;

  // A session to the server, the whole attempt bounded by the time-out.
  [[nodiscard]] asio::awaitable<Result<std::unique_ptr<McpSession>>> connect(
      const ServerRow& row) const;
  // A listing's outcome on the row: the tools, or the code of its failure.
  [[nodiscard]] asio::awaitable<Result<void>> record_tools(
      McpServerId id, std::variant<std::vector<RemoteTool>, ErrorCode> listing);
  [[nodiscard]] asio::awaitable<Result<TestOutcome>> test(McpServerId id);
  [[nodiscard]] asio::awaitable<Result<std::vector<McpToolInfo>>> cached_tools(
      McpServerId id) const;
  [[nodiscard]] asio::awaitable<Result<void>> approve(McpServerId id,
                                                      std::vector<std::string> tools, bool approve);

  // One call of an approved tool whose live schema still matches its grant.
  [[nodiscard]] asio::awaitable<Result<McpToolOutcome>> call(McpServerId server, std::string tool,
                                                             nlohmann::json arguments);
  // The same with arguments written as they go out, for those too large to hold twice.
  [[nodiscard]] asio::awaitable<Result<McpToolOutcome>> call(McpServerId server, std::string tool,
                                                             mcp_wire::StreamedJson arguments);
  [[nodiscard]] asio::awaitable<Result<McpToolOutcome>> call_tool(
      McpServerId server, std::string tool, nlohmann::json arguments,
      std::optional<kernel::ApprovalId> approval) override;

  [[nodiscard]] const ::orvel::store::Db& db() const { return db_; }
  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  ::orvel::store::Db db_;
  std::shared_ptr<kernel::SecretStore> secrets_;
  std::shared_ptr<McpConnector> connector_;
  std::chrono::milliseconds timeout_;
};

// Exported files to the user's MCP target; only the user may start it.
[[nodiscard]] asio::awaitable<Result<void>> deliver_to_mcp(McpManager& manager,
                                                           const kernel::Caller& caller,
                                                           McpServerId server, std::string tool,
                                                           std::vector<DeliveredFile> files);
// "message/rfc822" for ".eml", "application/json", "application/timestamp-reply", else
// "application/octet-stream".
[[nodiscard]] std::string_view delivered_mime(std::string_view path);

}  // namespace orvel::flows::mcp_client
