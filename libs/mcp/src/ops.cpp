/*
 * Implements the operations that manage MCP clients, page through the call journal and hand out
 * attachment bytes, and registers each under its name. Changes to an existing client share one
 * path: check the input, edit the row in a single write job, reload the service's client map, then
 * answer from the row just written. Revoking a client or rotating its token also drops its
 * sessions once that path has succeeded. Errors travel as Result values and end an operation at
 * the step that failed.
 */
#include "orvel/mcp/ops.h"

#include <array>

#include <nlohmann/json.hpp>

#include "orvel/base/base64.h"
#include "orvel/base/log.h"
#include "orvel/contract/types/mcp.h"
#include "orvel/kernel/catalogue.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mcp/journal.h"
#include "orvel/mcp/scopes.h"
#include "orvel/mcp/service.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob_once.h"
#include "orvel/store/connection.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::mcp::ops {
namespace {

using contract::enums::Topic;
using kernel::frame::Call;
using Mcp = Call<McpService>;
template <class T>
using Task = asio::awaitable<Result<T>>;

constexpr std::string_view kTarget = "orvel_mcp::ops";
// In the table below, an operation that reads gives its topics in the first list and one that
// changes something gives them in the second. The number after each list is its length, so the two
// must be kept in step.
constexpr Topic kMcpTopic = Topic::kMcp;

// Descriptions are stored with one leading blank.
constexpr std::array kOpTexts = std::to_array<kernel::catalogue::OwnRow>({
    {"attachment.get",
     {Topic::kMessage},
     1,
     {},
     0,
     " Attachment bytes for MCP (≤5 MB; uncached parts are fetched through `MailIngestApi`). "
     "Untrusted content."},
    {"mcpClient.list",
     {kMcpTopic},
     1,
     {},
     0,
     " MCP clients (tokens, scopes, accounts, send allowlist)."},
    {"mcpClient.create",
     {},
     0,
     {kMcpTopic},
     1,
     " Mint a client token (shown once) with its config snippet."},
    {"mcpClient.revoke", {}, 0, {kMcpTopic}, 1, " Revoke a client token."},
    {"mcpClient.update",
     {},
     0,
     {kMcpTopic},
     1,
     " Edit a client's name, scopes, accounts, send allowlist."},
    {"mcpClient.rotateToken",
     {},
     0,
     {kMcpTopic},
     1,
     " Mint a new token for an existing client (old one revoked); shown once with its snippet."},
    {"mcpClient.writeConfig",
     {},
     0,
     {kMcpTopic},
     1,
     " \"Write config for me\": edit the client's config file on click."},
    {"mcpClient.configSnippet",
     {kMcpTopic},
     1,
     {},
     0,
     " Config snippet (JSON / `claude mcp add` / TOML) without the token."},
    {"mcp.calls", {kMcpTopic}, 1, {}, 0, " MCP call journal (Settings → MCP → Activity)."},
});

ApiError client_not_found() { return fail(ErrorCode::kNotFound, "client not found"); }
ApiError client_revoked() { return fail(ErrorCode::kConflict, "client revoked"); }

// ---- shared steps -------------------------------------------------------------------------

Task<ClientRecord> load_client(const Mcp& call, McpClientId id) {
  // Named first: g++ 12 can destroy a temporary argument of a co_await expression twice.
  auto reading = kernel::frame::read<std::optional<ClientRecord>>(
      call.service->db(), [id](const store::Connection& conn) { return clients::get(conn, id); });
  auto found = co_await std::move(reading);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // The result has two layers: the outer one holds a failed read, the inner optional a missing
  // row, which becomes an error here.
  if (!*found) co_return std::unexpected(client_not_found());
  co_return std::move(**found);
}

// Refuses a revoked client with a conflict. A failed load passes through with its own error, so
// callers test one result for both cases.
Task<ClientRecord> active_client(const Mcp& call, McpClientId id) {
  auto client = co_await load_client(call, id);
  if (client && client->revoked()) co_return std::unexpected(client_revoked());
  co_return client;
}

// The last use is not taken from the record but from a read of its own, made just before the
// record is turned into its public form.
Task<McpClientInfo> client_info(const Mcp& call, ClientRecord client) {
  const auto id = client.id;
  auto reading = kernel::frame::read<std::optional<Ts>>(
      call.service->db(),
      [id](const store::Connection& conn) { return clients::last_used(conn, id); });
  auto last = co_await std::move(reading);
  if (!last) co_return std::unexpected(std::move(last.error()));
  co_return client.info(*last);
}

// The client row of a write job: present, and active unless `revoked_ok`.
Result<ClientRecord> row_for_write(const store::Connection& conn, McpClientId id, bool revoked_ok) {
  ORVEL_TRY(auto row, clients::get(conn, id));
  if (!row) return std::unexpected(client_not_found());
  if (!revoked_ok && row->revoked()) return std::unexpected(client_revoked());
  return std::move(*row);
}

// The test compares counts: if account 1 exists and 9 does not, the list 1, 9 finds one id of two
// and is refused. It relies on a list without repeats, and both callers pass their ids through
// normalize_accounts first.
Result<void> check_accounts(const store::Connection& conn, const std::vector<AccountId>& ids) {
  ORVEL_TRY(auto existing, clients::existing_accounts(conn, ids));
  if (existing.size() != ids.size()) {
    return std::unexpected(fail(ErrorCode::kValidationFailed, "unknown account"));
  }
  return {};
}

using Change = std::move_only_function<void(ClientRecord&)>;

// One write job that reads the client's row (refusing a missing one, and a revoked one unless
// `revoked_ok`), changes it, checks `accounts` when given and saves it; then the reload.
Task<ClientRecord> change_client(const Mcp& call, McpClientId id, bool revoked_ok, Change change,
                                 std::optional<std::vector<AccountId>> accounts = std::nullopt) {
  // A move-only function cannot be captured by a lambda that has to be copyable; the shared
  // pointer keeps the lambda copyable.
  auto shared = std::make_shared<Change>(std::move(change));
  auto writing = kernel::frame::write<ClientRecord>(
      call.service->db(),
      [id, revoked_ok, shared, accounts](store::WriteTx& tx) -> Result<ClientRecord> {
        // The row is read inside the write job, so the change applies to the current row and not
        // to a copy loaded earlier.
        ORVEL_TRY(auto row, row_for_write(tx.conn(), id, revoked_ok));
        (*shared)(row);
        if (accounts) {
          // A refusal here returns before the save, so the changes made to the row in memory are
          // lost along with it.
          ORVEL_TRY_VOID(check_accounts(tx.conn(), *accounts));
          row.accounts = *accounts;
        }
        ORVEL_TRY_VOID(clients::save(tx.conn(), row));
        return row;
      });
  auto written = co_await std::move(writing);
  if (!written) co_return written;
  if (auto reloaded = co_await call.service->reload_clients(); !reloaded) {
    // The change is stored but not in the map: the client leaves the map, so a revoked or
    // replaced token never stays in force; the next reload that succeeds brings it back.
    call.service->forget_client(id);
    co_return std::unexpected(std::move(reloaded.error()));
  }
  co_return written;
}

// Builds the answer that shows a token in clear, for create and rotate_token. The client record
// holds only the hash, so the token has to come in as an argument and cannot be recovered from the
// row later.
Task<McpClientMinted> minted(const Mcp& call, ClientRecord written, std::string token) {
  // Copied out first, because the record is moved away on the next line and the snippet still
  // needs its kind.
  const auto kind = written.kind;
  auto info = co_await client_info(call, std::move(written));
  if (!info) co_return std::unexpected(std::move(info.error()));
  // The snippet has to be built before the token is moved into the answer.
  auto shown = config::snippet(kind, call.service->config().launch(), token);
  co_return McpClientMinted{std::move(*info), std::move(token), std::move(shown)};
}

// ---- the operations -----------------------------------------------------------------------

Result<McpClientList> list(const store::Connection& conn, const Mcp& /*call*/,
                           const contract::wire::Empty& /*in*/) {
  ORVEL_TRY(auto rows, clients::all(conn));
  McpClientList out;
  out.clients.reserve(rows.size());
  for (const auto& row : rows) {
    // Uses the connection this operation was given; client_info would start a separate read job
    // for each client.
    ORVEL_TRY(auto last, clients::last_used(conn, row.id));
    out.clients.push_back(row.info(last));
  }
  return out;
}

// Normalizes the input, mints a token and inserts a client that carries the token's hash. Input
// errors come before the mint and before any write. The new row is loaded back by its id, so the
// answer shows what was stored.
Task<McpClientMinted> create(Mcp call, McpClientCreateInput in) {
  ClientRecord client;
  ORVEL_CO_TRY(client.name, normalize_name(in.name));
  ORVEL_CO_TRY(client.scopes, scopes::validate_scopes(std::move(in.scopes)));
  ORVEL_CO_TRY(client.send_allowlist, scopes::normalize_allowlist(in.send_allowlist));
  ORVEL_CO_TRY(client.accounts, normalize_accounts(std::move(in.account_ids)));
  ORVEL_CO_TRY(auto token, tokens::mint());
  client.kind = in.kind;
  client.token_hash = tokens::hash(token);
  // The service's clock stamps its rows, as it does every other time it keeps.
  client.created_at = Ts(call.service->clock().now());
  auto inserting = kernel::frame::write<McpClientId>(
      call.service->db(), [client](store::WriteTx& tx) -> Result<McpClientId> {
        // Whether the accounts exist is checked in the job that inserts the client, on the same
        // connection; an unknown one ends the job before the insert.
        ORVEL_TRY_VOID(check_accounts(tx.conn(), client.accounts));
        return clients::insert(tx.conn(), client);
      });
  auto inserted = co_await std::move(inserting);
  if (!inserted) co_return std::unexpected(std::move(inserted.error()));
  if (auto reloaded = co_await call.service->reload_clients(); !reloaded) {
    co_return std::unexpected(std::move(reloaded.error()));
  }
  auto stored = co_await load_client(call, *inserted);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  log::info(kTarget, "mcp client created", {{"client", inserted->value()}});
  // Held in a variable before the co_await for the reason given in load_client.
  auto next1 = minted(call, std::move(*stored), std::move(token));
  co_return co_await std::move(next1);
}

// Marks the client as revoked and ends its sessions. Revoked rows are accepted here, so repeating
// the call succeeds and drops the sessions again.
Task<McpClientInfo> revoke(Mcp call, McpClientIdInput in) {
  const Ts now(call.service->clock().now());
  // An already revoked client keeps its first revocation time.
  auto changing = change_client(call, in.mcp_client_id, true, [now](ClientRecord& row) {
    if (!row.revoked_at) row.revoked_at = now;
  });
  auto written = co_await std::move(changing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Comes after the client map has been reloaded; in the other order, a client could reconnect
  // while the map still held its old state.
  call.service->drop_sessions(in.mcp_client_id);
  log::info(kTarget, "mcp client revoked", {{"client", in.mcp_client_id.value()}});
  auto next2 = client_info(call, std::move(*written));
  co_return co_await std::move(next2);
}

// Each field of the request can keep, set or clear its stored value, but the name and the scopes
// cannot be cleared. For the allowlist and the accounts, clearing takes the same path as setting,
// with the value the field then holds.
Task<McpClientInfo> update(Mcp call, McpClientUpdateInput in) {
  if (in.name.is_clear() || in.scopes.is_clear()) {
    co_return std::unexpected(fail(ErrorCode::kValidationFailed, "these fields cannot be cleared"));
  }
  // An optional left empty means that the stored value stays: a request that sets just the name
  // leaves the other three as they are.
  std::optional<std::string> name;
  std::optional<std::vector<Scope>> scopes;
  std::optional<std::vector<std::string>> allowlist;
  std::optional<std::vector<AccountId>> accounts;
  // The fields are checked before the write job starts, so one bad field refuses the whole update
  // and no part of it is saved.
  if (in.name.is_set()) {
    ORVEL_CO_TRY(name, normalize_name(in.name.value));
  }
  if (in.scopes.is_set()) {
    ORVEL_CO_TRY(scopes, scopes::validate_scopes(std::move(in.scopes.value)));
  }
  if (!in.send_allowlist.is_keep()) {
    ORVEL_CO_TRY(allowlist, scopes::normalize_allowlist(in.send_allowlist.value));
  }
  if (!in.account_ids.is_keep()) {
    ORVEL_CO_TRY(accounts, normalize_accounts(std::move(in.account_ids.value)));
  }
  // A revoked client is refused. The accounts travel as a separate argument, not inside the
  // change, because change_client must look them up on the writer's connection before it assigns
  // them.
  auto changing = change_client(
      call, in.mcp_client_id, false,
      [name, scopes, allowlist](ClientRecord& row) {
        if (name) row.name = *name;
        if (scopes) row.scopes = *scopes;
        if (allowlist) row.send_allowlist = *allowlist;
      },
      accounts);
  auto written = co_await std::move(changing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto next3 = client_info(call, std::move(*written));
  co_return co_await std::move(next3);
}

// Replaces the stored hash, so the old token no longer matches, and then drops the client's
// sessions. A revoked client is refused, which means that rotating cannot bring one back.
Task<McpClientMinted> rotate_token(Mcp call, McpClientIdInput in) {
  ORVEL_CO_TRY(auto token, tokens::mint());
  // The write job receives the hash alone; the token stays in this coroutine until it goes into
  // the answer.
  const Digest hash = tokens::hash(token);
  auto changing = change_client(call, in.mcp_client_id, false,
                                [hash](ClientRecord& row) { row.token_hash = hash; });
  auto written = co_await std::move(changing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  call.service->drop_sessions(in.mcp_client_id);
  log::info(kTarget, "mcp client token rotated", {{"client", in.mcp_client_id.value()}});
  auto next4 = minted(call, std::move(*written), std::move(token));
  co_return co_await std::move(next4);
}

// Writes a client's config file with the token in it. As the client row keeps only a hash, the
// caller has to supply the token, and it must match an active client.
Task<McpConfigWriteResult> write_config(Mcp call, McpClientWriteConfigInput in) {
  auto client = co_await active_client(call, in.mcp_client_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The form is tested first, so a misshapen text is refused without being hashed.
  if (!tokens::well_formed(in.token) ||
      !tokens::same_digest(tokens::hash(in.token), client->token_hash)) {
    co_return std::unexpected(
        fail(ErrorCode::kPermissionDenied, "token does not belong to this client"));
  }
  const auto& service = call.service;
  // File work goes to the blocking pool, away from the coroutine's own executor. The lambda owns
  // copies of the settings and takes the token by move, so it holds no reference into this call.
  auto offloaded = kernel::offload(
      service->blocking_pool(),
      [kind = in.kind, home = service->config().home, launch = service->config().launch(),
       token = std::move(in.token)]() -> Result<std::filesystem::path> {
        try {
          return config::write_config(kind, home, launch, token);
        } catch (const std::exception&) {
          // An exception becomes an error value here, so the caller gets an ordinary failed
          // result.
          return std::unexpected(fail(ErrorCode::kInternal, "config writer failed"));
        }
      });
  auto path = co_await std::move(offloaded);
  if (!path) co_return std::unexpected(std::move(path.error()));
  log::info(kTarget, "mcp client config written", {{"client", in.mcp_client_id.value()}});
  co_return McpConfigWriteResult{path->string(), true};
}

Task<McpConfigSnippet> config_snippet(Mcp call, McpClientConfigInput in) {
  auto client = co_await active_client(call, in.mcp_client_id);
  if (!client) co_return std::unexpected(std::move(client.error()));
  // The format follows the kind in the request, not the one stored with the client. No token is
  // passed, since the stored hash could not supply one.
  co_return config::snippet(in.kind, call.service->config().launch(), std::nullopt);
}

// ---- the call journal and attachment bytes -----------------------------------------------

Result<contract::wire::Page<McpCall>> calls(const store::Connection& conn, const Mcp& call,
                                            const McpCallsInput& in) {
  // Without a cursor the page starts at the newest row. Text that is not a decimal number is
  // refused, where ignoring it would send the caller back to the first page.
  std::optional<std::int64_t> cursor;
  if (in.cursor) {
    cursor = journal::read_cursor(*in.cursor);
    if (!cursor) return std::unexpected(fail(ErrorCode::kValidationFailed, "bad cursor"));
  }
  // Fifty rows unless the request says otherwise; journal::page brings the number into the range 1
  // to kMaxPage.
  return journal::page(conn, in.mcp_client_id, cursor, in.limit.value_or(50),
                       contract::wire::Rev(call.service->db().current_rev()));
}

// What attachment_get needs to decide and answer. An empty blob means that no bytes are stored
// yet, and an empty size means that the early size check is skipped.
struct AttachmentRow {
  std::int64_t account = 0;
  std::string filename;
  std::string mime;
  std::optional<std::int64_t> size;
  std::optional<std::int64_t> blob;
};

ApiError attachment_not_found() { return fail(ErrorCode::kNotFound, "attachment not found"); }
ApiError attachment_too_large() {
  return fail(ErrorCode::kValidationFailed, "attachment exceeds 5 MB");
}

Result<std::optional<AttachmentRow>> attachment_row(const store::Connection& conn,
                                                    contract::ids::AttachmentId id) {
  using sqlx = store::Sqlx<&db::sql>;
  // The owning account comes from the message, through the join. The sniffed type wins over the
  // declared one, and application/octet-stream stands in when both are null.
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT m.account_id, a.filename_safe, COALESCE(a.mime_sniffed, "
                                 "a.mime_declared, 'application/octet-stream'), a.size, "
                                 "a.blob_id FROM v_attachment a JOIN v_message m ON m.id = "
                                 "a.message_id WHERE a.id = ?1",
                                 id.value()));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<AttachmentRow>();
  return std::optional(AttachmentRow{st.column_int64(0), st.column_text(1), st.column_text(2),
                                     sqlx::opt_int(st, 3), sqlx::opt_int(st, 4)});
}

// The row when the caller may see it; another account's attachment looks absent.
Task<AttachmentRow> visible_attachment(const Mcp& call, contract::ids::AttachmentId id) {
  auto reading = kernel::frame::read<std::optional<AttachmentRow>>(
      call.service->db(), [id](const store::Connection& conn) { return attachment_row(conn, id); });
  auto row = co_await std::move(reading);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!*row || !call.accounts.allows((*row)->account)) {
    co_return std::unexpected(attachment_not_found());
  }
  co_return std::move(**row);
}

// Finds the row, has the bytes fetched if none are stored, then returns the blob as base64.
// Visibility is checked before the fetch, so an id from an account the caller may not see does not
// start one.
Task<AttachmentGetOutput> attachment_get(Mcp call, contract::types::mcp::AttachmentGetInput in) {
  auto first = visible_attachment(call, in.attachment_id);
  auto row = co_await std::move(first);
  if (!row) co_return std::unexpected(std::move(row.error()));
  // Judged by the stored size before any byte is fetched or read.
  if (row->size && *row->size > kMaxAttachmentBytes)
    co_return std::unexpected(attachment_too_large());
  if (!row->blob) {
    auto ingest = call.ctx.get<kernel::MailIngestApi>();
    if (!ingest) co_return std::unexpected(fail(ErrorCode::kInternal, "service not wired"));
    auto fetching = ingest->ensure_attachment(call.caller, in.attachment_id, 0);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    // The row in hand predates the fetch, so it is read again to pick up the blob id. The
    // visibility check runs again with it.
    auto again = visible_attachment(call, in.attachment_id);
    row = co_await std::move(again);
    if (!row) co_return std::unexpected(std::move(row.error()));
  }
  // A fetch can succeed and still leave the row without a blob; the read below dereferences the id
  // and depends on this check.
  if (!row->blob) {
    co_return std::unexpected(
        ApiError(ErrorCode::kProviderUnavailable, "attachment bytes unavailable", true));
  }
  auto reading = kernel::frame::read<std::vector<std::uint8_t>>(
      call.service->db(),
      [blob = *row->blob](const store::Connection& conn) -> Result<std::vector<std::uint8_t>> {
        // The bytes go to the client and are not read again: they do not stay cached. A blob
        // that does not read (missing, partial, damaged) answers as the store says, not as a
        // failed statement.
        auto bytes = store::blob::read_once(conn, blob);
        if (!bytes) return std::unexpected(store::to_api_error(bytes.error()));
        return std::move(*bytes);
      });
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // Counts the bytes actually read, because the stored size may be missing or differ from them.
  if (static_cast<std::int64_t>(bytes->size()) > kMaxAttachmentBytes) {
    co_return std::unexpected(attachment_too_large());
  }
  AttachmentGetOutput out;
  out.attachment_id = in.attachment_id;
  out.filename = std::move(row->filename);
  out.mime = std::move(row->mime);
  // This is the raw length, not that of the base64 text: 3 bytes are reported as 3 although they
  // encode to 4 characters.
  out.size = static_cast<std::int64_t>(bytes->size());
  out.base64 = base::base64(std::span<const std::uint8_t>(*bytes));
  co_return out;
}

}  // namespace

// Ties each name to its function. The name is looked up in kOpTexts, so a new operation needs a
// row there as well as a line here, with the same spelling in both.
void register_operations(kernel::Registry& registry) {
  namespace frame = kernel::frame;
  using kernel::catalogue::spec_of;
  frame::add(registry, spec_of(kOpTexts, "attachment.get"), &attachment_get);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.list"), &list);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.create"), &create);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.revoke"), &revoke);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.update"), &update);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.rotateToken"), &rotate_token);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.writeConfig"), &write_config);
  frame::add(registry, spec_of(kOpTexts, "mcpClient.configSnippet"), &config_snippet);
  frame::add(registry, spec_of(kOpTexts, "mcp.calls"), &calls);
}

}  // namespace orvel::mcp::ops
