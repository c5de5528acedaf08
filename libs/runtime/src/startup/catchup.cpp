/*
 * Works through a short table of start-up steps, one after the other, on the calling thread. The
 * erase step puts a coroutine on the executor and waits for it; the copy step decides from the
 * database and the backups folder whether a fresh backup is due. Steps return nothing, so a
 * failure they log does not hold back the next one.
 */
#include "startup/catchup.h"

#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "orvel/actions/runtime_jobs.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/store/api_error.h"
#include "orvel/store/backup.h"
#include "orvel/store/baseline.h"
#include "orvel/store/write_tx.h"

namespace orvel::runtime {
namespace {

using kernel::ApiError;
using kernel::ErrorCode;

constexpr std::string_view kBuilderTarget = "orvel_runtime::builder";
constexpr std::string_view kSettingsTarget = "orvel_runtime::settings";
// A migration's own copy this close to now stands for the pre-upgrade copy.
constexpr std::uint64_t kMigrationCopyWindowMs = 900'000;

void resume_erasures_step(const catchup::Inputs& in) {
  if (!in.erase) return;
  auto done = asio::co_spawn(in.executor, catchup::resume_erasures(in.erase), asio::use_future);
  try {
    // Blocks until the coroutine ends and rethrows what it threw. A failure returned by resume()
    // is logged inside the coroutine, so only exceptions reach the handler below.
    done.get();
  } catch (const std::exception&) {
    log::warn(kBuilderTarget, "erase recovery failed; retried at next start",
              {{"code", contract::error::camel_name(ErrorCode::kInternal)}});
  }
}

std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Subtracting as unsigned keeps far-apart times from overflowing a signed value: -5 and 10 give
  // 15 in either order.
  return a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

}  // namespace

namespace catchup {

const std::vector<Step>& steps() {
  static const std::vector<Step> kSteps = {
      {.name = "erase resume", .needs_domains = false, .run = resume_erasures_step},
      {.name = "pre-upgrade copy",
       .needs_domains = true,
       .run =
           [](const Inputs& in) {
             settings::pre_upgrade_copy(in.db, in.paths.backups_dir, in.clock->now());
           }},
  };
  return kSteps;
}

void run_all(const Inputs& inputs) {
  for (const auto& step : steps()) {
    if (step.needs_domains && !inputs.domains) continue;
    step.run(inputs);
  }
}

asio::awaitable<void> resume_erasures(std::shared_ptr<EraseCoordinator> coordinator) {
  auto resumed = co_await coordinator->resume();
  if (!resumed) {
    log::warn(kBuilderTarget, "erase recovery failed; retried at next start",
              {{"code", contract::error::camel_name(resumed.error().code)}});
    co_return;
  }
  if (*resumed > 0) log::info(kBuilderTarget, "erase jobs resumed", {{"jobs", *resumed}});
}

}  // namespace catchup

namespace settings {

void pre_upgrade_copy(const store::Db& db, const std::filesystem::path& backups_dir,
                      std::int64_t now_ms) {
  auto pending = db.read(actions::runtime_jobs::carry_overs_pending);
  // A failed read counts like "nothing pending": no copy is made and start-up goes on.
  if (!pending || !*pending) return;
  const std::uint32_t current =
      store::baseline::latest_version(store::baseline::builtin_migrations());
  for (const auto& copy : store::backup::list_pre_migration(backups_dir)) {
    // With current version 9, a copy from 7 to 9 taken 600,000 ms ago is enough; one taken 960,000
    // ms ago, or one that went to 8, is not. The distance has no sign, so a copy stamped slightly
    // after now also counts.
    if (copy.from_version < copy.to_version && copy.to_version == current &&
        distance(copy.taken_at, now_ms) <= kMigrationCopyWindowMs) {
      log::info(kSettingsTarget, "pre-upgrade copy already taken before the schema migration");
      return;
    }
  }
  try {
    auto written = db.pre_upgrade_backup(backups_dir, now_ms);
    if (written) {
      log::info(kSettingsTarget, "pre-upgrade backup written");
    } else {
      log::warn(kSettingsTarget, "pre-upgrade backup failed; startup goes on",
                {{"error", written.error().display()}});
    }
  } catch (const std::exception&) {
    log::warn(kSettingsTarget, "pre-upgrade backup task failed; startup goes on");
  }
}

}  // namespace settings

}  // namespace orvel::runtime
