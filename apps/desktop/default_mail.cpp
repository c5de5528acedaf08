// xdg-mime as a child process with a time limit.
#include "default_mail.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "orvel/base/log.h"

extern char** environ;

namespace orvel::desktop::default_mail {
namespace {

constexpr std::string_view kMailLog = "orvel_desktop::default_mail";
constexpr const char* kScheme = "x-scheme-handler/mailto";
constexpr std::chrono::seconds kQueryLimit{10};

// The user's data folder comes first, then the system ones. A variable that is set but empty
// counts as unset.
std::vector<std::filesystem::path> data_dirs() {
  std::vector<std::filesystem::path> dirs;
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
    dirs.emplace_back(home);
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    dirs.emplace_back(std::filesystem::path(h) / ".local/share");
  }
  std::string_view rest = std::getenv("XDG_DATA_DIRS") && *std::getenv("XDG_DATA_DIRS")
                              ? std::getenv("XDG_DATA_DIRS")
                              : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // Empty parts are skipped: "/a::/b" gives "/a" and "/b". Keeping one would add an empty path,
    // which resolves against the working directory.
    if (colon != 0) dirs.emplace_back(std::string(rest.substr(0, colon)));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return dirs;
}

}  // namespace

std::optional<Ran> run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  auto ran = run_or_why(argv, limit);
  if (!ran) return std::nullopt;
  return std::move(*ran);
}

std::expected<Ran, RunFailure> run_or_why(const std::vector<std::string>& argv,
                                          std::chrono::milliseconds limit) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the started program; the copy that dup2 puts on
  // descriptor 1 does not inherit the flag and survives as its output.
  if (argv.empty() || pipe2(out, O_CLOEXEC) != 0) return std::unexpected(RunFailure::kNotStarted);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The pointers refer to the strings in argv, which outlive the spawn call, and the list must end
  // with a null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to go before reading: while it is open, the pipe would never report
  // its end, even after the child exits.
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::unexpected(RunFailure::kNotStarted);
  }
  Ran ran;
  const auto end = std::chrono::steady_clock::now() + limit;
  bool open = true;
  while (open) {
    // The time left is worked out anew each round, so interruptions and small pieces of output do
    // not stretch the limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{out[0], POLLIN, 0};
    const int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t got = read(out[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Past 64 KiB the output is still read but thrown away, since a full pipe would block the
      // child. The check precedes the append, so at most 65535 + 4096 = 69631 bytes are kept.
      open = false;
    } else if (ran.out.size() < 65536) {
      ran.out.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(out[0]);
  int status = 0;
  for (;;) {
    // The end of the output is not the end of the process, so the exit is polled every 10 ms
    // within the same limit. The first poll comes before the clock is looked at: a child that has
    // already exited counts as finished even when reading used up the time.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno == EINTR) continue;
    if (done == 0 && std::chrono::steady_clock::now() < end) {
      usleep(10'000);
      continue;
    }
    // Past the limit: the child goes.
    kill(pid, SIGKILL);
    // The killed child is waited for, so it does not remain as a zombie.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(RunFailure::kNoEnd);
  }
  // A child ended by a signal has no exit code and gets -1, which callers comparing with 0 treat
  // as failure.
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

bool installed(const std::string& entry) {
  // A name with a slash is refused, which keeps the search directly inside each applications
  // folder. Folders that cannot be read count as not having the entry.
  if (entry.empty() || entry.find('/') != std::string::npos) return false;
  std::error_code ignored;
  for (const auto& dir : data_dirs()) {
    if (std::filesystem::is_regular_file(dir / "applications" / entry, ignored)) return true;
  }
  return false;
}

kernel::DefaultMailStatus status(const std::string& own_entry) {
  kernel::DefaultMailStatus out;
  auto ran = run({"xdg-mime", "query", "default", kScheme}, kQueryLimit);
  if (ran && ran->status == 0) {
    std::string handler = ran->out;
    // The tool ends its answer with a newline, which would spoil the exact comparison with the own
    // entry. An answer that is empty after trimming leaves the handler unset.
    while (!handler.empty() && (handler.back() == '\n' || handler.back() == ' '))
      handler.pop_back();
    if (!handler.empty()) out.current_handler = handler;
  }
  // Without an installed entry this application has no handler name of its own (as a change
  // is refused then): a handler list still naming the entry opens nothing.
  out.is_default = out.current_handler && *out.current_handler == own_entry && installed(own_entry);
  return out;
}

// Blocks the calling thread: up to 60 seconds for the change, then up to 10 for the query. The
// outcome of the tool is only logged; what the caller gets is the handler read afterwards, so a
// declined change shows up as an unchanged status rather than an error.
std::expected<kernel::DefaultMailStatus, kernel::ApiError> set_default(const std::string& own_entry,
                                                                       bool background) {
  if (background) {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kPermissionDenied,
                                            "default mail dialog refused in background mode"));
  }
  if (!installed(own_entry)) {
    return std::unexpected(
        kernel::ApiError(kernel::ErrorCode::kUnsupported, "not installed with a desktop entry"));
  }
  auto ran = run_or_why({"xdg-mime", "default", own_entry, kScheme}, kChangeLimit);
  // Only a change that never ended went unanswered; a tool that could not start failed.
  if (!ran && ran.error() == RunFailure::kNoEnd) {
    log::info(kMailLog, "default mail handler change: no answer");
  } else if (!ran || ran->status != 0) {
    log::info(kMailLog, "default mail handler change declined or failed");
  }
  return status(own_entry);
}

}  // namespace orvel::desktop::default_mail
