// The assist crash tests' child: this test binary started again on a copy of a filled store,
// with a filter naming the child's test and one variable naming its folder, killed once it
// has begun its work and `delay` has passed.
#pragma once

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "orvel/store/db.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::assist::testing {

// The store of a crash round, under the sync tests' key.
inline store::DbOptions crash_db_options(const std::filesystem::path& file) {
  return store::DbOptions(file, sync::testing::sync_test_key());
}

// The folder, made when missing.
inline const std::filesystem::path& made_dir(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

struct CrashChild {
  std::string filter;    // the child's test
  std::string variable;  // the environment variable that names its folder
  std::string started;   // the line it prints once its work has begun
};

// The round's copy of `base`, after the child ran on it and was killed.
inline std::filesystem::path kill_child_after(const CrashChild& child_test,
                                              const std::filesystem::path& base,
                                              const std::filesystem::path& root,
                                              std::chrono::milliseconds delay, int round) {
  const auto copy = root / ("round" + std::to_string(round));
  std::filesystem::create_directories(copy / "child");
  std::filesystem::copy_file(base, copy / "orvel.db");
  if (auto wal = base.string() + "-wal"; std::filesystem::exists(wal)) {
    std::filesystem::copy_file(wal, copy / "orvel.db-wal");
  }
  orvel::testing::ChildProcess child(std::filesystem::read_symlink("/proc/self/exe").string(),
                                     {"--gtest_filter=" + child_test.filter},
                                     {{child_test.variable, copy.string()}}, copy / "child.log");
  EXPECT_TRUE(child.wait_for_output(child_test.started, std::chrono::seconds(60)))
      << "the child did not start its work: " << child.output();
  std::this_thread::sleep_for(delay);
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(std::chrono::seconds(60)), 128 + SIGKILL);
  return copy / "orvel.db";
}

}  // namespace orvel::assist::testing
