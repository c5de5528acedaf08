// The JSON records of the client operations: their inputs (strict readers: unknown keys,
// wrong types and missing required keys refuse the input) and outputs (every key written,
// null where a field has no value).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

namespace orvel::mcp {

using contract::enums::Scope;
using contract::ids::AccountId;
using contract::ids::McpClientId;
using contract::wire::Patch;
using contract::wire::Ts;

// The outside program a client is configured for; JSON "claude_desktop", "claude_code",
// "codex", "custom".
enum class McpClientKind : std::uint8_t { kClaudeDesktop, kClaudeCode, kCodex, kCustom };
ORVEL_CONTRACT_TYPE(McpClientKind);

// The form of a snippet's text: "json", "cli", "toml".
enum class SnippetFormat : std::uint8_t { kJson, kCli, kToml };
ORVEL_CONTRACT_TYPE(SnippetFormat);

struct McpClientIdInput {
  McpClientId mcp_client_id;
};
ORVEL_CONTRACT_TYPE(McpClientIdInput);

struct McpClientCreateInput {
  std::string name;
  McpClientKind kind = McpClientKind::kCustom;
  std::vector<Scope> scopes;
  std::vector<AccountId> account_ids;
  std::vector<std::string> send_allowlist;
};
ORVEL_CONTRACT_TYPE(McpClientCreateInput);

struct McpClientUpdateInput {
  McpClientId mcp_client_id;
  Patch<std::string> name;
  Patch<std::vector<Scope>> scopes;
  Patch<std::vector<AccountId>> account_ids;
  Patch<std::vector<std::string>> send_allowlist;
};
ORVEL_CONTRACT_TYPE(McpClientUpdateInput);

struct McpClientConfigInput {
  McpClientId mcp_client_id;
  McpClientKind kind = McpClientKind::kCustom;
};
ORVEL_CONTRACT_TYPE(McpClientConfigInput);

struct McpClientWriteConfigInput {
  McpClientId mcp_client_id;
  McpClientKind kind = McpClientKind::kCustom;
  std::string token;
};
ORVEL_CONTRACT_TYPE(McpClientWriteConfigInput);

struct McpCallsInput {
  std::optional<McpClientId> mcp_client_id;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
ORVEL_CONTRACT_TYPE(McpCallsInput);

struct McpClientInfo {
  McpClientId mcp_client_id;
  std::string name;
  McpClientKind kind = McpClientKind::kCustom;
  std::vector<Scope> scopes;
  std::vector<AccountId> account_ids;
  std::vector<std::string> send_allowlist;
  Ts created_at;
  std::optional<Ts> last_used_at;
  bool revoked = false;
  friend bool operator==(const McpClientInfo&, const McpClientInfo&) = default;
};
ORVEL_CONTRACT_TYPE(McpClientInfo);

struct McpClientList {
  std::vector<McpClientInfo> clients;
};
ORVEL_CONTRACT_TYPE(McpClientList);

struct McpConfigSnippet {
  McpClientKind kind = McpClientKind::kCustom;
  SnippetFormat format = SnippetFormat::kJson;
  std::string text;
  friend bool operator==(const McpConfigSnippet&, const McpConfigSnippet&) = default;
};
ORVEL_CONTRACT_TYPE(McpConfigSnippet);

// The only record that carries a token: create and rotate show it this once.
struct McpClientMinted {
  McpClientInfo client;
  std::string token;
  McpConfigSnippet snippet;
};
ORVEL_CONTRACT_TYPE(McpClientMinted);

struct McpConfigWriteResult {
  std::string path;
  bool written = true;
};
ORVEL_CONTRACT_TYPE(McpConfigWriteResult);

// The bytes of one attachment for an outside client, at most kMaxAttachmentBytes.
struct AttachmentGetOutput {
  contract::ids::AttachmentId attachment_id;
  std::string filename;
  std::string mime;
  std::int64_t size = 0;
  std::string base64;  // standard alphabet, padded
  friend bool operator==(const AttachmentGetOutput&, const AttachmentGetOutput&) = default;
};
ORVEL_CONTRACT_TYPE(AttachmentGetOutput);

inline constexpr std::int64_t kMaxAttachmentBytes = 5 * 1024 * 1024;

}  // namespace orvel::mcp
