// A program run as a child process, for tests that drive an executable: its environment is
// this process's with the given changes, and its standard output and error go to one file.
// A child still running when the object goes away is killed.
//
//   ChildProcess app(ORVEL_APP_BINARY, {"--connect"}, {{"HOME", home}}, dir / "app.log");
//   ASSERT_TRUE(app.wait_for_output("connected account", 60s));
//   app.signal(SIGTERM);
//   EXPECT_EQ(app.wait(60s), 0);
//
// A crash test starts this binary again on one child test (`self_binary()`) and learns how
// far the child got through a `ChildReport`:
//
//   ChildReport report;
//   ChildProcess child(self_binary(), {"--gtest_filter=Suite.Child"},
//                      {{"CHILD_FD", report.child_end()}}, dir / "child.log");
//   report.close_child_end();
//   EXPECT_EQ(report.next(), 2);  // the child wrote "go" to the descriptor
//   child.signal(SIGKILL);
//
// A helper server that says where it listens on its standard output is started with that
// output on a pipe, which the test reads line by line:
//
//   ChildProcess bus("dbus-daemon", {"--session", "--nofork", "--print-address=1"}, {},
//                    ChildProcess::Piped{.stop_signal = SIGTERM});
//   const std::optional<std::string> address = bus.read_line(10s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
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

  // Standard output goes to a pipe read by `read_line`; standard error is dropped. When the
  // object goes, a child still running is sent `stop_signal` and reaped: SIGTERM lets a
  // server remove what it leaves behind (an X server its display lock), and one that ignores
  // it is killed after a while.
  struct Piped {
    int stop_signal = SIGKILL;
  };

  // `program` without a slash is looked up in PATH.
  ChildProcess(std::string program, std::vector<std::string> args, std::vector<EnvChange> env,
               std::filesystem::path output);
  ChildProcess(std::string program, std::vector<std::string> args, std::vector<EnvChange> env,
               Piped piped);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int number) const;
  // Waits for the end; the exit status, 128 + the signal for a child ended by one, or none
  // when it still runs after `limit` (it is then killed: the limit only keeps a hung child
  // from hanging the test).
  std::optional<int> wait(std::chrono::milliseconds limit);
  // The next line the child wrote to its piped standard output, without the newline; none
  // when the child closed it first, `limit` passed, or the output is not piped.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // The output so far (of a child whose output goes to a file).
  std::string output() const;
  // Waits until the output holds `text`; false when the child ended first or `limit` passed.
  bool wait_for_output(std::string_view text, std::chrono::milliseconds limit);

 private:
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
  int stop_signal_ = SIGKILL;
  int out_read_ = -1;
  std::string pending_;  // read from the pipe, not yet handed out as a line
};

// This test binary, for a test that runs one of its own tests as the child.
std::string self_binary();

// A pipe a child process reports its progress through: the child is given `child_end()` in a
// variable and writes a short word to that descriptor at each point the parent waits for.
class ChildReport {
 public:
  ChildReport();
  ~ChildReport();
  ChildReport(const ChildReport&) = delete;
  ChildReport& operator=(const ChildReport&) = delete;

  // The descriptor the child writes to, as text for its environment.
  std::string child_end() const;
  // Called once the child is started: this process's copy of the child's end is closed, so
  // that `next` sees the end of the pipe when the child ends without a word.
  void close_child_end();
  // Waits for the next word of `size` bytes; the bytes read, fewer when the child ended or
  // closed its end first.
  std::ptrdiff_t next(std::size_t size = 2);

 private:
  int read_end_ = -1;
  int child_end_ = -1;
};

}  // namespace orvel::testing
