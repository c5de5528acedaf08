/*
 * Keeps the registered MCP servers as mcp_server rows and runs their tools through sessions opened
 * for a single test or call. A test stores the server's tool listing with a fingerprint per tool,
 * and approving a tool stores a grant that ties its name to the cached fingerprint. A call needs
 * an enabled server, a grant for the tool and a fresh listing whose fingerprint still equals the
 * grant's; on a mismatch it stores the new listing and asks for approval again. The working order
 * is therefore add, test, approve, call. Bearer secrets live outside the database under a key made
 * from the row id, while the row merely notes that one exists. call_tool and deliver_to_mcp each
 * put a check of their own in front of the plain call.
 */
#include "orvel/flows/mcp_client.h"

#include <algorithm>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/flows/files.h"
#include "orvel/flows/store.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "sqlx.h"
#include "stored_json.h"

namespace orvel::flows::mcp_client {
namespace {

using namespace asio::experimental::awaitable_operators;
using contract::enums::Topic;
using nlohmann::json;

// add compares this with a count of characters, not bytes, so a name of 80 two-byte letters still
// fits.
constexpr std::size_t kNameLimit = 80;
constexpr std::size_t kDescriptionLimit = 2000;
// The order is a contract with row(), which reads these columns by position 0 to 9. Append a new
// column at the end, or move the indexes in row() along with it.
constexpr std::string_view kRowColumns =
    "id, name, transport, command_json, url, secret_ref, enabled, tools_cache_json, "
    "approved_tools_json, status";

ApiError refused(ErrorCode code, std::string message, bool retry = false) {
  return ApiError(code, std::move(message), retry);
}

ApiError not_found() { return refused(ErrorCode::kNotFound, "mcp server not found"); }
ApiError timed_out() {
  return refused(ErrorCode::kProviderUnavailable, "mcp server timed out", true);
}

std::string digest_hex(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto digest = db::sha256(std::span<const std::uint8_t>(bytes, text.size()));
  return mail::notarize::hex(digest);
}

// Pins a count that does not fit instead of letting the cast wrap: 4294967296 would otherwise be
// reported as 0.
std::uint32_t saturated(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// Text members of every element, all required; anything else reads as an empty list.
template <class T, class Fill>
std::vector<T> read_list(const std::optional<std::string>& text, Fill fill) {
  if (!text) return {};
  const auto parsed = parse_or_discarded(*text);
  if (parsed.is_discarded() || !parsed.is_array()) return {};
  std::vector<T> out;
  for (const auto& element : parsed) {
    if (!element.is_object()) return {};
    T item;
    // One bad element empties the whole list instead of being skipped. For grants this means that
    // damaged text approves nothing, rather than whatever part could still be read.
    if (!fill(element, item)) return {};
    out.push_back(std::move(item));
  }
  return out;
}

// Leaves out untouched when the member is missing or not a string.
bool text_member(const json& object, const char* key, std::string& out) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return false;
  out = found->get<std::string>();
  return true;
}

// The inverse of command_text for stdio rows, which hold a pair such as ["run", ["-v", "x"]]. Text
// of another shape yields an empty command instead of an error, so a damaged row can still be
// listed and removed. Any kind other than "stdio" is read as http.
McpTransport read_transport(const std::string& kind, const std::optional<std::string>& command,
                            const std::optional<std::string>& url) {
  if (kind != "stdio") return McpHttp{.url = url.value_or("")};
  McpStdio out;
  if (!command) return out;
  const auto parsed = parse_or_discarded(*command);
  if (parsed.is_discarded() || !parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() ||
      !parsed[1].is_array()) {
    return out;
  }
  // Arguments are gathered aside and handed over together with the command at the end. A
  // non-string argument thus gives an empty transport, never a command with part of its arguments.
  std::vector<std::string> args;
  for (const auto& a : parsed[1]) {
    if (!a.is_string()) return out;
    args.push_back(a.get<std::string>());
  }
  out.command = parsed[0].get<std::string>();
  out.args = std::move(args);
  return out;
}

// The replace handler puts a substitute character where the text is not valid UTF-8; the default
// handler of dump would throw.
std::string command_text(const McpStdio& stdio) {
  json out = json::array({stdio.command, stdio.args});
  return out.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The work's value, or none when the limit passed first (the work is then abandoned).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::milliseconds limit, asio::awaitable<T> work) {
  // The work and the timer race, and the operator cancels the one that loses; index 0 is the work.
  // An empty result means that the limit won. An error of the work itself arrives as its value, so
  // callers have two levels to check: the optional first, then the Result inside it.
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await kernel::on_strand(std::move(work) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The successful listing's columns; the digest is a blob, which the helpers do not bind.
Result<void> write_listing(const ::orvel::store::Connection& conn, std::int64_t id,
                           const std::string& cache, const std::array<std::uint8_t, 32>& digest,
                           bool ok) {
  auto st = conn.prepare(
      "UPDATE mcp_server SET tools_cache_json=?2, schema_fingerprint=?3, status=?4, "
      "last_error_code=NULL WHERE id=?1");
  if (!st) return std::unexpected(db::sql(st.error()));
  std::expected<void, ::orvel::store::StoreError> bound = st->bind(1, id);
  // Each step runs only if the one before succeeded, so bound ends up holding the first error,
  // whether from a bind or from the run, and one check covers them all.
  if (bound) bound = st->bind(2, std::string_view(cache));
  if (bound) bound = st->bind(3, std::span<const std::uint8_t>(digest));
  if (bound) bound = st->bind(4, ok ? "ok" : "needs_approval");
  if (bound) bound = st->run();
  if (!bound) return std::unexpected(db::sql(bound.error()));
  return {};
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------

std::string fingerprint(const RemoteTool& tool) {
  // Covers the name and the input schema and nothing else: a changed schema voids a grant, a
  // reworded description does not. Any change to what goes in here makes every stored grant stop
  // matching.
  const json subject = {{"name", tool.name}, {"inputSchema", tool.input_schema.json()}};
  return digest_hex(db::canonical_json(subject));
}

CachedTool cached(const RemoteTool& tool) {
  // The cut is a byte length chosen by the UTF-8 helper, so a long description does not end in the
  // middle of a character. The fingerprint below is taken from the full tool and does not depend
  // on the cut.
  const auto cut = base::utf8_prefix_length(tool.description, kDescriptionLimit);
  return CachedTool{.name = tool.name,
                    .description = tool.description.substr(0, cut),
                    .input_schema = db::canonical_json(tool.input_schema.json()),
                    .fingerprint = fingerprint(tool)};
}

// Members keep the order written here, so the same listing gives the same text, which record_tools
// also hashes. row() requires all four names and drops the whole cache if one is absent.
// inputSchema is stored as a string that holds JSON, not as a nested object.
std::string tools_cache_text(std::span<const CachedTool> tools) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : tools) {
    out.push_back({{"name", t.name},
                   {"description", t.description},
                   {"inputSchema", t.input_schema},
                   {"fingerprint", t.fingerprint}});
  }
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes the two members that row() asks of every grant; renaming one here would make all stored
// approvals read as an empty list.
std::string grants_text(std::span<const Grant> grants) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& g : grants) out.push_back({{"name", g.name}, {"fingerprint", g.fingerprint}});
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A grant counts only when both name and fingerprint match, so one left from an older schema has
// no effect. A single matching tool is enough, and an empty list on either side gives false.
// Callers that ask about one tool pass a span of length one.
bool any_valid(std::span<const CachedTool> tools, std::span<const Grant> grants) {
  return std::ranges::any_of(tools, [&](const CachedTool& t) {
    return std::ranges::any_of(
        grants, [&](const Grant& g) { return g.name == t.name && g.fingerprint == t.fingerprint; });
  });
}

Result<void> validate_transport(const McpTransport& transport) {
  if (const auto* stdio = std::get_if<McpStdio>(&transport)) {
    // A process receives its arguments as NUL-terminated strings, so text after an embedded NUL
    // would silently be lost.
    const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (base::trim_unicode_space(stdio->command).empty() || has_nul(stdio->command) ||
        std::ranges::any_of(stdio->args, has_nul)) {
      return std::unexpected(refused(ErrorCode::kValidationFailed, "invalid mcp command"));
    }
    return {};
  }
  const auto& url = std::get<McpHttp>(transport).url;
  if (!url.starts_with("https://") || url.find('@') != std::string::npos ||
      base::has_unicode_space(url)) {
    return std::unexpected(refused(ErrorCode::kValidationFailed, "mcp url must be https"));
  }
  return {};
}

// Accepts a token pasted with its scheme: "  Bearer  abc " becomes "abc". The first trim lets the
// prefix be seen behind leading spaces, the second removes extra spaces after it. The 7 is the
// length of "Bearer "; spellings other than these two are kept as part of the value.
std::string bearer_value(std::string_view text) {
  auto t = base::trim_unicode_space(text);
  if (t.starts_with("Bearer ") || t.starts_with("bearer ")) t.remove_prefix(7);
  return std::string(base::trim_unicode_space(t));
}

// Server 4 gives "mcp:4". add, bearer and remove all build the key here, so a changed format would
// cut existing rows off from their secrets.
std::string secret_key(std::int64_t id) { return "mcp:" + std::to_string(id); }

ApiError unavailable() {
  return refused(ErrorCode::kProviderUnavailable, "mcp server unavailable", true);
}

Result<ServerRow> row(const ::orvel::store::Statement& st) {
  ServerRow out;
  out.id = st.column_int64(0);
  out.name = st.column_text(1);
  // Unreadable transport, cache or grant text turns into empty values, not an error, so one
  // damaged row does not make the whole list fail.
  out.transport = read_transport(st.column_text(2), sqlx::opt_text(st, 3), sqlx::opt_text(st, 4));
  // Only the presence of secret_ref matters; the key itself is rebuilt from the id by secret_key.
  out.has_secret = !st.is_null(5);
  out.enabled = st.column_int64(6) != 0;
  out.tools = read_list<CachedTool>(sqlx::opt_text(st, 7), [](const json& e, CachedTool& t) {
    return text_member(e, "name", t.name) && text_member(e, "description", t.description) &&
           text_member(e, "inputSchema", t.input_schema) &&
           text_member(e, "fingerprint", t.fingerprint);
  });
  out.approved = read_list<Grant>(st.column_text(8), [](const json& e, Grant& g) {
    return text_member(e, "name", g.name) && text_member(e, "fingerprint", g.fingerprint);
  });
  out.status = st.column_text(9);
  return out;
}

// A missing row is an empty optional here, not an error. The callers turn it into not_found.
Result<std::optional<ServerRow>> server_row(const ::orvel::store::Connection& conn,
                                            std::int64_t id) {
  ORVEL_TRY(
      auto st,
      sqlx::query(conn, "SELECT " + std::string(kRowColumns) + " FROM mcp_server WHERE id=?1", id));
  ORVEL_TRY(bool found, sqlx::step(st));
  if (!found) return std::optional<ServerRow>();
  ORVEL_TRY(auto out, row(st));
  return std::optional<ServerRow>(std::move(out));
}

McpServerInfo info(const ServerRow& r) {
  McpServerInfo out;
  out.mcp_server_id = McpServerId(r.id);
  out.name = r.name;
  out.transport = r.transport;
  using S = flows::McpServerStatus;
  // Tested first, because a disabled server may still carry "ok" or "error" from earlier. A status
  // text not known here falls through to needs-approval.
  if (!r.enabled || r.status == "disabled") {
    out.status = S::kDisabled;
  } else if (r.status == "ok") {
    out.status = S::kOk;
  } else if (r.status == "error") {
    out.status = S::kError;
  } else {
    out.status = S::kNeedsApproval;
  }
  out.tool_count = saturated(r.tools.size());
  // Counts listed tools with a matching grant, not grants. With tools a and b and grants for a and
  // c, the result is 1.
  std::size_t approved = 0;
  for (const auto& t : r.tools) {
    if (any_valid(std::span<const CachedTool>(&t, 1), r.approved)) ++approved;
  }
  out.tools_approved = saturated(approved);
  // Set when a granted tool is still listed under its name but with another fingerprint. A granted
  // tool that has vanished from the listing does not set it.
  out.fingerprint_changed = std::ranges::any_of(r.approved, [&](const Grant& g) {
    return std::ranges::any_of(r.tools, [&](const CachedTool& t) {
      return t.name == g.name && t.fingerprint != g.fingerprint;
    });
  });
  out.has_secret = r.has_secret;
  return out;
}

// The suffix is matched case-sensitively, so "a.EML" gets the general binary type.
std::string_view delivered_mime(std::string_view path) {
  if (path.ends_with(".eml")) return "message/rfc822";
  if (path.ends_with(".json")) return "application/json";
  if (path.ends_with(".tsr")) return "application/timestamp-reply";
  return "application/octet-stream";
}

// ---- the manager -------------------------------------------------------------------------------

namespace frame = kernel::frame;

asio::awaitable<Result<McpServerInfo>> McpManager::add(std::string name, McpTransport transport,
                                                       std::optional<std::string> bearer) {
  // The trimmed name is both the one checked and the one stored, so a name of spaces counts as
  // empty.
  const auto trimmed = std::string(base::trim_unicode_space(name));
  if (trimmed.empty() || base::utf8_char_count(trimmed) > kNameLimit) {
    co_return std::unexpected(refused(ErrorCode::kValidationFailed, "invalid mcp server name"));
  }
  ORVEL_CO_TRY_VOID(validate_transport(transport));
  const bool stdio = std::holds_alternative<McpStdio>(transport);
  // For stdio even an empty bearer is refused, while an http server with an empty one is added as
  // having no secret.
  if (stdio && bearer) {
    co_return std::unexpected(
        refused(ErrorCode::kValidationFailed, "bearer is only for http servers"));
  }
  const bool has_secret = bearer && !bearer->empty();
  std::optional<std::string> command;
  std::optional<std::string> url;
  if (stdio) {
    command = command_text(std::get<McpStdio>(transport));
  } else {
    url = std::get<McpHttp>(transport).url;
  }
  // The lambda refers to locals of this coroutine by reference; they stay alive because the write
  // is awaited to its end within the same function.
  auto inserting =
      frame::write<std::int64_t>(db_, [&](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
        ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                                 "INSERT INTO mcp_server(name, transport, command_json, url, "
                                 "enabled, status, created_at) "
                                 "VALUES(?1, ?2, ?3, ?4, 1, 'needs_approval', ?5)",
                                 trimmed, stdio ? "stdio" : "http", command, url, tx.now()));
        // The secret's key contains the row id, which exists only after the insert. Hence the
        // second statement, within the same transaction, so that no reader sees the row without
        // its secret_ref.
        const auto id = tx.conn().last_insert_rowid();
        if (has_secret) {
          ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE mcp_server SET secret_ref=?2 WHERE id=?1", id,
                                   secret_key(id)));
        }
        tx.changed_id(Topic::kMcp, std::to_string(id));
        return id;
      });
  ORVEL_CO_TRY(const auto id, co_await std::move(inserting));
  // The secret can be stored only once the row has its id. If that fails, the row is removed
  // again, or it would claim a secret that nobody stored. The caller gets the error of the secret
  // store; the outcome of the removal is dropped.
  if (has_secret) {
    auto stored = secrets_->set(secret_key(id), base::Secret(std::move(*bearer)));
    if (!stored) {
      auto undone = remove(McpServerId(id));
      (void)co_await std::move(undone);
      co_return std::unexpected(std::move(stored.error()));
    }
  }
  log::info(kLogTarget, "mcp server added", {{"server", id}});
  ORVEL_CO_TRY(auto added, co_await load(McpServerId(id)));
  co_return info(added);
}

