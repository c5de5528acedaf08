// The parent side of a crash test over a filled store: the store copied for one round, this
// test binary started again on one child test with the copy's folder in a variable, and
// killed once it began and `delay` passed. The child tells its start either through a report
// pipe named by a second variable (two bytes when it begins, two when it is done, so that with
// no delay the kill waits for its end) or by printing a line.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "orvel/testing/child_process.h"

namespace orvel::testing {

// `root`/round<N>/orvel.db, copied from `base` with its write-ahead log, so that every round
// starts from the same store.
inline std::filesystem::path copy_store_for_round(const std::filesystem::path& base,
                                                  const std::filesystem::path& root, int round) {
  const auto copy = root / ("round" + std::to_string(round));
  std::filesystem::create_directories(copy);
  std::filesystem::copy_file(base, copy / "orvel.db");
  if (auto wal = base.string() + "-wal"; std::filesystem::exists(wal)) {
    std::filesystem::copy_file(wal, copy / "orvel.db-wal");
  }
  return copy / "orvel.db";
}

struct CrashChild {
  const char* dir_variable;
  const char* fd_variable;
  const char* test;  // "Suite.Name"
  const char* work;  // what the child does, for the failure message
};

// The round's copy of `base`, after the child ran on it and was killed.
inline std::filesystem::path crash_after(const CrashChild& child, const std::filesystem::path& base,
                                         const std::filesystem::path& root,
                                         std::optional<std::chrono::milliseconds> delay,
                                         int round) {
  const auto file = copy_store_for_round(base, root, round);
  const auto copy = file.parent_path();
  ChildReport report;
  ChildProcess process(
      self_binary(), {std::string("--gtest_filter=") + child.test},
      {{child.dir_variable, copy.string()}, {child.fd_variable, report.child_end()}},
      copy / "child.log");
  EXPECT_TRUE(process.started());
  report.close_child_end();
  EXPECT_EQ(report.next(), 2) << process.output();
  if (delay) {
    std::this_thread::sleep_for(*delay);
  } else {
    EXPECT_EQ(report.next(), 2) << "the child did not finish its " << child.work << ": "
                                << process.output();
  }
  process.signal(SIGKILL);
  EXPECT_EQ(process.wait(std::chrono::seconds(60)), 128 + SIGKILL);
  return file;
}

// A child that prints `started` once its work has begun.
struct PrintingCrashChild {
  const char* dir_variable;
  const char* test;  // "Suite.Name"
  std::string_view started;
};

// The round's copy of `base`, after the child ran on it and was killed `delay` after its start.
inline std::filesystem::path crash_after(const PrintingCrashChild& child,
                                         const std::filesystem::path& base,
                                         const std::filesystem::path& root,
                                         std::chrono::milliseconds delay, int round) {
  const auto file = copy_store_for_round(base, root, round);
  const auto copy = file.parent_path();
  ChildProcess process(self_binary(), {std::string("--gtest_filter=") + child.test},
                       {{child.dir_variable, copy.string()}}, copy / "child.log");
  EXPECT_TRUE(process.wait_for_output(child.started, std::chrono::seconds(60)))
      << "the child did not start its work: " << process.output();
  std::this_thread::sleep_for(delay);
  process.signal(SIGKILL);
  EXPECT_EQ(process.wait(std::chrono::seconds(60)), 128 + SIGKILL);
  return file;
}

}  // namespace orvel::testing
