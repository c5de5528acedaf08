// The registered clients as stored (table mcp_client) and in memory (ClientRecord), the
// switch "mcp.enabled", and the erase of one account from the client rows and the call
// journal. Plain functions over the connection of the caller's job; none opens a transaction.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orvel/mcp/records.h"
#include "orvel/mcp/tokens.h"

namespace orvel::store {
class Connection;
}

namespace orvel::mcp {

struct ClientRecord {
  McpClientId id;
  std::string name;
  McpClientKind kind = McpClientKind::kCustom;
  Digest token_hash{};
  std::vector<Scope> scopes;
  std::vector<AccountId> accounts;
  std::vector<std::string> send_allowlist;
  Ts created_at;
  std::optional<Ts> revoked_at;

  bool revoked() const { return revoked_at.has_value(); }
  // The front end's view; the token hash never leaves the server.
  McpClientInfo info(std::optional<Ts> last_used) const;
  friend bool operator==(const ClientRecord&, const ClientRecord&) = default;
};

namespace clients {

inline constexpr std::string_view kEnabledSetting = "mcp.enabled";

// The kind's column text: "claudeDesktop", "claudeCode", "codex", "custom"; any other
// stored text reads as custom.
std::string_view kind_text(McpClientKind kind);
McpClientKind kind_from_text(std::string_view text);

// Every row by ascending id, revoked ones included; one unreadable row fails the whole read.
[[nodiscard]] Result<std::vector<ClientRecord>> all(const store::Connection& conn);
[[nodiscard]] Result<std::optional<ClientRecord>> get(const store::Connection& conn,
                                                      McpClientId id);
// A new active row; its id.
[[nodiscard]] Result<McpClientId> insert(const store::Connection& conn, const ClientRecord& client);
// Every column but created_at; an id without a row changes nothing.
[[nodiscard]] Result<void> save(const store::Connection& conn, const ClientRecord& client);
// The time of the client's newest journal row.
[[nodiscard]] Result<std::optional<Ts>> last_used(const store::Connection& conn, McpClientId id);
// True only for a global row holding exactly the JSON text true; any failure reads as off.
bool mcp_enabled(const store::Connection& conn);
// The given ids whose account exists and is not being removed, in order, duplicates kept.
[[nodiscard]] Result<std::vector<AccountId>> existing_accounts(const store::Connection& conn,
                                                               const std::vector<AccountId>& ids);

struct ErasedAccount {
  std::size_t clients_changed = 0;
  std::optional<std::string> address;  // lower case; none when the account row is gone
};
// Removes the account from every client's accounts and its address from every allowlist,
// and deletes the journal rows that name it.
[[nodiscard]] Result<ErasedAccount> erase_account_rows_with_address(const store::Connection& conn,
                                                                    AccountId account);

}  // namespace clients
}  // namespace orvel::mcp