asio::awaitable<Result<ServerRow>> McpManager::load(McpServerId id) const {
  auto reading = frame::read<ServerRow>(
      db_, [id](const ::orvel::store::Connection& conn) -> Result<ServerRow> {
        ORVEL_TRY(auto found, server_row(conn, id.value()));
        if (!found) return std::unexpected(not_found());
        return std::move(*found);
      });
  co_return co_await std::move(reading);
}

asio::awaitable<Result<std::vector<McpServerInfo>>> McpManager::list() const {
  auto reading = frame::read<std::vector<McpServerInfo>>(
      db_, [](const ::orvel::store::Connection& conn) -> Result<std::vector<McpServerInfo>> {
        ORVEL_TRY(auto st, sqlx::query(conn, "SELECT " + std::string(kRowColumns) +
                                                 " FROM mcp_server ORDER BY id"));
        std::vector<McpServerInfo> out;
        while (true) {
          ORVEL_TRY(bool more, sqlx::step(st));
          if (!more) break;
          ORVEL_TRY(auto r, row(st));
          out.push_back(info(r));
        }
        return out;
      });
  co_return co_await std::move(reading);
}

// The row goes first and the secret after the commit. An unknown id ends as not_found without
// touching the secret store. A failure to remove the secret is returned although the row is
// already gone.
asio::awaitable<Result<void>> McpManager::remove(McpServerId id) {
  auto deleting =
      frame::write<std::int64_t>(db_, [id](::orvel::store::WriteTx& tx) -> Result<std::int64_t> {
        ORVEL_TRY(auto gone,
                  sqlx::change(tx.conn(), "DELETE FROM mcp_server WHERE id=?1", id.value()));
        tx.changed_id(Topic::kMcp, std::to_string(id.value()));
        return gone;
      });
  ORVEL_CO_TRY(const auto gone, co_await std::move(deleting));
  if (gone == 0) co_return std::unexpected(not_found());
  co_return secrets_->remove(secret_key(id.value()));
}

