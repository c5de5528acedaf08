#include "orvel/flows/export.h"

#include <date/date.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "orvel/base/civil.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/unicode_space.h"
#include "orvel/flows/context.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/notarize.h"
#include "orvel/flows/reads.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/mail/attachment.h"
#include "orvel/mail/notarize.h"
#include "orvel/store/connection.h"

namespace orvel::flows::exports {
namespace {

namespace frame = kernel::frame;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kExportLog = "orvel_flows::export";
// The range the calendar library formats; the same bounds as the manifest's times.
constexpr std::int64_t kFirstMs = base::kEarliestCalendarMs;
constexpr std::int64_t kLastMs = base::kLatestCalendarMs;

ApiError retryable(ErrorCode code, std::string message) {
  return ApiError(code, std::move(message), true);
}

asio::awaitable<Result<Bytes>> stored_blob(const ::orvel::store::Db& db, std::int64_t blob) {
  auto reading = frame::read<Bytes>(db, [blob](const ::orvel::store::Connection& conn) {
    return files::blob_bytes_once(conn, blob);
  });
  co_return co_await std::move(reading);
}

// The message's raw MIME as stored, fetched from the provider first when it never was.
asio::awaitable<Result<Bytes>> raw_message(const kernel::Ctx& ctx, const ::orvel::store::Db& db,
                                           const kernel::Caller& caller,
                                           const files::ThreadMessage& message) {
  if (message.raw_blob_id) {
    auto reading = stored_blob(db, *message.raw_blob_id);
    co_return co_await std::move(reading);
  }
  auto ingest = ctx.get<kernel::MailIngestApi>();
  if (!ingest) co_return std::unexpected(kernel::Ctx::not_wired());
  auto fetching = ingest->ensure_messages(caller, message.account_id, {message.remote_id},
                                          kernel::provider::MessageFormat::kRaw,
                                          kernel::provider::Priority::kInteractive);
  ORVEL_CO_TRY_VOID(co_await std::move(fetching));
  auto rereading = frame::read<std::optional<std::int64_t>>(
      db, [id = message.id](const ::orvel::store::Connection& conn) {
        return reads::raw_message_blob(conn, id);
      });
  ORVEL_CO_TRY(auto blob, co_await std::move(rereading));
  if (!blob) {
    co_return std::unexpected(
        retryable(ErrorCode::kProviderUnavailable, "raw message unavailable"));
  }
  auto reading = stored_blob(db, *blob);
  co_return co_await std::move(reading);
}

}  // namespace

std::string stamp(std::int64_t ms) {
  if (ms < kFirstMs || ms > kLastMs) ms = 0;
  const auto at = std::chrono::floor<std::chrono::seconds>(
      date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{ms}});
  return date::format("%Y%m%dT%H%M%SZ", at);
}

std::string thread_folder(std::int64_t thread, std::int64_t ms) {
  return fmt::format("orvel-thread-{}-{}", thread, stamp(ms));
}

SetSize size_of(const FileSet& set) {
  SetSize out;
  out.files = static_cast<std::uint32_t>(
      std::min<std::size_t>(set.size(), std::numeric_limits<std::uint32_t>::max()));
  for (const auto& entry : set) out.bytes += entry.bytes.size();
  return out;
}

asio::awaitable<Result<FileSet>> gather_thread_files(kernel::Ctx ctx, ::orvel::store::Db db,
                                                     kernel::Caller caller,
                                                     contract::ids::ThreadId thread) {
  auto listing = frame::read<std::vector<files::ThreadMessage>>(
      db, [thread, accounts = caller.accounts](const ::orvel::store::Connection& conn) {
        return reads::thread_messages(conn, thread, accounts);
      });
  ORVEL_CO_TRY(auto messages, co_await std::move(listing));

  FileSet set;
  std::uint64_t index = 0;
  for (const auto& message : messages) {
    ++index;
    auto fetching = raw_message(ctx, db, caller, message);
    auto raw = co_await std::move(fetching);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    set.push_back({mail::notarize::eml_path(index, message.sent_at), std::move(*raw)});

    auto listing_parts = frame::read<std::vector<context::AttachmentRef>>(
        db, [id = message.id.value()](const ::orvel::store::Connection& conn) {
          return context::attachments(conn, id);
        });
    ORVEL_CO_TRY(auto parts, co_await std::move(listing_parts));
    for (const auto& part : parts) {
      if (part.inline_part) continue;
      auto loading =
          files::attachment_bytes_once(ctx, caller, contract::ids::AttachmentId(part.id));
      ORVEL_CO_TRY(auto bytes, co_await std::move(loading));
      const std::string name = mail::attachment::sanitize_filename(part.filename, part.mime);
      std::string path = notarize::unique_in(set, fmt::format("attachments/{:03}/{}", index, name));
      set.push_back({std::move(path), std::move(bytes)});
    }
  }
  co_return set;
}

