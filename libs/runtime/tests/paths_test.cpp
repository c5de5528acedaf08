// Folders of an installation: where they resolve from the home folder and the XDG
// variables, the data-folder override, and owner-only creation.
#include "orvel/runtime/paths.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using ::testing::Field;

// Leaves the rest of the environment at its defaults, so a test sets just the variable it is
// about. A default PathEnv has no home at all, which is another case than an empty home: the first
// is refused with kNoHome, the second with kNotAbsolute.
PathEnv home_only(std::string home) {
  PathEnv env;
  env.home = std::move(home);
  return env;
}

TEST(Paths, ResolveFromTheHomeFolder) {
  auto paths = Paths::resolve(home_only("/home/a"));
  ASSERT_THAT(paths, IsOk());
  const std::string id(kBundleId);
  EXPECT_EQ(paths->data_dir, "/home/a/.local/share/" + id);
  EXPECT_EQ(paths->db_path, "/home/a/.local/share/" + id + "/orvel.db");
  EXPECT_EQ(paths->backups_dir, paths->data_dir / "backups");
  EXPECT_EQ(paths->auto_exports_dir, paths->data_dir / "auto-exports");
  EXPECT_EQ(paths->set_aside_dir, paths->data_dir / "set-aside");
  EXPECT_EQ(paths->caches_dir, "/home/a/.cache/" + id);
  EXPECT_EQ(paths->open_dir, "/home/a/.cache/" + id + "/open");
  EXPECT_EQ(paths->logs_dir, "/home/a/.local/state/" + id);
  EXPECT_EQ(paths->mcp_socket_path, paths->data_dir / "run" / "mcp.sock");
  EXPECT_EQ(paths->diagnostics_dir(), paths->data_dir / "logs");
  // The number becomes the folder name in plain decimal, sign included, so a negative number or
  // zero gets a folder of its own rather than an error.
  EXPECT_EQ(paths->open_dir_for(-5), paths->open_dir / "-5");
  EXPECT_EQ(paths->open_dir_for(0), paths->open_dir / "0");
}

TEST(Paths, XdgVariablesAndTheDataOverride) {
  PathEnv env = home_only("/home/a");
  env.data_home = "/x/data";
  env.cache_home = "relative/cache";  // relative XDG values are ignored
  env.state_home = "/x/state";
  auto paths = Paths::resolve(env);
  ASSERT_THAT(paths, IsOk());
  EXPECT_EQ(paths->data_dir, "/x/data/" + std::string(kBundleId));
  EXPECT_EQ(paths->caches_dir, "/home/a/.cache/" + std::string(kBundleId));
  EXPECT_EQ(paths->logs_dir, "/x/state/" + std::string(kBundleId));

  // The override is the data folder itself: no bundle id is appended, and it wins over data_home,
  // which is still set here. The database path follows it, since it is built below whatever the
  // data folder turned out to be.
  env.data_dir = "/profiles/one";
  paths = Paths::resolve(env);
  ASSERT_THAT(paths, IsOk());
  EXPECT_EQ(paths->data_dir, "/profiles/one");
  EXPECT_EQ(paths->db_path, "/profiles/one/orvel.db");
}

// Each refusal names what it concerns, so a person can mend it: the variable and its value
// as given, quoted so that blanks and control bytes show.
TEST(Paths, RefusedHomesNameTheVariable) {
  PathEnv relative_data = home_only("/home/a");
  relative_data.data_dir = "rel";
  PathEnv odd_home = home_only("run home\n");
  struct Case {
    const char* name;
    PathEnv env;
    PathError error;
    std::string display;
  };
  const Case cases[] = {
      {"no home", PathEnv{}, PathError::kNoHome, "home directory unknown: HOME is not set"},
      {"relative home", home_only("x/y"), PathError::kNotAbsolute,
       "path must be absolute: HOME is \"x/y\""},
      {"empty home", home_only(""), PathError::kNotAbsolute, "path must be absolute: HOME is \"\""},
      {"blank and line feed", odd_home, PathError::kNotAbsolute,
       "path must be absolute: HOME is \"run home\\n\""},
      {"relative data folder", relative_data, PathError::kNotAbsolute,
       "path must be absolute: ORVEL_DATA_DIR is \"rel\""},
  };
  // The whole display text is compared, so the line feed in the fourth case must come out as a
  // backslash and an n inside the quotes.
  for (const Case& c : cases) {
    const auto refused = Paths::resolve(c.env);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().error, c.error) << c.name;
    EXPECT_EQ(refused.error().display(), c.display) << c.name;
  }
  // A relative XDG folder is ignored, as the XDG rule says, not refused.
  PathEnv relative_xdg = home_only("/home/a");
  relative_xdg.data_home = "data";
  const auto resolved = Paths::resolve(relative_xdg);
  ASSERT_THAT(resolved, IsOk());
  EXPECT_EQ(resolved->data_dir, "/home/a/.local/share/" + std::string(kBundleId));
  EXPECT_EQ(to_text(PathError::kNoHome), "home directory unknown");
  EXPECT_EQ(to_text(PathError::kNotAbsolute), "path must be absolute");
  EXPECT_EQ(to_text(PathError::kCreateDirs), "io error creating directories");
}