// An empty optional means that the server has no secret, which is different from an error of the
// secret store.
Result<std::optional<base::Secret>> McpManager::bearer(const ServerRow& r) const {
  if (!r.has_secret) return std::optional<base::Secret>();
  return secrets_->get(secret_key(r.id));
}

asio::awaitable<Result<std::unique_ptr<McpSession>>> McpManager::connect(const ServerRow& r) const {
  ORVEL_CO_TRY(auto secret, bearer(r));
  // The limit applies to this one step. Connecting, listing and calling each get the full
  // timeout_, so a tool call may take about three times that, plus the closing of the session.
  auto attempt = within(timeout_, connector_->connect(r.transport, std::move(secret)));
  auto done = co_await std::move(attempt);
  if (!done) co_return std::unexpected(timed_out());
  // Passes on the connector's own result, which may still be an error although the limit was kept.
  co_return std::move(*done);
}

// Takes either a fresh listing or the code of the failure to get one, and brings the cache and the
// status of the row up to date in one write.
asio::awaitable<Result<void>> McpManager::record_tools(
    McpServerId id, std::variant<std::vector<RemoteTool>, ErrorCode> listing) {
  // Everything but the row's own comparison is made here, before the writer is asked.
  std::optional<std::vector<CachedTool>> tools;
  std::string cache;
  std::array<std::uint8_t, 32> digest{};
  std::string code;
  if (auto* listed = std::get_if<std::vector<RemoteTool>>(&listing)) {
    tools.emplace();
    for (const auto& t : *listed) tools->push_back(cached(t));
    cache = tools_cache_text(*tools);
    // The digest is taken over exactly the text that goes into tools_cache_json.
    digest =
        db::sha256(std::span(reinterpret_cast<const std::uint8_t*>(cache.data()), cache.size()));
  } else {
    code = contract::error::wire_name(std::get<ErrorCode>(listing));
  }
  auto recording = frame::write<bool>(db_, [&](::orvel::store::WriteTx& tx) -> Result<bool> {
    // The row is read again inside the write, because an approval may have been given or withdrawn
    // while the server was being asked. Judging by an older copy could store a status that
    // contradicts the grants.
    ORVEL_TRY(auto found, server_row(tx.conn(), id.value()));
    if (!found) return std::unexpected(not_found());
    if (tools) {
      const bool ok = any_valid(*tools, found->approved);
      ORVEL_TRY_VOID(write_listing(tx.conn(), id.value(), cache, digest, ok));
    } else {
      // A failure changes just the status and the error code. The cached tools and the grants
      // stay, so the last good listing can still be shown.
      ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                               "UPDATE mcp_server SET status='error', last_error_code=?2 "
                               "WHERE id=?1",
                               id.value(), code));
    }
    tx.changed_id(Topic::kMcp, std::to_string(id.value()));
    return true;
  });
  ORVEL_CO_TRY_VOID(co_await std::move(recording));
  co_return Result<void>{};
}

