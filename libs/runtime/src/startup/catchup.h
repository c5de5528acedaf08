// Start-up catch-up: work that earlier runs left unfinished, done after the runtime's
// background tasks have started (so its changes reach the front end) and before the kernel,
// the domain loops and the accounts start. No step can stop start-up; each logs its own
// outcome. A subsystem that leaves such work adds one step to catchup::steps().
//
//   catchup::run_all({.db = db, .paths = paths, .erase = coordinator, .clock = clock,
//                     .executor = executor, .domains = true});
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "orvel/kernel/clock.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/paths.h"
#include "orvel/store/db.h"

namespace orvel::runtime {

namespace catchup {

struct Inputs {
  store::Db db;
  Paths paths;
  std::shared_ptr<EraseCoordinator> erase;
  std::shared_ptr<const kernel::Clock> clock;
  asio::any_io_executor executor;
  bool domains = false;  // whether the domain services were assembled
};

struct Step {
  std::string_view name;
  bool needs_domains = false;  // skipped when the domains were not assembled
  std::function<void(const Inputs&)> run;
};

// In order: the erase resume, then the pre-upgrade copy.
const std::vector<Step>& steps();

// Runs every step that applies, in order. Blocks the calling thread, which must not be one
// of `inputs.executor`'s.
void run_all(const Inputs& inputs);

// Carries on every interrupted account erasure, oldest job first, then the erasure of each
// account marked for removal that has no job yet. The first failure ends the resume; what
// is left waits for the next start.
asio::awaitable<void> resume_erasures(std::shared_ptr<EraseCoordinator> coordinator);

}  // namespace catchup

namespace settings {

// Copies the database into the backups folder before the first one-time repair after an
// upgrade changes data: only when a repair is still pending on a profile with accounts and
// no copy was taken by the schema migration within 15 minutes of `now_ms`.
void pre_upgrade_copy(const store::Db& db, const std::filesystem::path& backups_dir,
                      std::int64_t now_ms);

}  // namespace settings

}  // namespace orvel::runtime
