/*
 * Builds a data export in a new folder: table rows as JSON documents, plus the stored mail,
 * attachment, draft and outbox files as they are. `data` drives it: it reads the table documents
 * and a list of binaries in two read jobs, writes the documents as one set, then loads and writes
 * the binaries one at a time. `tables` and `binaries` take the same optional account list, where
 * no list means everything and an empty list means no rows. The binaries list holds just paths and
 * blob ids, so file contents are not in memory until their turn comes.
 */
#include <fmt/format.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/contract/codec.h"
#include "orvel/flows/export.h"
#include "orvel/flows/notarize.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/event.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/catalogue.h"
#include "orvel/store/connection.h"
#include "sqlx.h"
#include "stored_json.h"

namespace orvel::flows::exports {
namespace {

using nlohmann::json;
namespace frame = kernel::frame;
using Accounts = std::optional<std::vector<AccountId>>;

constexpr std::string_view kDataLog = "orvel_flows::export";
// Progress goes out every this many files, and once at the end.
constexpr std::size_t kProgressEvery = 64;

// Statements built per table or per account list: compiled afresh, never kept in the cache.
Result<::orvel::store::Statement> fresh(const ::orvel::store::Connection& conn,
                                        const std::string& sql) {
  return sqlx::bound(conn, sql, sqlx::Cache::kFresh);
}

ApiError encoding_failed() { return {ErrorCode::kInternal, "export encoding failed"}; }

// "1,2": the ids as SQL text; "NULL" for none, which matches no row.
std::string id_list(const std::vector<AccountId>& accounts) {
  std::string out;
  for (const auto account : accounts) {
    if (!out.empty()) out += ',';
    out += std::to_string(account.value());
  }
  return out.empty() ? "NULL" : out;
}

// The rows of `table` the accounts own, as an SQL condition over its columns; none when
// the table cannot be tied to an account. Only integers and catalogue names go into it.
std::optional<std::string> account_condition(std::string_view table,
                                             const std::vector<std::string>& columns,
                                             const std::vector<AccountId>& accounts) {
  // The tests below run from the most direct link to an account to the least, and the first that
  // fits decides. A table with both account_id and message_id is therefore filtered on account_id,
  // without a subquery.
  const std::string list = id_list(accounts);
  const auto has = [&](std::string_view column) {
    return std::ranges::find(columns, column) != columns.end();
  };
  if (table == "account") return "id IN (" + list + ")";
  if (has("account_id")) return "account_id IN (" + list + ")";
  if (has("message_id")) {
    return "message_id IN (SELECT id FROM v_message WHERE account_id IN (" + list + "))";
  }
  if (has("conversation_id")) {
    return "conversation_id IN (SELECT id FROM v_conversation WHERE account_id IN (" + list + "))";
  }
  if (has("draft_id")) {
    return "draft_id IN (SELECT id FROM v_draft WHERE account_id IN (" + list + "))";
  }
  if (has("calendar_id")) {
    return "calendar_id IN (SELECT id FROM v_calendar WHERE account_id IN (" + list + "))";
  }
  // Settings carry their account inside the scope text, so accounts 1 and 2 become scope IN
  // ('account:1','account:2'). Settings with another scope are left out of an export limited to
  // accounts. With no accounts the list is empty, which SQLite accepts and which matches nothing.
  if (table == "setting") {
    std::string scopes;
    for (const auto account : accounts) {
      if (!scopes.empty()) scopes += ',';
      scopes += fmt::format("'account:{}'", account.value());
    }
    return "scope IN (" + scopes + ")";
  }
  // A group has no account column of its own; the accounts point to it. It is exported when at
  // least one of the chosen accounts belongs to it.
  if (table == "context_group") {
    return "id IN (SELECT context_group_id FROM v_account WHERE id IN (" + list + "))";
  }
  return std::nullopt;
}

Result<std::vector<std::string>> column_names(const ::orvel::store::Connection& conn,
                                              std::string_view table) {
  ORVEL_TRY(auto st, fresh(conn, fmt::format("PRAGMA table_info(\"{}\")", table)));
  std::vector<std::string> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return out;
    out.push_back(st.column_text(1));
  }
}

// Goes by the type of the stored value, not the declared type of the column, since SQLite lets
// them differ from row to row. The type has to be asked for before the value is read, because
// reading may convert it.
json cell(const ::orvel::store::Statement& st, int column) {
  switch (sqlite3_column_type(st.handle(), column)) {
    case SQLITE_INTEGER:
      return st.column_int64(column);
    case SQLITE_FLOAT: {
      const double value = st.column_double(column);
      // JSON has no way to write infinity or NaN, so those become null.
      return std::isfinite(value) ? json(value) : json(nullptr);
    }
    case SQLITE_TEXT:
      return st.column_text(column);
    case SQLITE_BLOB:
      // The prefix tells a reader of the export that the string is encoded bytes and not text.
      return "hex:" + mail::notarize::hex(st.column_blob(column));
    default:
      return nullptr;
  }
}

// One table's rows as a JSON array pretty-printed with two spaces, built a row at a time so
// that only the text is held.
Result<std::string> table_text(const ::orvel::store::Connection& conn, std::string_view table,
                               const std::string& condition) {
  ORVEL_TRY(auto st, fresh(conn, fmt::format("SELECT * FROM \"{}\" WHERE {}", table, condition)));
  std::string out = "[";
  bool first = true;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    json object = json::object();
    for (int c = 0; c < st.column_count(); ++c) {
      const std::string_view name = sqlite3_column_name(st.handle(), c);
      // The draft's padding that keeps its record size through mirror updates means nothing
      // outside this database.
      if (table == "draft" && name == "mirror_slack") continue;
      // The default json object sorts its keys, so fields come out in alphabetical order and not
      // in column order.
      object[std::string(name)] = cell(st, c);
    }
    std::string text;
    try {
      // Stored text may not be valid UTF-8. With the replace handler bad bytes turn into the
      // replacement character; the default handler would throw and one bad row would end the
      // export.
      text = object.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
      return std::unexpected(encoding_failed());
    }
    out += first ? "\n  " : ",\n  ";
    first = false;
    // JSON strings hold no raw line feeds, so every line feed starts a line of the object.
    for (const char ch : text) {
      out += ch;
      // Shifts the object two spaces to sit inside the array: a field that dump put at two spaces
      // ends up at four, and the closing brace at two.
      if (ch == '\n') out += "  ";
    }
  }
  // A table with no matching rows gives "[]" on one line and is still exported.
  out += first ? "]" : "\n]";
  return out;
}

