// The automatic important-data export and its folder of seven.
#include "autoexport.h"

#include <fcntl.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <string>

#include "log_targets.h"
#include "orvel/base/civil.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/kernel/offload.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/runtime/portability_import.h"
#include "orvel/store/db.h"
#include "portability/portability.h"

namespace orvel::runtime::autoexport {
namespace {

using contract::error::ErrorCode;

constexpr std::string_view kAutoLog = "orvel_runtime::autoexport";
constexpr std::string_view kPrefix = "orvel-important-auto-";
constexpr std::string_view kSuffix = ".json";
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kDayMs = 86'400'000;

// The one error for a folder that cannot be created and a rename that fails; the system's own
// reason is not carried in it.
ApiError failed() { return ApiError(ErrorCode::kInternal, "automatic export failed"); }

// Has no bounds check of its own: parse_stamp fixes the length at 16 before any call. On false,
// `out` may hold the digits read so far.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Reads the fixed form YYYYMMDDTHHMMSSZ as UTC. "19700102T000130Z" is day 1, so 1441 whole
// minutes, or 86,460,000 ms, plus 30,000 ms: 86,490,000.
std::optional<std::int64_t> parse_stamp(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, 0, 4, year) || !digits(s, 4, 2, month) || !digits(s, 6, 2, day) ||
      !digits(s, 9, 2, hour) || !digits(s, 11, 2, minute) || !digits(s, 13, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is let through for a leap second and counts as the first second of the next minute.
  // The month must be checked before it indexes kDays below.
  if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return std::nullopt;
  const std::int64_t days =
      base::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return ((days * 24 + hour) * 60 + minute) * 60'000 + static_cast<std::int64_t>(second) * 1000;
}

// Looks at the entry itself, not at a link's target, so a dangling link still takes the name. An
// error reads as not taken, which lets the name search in write() end.
bool name_taken(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() !=
             std::filesystem::file_type::not_found &&
         !ec;
}

// A rename lasts through a power loss only once the folder itself is synced. This is best effort:
// a failure is not reported, as the export is already in place.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

asio::thread_pool& file_workers() {
  // Kept for the whole process: a check still running at exit must find it.
  static auto* pool = kernel::named_pool("orvel-autoexport", 1).release();
  return *pool;
}

// Only the waits watch the shutdown signal: a check or export that has begun runs to its
// end. True when the signal came.
asio::awaitable<bool> stopped_after(std::chrono::milliseconds delay,
                                    const kernel::CancelToken& shutdown) {
  using namespace asio::experimental::awaitable_operators;
  // With the token already cancelled, no timer is started.
  if (shutdown.cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // Takes the timer's error code, so that a timer cancelled because the shutdown signal won does
  // not throw.
  std::error_code ignored;
  co_await kernel::on_strand(timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored)) ||
                             shutdown.wait());
  // Asks the token rather than which wait ended first: a signal that arrives together with the
  // timer still counts as a stop.
  co_return shutdown.cancelled();
}

// One round: check, read, write, each awaited before the next. The same `now` serves the check,
// the document and the file name. A failure ends only this round; with no new file the export
// stays due, so the next round tries again.
asio::awaitable<void> cycle(const store::Db& db, const std::filesystem::path& folder,
                            std::int64_t now) {
  auto checking = kernel::offload(file_workers(), [folder, now] {
    try {
      return std::optional<bool>(due(folder, now));
    } catch (const std::exception&) {
      // Empty means the check itself failed, as opposed to false for not due; both end the round
      // without an export.
      return std::optional<bool>();
    }
  });
  auto is_due = co_await std::move(checking);
  if (!is_due || !*is_due) co_return;
  auto reading = kernel::frame::read<std::string>(
      db, [now](const store::Connection& conn) -> kernel::ApiResult<std::string> {
        auto doc = portability::export_with(conn, now, portability::kAppVersion, true);
        if (!doc) return std::unexpected(std::move(doc.error()));
        return portability::encode(*doc);
      });
  auto bytes = co_await std::move(reading);
  std::expected<std::filesystem::path, ApiError> written = std::unexpected(failed());
  if (bytes) {
    auto writing = kernel::offload(
        file_workers(),
        [folder, now, text = std::make_shared<std::string>(std::move(*bytes))]()
            -> std::expected<std::filesystem::path, ApiError> {
          try {
            return write(
                folder,
                std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), now);
          } catch (const std::exception&) {
            return std::unexpected(ApiError(ErrorCode::kInternal, "background task failed"));
          }
        });
    written = co_await std::move(writing);
  } else {
    written = std::unexpected(std::move(bytes.error()));
  }
  if (!written) {
    log::warn(kAutoLog, "automatic important-data export failed",
              {{"code", contract::error::camel_name(written.error().code)}});
  }
}

}  // namespace

