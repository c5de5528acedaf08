#include "orvel/flows/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <climits>

#include "orvel/base/base64.h"
#include "orvel/base/expected.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/mail_ingest.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/mail/attachment.h"
#include "orvel/store/api_error.h"
#include "orvel/store/blob.h"
#include "orvel/store/blob_once.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"

namespace orvel::flows::files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxNameBytes = 255;  // of one file name, on the usual file systems

ApiError write_failed() { return {ErrorCode::kInternal, "file write failed"}; }
ApiError already_exists() { return {ErrorCode::kConflict, "file already exists"}; }
ApiError no_folder() { return {ErrorCode::kInternal, "cannot create export folder"}; }

// The system reads a path only up to its first NUL, so a path holding one would name another
// file or folder than the one given: nothing is made for it.
bool holds_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// Taken, not following a final symbolic link: a dangling link holds its name too.
bool taken(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

// Writes every byte and flushes the file to stable storage; false on any failure.
bool write_all_and_flush(int fd, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kMostPerWrite = 2147483647;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t want = std::min(bytes.size() - done, kMostPerWrite);
    const ssize_t n = ::write(fd, bytes.data() + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Creates `path` exclusively and writes the bytes into it. The file is removed again when
// the write fails; an existing path is reported through `exists`.
bool create_exclusive(const fs::path& path, std::span<const std::uint8_t> bytes, bool* exists) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    if (exists != nullptr) *exists = errno == EEXIST;
    return false;
  }
  const bool ok = write_all_and_flush(fd, bytes);
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::uint64_t now_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

}  // namespace

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const fs::path parent = path.parent_path();
  const fs::path name = path.filename();
  if (parent.empty() || name.empty() || holds_nul(path)) return std::unexpected(write_failed());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(write_failed());

  const std::uint64_t nanos = now_nanos();
  fs::path temp;
  bool written = false;
  for (int k = 0; k < 100; ++k) {
    // The temporary name carries the final one, cut so that the whole stays within a file
    // system's 255 bytes: a long final name would otherwise never be written.
    const std::string tail = fmt::format(".orvel-partial-{}-{:x}-{}", ::getpid(), nanos, k);
    const std::string& full = name.native();
    std::size_t keep = std::min(full.size(), kMaxNameBytes - 1 - tail.size());
    while (keep > 0 && keep < full.size() &&
           (static_cast<unsigned char>(full[keep]) & 0xC0) == 0x80)
      --keep;
    temp = parent / ("." + full.substr(0, keep) + tail);
    bool exists = false;
    if (create_exclusive(temp, bytes, &exists)) {
      written = true;
      break;
    }
    if (!exists) return std::unexpected(write_failed());
  }
  if (!written) return std::unexpected(write_failed());

  Result<void> result;
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      result = std::unexpected(already_exists());
    } else {
      // A file system without hard links: the exclusive create publishes instead.
      bool exists = false;
      if (!create_exclusive(path, bytes, &exists)) {
        result = std::unexpected(exists ? already_exists() : write_failed());
      }
    }
  }
  ::unlink(temp.c_str());
  return result;
}

fs::path unique_path(const fs::path& folder, std::string_view name) {
  const fs::path first = folder / std::string(name);
  if (!taken(first)) return first;
  for (std::uint32_t n = 1; n <= 9999; ++n) {
    fs::path candidate = folder / mail::attachment::numbered(name, n);
    if (!taken(candidate)) return candidate;
  }
  return folder / (std::string(name) + ".dup");
}

Result<fs::path> write_new(const fs::path& folder, std::string_view name,
                           std::span<const std::uint8_t> bytes) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::path path = unique_path(folder, name);
    auto written = write_file(path, bytes);
    if (written) return path;
    if (written.error().code != ErrorCode::kConflict) return std::unexpected(written.error());
  }
  return std::unexpected(write_failed());
}

Result<fs::path> create_new_dir(const fs::path& parent, std::string_view name) {
  if (holds_nul(parent / std::string(name))) return std::unexpected(no_folder());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(no_folder());
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::path path = unique_path(parent, name);
    if (::mkdir(path.c_str(), 0777) == 0) return path;
    if (errno != EEXIST) return std::unexpected(no_folder());
  }
  return std::unexpected(no_folder());
}

