#include "sync_progress.h"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/runtime/disk_full.h"
#include "orvel/runtime/progress.h"

namespace orvel::desktop {
namespace {

constexpr auto kLookEvery = std::chrono::milliseconds(250);
// A line whose phase did not change waits this long after the account's last line.
constexpr auto kQuietFor = std::chrono::seconds(1);
// The background fetches after a first sync count as done once the Sent scan has finished,
// no fetch recorded for a later step is left (work a run cut short handed on), and the
// mailbox has not changed for this many looks in a row (2 s).
constexpr int kSettledLooks = 8;

// What each status phase means to someone watching.
std::string_view phase_words(std::string_view phase) {
  static const std::map<std::string_view, std::string_view> kWords = {
      {"profile", "reading the account"},
      {"ids", "listing the mailbox, the Inbox's headers and recent bodies first"},
      {"metadata", "fetching headers"},
      {"sent_scan", "scanning Sent mail"},
      {"bodies", "fetching the bodies of recent Inbox mail"},
      {"steady", "up to date"},
      {"reconcile", "checking the mailbox against the server"},
      {"paused", "paused"},
      {"error", "stopped by an error"},
  };
  const auto it = kWords.find(phase);
  return it == kWords.end() ? std::string_view("syncing") : it->second;
}

// A failure waiting for its retry; a refused sign-in no retry mends, so it says what does.
std::string failure_words(std::int64_t account, std::string_view code) {
  if (code == "AUTH_REAUTH_REQUIRED") {
    return "Google refused the account's sign-in, so no retry can help: reconnect it with "
           "account.reconnect {\"accountId\": " +
           std::to_string(account) + "} in the console";
  }
  return "waiting to retry after " + std::string(code);
}

// What an account in step with its mailbox is while nothing can be written.
constexpr std::string_view kDamagedWords = "read-only, database damaged";

// The phases of a first sync, before the account is up to date for the first time.
bool first_sync_phase(std::string_view phase) {
  return phase == "profile" || phase == "ids" || phase == "metadata" || phase == "sent_scan" ||
         phase == "bodies";
}

// The progress tracker's label of a phase: "sent_scan" is "SentScan".
bool same_phase(std::string_view label, std::string_view phase) {
  std::string folded;
  for (const char c : phase) {
    if (c != '_') folded += c;
  }
  return base::ascii_iequals(label, folded);
}

std::string duration_text(std::chrono::milliseconds took) {
  const auto seconds = took.count() / 1000;
  if (seconds < 10) {
    const auto tenths = (took.count() % 1000) / 100;
    return std::to_string(seconds) + "." + std::to_string(tenths) + " s";
  }
  if (seconds < 120) return std::to_string(seconds) + " s";
  return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

std::string mailbox_text(const runtime::queries::MailboxCounts& counts) {
  return std::to_string(counts.headers) + " messages, " + std::to_string(counts.threads) +
         " threads";
}

// Every account's look: the status operation, the progress tracker, the mailbox counts; or
// why they could not be read.
Looks look(const runtime::Runtime& runtime, const asio::any_io_executor& executor) {
  auto asking =
      runtime.dispatcher().call("sync.status", kernel::Caller::system(), nlohmann::json::object());
  auto status = asio::co_spawn(executor, std::move(asking), asio::use_future).get();
  if (!status) {
    return std::unexpected(std::string(contract::error::wire_name(status.error().code)) + ": " +
                           status.error().message);
  }
  const auto& tracker = runtime.services()->progress;
  const auto jobs = tracker ? tracker->jobs([](std::int64_t) { return true; })
                            : std::vector<runtime::ProgressRecord>{};
  const auto& health = runtime.services()->db_health;
  const auto checked = health ? std::optional(health->status()) : std::nullopt;
  const bool damaged = checked && checked->damage.has_value();
  // A damaged page the start did not meet may still be there: nothing is called current until
  // the first pass has looked at every page.
  const bool unchecked = checked && !damaged && !checked->last_pass_at;
  std::vector<AccountLook> out;
  for (const auto& account : status->value("accounts", nlohmann::json::array())) {
    AccountLook one;
    one.account = account.value("accountId", std::int64_t{0});
    one.phase = account.value("phase", std::string());
    if (const auto& progress = account.value("progress", nlohmann::json()); progress.is_object()) {
      one.done = progress.value("done", std::int64_t{0});
      one.total = progress.value("total", std::int64_t{0});
    } else if (one.phase != "steady") {
      // The tracker keeps the last report even when the status leaves it out.
      const std::string key = "sync:" + std::to_string(one.account);
      for (const auto& job : jobs) {
        if (job.job_key != key || !same_phase(job.phase, one.phase) || job.total == 0) continue;
        one.done = static_cast<std::int64_t>(job.done);
        one.total = static_cast<std::int64_t>(job.total);
      }
    }
    if (const auto& error = account.value("error", nlohmann::json()); error.is_string()) {
      one.error = error.get<std::string>();
    }
    one.sent_scanned = account.value("sentScanComplete", false);
    if (const auto& at = account.value("lastSyncAt", nlohmann::json()); at.is_number_integer()) {
      one.last_sync_at = at.get<std::int64_t>();
    }
    one.damaged = damaged;
    one.unchecked = unchecked;
    one.pending_fetches = account.value("pendingFetches", std::int64_t{0});
    // Counts that cannot be read would print as an empty mailbox.
    auto counts = runtime::queries::mailbox_counts(runtime.db(), one.account);
    if (!counts) return std::unexpected("the mailbox counts: " + counts.error().display());
    one.counts = *counts;
    out.push_back(std::move(one));
  }
  return out;
}

}  // namespace

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool up_to_date(const AccountLook& look, bool first_sync_watched, std::int64_t since) {
  // A damaged database syncs nothing more, so nothing it holds is current.
  if (look.phase != "steady" || look.error || look.damaged || look.unchecked) return false;
  return first_sync_watched || (look.last_sync_at && *look.last_sync_at >= since);
}

bool background_settled(const AccountLook& look, int unchanged) {
  // A failure or the damage leaves the mailbox unchanged too: that is not the fetches' end.
  if (look.phase != "steady" || look.error || look.damaged || look.unchecked) return false;
  return look.sent_scanned && look.pending_fetches == 0 && unchanged >= kSettledLooks;
}

std::string progress_line(const AccountLook& look, bool checked) {
  std::string line = "sync account " + std::to_string(look.account) + ": " + look.phase;
  if (look.done && look.total) {
    line += " " + std::to_string(*look.done) + " / " + std::to_string(*look.total);
  }
  // Steady over a damaged database reads on but syncs nothing; steady with a failure waiting
  // for its retry is not up to date, nor is the steady phase a previous run left before a
  // pass of this one has reached the server.
  std::string_view words = phase_words(look.phase);
  if (look.phase == "steady" && look.damaged) {
    words = kDamagedWords;
  } else if (look.phase == "steady" && look.error) {
    words = "behind";
  } else if (look.phase == "steady" && !checked) {
    words = "checking with the server";
  } else if (look.phase == "steady" && look.unchecked) {
    words = "checking the database";
  }
  line += " (" + std::string(words) + "); headers " + std::to_string(look.counts.headers) + " / " +
          std::to_string(look.counts.listed) + ", bodies " + std::to_string(look.counts.bodies);
  if (look.error) line += "; " + failure_words(look.account, *look.error);
  return line;
}

std::string complete_line(const AccountLook& look, std::chrono::milliseconds took, bool resumed) {
  return "first sync complete: " + mailbox_text(look.counts) + " in " + duration_text(took) +
         (resumed ? " of this run" : "") + " (account " + std::to_string(look.account) + ")";
}

std::string up_to_date_line(const AccountLook& look) {
  return "account " + std::to_string(look.account) + " up to date: " + mailbox_text(look.counts);
}

std::string background_done_line(const AccountLook& look) {
  return "background fetches done (starred, Sent, bodies): " + mailbox_text(look.counts) + ", " +
         std::to_string(look.counts.bodies) + " bodies (account " + std::to_string(look.account) +
         ")";
}

DiskState disk_state(std::uint64_t free, bool failing) {
  const auto log_room = static_cast<std::uint64_t>(store::kJournalSizeLimit);
  if (failing && free < log_room) return DiskState::kFull;
  return free < kDiskWarnBytes ? DiskState::kNearlyFull : DiskState::kRoom;
}

std::optional<std::string> disk_line(DiskState state, const std::string& dir, std::uint64_t free) {
  const auto mib = [](std::uint64_t bytes) {
    return std::to_string(bytes / (1024 * 1024)) + " MiB";
  };
  const std::string log_room = mib(static_cast<std::uint64_t>(store::kJournalSizeLimit));
  switch (state) {
    case DiskState::kRoom:
      return std::nullopt;
    case DiskState::kNearlyFull:
      return "disk nearly full: " + dir + " has " + mib(free) + " free; a sync keeps up to " +
             log_room + " of database log there on top of the mail, so make room before it fills";
    case DiskState::kFull:
      return "disk full: " + dir + " has " + mib(free) +
             " free and the sync waits for room: orvel needs at least " + log_room +
             " free there, more for the mail still to come; it goes on by itself once there "
             "is room";
  }
  return std::nullopt;
}

namespace {

std::string unread_line(const std::string& reason) {
  return std::string(kUnreadText) + " (" + reason + "); the lines above may no longer hold";
}

}  // namespace

ProgressBoard::ProgressBoard(std::int64_t began_ms, bool accounts_new)
    : began_(began_ms), accounts_new_(accounts_new) {}

std::vector<std::string> ProgressBoard::next(const Looks& looks,
                                             const std::optional<std::string>& damage,
                                             Clock::time_point now) {
  std::vector<std::string> lines;
  // Said before any account's line, once a run (and again once lifted and found anew).
  if (damage && !damage_told_) lines.push_back(*damage);
  damage_told_ = damage.has_value();
  if (!looks) {
    // Silence would leave the last line standing, "up to date" maybe: the failure is said,
    // once while it lasts, and each account's line is said again once the status reads.
    if (unread_ != looks.error()) lines.push_back(unread_line(looks.error()));
    unread_ = looks.error();
    for (auto& [account, seen] : shown_) {
      seen.line.clear();
      seen.phase.clear();
      seen.current = false;
    }
    return lines;
  }
  unread_.reset();
  for (const AccountLook& one : *looks) {
    auto [it, first_look] = shown_.try_emplace(one.account);
    Shown& seen = it->second;
    if (first_look && (first_sync_phase(one.phase) || accounts_new_)) {
      seen.first_sync_since = now;
      seen.resumed = first_sync_phase(one.phase) && one.phase != "profile";
    }
    const bool current = up_to_date(one, seen.first_sync_since.has_value(), began_);
    std::string line = progress_line(one, current || one.phase != "steady");
    // A failure that comes or goes is told at once, in any phase, and so is the first pass
    // of this run that reaches the server.
    const bool moved =
        one.phase != seen.phase || one.error != seen.error || current != seen.current;
    // Within a phase one line a second; steady mail is not progress.
    const bool quiet = !moved && (now - seen.at < kQuietFor || one.phase == "steady");
    if (line != seen.line && !quiet) {
      lines.push_back(line);
      seen.line = std::move(line);
      seen.phase = one.phase;
      seen.error = one.error;
      seen.current = current;
      seen.at = now;
    }
    if (!seen.ended && current) {
      seen.ended = true;
      lines.push_back(seen.first_sync_since
                          ? complete_line(one,
                                          std::chrono::duration_cast<std::chrono::milliseconds>(
                                              now - *seen.first_sync_since),
                                          seen.resumed)
                          : up_to_date_line(one));
    }
    // Starred and Sent mail and the remaining bodies follow in steady passes.
    if (seen.ended && !seen.settled) {
      seen.unchanged = one.counts == seen.counts ? seen.unchanged + 1 : 0;
      if (background_settled(one, seen.unchanged)) {
        seen.settled = true;
        lines.push_back(background_done_line(one));
      }
    }
    seen.counts = one.counts;
  }
  return lines;
}

ProgressPrinter::ProgressPrinter(runtime::Runtime runtime, asio::any_io_executor executor,
                                 std::int64_t began_ms, bool accounts_new)
    : runtime_(std::move(runtime)),
      began_(began_ms),
      accounts_new_(accounts_new),
      thread_([this, executor = std::move(executor)] { loop(executor); }) {}

ProgressPrinter::~ProgressPrinter() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ProgressPrinter::loop(const asio::any_io_executor& executor) {
  const runtime::Runtime& runtime = runtime_;
  ProgressBoard board(began_, accounts_new_);
  const std::filesystem::path& dir = runtime.services()->paths.data_dir;
  DiskState disk_told = DiskState::kRoom;
  std::uint64_t refused_at_room = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    lock.unlock();
    const auto& health = runtime.services()->db_health;
    const auto damage = health ? health->status().damage : std::nullopt;
    const auto said = damage ? std::optional<std::string>(runtime::damage_text(*damage))
                             : std::optional<std::string>();
    const Looks looks = look(runtime, executor);
    for (const auto& line : board.next(looks, said, ProgressBoard::Clock::now()))
      std::fprintf(stderr, "%s\n", line.c_str());
    // Said when it comes and when it worsens; room again ends it without a word.
    std::error_code ec;
    const auto space = std::filesystem::space(dir, ec);
    if (!ec) {
      // On a full disk the sync's status may be neither written nor read: a look that fails,
      // or a write the store refused for lack of space since there was room, counts as failing.
      const std::uint64_t refused = runtime::disk_full_reports();
      const bool failing = refused != refused_at_room || !looks ||
                           std::any_of(looks->begin(), looks->end(), [](const AccountLook& one) {
                             return one.error.has_value();
                           });
      const DiskState state = disk_state(space.available, failing);
      if (state > disk_told) {
        if (const auto line = disk_line(state, dir.string(), space.available))
          std::fprintf(stderr, "%s\n", line->c_str());
      }
      disk_told = state;
      if (state == DiskState::kRoom) refused_at_room = refused;
    }
    lock.lock();
    wake_.wait_for(lock, kLookEvery, [this] { return stop_; });
  }
}

}  // namespace orvel::desktop