std::optional<std::int64_t> parse_name(std::string_view name) {
  // 26 is the prefix's 21 characters plus the suffix's 5. The length test keeps the two from
  // overlapping and the subtraction below from wrapping.
  if (name.size() < 26 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  const std::string_view middle = name.substr(kPrefix.size(), name.size() - 26);
  if (middle.size() < 16) return std::nullopt;
  // After the 16-character stamp only "-" and at least one digit may follow: "20240301T080000Z-2"
  // passes, a bare trailing "-" does not. The number is checked but not returned, so numbered
  // copies share one time.
  if (middle.size() > 16) {
    if (middle[16] != '-' || middle.size() == 17) return std::nullopt;
    for (std::size_t i = 17; i < middle.size(); ++i) {
      if (middle[i] < '0' || middle[i] > '9') return std::nullopt;
    }
  }
  return parse_stamp(middle.substr(0, 16));
}

std::vector<std::pair<std::int64_t, std::filesystem::path>> list(
    const std::filesystem::path& folder) {
  std::vector<std::pair<std::int64_t, std::filesystem::path>> out;
  std::error_code ec;
  // The error-code forms keep a missing folder from throwing: the loop then does not run. An error
  // midway ends it with the entries found so far.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Foreign files are passed over, and so are write()'s temporary files, whose names start with
    // a dot; neither can be counted or pruned.
    if (auto at = parse_name(name)) out.emplace_back(*at, folder / name);
  }
  // due() relies on the newest being first, and pruning on the oldest being last. The path settles
  // equal times, so the result does not depend on directory order.
  std::ranges::sort(out, [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  return out;
}

bool due(const std::filesystem::path& folder, std::int64_t now) {
  const auto files = list(folder);
  if (files.empty()) return true;
  // With a newest copy of 10:00, 09:30 the same day is not due (30 minutes ahead), 08:59 is (61
  // minutes), and so is 10:00 the next day.
  const std::int64_t newest = files.front().first;
  // A newest copy more than an hour ahead means the clock went back. The distances stop at
  // the ends of the range: a stamp read by a clock at the far end must not wrap.
  return base::sat_sub(newest, now) > kHourMs || base::sat_sub(now, newest) >= kDayMs;
}

std::expected<std::filesystem::path, ApiError> write(const std::filesystem::path& folder,
                                                     std::span<const std::uint8_t> bytes,
                                                     std::int64_t now) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(failed());
  // Also narrows a folder that already existed to its owner. A failure here does not stop the
  // export.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  const std::string base = std::string(kPrefix) + portability::utc_stamp(now);
  std::string name = base + std::string(kSuffix);
  // A second export within the same second gets "-2", the next "-3", so an earlier copy is not
  // replaced.
  for (std::uint64_t n = 2; name_taken(folder / name); ++n) {
    name = base + "-" + std::to_string(n) + std::string(kSuffix);
  }
  const auto final_path = folder / name;
  // In the same folder, so the rename stays on one file system and the final name never shows a
  // half-written file.
  const auto temp = folder / ("." + name + ".tmp-" + std::to_string(::getpid()));
  std::filesystem::remove(temp, ec);
  if (auto done = portability::write_new(temp, bytes); !done) {
    std::filesystem::remove(temp, ec);
    return std::unexpected(std::move(done.error()));
  }
  std::filesystem::rename(temp, final_path, ec);
  if (ec) {
    // Reuses `ec`, which is fine only because the rename's failure has already been decided on.
    std::filesystem::remove(temp, ec);
    return std::unexpected(failed());
  }
  sync_folder(folder);
  // Pruning comes after the rename and the sync, so older copies go only once the new one is in
  // place. The list includes the new file: with eight files, index 7 alone is removed. A removal
  // that fails does not fail the export.
  const auto kept = list(folder);
  for (std::size_t i = kKept; i < kept.size(); ++i) std::filesystem::remove(kept[i].second, ec);
  log::info(kAutoLog, "automatic important-data export written",
            {{"bytes", static_cast<std::uint64_t>(bytes.size())}});
  return final_path;
}

TaskHandle spawn(const asio::any_io_executor& executor, const store::Db& db,
                 std::filesystem::path folder, std::shared_ptr<const kernel::Clock> clock,
                 kernel::CancelToken shutdown, Waits waits) {
  // The lambda captures nothing and takes its values as parameters, which live in the coroutine's
  // frame. Captures would die with the lambda when spawn returns, while the task still runs.
  auto loop = [](store::Db db, std::filesystem::path folder,
                 std::shared_ptr<const kernel::Clock> clock, kernel::CancelToken token,
                 Waits waits) -> asio::awaitable<void> {
    if (co_await stopped_after(waits.first, token)) co_return;
    for (;;) {
      // The clock is read anew each round. The wait starts after the round ends, so rounds never
      // overlap.
      co_await cycle(db, folder, clock->now());
      if (co_await stopped_after(waits.every, token)) co_return;
    }
  };
  return kernel::spawn_task(
      executor, "autoexport",
      loop(db, std::move(folder), std::move(clock), std::move(shutdown), waits));
}

}  // namespace orvel::runtime::autoexport
