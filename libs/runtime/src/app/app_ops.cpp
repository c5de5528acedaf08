// The status computation, the disk-space reading and the application's information.
#include "app/app_ops.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <limits>

#include <asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "ops_bodies.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/base/utf8.h"
#include "orvel/contract/catalogue.h"
#include "orvel/contract/wire.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/kernel/race.h"
#include "orvel/kernel/shell_host.h"
#include "orvel/llm/budget.h"
#include "orvel/llm/service.h"
#include "orvel/runtime/services.h"
#include "orvel/runtime/shell_configuration.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/ops.h"

namespace orvel::runtime::app_ops {
namespace {

using rt::StatusAction;
using rt::StatusIssue;
using rt::StatusIssueKind;
using rt::StatusSeverity;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// The usage ledger the budget level reads reaches back one day from now.
constexpr kernel::TimeMs kLedgerWindowMs = 86'400'000;
// Products of two 64-bit counts, exact.
__extension__ using Wide = unsigned __int128;

StatusIssue account_issue(std::string prefix, std::int64_t account, StatusIssueKind kind,
                          StatusSeverity severity, ErrorCode code, StatusAction action,
                          std::optional<std::int64_t> since) {
  return StatusIssue{.key = prefix + std::to_string(account),
                     .kind = kind,
                     .severity = severity,
                     .account_id = contract::ids::AccountId(account),
                     .code = code,
                     .since = since,
                     .action = action};
}

StatusIssue app_issue(std::string key, StatusIssueKind kind, std::optional<ErrorCode> code,
                      StatusAction action) {
  return StatusIssue{.key = std::move(key),
                     .kind = kind,
                     .severity = StatusSeverity::kWarning,
                     .account_id = std::nullopt,
                     .code = code,
                     .since = std::nullopt,
                     .action = action};
}

// What the status reads of sync.status's answer; members it cannot read stay absent.
SyncView read_sync_view(bool online, const std::string& status_json) {
  SyncView view{online, {}};
  const auto doc = nlohmann::json::parse(status_json, nullptr, false);
  if (!doc.is_object() || !doc.contains("accounts") || !doc["accounts"].is_array()) return view;
  for (const auto& one : doc["accounts"]) {
    if (!one.is_object()) continue;
    AccountSyncView account;
    account.account_id = one.value("accountId", std::int64_t{0});
    account.phase = one.value("phase", std::string());
    if (auto code = one.find("error"); code != one.end() && code->is_string()) {
      if (auto read = contract::from_value<ErrorCode>(*code)) account.error = *read;
    }
    if (auto at = one.find("lastSyncAt"); at != one.end() && at->is_number_integer()) {
      account.last_sync_at = at->get<std::int64_t>();
    }
    if (auto n = one.find("rateLimitedRecent"); n != one.end() && n->is_number_unsigned()) {
      account.rate_limited_recent = n->get<std::uint32_t>();
    }
    view.accounts.push_back(std::move(account));
  }
  return view;
}

// The day's budget level over the two global scopes; none when the usage ledger of the last
// day cannot be read. A budget row that is missing or cannot be read is nothing spent, nothing
// reserved and no override. The status item polls often, so the ledger is probed rather than
// read through (a busy day holds thousands of calls), and the probe and the two rows are read
// at once: a poll waits for one read, not for one after another.
asio::awaitable<std::optional<std::uint8_t>> budget_level(const llm::LlmService& llm,
                                                          const kernel::Clock& clock) {
  using namespace asio::experimental::awaitable_operators;
  const auto& store = llm.store();
  if (!store) co_return std::nullopt;
  const auto config = llm.config();
  const std::string day = llm.today();
  const kernel::TimeMs now = clock.now();
  const kernel::TimeMs from = base::sat_sub(now, kLedgerWindowMs);
  const kernel::TimeMs to = base::sat_add(llm::budget::end_of_local_day(now, clock.tz()), 1);
  // Without an account, each lane's list holds its global scope alone.
  const auto classify = config.budget.scopes(std::nullopt, false).front();
  const auto compose = config.budget.scopes(std::nullopt, true).front();
  auto [ledger, classify_row, compose_row] = co_await kernel::on_strand(
      store->calls_readable(from, to) && store->budget_row(classify.first, day) &&
      store->budget_row(compose.first, day));
  if (!ledger) co_return std::nullopt;
  std::uint8_t level = 0;
  for (const auto& [row, cap] :
       {std::pair{&classify_row, classify.second}, std::pair{&compose_row, compose.second}}) {
    std::uint64_t used = 0;
    std::uint64_t limit = cap;
    if (const auto& stored = row->value_or(std::nullopt)) {
      used = base::sat_add(stored->spent_micro_usd, stored->reserved_micro_usd);
      limit = base::sat_add(cap, stored->override_micro_usd);
    }
    level = std::max(level, budget_scope_level(used, limit));
  }
  co_return level;
}

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::uint8_t budget_scope_level(std::uint64_t used, std::uint64_t limit) {
  if (used >= limit) return 2;
  const Wide ten_used = static_cast<Wide>(used) * 10;
  const Wide eight_limit = static_cast<Wide>(limit) * 8;
  return ten_used >= eight_limit ? 1 : 0;
}

std::vector<StatusIssue> status_issues(
    const SyncView& sync, const std::vector<std::pair<std::int64_t, sync::AccountStatus>>& accounts,
    std::optional<std::uint8_t> budget_level, std::optional<std::uint64_t> free_bytes,
    bool credits_exhausted, DatabaseView database,
    const std::vector<base::crash_guard::Barred>& set_aside) {
  std::vector<StatusIssue> issues;
  if (database.damaged) {
    StatusIssue damaged =
        app_issue("database", StatusIssueKind::kDatabaseDamaged, ErrorCode::kInternal,
                  database.copy ? StatusAction::kRestoreCopy : StatusAction::kCleanResync);
    damaged.severity = StatusSeverity::kError;
    issues.push_back(std::move(damaged));
  }
  std::vector<std::int64_t> reauth;
  for (const auto& [account, state] : accounts) {
    if (state != sync::AccountStatus::kReauthRequired) continue;
    reauth.push_back(account);
    issues.push_back(account_issue("reauth:", account, StatusIssueKind::kReauth,
                                   StatusSeverity::kError, ErrorCode::kAuthReauthRequired,
                                   StatusAction::kReconnect, std::nullopt));
  }
  for (const auto& status : sync.accounts) {
    if (std::find(reauth.begin(), reauth.end(), status.account_id) != reauth.end()) continue;
    const bool failed = status.phase == "error";
    if (status.rate_limited_recent.value_or(0) >= 3 && !failed) {
      issues.push_back(account_issue("sync:", status.account_id, StatusIssueKind::kRateLimited,
                                     StatusSeverity::kWarning, ErrorCode::kRateLimited,
                                     StatusAction::kNone, status.last_sync_at));
    }
    if (!status.error) continue;
    switch (*status.error) {
      case ErrorCode::kAuthReauthRequired:
      case ErrorCode::kRateLimited:
      case ErrorCode::kOffline:
        break;
      case ErrorCode::kInsufficientScope:
        issues.push_back(account_issue("sync:", status.account_id, StatusIssueKind::kSyncError,
                                       StatusSeverity::kError, ErrorCode::kInsufficientScope,
                                       StatusAction::kOpenAccounts, status.last_sync_at));
        break;
      default:
        if (failed) {
          issues.push_back(account_issue("sync:", status.account_id, StatusIssueKind::kSyncError,
                                         StatusSeverity::kError, *status.error,
                                         StatusAction::kRetry, status.last_sync_at));
        }
    }
  }
  if (!sync.online) {
    issues.push_back(
        app_issue("offline", StatusIssueKind::kOffline, ErrorCode::kOffline, StatusAction::kRetry));
  }
  if (budget_level == 2) {
    issues.push_back(app_issue("budget", StatusIssueKind::kBudgetExceeded,
                               ErrorCode::kLlmBudgetExceeded, StatusAction::kOpenBudget));
  }
  if (credits_exhausted) {
    issues.push_back(app_issue("credits", StatusIssueKind::kCreditsExhausted,
                               ErrorCode::kLlmCreditsExhausted, StatusAction::kTopUp));
  }
  if (free_bytes && *free_bytes < kDiskLowBytes) {
    issues.push_back(
        app_issue("disk", StatusIssueKind::kDiskLow, std::nullopt, StatusAction::kOpenStorage));
  }
  // The key names the message and the step that ended the last run with it in hand.
  for (const auto& barred : set_aside) {
    issues.push_back(app_issue(
        "set_aside:" + std::string(base::crash_guard::to_text(barred.step)) + ":" + barred.label,
        StatusIssueKind::kMessageSetAside, std::nullopt, StatusAction::kNone));
  }
  std::stable_sort(issues.begin(), issues.end(), [](const StatusIssue& a, const StatusIssue& b) {
    return a.severity < b.severity;
  });
  return issues;
}

std::optional<std::uint64_t> disk_free_bytes(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  const auto blocks = static_cast<Wide>(st.f_bavail);
  const auto size = static_cast<Wide>(st.f_frsize != 0 ? st.f_frsize : st.f_bsize);
  const Wide bytes = blocks * size;
  return bytes > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(bytes);
}

std::optional<std::uint64_t> parse_df_available(std::string_view text) {
  const auto header_end = text.find('\n');
  if (header_end == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(header_end + 1);
  if (line.empty()) return std::nullopt;
  if (const auto end = line.find('\n'); end != std::string_view::npos) line = line.substr(0, end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::vector<std::string_view> fields = base::split_unicode_space(line);
  if (fields.size() < 4) return std::nullopt;
  std::string_view number = fields[3];
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t blocks = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (blocks > (kMaxU64 - digit) / 10) return std::nullopt;
    blocks = blocks * 10 + digit;
  }
  return blocks > kMaxU64 / 1024 ? kMaxU64 : blocks * 1024;
}

namespace {
std::atomic<std::uint64_t> g_disk_full_reports{0};
}  // namespace

void note_disk_full() { g_disk_full_reports.fetch_add(1); }

}  // namespace orvel::runtime::app_ops

namespace orvel::runtime {

std::uint64_t disk_full_reports() { return app_ops::g_disk_full_reports.load(); }

std::string app_version() { return app_ops::app_version(shell_configuration()); }

}  // namespace orvel::runtime

namespace orvel::runtime::app_ops {

DiskFreeCache::DiskFreeCache(std::function<std::int64_t()> monotonic_ms, Measure measure)
    : now_(monotonic_ms ? std::move(monotonic_ms) : &steady_ms),
      measure_(measure ? std::move(measure) : &disk_free_bytes) {}

std::optional<std::uint64_t> DiskFreeCache::get(const std::filesystem::path& path) {
  // The lock is held across the measurement, so that one runs at a time.
  std::lock_guard lock(mutex_);
  const std::int64_t now = now_();
  const std::uint64_t full = g_disk_full_reports.load();
  if (!filled_ || now - checked_at_ >= kDiskRecheckMs || full != full_seen_) {
    full_seen_ = full;
    free_ = measure_(path);
    checked_at_ = now;
    filled_ = true;
    ++measurements_;
  }
  return free_;
}

std::uint64_t DiskFreeCache::measurements() const {
  std::lock_guard lock(mutex_);
  return measurements_;
}

std::optional<std::uint64_t> disk_free_cached(const std::filesystem::path& path) {
  static DiskFreeCache cache;
  return cache.get(path);
}

std::string app_version(std::string_view configuration) {
  const auto doc = nlohmann::json::parse(configuration, nullptr, false);
  if (doc.is_object()) {
    if (auto version = doc.find("version"); version != doc.end() && version->is_string()) {
      return version->get<std::string>();
    }
  }
  return std::string(kDefaultVersion);
}

std::optional<std::string> computer_name() {
  std::array<char, 256> buffer{};
  if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  return computer_name_of(buffer.data());
}

std::optional<std::string> computer_name_of(std::string_view raw) {
  // Callers take text: bytes that are not UTF-8 become U+FFFD rather than pass on.
  const std::string text = base::lossy_utf8(raw);
  const auto name = base::trim_unicode_space(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

rt::AppInfo info(const RuntimeServices& services) {
  std::string hash = contract::contract_hash();
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return rt::AppInfo{
      // The shell configuration's version, as the updater knows the application; the
      // build's longer version text (edition and revision) stays with the services.
      .version = runtime::app_version(),
      .channel = services.paths.release ? rt::BuildChannel::kRelease : rt::BuildChannel::kDev,
      .contract_hash = std::move(hash),
      .build = services.build,
      .mcp_socket_ready = services.listener.load(std::memory_order_seq_cst)};
}

asio::awaitable<std::expected<std::vector<rt::StatusIssue>, ApiError>> compute_status(
    kernel::Ctx ctx, kernel::Caller caller, std::shared_ptr<RuntimeServices> services) {
  DatabaseView database;
  if (services->db_health) {
    const auto health = services->db_health->status();
    database = {.damaged = health.damage.has_value(),
                .copy = health.damage && health.damage->copy.has_value()};
  }
  ORVEL_CO_TRY(auto engine, ctx.service<sync::engine::SyncEngine>());
  auto report = sync::ops::status_report(*engine, caller);
  // The sync state lies in the damaged file too: the damage is said even when it is unread.
  if (!report && database.damaged)
    co_return status_issues({}, {}, {}, {}, false, database, services->set_aside);
  if (!report) co_return std::unexpected(std::move(report.error()));
  const SyncView view = read_sync_view(report->online, report->status_json);
  std::vector<std::pair<std::int64_t, sync::AccountStatus>> accounts;
  accounts.reserve(report->accounts.size());
  for (const auto& [account, state] : report->accounts)
    accounts.emplace_back(account.value(), state);

  std::optional<std::uint8_t> level;
  bool credits = false;
  if (auto llm = ctx.get<llm::LlmService>()) {
    level = co_await budget_level(*llm, ctx.clock());
    credits = llm->orvel_credits_exhausted().has_value();
  }
  // statvfs does not block like a child process would, and runs at most once per ten
  // minutes, so it is read on the call's own task.
  std::optional<std::uint64_t> free;
  if (auto cache = ctx.get<DiskFreeCache>()) {
    free = cache->get(services->paths.data_dir);
  } else {
    free = disk_free_cached(services->paths.data_dir);
  }
  co_return status_issues(view, accounts, level, free, credits, database, services->set_aside);
}

}  // namespace orvel::runtime::app_ops

namespace orvel::runtime::ops::bodies {
namespace {

namespace rt = contract::types::runtime;
using app_ops::ApiError;
using contract::wire::Empty;
using kernel::ApiResult;
using kernel::frame::Call;

ApiResult<rt::AppInfo> info_body(const Call<RuntimeServices>& call, Empty) {
  return app_ops::info(*call.service);
}

asio::awaitable<ApiResult<rt::AppStatusOutput>> status_body(Call<RuntimeServices> call, Empty) {
  auto computing = app_ops::compute_status(call.ctx, call.caller, call.service);
  ORVEL_CO_TRY(auto issues, co_await std::move(computing));
  co_return rt::AppStatusOutput{std::move(issues)};
}

rt::BackgroundJobState job_state(ProgressState state) {
  return static_cast<rt::BackgroundJobState>(static_cast<std::uint8_t>(state));
}

ApiResult<rt::AppJobsOutput> jobs_body(const Call<RuntimeServices>& call, Empty) {
  rt::AppJobsOutput out;
  if (!call.service->progress) return out;
  const auto records = call.service->progress->jobs([&](std::int64_t account) {
    return kernel::frame::may_touch(call.caller, kernel::AccountId(account));
  });
  for (const auto& record : records) {
    rt::BackgroundJob job;
    job.job_key = record.job_key;
    // The progress event's kinds and the job list's share names and order.
    job.kind = static_cast<rt::BackgroundJobKind>(static_cast<std::uint8_t>(record.kind));
    if (record.account_id) job.account_id = contract::ids::AccountId(*record.account_id);
    job.state = job_state(record.state);
    job.phase = record.phase;
    job.done = record.done;
    job.total = record.total;
    if (record.error) {
      if (auto code =
              contract::from_value<contract::error::ErrorCode>(nlohmann::json(*record.error))) {
        job.error = *code;
      }
    }
    job.updated_at = record.updated_at;
    out.jobs.push_back(std::move(job));
  }
  return out;
}

ApiResult<rt::DefaultMailStatus> default_mail_body(const Call<kernel::ShellHost>& call, Empty) {
  return call.service->default_mail_status();
}

asio::awaitable<ApiResult<rt::DefaultMailStatus>> set_default_mail_body(
    Call<kernel::ShellHost> call, Empty) {
  auto asking = call.service->set_default_mail();
  co_return co_await std::move(asking);
}

}  // namespace

void app_info(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &info_body);
}
void app_status(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &status_body);
}
void app_jobs(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &jobs_body);
}
void app_default_mail_status(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &default_mail_body);
}
void app_set_default_mail(kernel::Registry& registry, kernel::OpSpec spec) {
  kernel::frame::add(registry, std::move(spec), &set_default_mail_body);
}

}  // namespace orvel::runtime::ops::bodies
