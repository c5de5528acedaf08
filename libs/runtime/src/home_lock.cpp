#include "orvel/runtime/home_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

namespace orvel::runtime {
namespace {

namespace fs = std::filesystem;

// The holder's process id as its lock file says, when it says one.
std::optional<pid_t> holder_of(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof(text) - 1, 0);
  if (got <= 0) return std::nullopt;
  long pid = 0;
  const auto [end, ec] = std::from_chars(text, text + got, pid);
  if (ec != std::errc() || end == text || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

}  // namespace

std::string HomeBusy::text() const {
  if (!failure.empty()) {
    return "the home " + data_dir.string() + " cannot be locked for this run: " + failure;
  }
  std::string text = "orvel already runs on the home " + data_dir.string();
  text += pid ? " (process " + std::to_string(*pid) + ")" : std::string(" (another process)");
  return text + "; only one orvel may use a home at a time: quit that one first";
}

std::expected<std::shared_ptr<HomeLock>, HomeBusy> HomeLock::take(const Paths& paths) {
  const fs::path& dir = paths.data_dir;
  // A development run never touches the release folders, not even with its lock file.
  if (auto checked = paths.check(); !checked) {
    return std::unexpected(HomeBusy{dir, std::nullopt, checked.error().display()});
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(HomeBusy{dir, std::nullopt, "create folder: " + ec.message()});
    ::chmod(dir.c_str(), 0700);
  }
  const fs::path file = dir / kHomeLockName;
  // Close-on-exec: a relaunch of this process takes the lock again on its own descriptor.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(HomeBusy{dir, std::nullopt, std::strerror(errno)});
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    HomeBusy busy{dir, std::nullopt, {}};
    if (err == EWOULDBLOCK) {
      busy.pid = holder_of(fd);
    } else {
      busy.failure = std::strerror(err);
    }
    ::close(fd);
    return std::unexpected(std::move(busy));
  }
  // Only the holder writes: a refused start leaves the file as the running one wrote it.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written over the old id, then cut to length, so a reader never meets an empty file. A
  // failed write leaves the lock held all the same; a refused start then names no process.
  if (::pwrite(fd, pid.data(), pid.size(), 0) == static_cast<ssize_t>(pid.size())) {
    [[maybe_unused]] const int cut = ::ftruncate(fd, static_cast<off_t>(pid.size()));
  }
  return std::shared_ptr<HomeLock>(new HomeLock(fd));
}

HomeLock::~HomeLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace orvel::runtime
