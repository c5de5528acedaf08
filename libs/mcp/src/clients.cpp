#include "orvel/mcp/clients.h"

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/unicode_case.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/settings.h"
#include "orvel/store/sqlx.h"

namespace orvel::mcp {

namespace db {
ApiError sql(const store::StoreError& error) {
  if (error.kind() == store::StoreErrorKind::kSqlite && error.sqlite_error().engine) {
    return store::database_error("orvel_mcp::clients", "mcp sql error", error);
  }
  // A failure of the query layer or the store itself has no engine code: it logs 255, as an
  // unreadable row does.
  log::warn("orvel_mcp::clients", "mcp sql error", {{"code", 255}});
  return fail(ErrorCode::kInternal, "database error");
}
}  // namespace db

namespace {

using sqlx = store::Sqlx<&db::sql>;

constexpr std::string_view kColumns =
    "SELECT id, name, kind, token_hash, scopes_json, accounts_json, send_allowlist_json, "
    "created_at, revoked_at FROM mcp_client";

ApiError unreadable_row() {
  log::warn("orvel_mcp::clients", "mcp sql error", {{"code", 255}});
  return fail(ErrorCode::kInternal, "database error");
}

// The three list columns: compact JSON arrays of the record's own element type.
template <class T>
std::optional<std::vector<T>> read_list(const std::string& text) {
  auto read = contract::from_text<std::vector<T>>(text);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// A stored scope is its name alone: the one-key object form of the input records is not a
// stored form.
std::optional<std::vector<Scope>> read_scopes(const std::string& text) {
  auto names = read_list<std::string>(text);
  if (!names) return std::nullopt;
  std::vector<Scope> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    auto scope = contract::from_value<Scope>(nlohmann::json(name));
    if (!scope) return std::nullopt;
    out.push_back(*scope);
  }
  return out;
}

template <class T>
Result<std::string> write_list(const std::vector<T>& list) {
  auto text = contract::to_text(list);
  if (!text) return std::unexpected(fail(ErrorCode::kInternal, "encoding failed"));
  return std::move(*text);
}

Result<ClientRecord> row_of(const store::Statement& st) {
  ClientRecord out;
  out.id = McpClientId(st.column_int64(0));
  out.name = st.column_text(1);
  out.kind = clients::kind_from_text(st.column_text(2));
  const std::string hash = st.column_text(3);
  if (hash.size() == out.token_hash.size()) {
    std::copy(hash.begin(), hash.end(), out.token_hash.begin());
  }
  auto scopes = read_scopes(st.column_text(4));
  auto accounts = read_list<AccountId>(st.column_text(5));
  auto allowlist = read_list<std::string>(st.column_text(6));
  if (!scopes || !accounts || !allowlist) return std::unexpected(unreadable_row());
  out.scopes = std::move(*scopes);
  out.accounts = std::move(*accounts);
  out.send_allowlist = std::move(*allowlist);
  out.created_at = Ts(st.column_int64(7));
  if (auto revoked = sqlx::opt_int(st, 8)) out.revoked_at = Ts(*revoked);
  return out;
}

struct Columns {
  std::string scopes, accounts, allowlist;
};

Result<Columns> columns_of(const ClientRecord& client) {
  Columns out;
  ORVEL_TRY(out.scopes, write_list(client.scopes));
  ORVEL_TRY(out.accounts, write_list(client.accounts));
  ORVEL_TRY(out.allowlist, write_list(client.send_allowlist));
  return out;
}

Result<void> bind_hash(store::Statement& st, int index, const Digest& hash) {
  auto bound = st.bind(index, std::span<const std::uint8_t>(hash.data(), hash.size()));
  if (!bound) return std::unexpected(db::sql(bound.error()));
  return {};
}

}  // namespace

McpClientInfo ClientRecord::info(std::optional<Ts> last_used) const {
  return McpClientInfo{.mcp_client_id = id,
                       .name = name,
                       .kind = kind,
                       .scopes = scopes,
                       .account_ids = accounts,
                       .send_allowlist = send_allowlist,
                       .created_at = created_at,
                       .last_used_at = last_used,
                       .revoked = revoked()};
}

namespace clients {

namespace {
constexpr std::array<std::string_view, 4> kKindTexts = {"claudeDesktop", "claudeCode", "codex",
                                                        "custom"};
}  // namespace

std::string_view kind_text(McpClientKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)];
}

McpClientKind kind_from_text(std::string_view text) {
  for (std::size_t i = 0; i + 1 < kKindTexts.size(); ++i) {
    if (kKindTexts[i] == text) return static_cast<McpClientKind>(i);
  }
  return McpClientKind::kCustom;
}

