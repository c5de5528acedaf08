#include "orvel/testing/temp_dir.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace orvel::testing {
namespace {

constexpr long kTmpfsMagic = 0x01021994;
// A container's default shared memory is 64 MB; the crash tests' stores alone take more.
constexpr unsigned long long kMemoryFolderRoom = 4ULL << 30;

// Where test folders go. A folder the user chose through TMPDIR holds. Otherwise a roomy
// memory file system: every store commit syncs its file, and on a disk shared with builds
// one sync can take a third of a second, which killing a process (all the crash tests do)
// cannot tell apart from a sync that returns at once.
std::filesystem::path temp_root() {
  const char* chosen = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe)
  if (chosen != nullptr && *chosen != '\0') return std::filesystem::temp_directory_path();
  const std::filesystem::path memory = "/dev/shm";
  struct statfs info {};
  if (::statfs(memory.c_str(), &info) == 0 && info.f_type == kTmpfsMagic &&
      static_cast<unsigned long long>(info.f_bavail) * info.f_bsize >= kMemoryFolderRoom &&
      ::access(memory.c_str(), W_OK | X_OK) == 0) {
    return memory;
  }
  return std::filesystem::temp_directory_path();
}

}  // namespace

TempDir::TempDir() {
  static const std::filesystem::path root = temp_root();
  std::string pattern = (root / "orvel-test-XXXXXX").string();
  // mkdtemp creates the directory with mode 0700, which the key-store tests rely on.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orvel::testing
