// The application's own operations: the title bar's status item (app.status), the job list
// (app.jobs), the version (app.info), the default mail client and the diagnostics archive,
// with the helpers they share: the status computation, the free space of the data volume
// (measured at most once per ten minutes), the version of the embedded configuration and
// the computer's name.
//
//   auto issues = app_ops::status_issues(sync, accounts, budget_level, free_bytes, credits);
//   auto free = app_ops::disk_free_cached(paths.data_dir);
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "orvel/base/crash_guard.h"
#include "orvel/contract/error.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/context.h"
#include "orvel/sync/model.h"

namespace orvel::runtime {
struct RuntimeServices;
}

namespace orvel::runtime::app_ops {

using contract::error::ApiError;
using contract::error::ErrorCode;
namespace rt = contract::types::runtime;

// What the status computation reads of one account's sync status.
struct AccountSyncView {
  std::int64_t account_id = 0;
  std::string phase;  // "error" is the failed phase
  std::optional<ErrorCode> error;
  std::optional<std::int64_t> last_sync_at;
  std::optional<std::uint32_t> rate_limited_recent;
};

struct SyncView {
  bool online = true;
  std::vector<AccountSyncView> accounts;
};

// Below 2 GiB of free space the status warns.
inline constexpr std::uint64_t kDiskLowBytes = 2'147'483'648ULL;
inline constexpr std::int64_t kDiskRecheckMs = 600'000;
inline constexpr std::string_view kDefaultVersion = "0.1.0";

// What the status reads of the database's health: damage known, and whether a copy can be
// put back.
struct DatabaseView {
  bool damaged = false;
  bool copy = false;
};

// The sorted issues: a damaged database, re-sign-ins, sync failures and rate limits per
// account, offline, the budget (level 2), the hosted credits, low disk and the messages this
// start set aside; errors before warnings, otherwise in that order. `accounts` pairs each
// account with its stored state.
std::vector<rt::StatusIssue> status_issues(
    const SyncView& sync, const std::vector<std::pair<std::int64_t, sync::AccountStatus>>& accounts,
    std::optional<std::uint8_t> budget_level, std::optional<std::uint64_t> free_bytes,
    bool credits_exhausted, DatabaseView database = {},
    const std::vector<base::crash_guard::Barred>& set_aside = {});

// 0, 1 (used at least 80 % of the limit) or 2 (used up), without overflow.
std::uint8_t budget_scope_level(std::uint64_t used, std::uint64_t limit);

// The free bytes on the volume of `path` (statvfs); none when it cannot be read.
std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path);
// The available bytes of portable "df -kP" output: the fourth field of the second line, in
// 1024-byte blocks, saturating; none for anything else.
std::optional<std::uint64_t> parse_df_available(std::string_view text);

// One measurement slot for the whole process, refreshed on the first call 600 s or more
// after the last; the slot does not remember the path.
class DiskFreeCache {
 public:
  using Measure = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;
  // `monotonic_ms` defaults to the steady clock, `measure` to disk_free_bytes.
  explicit DiskFreeCache(std::function<std::int64_t()> monotonic_ms = {}, Measure measure = {});
  std::optional<std::uint64_t> get(const std::filesystem::path& path);
  std::uint64_t measurements() const;

 private:
  std::function<std::int64_t()> now_;
  Measure measure_;
  mutable std::mutex mutex_;
  bool filled_ = false;
  std::int64_t checked_at_ = 0;
  std::optional<std::uint64_t> free_;
  std::uint64_t measurements_ = 0;
  std::uint64_t full_seen_ = 0;  // the disk-full reports already measured after
};

// A write failed for lack of space: every cache measures again at its next call, so that the
// status says it at once rather than at its next look. Returns at once (the store's writer
// thread calls it).
void note_disk_full();

// The process's own cache.
std::optional<std::uint64_t> disk_free_cached(const std::filesystem::path& path);

// The "version" text of the embedded configuration (a JSON object), else "0.1.0".
std::string app_version(std::string_view configuration);
// The computer's name (the host name), none when empty or unreadable.
std::optional<std::string> computer_name();
// A name as the system gave it: read as UTF-8, bad bytes replaced, trimmed; none when empty.
std::optional<std::string> computer_name_of(std::string_view raw);

// The application's information: version, channel, contract hash (trimmed), build and the
// MCP socket flag.
rt::AppInfo info(const RuntimeServices& services);

// The status item's issues for the caller, from the context's sync engine (required), the
// language-model service (optional) and the disk cache (the context's DiskFreeCache, else
// the process's).
asio::awaitable<std::expected<std::vector<rt::StatusIssue>, ApiError>> compute_status(
    kernel::Ctx ctx, kernel::Caller caller, std::shared_ptr<RuntimeServices> services);

}  // namespace orvel::runtime::app_ops
