// TempDir: a fresh private directory for one test, removed with everything in it
// when the object goes away.
//
//   orvel::testing::TempDir dir;
//   auto db = dir.path() / "orvel.db";
#pragma once

#include <filesystem>

namespace orvel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace orvel::testing
