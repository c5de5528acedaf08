// One home, one runtime: a lock on a file in the data folder, taken before anything else of
// the home is touched (the logs included) and held while the runtime runs. The kernel drops
// it when its holder ends, however it ends, so a killed run never leaves a home locked.
//
//   auto lock = HomeLock::take(paths);
//   if (!lock) { std::fprintf(stderr, "%s\n", lock.error().text().c_str()); return 1; }
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/runtime/paths.h"

namespace orvel::runtime {

// The lock file inside the data folder; it holds the holder's process id.
inline constexpr std::string_view kHomeLockName = "orvel.lock";

// Why the lock was not taken.
struct HomeBusy {
  std::filesystem::path data_dir;
  std::optional<pid_t> pid;  // the running one, when its lock file says
  std::string failure;       // set when the lock could not be tried at all
  // The line a person reads: which home, and which process holds it.
  std::string text() const;
};

class HomeLock {
 public:
  // Creates the data folder when it is missing; a held lock leaves every file as it was.
  static std::expected<std::shared_ptr<HomeLock>, HomeBusy> take(const Paths& paths);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  explicit HomeLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace orvel::runtime