std::string base64(std::span<const std::uint8_t> bytes) { return base::base64(bytes); }

Result<std::optional<std::int64_t>> attachment_blob_id(const ::orvel::store::Connection& conn,
                                                       contract::ids::AttachmentId attachment) {
  auto st = conn.prepare_cached("SELECT blob_id FROM v_attachment WHERE id=?1");
  if (!st) return std::unexpected(db::sql(st.error()));
  if (auto bound = st->bind(1, attachment.value()); !bound) {
    return std::unexpected(db::sql(bound.error()));
  }
  auto row = st->step();
  if (!row) return std::unexpected(db::sql(row.error()));
  if (!*row || st->is_null(0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{st->column_int64(0)};
}

Result<std::vector<std::uint8_t>> blob_bytes(const ::orvel::store::Connection& conn,
                                             std::int64_t blob) {
  auto bytes = ::orvel::store::blob::read(conn, blob);
  // A missing or damaged blob keeps the store's own answer, not the generic database error.
  if (!bytes) return std::unexpected(::orvel::store::to_api_error(bytes.error()));
  return std::move(*bytes);
}

Result<std::vector<std::uint8_t>> blob_bytes_once(const ::orvel::store::Connection& conn,
                                                  std::int64_t blob) {
  auto bytes = ::orvel::store::blob::read_once(conn, blob);
  if (!bytes) return std::unexpected(::orvel::store::to_api_error(bytes.error()));
  return std::move(*bytes);
}

namespace {

using Stored = std::optional<std::vector<std::uint8_t>>;

// The stored content, none while the attachment has no blob. The blob id and the bytes are
// two read jobs; waiting for a reader never holds the task's thread, and a store that cannot
// run a job (closed) answers with its own error.
asio::awaitable<Result<Stored>> stored_bytes(const ::orvel::store::Db& db,
                                             contract::ids::AttachmentId id, bool once) {
  auto finding = kernel::frame::read<std::optional<std::int64_t>>(
      db, [id](const ::orvel::store::Connection& conn) { return attachment_blob_id(conn, id); });
  ORVEL_CO_TRY(auto blob, co_await std::move(finding));
  if (!blob) co_return Stored{};
  auto reading = kernel::frame::read<std::vector<std::uint8_t>>(
      db, [blob = *blob, once](const ::orvel::store::Connection& conn) {
        return once ? blob_bytes_once(conn, blob) : blob_bytes(conn, blob);
      });
  ORVEL_CO_TRY(auto bytes, co_await std::move(reading));
  co_return Stored(std::move(bytes));
}

asio::awaitable<Result<std::vector<std::uint8_t>>> load_attachment_bytes(
    kernel::Ctx ctx, kernel::Caller caller, contract::ids::AttachmentId attachment, bool once) {
  auto db = ctx.get<::orvel::store::Db>();
  if (!db) co_return std::unexpected(ApiError{ErrorCode::kInternal, "service not wired"});
  auto first = stored_bytes(*db, attachment, once);
  ORVEL_CO_TRY(auto stored, co_await std::move(first));
  if (stored) co_return std::move(*stored);
  auto ingest = ctx.get<kernel::MailIngestApi>();
  if (!ingest) co_return std::unexpected(ApiError{ErrorCode::kInternal, "service not wired"});
  auto fetched = co_await ingest->ensure_attachment(std::move(caller), attachment, 0);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  auto again = stored_bytes(*db, attachment, once);
  ORVEL_CO_TRY(stored, co_await std::move(again));
  if (stored) co_return std::move(*stored);
  ApiError unavailable{ErrorCode::kProviderUnavailable, "attachment unavailable"};
  unavailable.retryable = true;
  co_return std::unexpected(std::move(unavailable));
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> attachment_bytes(
    kernel::Ctx ctx, kernel::Caller caller, contract::ids::AttachmentId attachment) {
  return load_attachment_bytes(std::move(ctx), std::move(caller), attachment, false);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> attachment_bytes_once(
    kernel::Ctx ctx, kernel::Caller caller, contract::ids::AttachmentId attachment) {
  return load_attachment_bytes(std::move(ctx), std::move(caller), attachment, true);
}

}  // namespace orvel::flows::files