// A server that cannot be reached or listed is a result of the test, not an error of this method:
// it comes back as a TestOutcome with its code. The method itself fails when the row cannot be
// loaded or the result cannot be recorded.
asio::awaitable<Result<TestOutcome>> McpManager::test(McpServerId id) {
  ORVEL_CO_TRY(auto r, co_await load(id));
  std::variant<std::vector<RemoteTool>, ErrorCode> listing = ErrorCode::kProviderUnavailable;
  auto opened = co_await connect(r);
  if (!opened) {
    listing = opened.error().code;
  } else {
    auto& session = **opened;
    auto listed = co_await within(timeout_, session.list_tools());
    if (!listed) {
      // Dropped without a close: the child goes with the session's handle.
      opened->reset();
      listing = ErrorCode::kProviderUnavailable;
    } else {
      // Closed before the result is looked at, so a listing that came back as an error closes its
      // session too.
      co_await session.close();
      if (*listed) {
        listing = std::move(**listed);
      } else {
        listing = listed->error().code;
      }
    }
  }
  // Filled before the listing is moved into record_tools, after which its size could no longer be
  // relied on.
  TestOutcome out;
  if (auto* code = std::get_if<ErrorCode>(&listing)) {
    out.error = *code;
  } else {
    out.passed = true;
    out.tool_count = saturated(std::get<0>(listing).size());
  }
  ORVEL_CO_TRY_VOID(co_await record_tools(id, std::move(listing)));
  if (out.passed) {
    log::info(kLogTarget, "mcp server tested", {{"server", id.value()}, {"tools", out.tool_count}});
  } else {
    log::info(kLogTarget, "mcp server test failed",
              {{"server", id.value()}, {"code", contract::error::wire_name(*out.error)}});
  }
  co_return out;
}

