// A child process whose standard output the test reads through a pipe: its lines in order
// however it writes them, its standard error kept out, the end of the pipe when it ends,
// and the stop signal it is given when the object goes while it still runs.
#include "orvel/testing/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvel/testing/temp_dir.h"

namespace orvel::testing {
namespace {

using namespace std::chrono_literals;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(PipedChildProcess, ReadsLinesAsWrittenAndSeesTheEnd) {
  // A line split over two writes, a line on standard error, and an unfinished last line.
  ChildProcess child("sh",
                     {"-c",
                      "echo one; echo noise >&2; printf 'two\\nthr'; printf 'ee\\n'; "
                      "printf 'left over'"},
                     {}, ChildProcess::Piped{});
  ASSERT_TRUE(child.started());
  std::vector<std::string> lines;
  while (auto line = child.read_line(60s)) lines.push_back(*line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(child.wait(60s), 0);
  EXPECT_EQ(child.read_line(60s), std::nullopt);
}

TEST(PipedChildProcess, ProgramNotFoundGivesNoChildAndNoLines) {
  ChildProcess child("orvel-no-such-program", {}, {}, ChildProcess::Piped{});
  EXPECT_FALSE(child.started());
  EXPECT_EQ(child.read_line(60s), std::nullopt);
}

TEST(PipedChildProcess, StopSignalLetsTheChildCleanUpWhenTheObjectGoes) {
  struct Case {
    const char* name;
    int stop_signal;
    std::string left_behind;
  };
  for (const Case& c : {Case{"SIGTERM", SIGTERM, "cleaned\n"}, Case{"SIGKILL", SIGKILL, ""}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto mark = dir.path() / "mark";
    {
      ChildProcess child("sh",
                         {"-c",
                          "trap 'echo cleaned > \"$MARK\"; exit 0' TERM; echo ready; "
                          "while :; do sleep 0.05; done"},
                         {{"MARK", mark.string()}},
                         ChildProcess::Piped{.stop_signal = c.stop_signal});
      ASSERT_EQ(child.read_line(60s), "ready");
    }
    // The child was reaped before the object went: whatever it wrote is there now.
    EXPECT_EQ(read_file(mark), c.left_behind);
  }
}

}  // namespace
}  // namespace orvel::testing
