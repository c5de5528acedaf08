// The services every part of the runtime shares, filed in the kernel context by the
// builder: the folders, the store, the supervisor of background work, the progress of jobs,
// account erasure, the database's health and the sign-in.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "orvel/base/crash_guard.h"
#include "orvel/runtime/db_health.h"
#include "orvel/runtime/erase.h"
#include "orvel/runtime/paths.h"
#include "orvel/runtime/progress.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/store/db.h"

namespace orvel::runtime {

struct RuntimeServices {
  Paths paths;
  store::Db db;
  std::shared_ptr<Supervisor> supervisor;
  std::shared_ptr<ProgressTracker> progress;
  std::shared_ptr<EraseCoordinator> erase;
  std::string version;
  std::optional<std::string> build;  // the build identifier, when the build has one
  std::mutex texts_mutex;
  std::map<std::uint64_t, std::string> texts;
  std::atomic<bool> listener{false};  // whether the MCP listener runs
  // Why it does not although it was asked to; set once during the start.
  std::string listener_error;
  // Damaged pages met and the check they started, for the application's status.
  std::shared_ptr<DbHealth> db_health;
  std::optional<SignIn> sign_in;
  // What restore_copy put back at this start and where the files it replaced are; the
  // terminal says it. Empty when no copy was put back.
  std::string restored;
  // The messages this start set aside because the last run ended while one of its steps had
  // them in hand; the terminal and the status say each.
  std::vector<base::crash_guard::Barred> set_aside;

  RuntimeServices(Paths p, store::Db d) : paths(std::move(p)), db(std::move(d)) {}
};

// The terminal's line for a message set aside: which message, in which step, and why.
[[nodiscard]] std::string set_aside_text(const base::crash_guard::Barred& barred);

}  // namespace orvel::runtime
