// The assist crash tests' child: this test binary started again on a copy of a filled store,
// with a filter naming the child's test and one variable naming its folder, killed once it
// has begun its work and `delay` has passed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "orvel/store/db.h"
#include "orvel/testing/crash_child.h"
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

// The round's copy of `base`, after the child ran on it and was killed; the copy's folder holds
// a "child" folder for the child's own files.
inline std::filesystem::path kill_child_after(const CrashChild& child_test,
                                              const std::filesystem::path& base,
                                              const std::filesystem::path& root,
                                              std::chrono::milliseconds delay, int round) {
  std::filesystem::create_directories(root / ("round" + std::to_string(round)) / "child");
  return orvel::testing::crash_after(
      orvel::testing::PrintingCrashChild{child_test.variable.c_str(), child_test.filter.c_str(),
                                         child_test.started},
      base, root, delay, round);
}

}  // namespace orvel::assist::testing