Result<std::vector<ClientRecord>> all(const store::Connection& conn) {
  ORVEL_TRY(auto st, sqlx::query(conn, std::string(kColumns) + " ORDER BY id"));
  std::vector<ClientRecord> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    ORVEL_TRY(auto client, row_of(st));
    out.push_back(std::move(client));
  }
}

Result<std::optional<ClientRecord>> get(const store::Connection& conn, McpClientId id) {
  ORVEL_TRY(auto st, sqlx::query(conn, std::string(kColumns) + " WHERE id=?1", id.value()));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<ClientRecord>{};
  ORVEL_TRY(auto client, row_of(st));
  return std::optional<ClientRecord>(std::move(client));
}

Result<McpClientId> insert(const store::Connection& conn, const ClientRecord& client) {
  ORVEL_TRY(auto cols, columns_of(client));
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "INSERT INTO mcp_client(name, kind, token_hash, scopes_json, "
                                 "accounts_json, send_allowlist_json, created_at) "
                                 "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                                 client.name, kind_text(client.kind), sqlx::kNull, cols.scopes,
                                 cols.accounts, cols.allowlist, client.created_at.value()));
  ORVEL_TRY_VOID(bind_hash(st, 3, client.token_hash));
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  return McpClientId(conn.last_insert_rowid());
}

Result<void> save(const store::Connection& conn, const ClientRecord& client) {
  ORVEL_TRY(auto cols, columns_of(client));
  std::optional<std::int64_t> revoked;
  if (client.revoked_at) revoked = client.revoked_at->value();
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "UPDATE mcp_client SET name=?2, kind=?3, token_hash=?4, "
                                 "scopes_json=?5, accounts_json=?6, send_allowlist_json=?7, "
                                 "revoked_at=?8 WHERE id=?1",
                                 client.id.value(), client.name, kind_text(client.kind),
                                 sqlx::kNull, cols.scopes, cols.accounts, cols.allowlist, revoked));
  ORVEL_TRY_VOID(bind_hash(st, 4, client.token_hash));
  if (auto done = st.run(); !done) return std::unexpected(db::sql(done.error()));
  return {};
}

Result<std::optional<Ts>> last_used(const store::Connection& conn, McpClientId id) {
  ORVEL_TRY(auto at, sqlx::one_int(conn, "SELECT MAX(created_at) FROM mcp_call WHERE client_id=?1",
                                   id.value()));
  if (!at) return std::optional<Ts>{};
  return std::optional<Ts>(Ts(*at));
}

bool mcp_enabled(const store::Connection& conn) {
  auto value = store::settings::stored_text(conn, "global", kEnabledSetting);
  return value && *value && **value == "true";
}

Result<std::vector<AccountId>> existing_accounts(const store::Connection& conn,
                                                 const std::vector<AccountId>& ids) {
  std::vector<AccountId> out;
  for (const AccountId id : ids) {
    ORVEL_TRY(auto n, sqlx::one_int(conn,
                                    "SELECT COUNT(*) FROM v_account WHERE id=?1 AND status != "
                                    "'removing'",
                                    id.value()));
    if (n.value_or(0) > 0) out.push_back(id);
  }
  return out;
}

Result<ErasedAccount> erase_account_rows_with_address(const store::Connection& conn,
                                                      AccountId account) {
  ErasedAccount out;
  ORVEL_TRY(auto address,
            sqlx::one_text(conn, "SELECT address FROM v_account WHERE id=?1", account.value()));
  if (address) out.address = base::unicode_lower(*address, base::IllFormedUtf8::kKeep);
  ORVEL_TRY(auto rows, all(conn));
  for (auto& client : rows) {
    const auto accounts_before = client.accounts.size();
    const auto allowlist_before = client.send_allowlist.size();
    std::erase(client.accounts, account);
    if (out.address) std::erase(client.send_allowlist, *out.address);
    if (client.accounts.size() != accounts_before ||
        client.send_allowlist.size() != allowlist_before) {
      ORVEL_TRY_VOID(save(conn, client));
      ++out.clients_changed;
    }
  }
  ORVEL_TRY_VOID(sqlx::run(conn,
                           "DELETE FROM mcp_call WHERE EXISTS (SELECT 1 FROM "
                           "json_each(CASE WHEN json_valid(mcp_call.account_ids_json) THEN "
                           "mcp_call.account_ids_json END) WHERE value = ?1)",
                           account.value()));
  return out;
}

}  // namespace clients
}  // namespace orvel::mcp