asio::awaitable<Result<std::filesystem::path>> choose_export_folder(
    kernel::Ctx ctx, std::optional<std::string> path) {
  if (path && !base::trim_unicode_space(*path).empty()) {
    if (!path->starts_with('/')) {
      co_return std::unexpected(
          ApiError(ErrorCode::kValidationFailed, "export folder must be absolute"));
    }
    co_return std::filesystem::path(*path);
  }
  auto shell = ctx.get<kernel::ShellHost>();
  if (!shell) co_return std::unexpected(kernel::Ctx::not_wired());
  auto picking = shell->pick_folder();
  ORVEL_CO_TRY(auto picked, co_await std::move(picking));
  if (!picked) co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  co_return std::filesystem::path(*picked);
}

asio::awaitable<Result<void>> deliver_export_to_mcp(Flows& flows, const kernel::Caller& caller,
                                                    contract::ids::McpServerId server,
                                                    std::string tool, FileSet set) {
  // Refused before the manager is even looked for: nothing may leave for a non-user.
  if (caller.kind != kernel::CallerKind::kUi) {
    co_return std::unexpected(
        ApiError(ErrorCode::kApprovalRequired, "external export needs the user"));
  }
  if (!flows.mcp()) co_return std::unexpected(kernel::Ctx::not_wired());
  std::vector<mcp_client::DeliveredFile> delivered;
  delivered.reserve(set.size());
  for (auto& entry : set) delivered.push_back({std::move(entry.path), std::move(entry.bytes)});
  FileSet().swap(set);
  auto delivering = mcp_client::deliver_to_mcp(*flows.mcp(), caller, server, std::move(tool),
                                               std::move(delivered));
  co_return co_await std::move(delivering);
}

asio::awaitable<Result<ExportOutput>> thread(kernel::Ctx ctx, std::shared_ptr<Flows> flows,
                                             kernel::Caller caller, ThreadExportInput input,
                                             std::int64_t now) {
  auto gathering = gather_thread_files(ctx, flows->db(), caller, input.thread_id);
  ORVEL_CO_TRY(auto set, co_await std::move(gathering));
  // Every live message brings its raw file, so an empty set is a thread without one.
  if (set.empty()) co_return std::unexpected(ApiError(ErrorCode::kNotFound, "thread not found"));
  const auto size = size_of(set);
  ExportOutput out{.path = std::nullopt, .files = size.files, .bytes = size.bytes};
  if (const auto* folder = std::get_if<ExportToFolder>(&input.dest)) {
    auto choosing = choose_export_folder(ctx, folder->path);
    ORVEL_CO_TRY(auto parent, co_await std::move(choosing));
    ORVEL_CO_TRY(auto written,
                 notarize::write_set(parent, thread_folder(input.thread_id.value(), now), set));
    out.path = written.string();
  } else {
    const auto& mcp = std::get<ExportToMcp>(input.dest);
    auto delivering =
        deliver_export_to_mcp(*flows, caller, mcp.server_id, mcp.tool, std::move(set));
    ORVEL_CO_TRY_VOID(co_await std::move(delivering));
  }
  log::info(kExportLog, "thread exported",
            {{"thread", input.thread_id.value()}, {"files", std::int64_t{out.files}}});
  co_return out;
}

}  // namespace orvel::flows::exports
