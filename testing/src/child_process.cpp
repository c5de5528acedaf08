#include "orvel/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::testing {
namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(20);
// How long a piped child may take to end after its stop signal before it is killed.
constexpr auto kStopLimit = std::chrono::seconds(10);

// Starts `program` (looked up in PATH when it has no slash) with this process's environment
// changed by `env`; the child's id, or -1 when it could not be started.
pid_t spawn(std::string& program, std::vector<std::string>& args,
            std::vector<ChildProcess::EnvChange>& env, const posix_spawn_file_actions_t& files) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [name, value] : env) {
    if (value) {
      vars[name] = std::move(*value);
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> entries;
  entries.reserve(vars.size());
  for (const auto& [name, value] : vars) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(entries.size() + 1);
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  return pid;
}

}  // namespace

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::vector<EnvChange> env, std::filesystem::path output)
    : output_(std::move(output)) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, output_.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  pid_ = spawn(program, args, env, files);
  posix_spawn_file_actions_destroy(&files);
}

ChildProcess::ChildProcess(std::string program, std::vector<std::string> args,
                           std::vector<EnvChange> env, Piped piped)
    : stop_signal_(piped.stop_signal) {
  // Both ends close on exec: the child gets the write end only as its standard output, so
  // the pipe ends when the child does.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_ = spawn(program, args, env, files);
  posix_spawn_file_actions_destroy(&files);
  ::close(fds[1]);
  out_read_ = fds[0];
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, stop_signal_);
    if (stop_signal_ == SIGKILL) {
      reap(true);
    } else {
      wait(kStopLimit);
    }
  }
  if (out_read_ >= 0) ::close(out_read_);
}

void ChildProcess::signal(int number) const {
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::optional<int> ChildProcess::reap(bool block) {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  const pid_t got = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  if (got != pid_) return std::nullopt;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // A process descriptor becomes readable at the child's end, so the wait ends with it
  // rather than at the next poll; without one (an old kernel) the poll remains.
  const int ended =
      pid_ > 0 && !status_ ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  while (std::chrono::steady_clock::now() < until) {
    if (auto status = reap(false)) {
      if (ended >= 0) ::close(ended);
      return status;
    }
    if (ended >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd ready{.fd = ended, .events = POLLIN, .revents = 0};
      (void)::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    } else {
      std::this_thread::sleep_for(kPollEvery);
    }
  }
  if (ended >= 0) ::close(ended);
  if (auto status = reap(false)) return status;
  ::kill(pid_, SIGKILL);
  reap(true);
  return std::nullopt;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const auto end = pending_.find('\n'); end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (out_read_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{.fd = out_read_, .events = POLLIN, .revents = 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    char chunk[256];
    const auto got = ::read(out_read_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;  // the child closed its output
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string ChildProcess::output() const {
  std::ifstream in(output_);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Woken by a write to the output file or by the child's end; the poll's period stays as
  // the bound when either descriptor is missing.
  const int written = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (written >= 0) (void)::inotify_add_watch(written, output_.c_str(), IN_MODIFY);
  const int ended =
      pid_ > 0 && !status_ ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  bool found = false;
  for (;;) {
    if (output().find(text) != std::string::npos) {
      found = true;
      break;
    }
    if (reap(false) || std::chrono::steady_clock::now() >= until) {
      found = output().find(text) != std::string::npos;
      break;
    }
    pollfd ready[2] = {{.fd = written, .events = POLLIN, .revents = 0},
                       {.fd = ended, .events = POLLIN, .revents = 0}};
    (void)::poll(ready, 2, static_cast<int>(kPollEvery.count()));
    if (ready[0].revents & POLLIN) {
      char events[4096];
      while (::read(written, events, sizeof events) > 0) {
      }
    }
  }
  if (written >= 0) ::close(written);
  if (ended >= 0) ::close(ended);
  return found;
}

std::string self_binary() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

ChildReport::ChildReport() {
  // Only the child's end is inherited: a child holding the read end too would keep the pipe
  // open for itself.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  read_end_ = fds[0];
  child_end_ = fds[1];
  ::fcntl(child_end_, F_SETFD, 0);
}

ChildReport::~ChildReport() {
  if (read_end_ >= 0) ::close(read_end_);
  close_child_end();
}

std::string ChildReport::child_end() const { return std::to_string(child_end_); }

void ChildReport::close_child_end() {
  if (child_end_ >= 0) ::close(child_end_);
  child_end_ = -1;
}

std::ptrdiff_t ChildReport::next(std::size_t size) {
  if (read_end_ < 0) return -1;
  std::vector<char> word(size);
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::read(read_end_, word.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<std::ptrdiff_t>(got);
}

}  // namespace orvel::testing