// Checks a single id at run time, for ids found inside JSON, where the condition from `complete`
// cannot be joined into the query.
Result<bool> complete_blob(const ::orvel::store::Connection& conn, std::int64_t blob) {
  return sqlx::exists(conn, "SELECT 1 FROM v_blob WHERE id = ?1 AND state = 'complete'", blob);
}

std::string complete(std::string_view column) {
  return fmt::format("EXISTS(SELECT 1 FROM v_blob b WHERE b.id = {} AND b.state = 'complete')",
                     column);
}

// Without an account list the condition is "1", true for every row. An empty list is different: it
// gives IN (NULL), which matches none.
std::string on_accounts(std::string_view column, const Accounts& accounts) {
  return accounts ? fmt::format("{} IN ({})", column, id_list(*accounts)) : std::string("1");
}

// The draft attachments of `text` (the draft's attachments_json) whose blobs are complete.
Result<void> draft_files(const ::orvel::store::Connection& conn, std::int64_t account,
                         const std::string& draft, const std::string& text,
                         std::vector<Binary>& out) {
  const json list = parse_or_discarded(text);
  // Anything but an array counts as a draft without attachments, so one malformed draft does not
  // fail the export. Bad entries further down are skipped in the same way; a database error does
  // end it.
  if (!list.is_array()) return {};
  for (const auto& entry : list) {
    if (!entry.is_object()) continue;
    const auto blob = entry.find("blobId");
    if (blob == entry.end() || !blob->is_number_integer() || blob->get<std::int64_t>() < 1) {
      continue;
    }
    ORVEL_TRY(bool stored, complete_blob(conn, blob->get<std::int64_t>()));
    if (!stored) continue;
    // A missing or null field gives no value, a string its own text, and another type its JSON
    // text: an id stored as the number 7 reads as "7".
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      const auto it = entry.find(key);
      if (it == entry.end() || it->is_null()) return std::nullopt;
      return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const auto id = text_of("id").value_or("");
    const auto name = text_of("filename").value_or("attachment");
    const auto mime = text_of("mime");
    // For account 3, draft "d1", attachment id "7" and a file a.pdf whose name is kept as it is,
    // this gives drafts/3/d1/7-a.pdf. The id in front keeps equal file names within a draft apart.
    out.push_back({fmt::format("drafts/{}/{}/{}-{}", account, segment(draft), segment(id),
                               mail::attachment::sanitize_filename(name, mime)),
                   blob->get<std::int64_t>()});
  }
  return {};
}

