// Exports of mail to the user's disk or to an outside MCP tool: a thread's package (its raw
// messages and attachments, fetched from the provider when they are not stored yet), the
// folder it goes to, its delivery to an approved tool, and the data export of every
// user-data table as JSON with the stored raw messages, attachments, outbox and draft files.
// Files are written with the primitives of files.h, so nothing is ever replaced.
//
//   ORVEL_CO_TRY(auto set, co_await exports::gather_thread_files(ctx, db, caller, thread));
//   ORVEL_CO_TRY(auto parent, co_await exports::choose_export_folder(ctx, dest));
//   ORVEL_TRY(auto folder, notarize::write_set(parent, exports::thread_folder(5, now), set));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/flows/files.h"
#include "orvel/flows/records.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/store/db.h"

namespace orvel::flows {
class Flows;
}

namespace orvel::flows::exports {

// "20240305T141502Z": the moment in UTC; a moment the calendar cannot hold reads as the epoch.
[[nodiscard]] std::string stamp(std::int64_t ms);
// "orvel-thread-5-20240305T141502Z".
[[nodiscard]] std::string thread_folder(std::int64_t thread, std::int64_t ms);

// The thread's package in writing order: each live message's raw MIME as
// "messages/NNN-<sent>.eml", then its attachments that are not inline as
// "attachments/NNN/<safe name>", numbered where a name is taken. Messages and attachments
// not stored yet are fetched through the context's MailIngestApi; a thread without a live
// message gives an empty set (a notarised manifest lists no files). NOT_FOUND "thread not
// found" (also for a thread outside the caller's accounts), PROVIDER_UNAVAILABLE "raw
// message unavailable" / "attachment unavailable", retryable.
[[nodiscard]] asio::awaitable<Result<FileSet>> gather_thread_files(kernel::Ctx ctx,
                                                                   ::orvel::store::Db db,
                                                                   kernel::Caller caller,
                                                                   contract::ids::ThreadId thread);

// The folder a new export folder is made in: the given path, which must begin with "/"
// (VALIDATION_FAILED "export folder must be absolute"), or, when it is absent or blank, the
// one the user picks in the shell's folder picker (CANCELLED "cancelled" when none is).
[[nodiscard]] asio::awaitable<Result<std::filesystem::path>> choose_export_folder(
    kernel::Ctx ctx, std::optional<std::string> path);

// Hands the set to the approved tool as {"files": [...]}; only the user may (APPROVAL_REQUIRED
// "external export needs the user"). The set's bytes are released as they are encoded.
[[nodiscard]] asio::awaitable<Result<void>> deliver_export_to_mcp(Flows& flows,
                                                                  const kernel::Caller& caller,
                                                                  contract::ids::McpServerId server,
                                                                  std::string tool, FileSet set);

// The number of files (held to the 32-bit range) and their total size.
struct SetSize {
  std::uint32_t files = 0;
  std::uint64_t bytes = 0;
};
[[nodiscard]] SetSize size_of(const FileSet& set);

// The body of thread.export.
[[nodiscard]] asio::awaitable<Result<ExportOutput>> thread(kernel::Ctx ctx,
                                                           std::shared_ptr<Flows> flows,
                                                           kernel::Caller caller,
                                                           ThreadExportInput input,
                                                           std::int64_t now);

// ---- the data export ---------------------------------------------------------------------------

// The user-data tables of the schema catalogue, in its order.
[[nodiscard]] std::vector<std::string_view> user_tables();

// "data/<table>.json" of every user-data table: the rows as a pretty-printed JSON array of
// objects keyed by column. With accounts given, only the rows of those accounts, and tables
// that cannot be tied to an account are left out.
[[nodiscard]] Result<FileSet> tables(
    const ::orvel::store::Connection& conn,
    const std::optional<std::vector<contract::ids::AccountId>>& accounts);

// A stored file of the data export: where it goes and the blob that holds it.
struct Binary {
  std::string path;
  std::int64_t blob = 0;
  friend bool operator==(const Binary&, const Binary&) = default;
};
// Raw messages ("eml/"), attachments ("attachments/"), unsent drafts' attachments ("drafts/")
// and outbox MIME ("outbox/") whose blobs are complete.
[[nodiscard]] Result<std::vector<Binary>> binaries(
    const ::orvel::store::Connection& conn,
    const std::optional<std::vector<contract::ids::AccountId>>& accounts);

// A text id as one path segment: ASCII letters, digits, "-" and "_", at most 64; else "x".
[[nodiscard]] std::string segment(std::string_view id);

// The body of data.export; progress goes out on the context's bus as it writes.
[[nodiscard]] asio::awaitable<Result<ExportOutput>> data(kernel::Ctx ctx,
                                                         std::shared_ptr<Flows> flows,
                                                         kernel::Caller caller,
                                                         DataExportInput input, std::int64_t now);

}  // namespace orvel::flows::exports
