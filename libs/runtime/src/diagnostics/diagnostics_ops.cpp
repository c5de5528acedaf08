// app.exportDiagnostics: a redacted archive of the application's information, its sync
// state, its status issues and its diagnostics log files, written into a folder the user
// chose under a name that meets no existing file.
#include <nlohmann/json.hpp>

#include <asio/thread_pool.hpp>

#include <utility>

#include "app/app_ops.h"
#include "log_targets.h"
#include "ops_bodies.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/diagnostics.h"
#include "orvel/runtime/services.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"
#include "portability/portability.h"

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;
using kernel::frame::Call;

constexpr std::size_t kArchiveHashChars = 16;

// This build's target.
nlohmann::json build_target() {
#if defined(__x86_64__)
  constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
  constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
  constexpr const char* kArch = "x86";
#elif defined(__riscv) && __riscv_xlen == 64
  constexpr const char* kArch = "riscv64";
#else
  constexpr const char* kArch = "unknown";
#endif
#if defined(__linux__)
  constexpr const char* kOs = "linux";
#else
  constexpr const char* kOs = "unknown";
#endif
  return {{"arch", kArch}, {"family", "unix"}, {"os", kOs}};
}

// sync.status's answer, or null without the engine or when it cannot be read.
nlohmann::json sync_section(const Call<RuntimeServices>& call) {
  auto engine = call.ctx.get<sync::engine::SyncEngine>();
  if (!engine) return nullptr;
  auto report = sync::ops::status_report(*engine, call.caller);
  if (!report) return nullptr;
  auto parsed = nlohmann::json::parse(report->status_json, nullptr, false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

struct Written {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// The blocking part, on one worker: the archive in memory, then the new file.
std::expected<Written, ApiError> write_archive(const std::filesystem::path& logs,
                                               const nlohmann::json& document,
                                               const std::filesystem::path& path) {
  try {
    ORVEL_TRY(auto zip, diagnostics::export_zip(logs, document));
    ORVEL_TRY_VOID(portability::write_new(path, zip));
    return Written{path, zip.size()};
  } catch (const std::exception&) {
    return std::unexpected(ApiError(ErrorCode::kInternal, "background task failed"));
  }
}

asio::thread_pool& archive_workers() {
  // Kept for the whole process: an export still running at exit must find it.
  static auto* pool = kernel::named_pool("orvel-diag-archive", 1).release();
  return *pool;
}

asio::awaitable<ApiResult<rt::ExportFileOutput>> export_body(Call<RuntimeServices> call,
                                                             rt::DiagnosticsExportInput in) {
  const std::int64_t now = call.ctx.clock().now();
  ORVEL_CO_TRY(auto path, portability::output_path(in.path, "orvel-diagnostics", ".zip", now));
  const rt::AppInfo info = app_ops::info(*call.service);

  nlohmann::json issues = nlohmann::json::array();
  auto computing = app_ops::compute_status(call.ctx, call.caller, call.service);
  if (auto computed = co_await std::move(computing)) {
    if (auto encoded = contract::to_value(*computed)) issues = std::move(*encoded);
  }
  nlohmann::json app = {
      {"build", info.build ? nlohmann::json(*info.build) : nlohmann::json(nullptr)},
      {"channel", info.channel == rt::BuildChannel::kRelease ? "release" : "dev"},
      {"contractHash", info.contract_hash.substr(0, kArchiveHashChars)},
      {"version", info.version}};
  nlohmann::json document = {{"app", std::move(app)},
                             {"generatedAt", now},
                             {"issues", std::move(issues)},
                             {"os", build_target()},
                             {"sync", sync_section(call)}};

  auto writing = kernel::offload(archive_workers(), [logs = call.service->paths.diagnostics_dir(),
                                                     document = std::move(document), path]() {
    return write_archive(logs, document, path);
  });
  ORVEL_CO_TRY(auto written, co_await std::move(writing));
  log::info(log_target::kAppOps, "diagnostics exported", {{"bytes", written.bytes}});
  // A folder name is bytes: the written file is shown as text, not refused once it exists.
  co_return rt::ExportFileOutput{base::lossy_utf8(written.path.native()), written.bytes};
}

}  // namespace

void app_export_diagnostics(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &export_body);
}

}  // namespace orvel::runtime::ops::bodies
