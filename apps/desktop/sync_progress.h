// The sync progress of a headless run, one line per account on stderr as it changes: the
// phase by its name in the account's sync status with that phase's own count and total,
// then how many of the listed messages have their headers and how many their bodies.
// A failure waiting for its retry, or one that clears, is a change worth its own line; a
// steady phase is called up to date only once a pass of this run has reached the server.
// When an account's first sync ends, one line says so with the size of its mailbox; a last
// line follows once the fetches that go on in the background after it (starred and Sent
// mail, the remaining bodies) have settled, so the next start's totals hold no surprise.
//
//   sync account 1: ids 300 / 1000 (listing the mailbox); headers 250 / 300, bodies 40
//   sync account 1: metadata 600 / 950 (fetching headers); headers 600 / 950, bodies 40
//   first sync complete: 950 messages, 520 threads in 14 s (account 1)
//   background fetches done: 950 messages, 520 threads, 610 bodies (account 1)
//
// A database known to be damaged is said once, in the words of the status, and from then on
// no line says that an account is up to date:
//
//   orvel's database is damaged: message (1 page cannot be read), found by ... --restore-copy ...
//   account 1 read-only, database damaged: 950 messages, 520 threads
//
// A status that cannot be read is said too, once while it lasts, so that no earlier line
// (an account up to date) is left standing over it:
//
//   sync status cannot be read (INTERNAL: ...); the lines above may no longer hold
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "orvel/runtime/builder.h"
#include "orvel/runtime/store_queries.h"

namespace orvel::desktop {

// One look at one account.
struct AccountLook {
  std::int64_t account = 0;
  std::string phase;  // the status phase: "profile" .. "reconcile", "paused", "error"
  // The current phase's count and total, when the phase reports them.
  std::optional<std::int64_t> done;
  std::optional<std::int64_t> total;
  std::optional<std::string> error;          // the last failure's code while sync waits to retry
  bool sent_scanned = false;                 // the Sent scan has finished
  std::optional<std::int64_t> last_sync_at;  // the last pass that succeeded (ms since 1970)
  bool damaged = false;                      // the database is known to be damaged (read-only)
  bool unchecked = false;  // no integrity pass of this run has looked at the whole file yet
  std::int64_t pending_fetches = 0;  // fetches recorded for a later step, not done yet
  runtime::queries::MailboxCounts counts;
};

// The wall clock in ms since 1970, as the status's times are.
std::int64_t now_ms();

// Whether the account may be called up to date: steady, no failure waiting for its retry,
// and, when no first sync was watched, a pass of this run (one that
// ended at or after `since`, ms since 1970) succeeded: the phase a previous run left says
// nothing of whether the server can be reached now.
bool up_to_date(const AccountLook& look, bool first_sync_watched, std::int64_t since);

// Whether the background fetches after a first sync may be called done, after `unchanged`
// looks in a row found the same mailbox: steady, the Sent scan finished, no fetch recorded for
// a later step left, and nothing that stops the fetches (a failure waiting for its retry, a
// database known to be damaged).
bool background_settled(const AccountLook& look, int unchanged);

// `checked`: false for a steady account no pass of this run has confirmed yet.
std::string progress_line(const AccountLook& look, bool checked = true);
std::string complete_line(const AccountLook& look, std::chrono::milliseconds took, bool resumed);
std::string up_to_date_line(const AccountLook& look);
std::string background_done_line(const AccountLook& look);

// The disk that holds the data, as the printer says it: nearly full (a first sync's log may
// fill it) or full (a write failed and the sync waits for room).
enum class DiskState : std::uint8_t { kRoom, kNearlyFull, kFull };
// Below this a first sync may fill the disk: its log alone takes up to the store's journal
// limit beside the database.
inline constexpr std::uint64_t kDiskWarnBytes =
    4 * static_cast<std::uint64_t>(store::kJournalSizeLimit);
// `free`: the bytes free where the data is; `failing`: an account's pass failed.
DiskState disk_state(std::uint64_t free, bool failing);
// The line for that state (none for room): the folder, what is free and what is needed.
std::optional<std::string> disk_line(DiskState state, const std::string& dir, std::uint64_t free);

// Every account's look, or why the status could not be read.
using Looks = std::expected<std::vector<AccountLook>, std::string>;

// The start of the line that says the status could not be read.
inline constexpr std::string_view kUnreadText = "sync status cannot be read";

// What the printer says from one look to the next.
class ProgressBoard {
 public:
  using Clock = std::chrono::steady_clock;

  // `began_ms`: when this run began (ms since 1970); a steady account is up to date only
  // once a pass after it succeeded. `accounts_new`: every account it sees was signed in by
  // this run, so its first sync is this run's even when the first look finds it ended.
  explicit ProgressBoard(std::int64_t began_ms, bool accounts_new = false);

  // The lines this look calls for, in order; `damage`: the damage's text while it is known.
  std::vector<std::string> next(const Looks& looks, const std::optional<std::string>& damage,
                                Clock::time_point now);

 private:
  struct Shown {
    std::string line;
    std::string phase;
    Clock::time_point at;
    std::optional<Clock::time_point> first_sync_since;
    bool resumed = false;
    bool ended = false;    // the first sync's end, or the account up to date, was told
    bool settled = false;  // the background fetches' end was told
    int unchanged = 0;     // looks in a row with the same mailbox counts
    runtime::queries::MailboxCounts counts;
    std::optional<std::string> error;  // the failure last told, or none
    bool current = false;              // up to date, as last told
  };
  std::map<std::int64_t, Shown> shown_;
  std::int64_t began_;
  bool accounts_new_;
  bool damage_told_ = false;
  std::optional<std::string> unread_;  // why the status could not be read, as last told
};

// Looks at every account a few times a second on its own thread, until destroyed. It keeps
// its own handle on the runtime, so it may outlive the caller's.
class ProgressPrinter {
 public:
  // The status operation runs on `executor`, the runtime's own. The runtime's passes start
  // with it, and a short one may end before the printer's first look: `began_ms` is when
  // the run began, before the runtime was built, and `accounts_new` as the board's.
  ProgressPrinter(runtime::Runtime runtime, asio::any_io_executor executor, std::int64_t began_ms,
                  bool accounts_new);
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

 private:
  void loop(const asio::any_io_executor& executor);

  runtime::Runtime runtime_;
  std::int64_t began_;
  bool accounts_new_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace orvel::desktop
