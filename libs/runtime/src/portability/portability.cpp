// Export file names and writes.
#include "portability/portability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include "orvel/base/civil.h"
#include "orvel/runtime/paths.h"

namespace orvel::runtime::portability {
namespace {

using contract::error::ErrorCode;

// Only what is known to be there takes a name: a status that cannot be read (a name too
// long, a folder that cannot be searched) would be unreadable for every counter too, so the
// name is chosen and creating the file reports the failure.
bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::string utc_stamp(std::int64_t now_ms) {
  // Outside about the years -9999 to 9999 the stamp stands at the epoch.
  constexpr std::int64_t kMinMs = base::kEarliestCalendarMs;
  constexpr std::int64_t kMaxMs = base::kLatestCalendarMs;
  if (now_ms < kMinMs || now_ms > kMaxMs) now_ms = 0;
  constexpr std::int64_t kDayMs = 86'400'000;
  std::int64_t days = now_ms / kDayMs;
  std::int64_t in_day = now_ms % kDayMs;
  if (in_day < 0) {
    --days;
    in_day += kDayMs;
  }
  const base::CivilDate date = base::civil_from_days(days);
  const auto seconds = static_cast<long long>(in_day / 1000);
  // The year always has four digits, as the names' readers expect.
  char text[32];
  const int n = std::snprintf(text, sizeof text, "%s%04lld%02u%02uT%02lld%02lld%02lldZ",
                              date.year < 0 ? "-" : "", std::llabs(date.year), date.month, date.day,
                              seconds / 3600, seconds / 60 % 60, seconds % 60);
  return std::string(text, static_cast<std::size_t>(n));
}

std::expected<std::filesystem::path, ApiError> output_path(std::string_view folder,
                                                           std::string_view base,
                                                           std::string_view extension,
                                                           std::int64_t now_ms) {
  std::error_code ec;
  const std::filesystem::path dir(folder);
  if (folder.empty() || !folder.starts_with('/') || holds_nul(dir) ||
      !std::filesystem::is_directory(dir, ec)) {
    return std::unexpected(ApiError::fields({{"path", "not_found"}}));
  }
  const std::string stem = std::string(base) + "-" + utc_stamp(now_ms);
  auto path = dir / (stem + std::string(extension));
  for (std::uint64_t n = 2; taken(path); ++n) {
    path = dir / (stem + "-" + std::to_string(n) + std::string(extension));
  }
  return path;
}

std::expected<void, ApiError> write_new(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes) {
  const int fd =
      holds_nul(path)
          ? -1
          : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(ApiError(ErrorCode::kInternal, "cannot create export file"));
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (ok) {
    // A flush a signal interrupted is asked again, as an interrupted write is.
    int synced = 0;
    do {
      synced = ::fsync(fd);
    } while (synced != 0 && errno == EINTR);
    if (synced != 0) ok = false;
  }
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::unexpected(ApiError(ErrorCode::kInternal, "cannot write export file"));
  return {};
}

}  // namespace orvel::runtime::portability
