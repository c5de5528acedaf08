// An export file's flush to stable storage as the system answers it: a flush that a signal
// interrupted is asked again, one that fails leaves the file as far as it was written.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

#include "../../src/portability/portability.h"
#include "../fixture.h"

namespace {

// Failures the next fsync calls of this thread answer, first to last; every other call, and
// every call of another thread (the store's own syncs), goes to the system.
thread_local std::vector<int> fsync_errors;
thread_local int fsync_calls = 0;

}  // namespace

extern "C" int fsync(int fd) {
  using Real = int (*)(int);
  static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
  ++fsync_calls;
  if (!fsync_errors.empty()) {
    errno = fsync_errors.front();
    fsync_errors.erase(fsync_errors.begin());
    return -1;
  }
  return real(fd);
}

namespace orvel::runtime::portability {
namespace {

using contract::error::ErrorCode;

TEST(ExportFileWrite, AnInterruptedFlushIsAskedAgainAndAFailedOneIsReported) {
  struct Case {
    std::vector<int> errors;
    bool written;
    int calls;
  };
  const std::vector<Case> cases = {
      {{}, true, 1},     {{EINTR}, true, 2},       {{EINTR, EINTR, EINTR}, true, 4},
      {{EIO}, false, 1}, {{EINTR, EIO}, false, 2},
  };
  orvel::testing::TempDir dir;
  const std::vector<std::uint8_t> bytes = {'{', '"', 'a', '"', ':', '1', '}'};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const auto path = dir.path() / ("export-" + std::to_string(n++) + ".json");
    fsync_errors = c.errors;
    fsync_calls = 0;
    const auto done = write_new(path, bytes);
    fsync_errors.clear();
    EXPECT_EQ(fsync_calls, c.calls);
    if (c.written) {
      EXPECT_TRUE(done.has_value()) << done.error().message;
    } else {
      EXPECT_THAT(done, testing::RefusalIs(ErrorCode::kInternal, "cannot write export file"));
    }
    // Either way the bytes stay under the name: a failed flush removes nothing.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, std::string(bytes.begin(), bytes.end()));
  }
}

}  // namespace
}  // namespace orvel::runtime::portability