// Answers from the stored listing without contacting the server, so it is empty until a listing
// has been recorded and shows the tools as of the last one.
asio::awaitable<Result<std::vector<McpToolInfo>>> McpManager::cached_tools(McpServerId id) const {
  ORVEL_CO_TRY(auto r, co_await load(id));
  std::vector<McpToolInfo> out;
  for (const auto& t : r.tools) {
    out.push_back(McpToolInfo{.name = t.name,
                              .description = t.description,
                              .approved = any_valid(std::span<const CachedTool>(&t, 1), r.approved),
                              .fingerprint = t.fingerprint,
                              .input_schema = t.input_schema});
  }
  co_return out;
}

// Sets or withdraws grants for the named tools and leaves those of other tools alone. The read and
// the update share one write, so two approvals at the same time cannot overwrite each other's
// grants.
asio::awaitable<Result<void>> McpManager::approve(McpServerId id, std::vector<std::string> names,
                                                  bool grant) {
  auto approving = frame::write<bool>(db_, [&](::orvel::store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY(auto found, server_row(tx.conn(), id.value()));
    if (!found) return std::unexpected(not_found());
    std::vector<Grant> grants;
    // Existing grants for the named tools are dropped in both modes. Withdrawing ends there;
    // granting adds them back below with the current fingerprint, so a new approval replaces the
    // outdated one.
    for (auto& g : found->approved) {
      if (std::ranges::find(names, g.name) == names.end()) grants.push_back(std::move(g));
    }
    if (grant) {
      for (const auto& name : names) {
        const auto tool = std::ranges::find(found->tools, name, &CachedTool::name);
        if (tool == found->tools.end()) {
          // A single unknown name refuses the whole request. Nothing has been written by then, so
          // the grants dropped above are still in the row.
          return std::unexpected(
              refused(ErrorCode::kValidationFailed, "unknown tool: test the server first"));
        }
        // The fingerprint comes from the cached listing, the same one cached_tools shows, so the
        // approval covers the schema as it was presented.
        grants.push_back(Grant{.name = tool->name, .fingerprint = tool->fingerprint});
      }
    }
    const bool valid = any_valid(found->tools, grants);
    // An "error" status survives an approval, since granting a tool does not prove that the server
    // works again; a recorded listing clears it. Otherwise the status follows the grants:
    // withdrawing the last matching one gives 'needs_approval'.
    ORVEL_TRY_VOID(sqlx::run(tx.conn(),
                             "UPDATE mcp_server SET approved_tools_json=?2, status=CASE "
                             "WHEN status='error' THEN 'error' WHEN ?3 THEN 'ok' "
                             "ELSE 'needs_approval' END WHERE id=?1",
                             id.value(), grants_text(grants), valid ? 1 : 0));
    tx.changed_id(Topic::kMcp, std::to_string(id.value()));
    return true;
  });
  ORVEL_CO_TRY_VOID(co_await std::move(approving));
  co_return Result<void>{};
}