TEST(Paths, EnsureDirsCreatesOwnerOnlyFolders) {
  orvel::testing::TempDir home;
  auto paths = Paths::resolve(home_only(home.path().string()));
  ASSERT_THAT(paths, IsOk());
  ::umask(022);
  // With the mask just set, a folder created with the usual wide mode would end at 0755. Finding
  // 0700 below therefore shows that ensure_dirs sees to owner-only folders itself and does not
  // rely on the mask of the process.
  ASSERT_THAT(paths->ensure_dirs(), IsOk());
  for (const auto& folder : {paths->data_dir, paths->backups_dir, paths->auto_exports_dir,
                             paths->caches_dir, paths->open_dir, paths->logs_dir}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // ensure_dirs leaves these two out: the set-aside folder and the folder of the socket do not
  // exist after it, so code that uses them cannot count on this call.
  EXPECT_FALSE(std::filesystem::exists(paths->set_aside_dir));
  EXPECT_FALSE(std::filesystem::exists(paths->mcp_socket_path.parent_path()));
  // Twice is fine.
  EXPECT_THAT(paths->ensure_dirs(), IsOk());
}

TEST(Paths, FolderThatCannotBeCreated) {
  orvel::testing::TempDir home;
  PathEnv env = home_only(home.path().string());
  // The parent of this data folder is about to become a regular file. Creating a folder below a
  // file fails with "Not a directory" for root too, so the test does not depend on who runs it.
  env.data_dir = (home.path() / "file" / "data").string();
  { std::ofstream(home.path() / "file") << "x"; }
  auto paths = Paths::resolve(env);
  // Resolving succeeds although the folder cannot be made; the obstacle is first met by
  // ensure_dirs.
  ASSERT_THAT(paths, IsOk());
  const auto refused = paths->ensure_dirs();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error, PathError::kCreateDirs);
  // The folder and the system's reason.
  EXPECT_EQ(refused.error().display(),
            "io error creating directories: " + env.data_dir.value() + ": Not a directory");
}

TEST(Paths, DevelopmentProfileNeverUsesReleaseFolders) {
  PathEnv env = home_only("/home/a");
  env.release = false;
  auto dev = Paths::resolve(env);
  ASSERT_THAT(dev, IsOk());
  EXPECT_EQ(dev->data_dir.filename(), std::string(kDevBundleId));
  EXPECT_THAT(dev->check(), IsOk());
  // A folder inside the release folder counts as much as the folder itself, which is what the
  // trailing /copy shows. Resolving still succeeds; check() reports the crossing, and
  // ensure_dirs() gives a refusal whose subject names the release bundle.
  env.data_dir = "/home/a/.local/share/" + std::string(kBundleId) + "/copy";
  auto crossing = Paths::resolve(env);
  ASSERT_THAT(crossing, IsOk());
  EXPECT_THAT(crossing->check(), ErrorIs(Field(&PathFailure::error, PathError::kReleaseFolder)));
  EXPECT_THAT(crossing->ensure_dirs(),
              ErrorIs(Field(&PathFailure::subject, ::testing::HasSubstr(std::string(kBundleId)))));
}

}  // namespace
}  // namespace orvel::runtime