void progress(const kernel::Ctx& ctx, const std::string& key, std::string_view phase,
              std::uint64_t done, std::uint64_t total) {
  ctx.bus().emit(kernel::ProgressEvent{.job_key = key,
                                       .kind = kernel::ProgressKind::kExport,
                                       .account_id = std::nullopt,
                                       .phase = std::string(phase),
                                       .done = done,
                                       .total = total});
}

}  // namespace

// Picks the catalogue entries that are real tables and have export class 0. A table with another
// class never reaches `tables`.
std::vector<std::string_view> user_tables() {
  std::vector<std::string_view> out;
  for (const auto& entry : ::orvel::store::catalogue::entries()) {
    if (entry.kind == static_cast<std::uint8_t>(::orvel::store::TableKind::kTable) &&
        entry.export_class == 0) {
      out.push_back(entry.name);
    }
  }
  return out;
}

// Turns a text id into one path component by dropping everything but ASCII letters, digits, '-'
// and '_', and stopping at 64 characters: "a/b.c" becomes "abc". No separator or dot survives, so
// the id cannot add a folder level.
std::string segment(std::string_view id) {
  std::string out;
  for (const char ch : id) {
    if (out.size() == 64) break;
    const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                      (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (kept) out += ch;
  }
  // An id with nothing left still needs a component, or the path would have an empty part.
  return out.empty() ? "x" : out;
}

Result<FileSet> tables(const ::orvel::store::Connection& conn, const Accounts& accounts) {
  FileSet out;
  for (const auto table : user_tables()) {
    ORVEL_TRY(auto columns, column_names(conn, table));
    std::string condition = "1";
    if (accounts) {
      auto scoped = account_condition(table, columns, *accounts);
      // A table that cannot be tied to an account is left out when accounts are given, instead of
      // being exported whole.
      if (!scoped) continue;
      condition = std::move(*scoped);
    }
    ORVEL_TRY(auto text, table_text(conn, table, condition));
    out.push_back({fmt::format("data/{}.json", table), {text.begin(), text.end()}});
  }
  return out;
}

// Lists what to write without reading any content. Rows whose blob is not complete are left out,
// as there would be no full content to load.
Result<std::vector<Binary>> binaries(const ::orvel::store::Connection& conn,
                                     const Accounts& accounts) {
  std::vector<Binary> out;
  ORVEL_TRY(
      auto messages,
      fresh(conn, fmt::format("SELECT m.id, m.account_id, m.raw_blob_id FROM v_message m "
                              "WHERE m.raw_blob_id IS NOT NULL AND m.deleted_at IS "
                              "NULL AND {} AND {} ORDER BY m.id",
                              on_accounts("m.account_id", accounts), complete("m.raw_blob_id"))));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(messages));
    if (!row) break;
    out.push_back({fmt::format("eml/{}/{}.eml", messages.column_int64(1), messages.column_int64(0)),
                   messages.column_int64(2)});
  }

  // An attachment has its account through its message, hence the join, which also drops
  // attachments of deleted messages. The sniffed type is preferred over the declared one, and the
  // result goes into the file name's clean-up.
  ORVEL_TRY(auto parts,
            fresh(conn, fmt::format("SELECT a.id, m.id, m.account_id, a.blob_id, "
                                    "a.filename_safe, COALESCE(a.mime_sniffed, "
                                    "a.mime_declared, 'application/octet-stream') FROM "
                                    "v_attachment a JOIN v_message m ON m.id = a.message_id "
                                    "WHERE a.blob_id IS NOT NULL AND m.deleted_at IS NULL "
                                    "AND {} AND {} ORDER BY a.id",
                                    on_accounts("m.account_id", accounts), complete("a.blob_id"))));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(parts));
    if (!row) break;
    const auto name =
        mail::attachment::sanitize_filename(parts.column_text(4), parts.column_text(5));
    out.push_back({fmt::format("attachments/{}/{}/{}-{}", parts.column_int64(2),
                               parts.column_int64(1), parts.column_int64(0), name),
                   parts.column_int64(3)});
  }

  ORVEL_TRY(auto drafts,
            fresh(conn, fmt::format("SELECT d.id, d.account_id, d.attachments_json FROM v_draft "
                                    "d WHERE d.state NOT IN ('sent', 'discarded') AND {} "
                                    "ORDER BY d.id",
                                    on_accounts("d.account_id", accounts))));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(drafts));
    if (!row) break;
    // Drafts keep their attachments as JSON and not as rows, so one draft may add several files or
    // none.
    ORVEL_TRY_VOID(draft_files(conn, drafts.column_int64(1), drafts.column_text(0),
                               drafts.column_text(2), out));
  }

  ORVEL_TRY(
      auto outbox,
      fresh(conn, fmt::format("SELECT o.id, o.account_id, o.mime_blob_id FROM v_outbox o "
                              "WHERE {} AND {} ORDER BY o.created_at, o.id",
                              on_accounts("o.account_id", accounts), complete("o.mime_blob_id"))));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(outbox));
    if (!row) break;
    out.push_back(
        {fmt::format("outbox/{}/{}.eml", outbox.column_int64(1), segment(outbox.column_text(0))),
         outbox.column_int64(2)});
  }
  return out;
}