asio::awaitable<Result<McpToolOutcome>> McpManager::call(McpServerId server, std::string tool,
                                                         json arguments) {
  auto written = mcp_wire::StreamedJson::of(contract::AnyValue(arguments));
  json().swap(arguments);  // the written text is the one that goes out
  co_return co_await call(server, std::move(tool), std::move(written));
}

asio::awaitable<Result<McpToolOutcome>> McpManager::call(McpServerId server, std::string tool,
                                                         mcp_wire::StreamedJson arguments) {
  ORVEL_CO_TRY(auto r, co_await load(server));
  // This check and the next two need nothing but the row and the arguments, so a refused call
  // never starts a process or opens a connection.
  if (!r.enabled)
    co_return std::unexpected(refused(ErrorCode::kPermissionDenied, "mcp server disabled"));
  const auto grant = std::ranges::find(r.approved, tool, &Grant::name);
  if (grant == r.approved.end()) {
    co_return std::unexpected(refused(ErrorCode::kApprovalRequired, "mcp tool not approved"));
  }
  if (!arguments.is_object()) {
    co_return std::unexpected(
        refused(ErrorCode::kValidationFailed, "mcp tool arguments must be an object"));
  }
  ORVEL_CO_TRY(auto session, co_await connect(r));

  // The listing is fetched anew for every call, because the cache only tells what the server
  // offered when it was last recorded.
  auto listed = co_await within(timeout_, session->list_tools());
  if (!listed) {
    co_await session->close();
    co_return std::unexpected(timed_out());
  }
  if (!*listed) {
    co_await session->close();
    co_return std::unexpected(std::move(listed->error()));
  }
  auto& tools = **listed;
  const auto live = std::ranges::find(tools, tool, &RemoteTool::name);
  // A tool that has vanished is treated like one whose schema changed: in neither case does the
  // grant cover what would run now.
  if (live == tools.end() || fingerprint(*live) != grant->fingerprint) {
    co_await session->close();
    // Storing the new listing lets the user see and approve the changed schema. The old grant
    // stays in the row but no longer matches, so the status becomes 'needs_approval' unless
    // another granted tool still does.
    ORVEL_CO_TRY_VOID(co_await record_tools(server, std::move(tools)));
    log::info(kLogTarget, "mcp tool schema changed: re-approval required",
              {{"server", server.value()}});
    co_return std::unexpected(refused(ErrorCode::kApprovalRequired, "mcp tool schema changed"));
  }

  auto answered = co_await within(timeout_, session->call(tool, std::move(arguments)));
  co_await session->close();
  // Once the request may have gone out, a timeout cannot tell whether the tool ran. It is
  // therefore reported as an unknown outcome, not as a retryable error, since a retry could carry
  // out the same action twice.
  if (!answered || answered->outcome_unknown) {
    log::warn(kLogTarget, "mcp tool call outcome unknown", {{"server", server.value()}});
    co_return McpToolOutcome{.content = nullptr, .is_error = false, .outcome_unknown = true};
  }
  log::info(kLogTarget, "mcp tool called",
            {{"server", server.value()}, {"is_error", answered->is_error}});
  McpToolOutcome out{.content = nullptr, .is_error = answered->is_error, .outcome_unknown = false};
  // An answer without content leaves the pointer null, so callers have to test it before reading.
  if (!answered->content.is_null()) {
    out.content = std::make_shared<const json>(std::move(answered->content.json()));
  }
  co_return out;
}

