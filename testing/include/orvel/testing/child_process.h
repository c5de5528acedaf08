// A program run as a child process, for tests that drive an executable: its environment is
// this process's with the given changes, and its standard output and error go to one file.
// A child still running when the object goes away is killed.
//
//   ChildProcess app(ORVEL_APP_BINARY, {"--connect"}, {{"HOME", home}}, dir / "app.log");
//   ASSERT_TRUE(app.wait_for_output("connected account", 60s));
//   app.signal(SIGTERM);
//   EXPECT_EQ(app.wait(60s), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvel::testing {

class ChildProcess {
 public:
  // A variable set to none is removed from the environment.
  using EnvChange = std::pair<std::string, std::optional<std::string>>;

  ChildProcess(std::string program, std::vector<std::string> args, std::vector<EnvChange> env,
               std::filesystem::path output);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const;
  // Waits for the end; the exit status, 128 + the signal for a child ended by one, or none
  // when it still runs after `limit` (it is then killed: the limit only keeps a hung child
  // from hanging the test).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The output so far.
  std::string output() const;
  // Waits until the output holds `text`; false when the child ended first or `limit` passed.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);

 private:
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

}  // namespace orvel::testing
