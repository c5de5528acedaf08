// Export file names and writes.
#include "portability/portability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "orvel/runtime/paths.h"

namespace orvel::runtime::portability {
namespace {

using contract::error::ErrorCode;

std::string utc_stamp(std::int64_t now_ms) {
  std::time_t seconds = static_cast<std::time_t>(now_ms / 1000);
  if (now_ms < 0 && now_ms % 1000 != 0) --seconds;
  std::tm parts{};
  if (::gmtime_r(&seconds, &parts) == nullptr || parts.tm_year + 1900 > 9999 ||
      parts.tm_year + 1900 < 0) {
    seconds = 0;
    ::gmtime_r(&seconds, &parts);
  }
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, n);
}

bool taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

}  // namespace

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
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) return std::unexpected(ApiError(ErrorCode::kInternal, "cannot write export file"));
  return {};
}

}  // namespace orvel::runtime::portability