// Adds a condition to the plain call: an approval id that belongs to a workflow step now running.
// The enabled, grant and fingerprint checks of call still apply afterwards.
asio::awaitable<Result<McpToolOutcome>> McpManager::call_tool(
    McpServerId server, std::string tool, json arguments,
    std::optional<kernel::ApprovalId> approval) {
  if (!approval) {
    co_return std::unexpected(
        refused(ErrorCode::kApprovalRequired, "external write needs approval"));
  }
  // The id is captured as text by value, so the query does not depend on the approval argument. An
  // approval whose step has finished or has not started yet does not count.
  auto checking = frame::read<bool>(
      db_, [text = approval->to_string()](const ::orvel::store::Connection& conn) -> Result<bool> {
        ORVEL_TRY(auto held, sqlx::one_int(conn,
                                           "SELECT EXISTS(SELECT 1 FROM flow_step WHERE "
                                           "approval_id=?1 AND state='running')",
                                           text));
        return held.value_or(0) != 0;
      });
  ORVEL_CO_TRY(const bool bound, co_await std::move(checking));
  if (!bound) {
    co_return std::unexpected(
        refused(ErrorCode::kApprovalRequired, "approval not bound to a running workflow step"));
  }
  co_return co_await call(server, std::move(tool), std::move(arguments));
}

