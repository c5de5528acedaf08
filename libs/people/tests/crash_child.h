// The parent side of the people crash tests: the store copied for one round, this test
// binary started again on one child test with the copy's folder and a pipe in two
// variables, killed once it said it began and `delay` passed (or, with no delay, once it
// said it finished). The child writes two bytes when it begins and two when it is done.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvel::people::testing {

struct CrashChild {
  const char* dir_variable;
  const char* fd_variable;
  const char* test;  // "Suite.Name"
  const char* work;  // what the child does, for the failure message
};

inline std::filesystem::path crash_after(const CrashChild& child, const std::filesystem::path& base,
                                         const std::filesystem::path& root,
                                         std::optional<std::chrono::milliseconds> delay,
                                         int round) {
  const auto copy = root / ("round" + std::to_string(round));
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(base, copy / "orvel.db");
  if (auto wal = base.string() + "-wal"; std::filesystem::exists(wal)) {
    std::filesystem::copy_file(wal, copy / "orvel.db-wal");
  }
  int pipe_fds[2];
  EXPECT_EQ(::pipe(pipe_fds), 0);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(child.dir_variable) + "=" + copy.string());
  env_text.push_back(std::string(child.fd_variable) + "=" + std::to_string(pipe_fds[1]));
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = std::string("--gtest_filter=") + child.test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  ::close(pipe_fds[1]);
  char go[2] = {};
  EXPECT_EQ(::read(pipe_fds[0], go, sizeof(go)), 2);
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    EXPECT_EQ(::read(pipe_fds[0], go, sizeof(go)), 2)
        << "the child did not finish its " << child.work;
  }
  ::close(pipe_fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  return copy / "orvel.db";
}

}  // namespace orvel::people::testing
