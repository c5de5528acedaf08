// data.cleanResync: counts first; when confirmed, every sync loop is stopped and awaited, a
// same-key backup is written, the clean runs in one write transaction, and synchronisation
// restarts whatever happened, for the accounts the start-up would start.
#include <nlohmann/json.hpp>

#include <asio/thread_pool.hpp>

#include <memory>
#include <utility>

#include "lifecycle/lifecycle_ops.h"
#include "log_targets.h"
#include "orvel/actions/runtime_jobs.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/runtime/resync.h"
#include "orvel/store/api_error.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/supervisor.h"

namespace orvel::runtime::lifecycle {
namespace {

namespace rt = contract::types::runtime;
using kernel::ApiError;
using kernel::ApiResult;
using kernel::ErrorCode;

// The operation's lines are the data operations' (the clean's own are the resync's).
constexpr std::string_view kResyncOpsLog = log_target::kDataOps;

asio::thread_pool& resync_workers() {
  // Kept for the whole process: a backup still running at exit must find it.
  static auto* pool = kernel::named_pool("orvel-resync", 1).release();
  return *pool;
}

asio::awaitable<void> stop_sync(sync::engine::SyncEngine& engine) {
  for (const auto account : engine.supervisor().running()) {
    auto stopping = engine.supervisor().stop(account);
    co_await std::move(stopping);
  }
}

// Accounts being removed stay stopped: their erase must not meet a sync write.
asio::awaitable<void> restart_sync(const store::Db& db,
                                   const std::shared_ptr<sync::engine::SyncEngine>& engine) {
  auto reading = kernel::frame::read<std::vector<std::int64_t>>(
      db, [](const store::Connection& conn) -> ApiResult<std::vector<std::int64_t>> {
        auto ids = actions::runtime_jobs::startup_account_ids(conn);
        if (!ids) return std::unexpected(store::to_api_error(ids.error()));
        return std::move(*ids);
      });
  auto accounts = co_await std::move(reading);
  if (accounts) {
    for (const std::int64_t id : *accounts) engine->start_account(sync::AccountId(id));
  } else {
    log::warn(kResyncOpsLog, "clean and resync: sync restart failed");
  }
  engine->supervisor().nudge_all();
}

asio::awaitable<ApiResult<std::string>> pre_resync_backup(const store::Db& db,
                                                          std::filesystem::path dir,
                                                          std::int64_t now) {
  auto writing = kernel::offload(resync_workers(), [db, dir, now]() -> ApiResult<std::string> {
    try {
      auto path = db.pre_resync_backup(dir, now);
      if (!path) return std::unexpected(store::to_api_error(path.error()));
      // A folder name is bytes; the answer shows it as text, so that a name that is not
      // UTF-8 does not fail the answer of a clean that has run.
      return base::lossy_utf8(path->native());
    } catch (const std::exception&) {
      return std::unexpected(ApiError(ErrorCode::kInternal, "background task failed"));
    }
  });
  co_return co_await std::move(writing);
}

}  // namespace

asio::awaitable<ApiResult<rt::CleanResyncOutput>> clean_resync(kernel::frame::CallBase call,
                                                               ResyncNeeds needs,
                                                               rt::DataCleanResyncInput in) {
  if (call.caller.accounts) {
    co_return std::unexpected(
        ApiError(ErrorCode::kPermissionDenied, "export and import need access to every mailbox"));
  }
  const store::Db& db = needs.db;
  auto previewing = resync::read_preview(db);
  ORVEL_CO_TRY(auto counts, co_await std::move(previewing));
  if (!in.confirm) co_return counts;
  if (counts.pending_sends != 0 || counts.pending_changes != 0) {
    co_return std::unexpected(resync::pending_work());
  }
  auto engine = call.ctx.get<sync::engine::SyncEngine>();
  if (engine) {
    auto stopping = stop_sync(*engine);
    co_await std::move(stopping);
  }
  auto backing_up = pre_resync_backup(db, needs.backups_dir, call.ctx.clock().now());
  auto backup = co_await std::move(backing_up);
  ApiResult<rt::CleanResyncOutput> result = std::unexpected(ApiError(ErrorCode::kInternal, ""));
  if (backup) {
    auto cleaning = kernel::frame::write<rt::CleanResyncOutput>(
        db, [](store::WriteTx& tx) { return resync::clean(tx); });
    result = co_await std::move(cleaning);
  } else {
    result = std::unexpected(std::move(backup.error()));
  }
  if (engine) {
    auto restarting = restart_sync(db, engine);
    co_await std::move(restarting);
  }
  if (!result) {
    log::warn(kResyncOpsLog, "clean and resync failed; nothing was cleared",
              {{"code", contract::error::camel_name(result.error().code)}});
    co_return std::unexpected(std::move(result.error()));
  }
  result->started = true;
  result->backup_path = *backup;
  co_return std::move(*result);
}

}  // namespace orvel::runtime::lifecycle