namespace {

// {"files": [{"path", "mimeType", "contentBase64", "sha256"}, ...]} in the given order,
// written as it goes out: each file's bytes are encoded straight into the request's text and
// released there, so a package is never held as bytes, as a JSON value and as text at once.
// Members in name order, as a JSON object is written.
mcp_wire::StreamedJson files_argument(std::vector<DeliveredFile>& files) {
  mcp_wire::StreamedJson out;
  out.text(R"({"files":[)");
  bool first = true;
  for (auto& f : files) {
    // The digest must be taken before base64 below, which consumes the bytes by move. After this
    // function the files in the caller's vector can no longer be relied on to hold their content.
    const auto digest = std::visit(
        [](const auto& bytes) {
          return db::sha256(std::span<const std::uint8_t>(
              reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        },
        f.bytes);
    // Every file but the first starts with a comma, so two files give [{...},{...}] and an empty
    // list gives {"files":[]}.
    out.text(first ? R"({"contentBase64":)" : R"(,{"contentBase64":)");
    first = false;
    std::visit([&out](auto& bytes) { out.base64(std::move(bytes)); }, f.bytes);
    out.text(R"(,"mimeType":)");
    // Values go through string, which writes a quoted JSON string, while text passes the fixed
    // pieces of syntax through as they are.
    out.string(delivered_mime(f.path));
    out.text(R"(,"path":)");
    out.string(f.path);
    out.text(R"(,"sha256":)");
    out.string(mail::notarize::hex(digest));
    out.text("}");
  }
  out.text("]}");
  return out;
}

}  // namespace

asio::awaitable<Result<void>> deliver_to_mcp(McpManager& manager, const kernel::Caller& caller,
                                             McpServerId server, std::string tool,
                                             std::vector<DeliveredFile> files) {
  // Delivery depends on who is asking, not on an approval id as in call_tool: any caller other
  // than the user interface is refused before the files are encoded.
  if (caller.kind != kernel::CallerKind::kUi) {
    co_return std::unexpected(
        refused(ErrorCode::kApprovalRequired, "external export needs the user"));
  }
  ORVEL_CO_TRY(auto outcome, co_await manager.call(server, std::move(tool), files_argument(files)));
  // Looked at first, because call sets is_error to false when the outcome is unknown, and the
  // export would otherwise pass as delivered. This error is not marked for retry, as the files may
  // already have arrived; an error reported by the tool is.
  if (outcome.outcome_unknown) {
    co_return std::unexpected(refused(ErrorCode::kSendOutcomeUnknown, "export outcome unknown"));
  }
  if (outcome.is_error) {
    co_return std::unexpected(
        refused(ErrorCode::kProviderUnavailable, "external tool reported an error", true));
  }
  co_return Result<void>{};
}

}  // namespace orvel::flows::mcp_client