// The destination must be a folder and is settled before anything is read. The first error at any
// step ends the export and is returned.
asio::awaitable<Result<ExportOutput>> data(kernel::Ctx ctx, std::shared_ptr<Flows> flows,
                                           kernel::Caller caller, DataExportInput input,
                                           std::int64_t now) {
  const auto* folder = std::get_if<ExportToFolder>(&input.dest);
  if (folder == nullptr) {
    co_return std::unexpected(ApiError(ErrorCode::kUnsupported, "data export goes to a folder"));
  }
  auto choosing = choose_export_folder(ctx, folder->path);
  ORVEL_CO_TRY(auto parent, co_await std::move(choosing));

  const auto& db = flows->db();
  auto reading_tables = frame::read<FileSet>(
      db, [accounts = caller.accounts](const ::orvel::store::Connection& conn) {
        return tables(conn, accounts);
      });
  ORVEL_CO_TRY(auto documents, co_await std::move(reading_tables));
  auto listing = frame::read<std::vector<Binary>>(
      db, [accounts = caller.accounts](const ::orvel::store::Connection& conn) {
        return binaries(conn, accounts);
      });
  ORVEL_CO_TRY(auto listed, co_await std::move(listing));

  const std::string name = "orvel-export-" + stamp(now);
  const std::string key = "export:" + name;
  const std::uint64_t total = documents.size() + listed.size();
  progress(ctx, key, "tables", 0, total);
  ORVEL_CO_TRY(auto written, notarize::write_set(parent, name, documents));
  // The size has to be taken before the documents are released below.
  const auto size = size_of(documents);
  std::uint64_t files = documents.size();
  std::uint64_t bytes = size.bytes;
  // Swapping with an empty set gives the memory back now; clear() could keep the capacity for the
  // whole loop over the binaries.
  FileSet().swap(documents);

  for (const auto& binary : listed) {
    // The count starts at the number of documents, not at zero. With 30 documents the first report
    // comes at 64 files, after 34 binaries.
    if (files % kProgressEvery == 0) progress(ctx, key, "files", files, total);
    // The path is partly built from stored names, so it is checked before it is joined to the
    // export folder.
    if (!notarize::safe_relative(binary.path)) {
      co_return std::unexpected(ApiError(ErrorCode::kInternal, "unsafe export path"));
    }
    // One read job per blob, so at most one file's content is held here at a time.
    auto loading = frame::read<std::vector<std::uint8_t>>(
        db, [blob = binary.blob](const ::orvel::store::Connection& conn) {
          return files::blob_bytes(conn, blob);
        });
    ORVEL_CO_TRY(auto content, co_await std::move(loading));
    // Missing folders along the path are created. A path that already exists is refused, so listed
    // paths must differ from each other and from the documents, or the export stops.
    ORVEL_CO_TRY_VOID(files::write_file(written / binary.path, content));
    ++files;
    bytes += content.size();
  }
  progress(ctx, key, "done", files, total);
  log::info(kDataLog, "data exported", {{"files", static_cast<std::int64_t>(files)}});
  // The count is kept in 64 bits and capped at the largest 32-bit value for the answer, so it
  // cannot wrap round to a small number.
  co_return ExportOutput{.path = written.string(),
                         .files = static_cast<std::uint32_t>(std::min<std::uint64_t>(
                             files, std::numeric_limits<std::uint32_t>::max())),
                         .bytes = bytes};
}

}  // namespace orvel::flows::exports
