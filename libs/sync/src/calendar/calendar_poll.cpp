// Calendar poll records, the due decision and the calendar step.
#include "orvel/sync/calendar_poll.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "calendar_run.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/calendar.h"
#include "orvel/sync/calendar_import.h"
#include "orvel/sync/supervisor.h"

namespace orvel::sync::calendar_poll {
namespace {

using std::chrono::seconds;

// Two log targets: log_refresh_skipped picks by whether the failed step served a first import.
constexpr std::string_view kPollDiag = "orvel_diag::sync";
constexpr std::string_view kPhasesLog = "orvel_sync::phases";
// Seconds between reads of one account: with the calendar on screen, with only the app visible,
// and with the app hidden.
constexpr seconds kShownCadence{20};
constexpr seconds kVisibleCadence{60};
constexpr seconds kHiddenCadence{120};
// How often a waiting refresh looks at the poll records: a finished step wakes no task, and
// a timer of the waiting task's own never holds its thread.
constexpr std::chrono::milliseconds kServedCheck{25};

// The 15-minute rules count whole seconds: 900.5 s is 900 s.
bool at_least(Duration d, seconds limit) { return std::chrono::duration_cast<seconds>(d) >= limit; }

// Never negative: a start later than now counts as no time passed.
Duration since(Mono now, Mono then) { return now > then ? now - then : Duration{0}; }

// The paused flag and the status are separate fields, and either is enough to hold the reads back.
bool unreadable(const AccountRow& row) {
  return row.paused || row.status == AccountStatus::kReauthRequired ||
         row.status == AccountStatus::kPaused || row.status == AccountStatus::kRemoving;
}

// Both rows come from a single read, so the decision doesn't mix two states of the store.
struct DueInputs {
  std::optional<CursorRow> cursor;
  std::optional<AccountRow> account;
};

void log_refresh_skipped(AccountId account, const SyncError& error, bool first_import) {
  // The first import belongs to the profile step of a new account and is reported as its own.
  log::info(first_import ? kPhasesLog : kPollDiag,
            first_import ? "calendar import skipped" : "calendar refresh skipped",
            {{"account", account.value()},
             {"code", contract::error::wire_name(engine::classify(error).code)}});
}

}  // namespace

// Hidden is tested first: a calendar still reported as shown in a hidden app is read every 120 s,
// not every 20 s.
Duration cadence_of(engine::Visibility visibility, bool calendar_shown) {
  if (visibility == engine::Visibility::kHidden) return kHiddenCadence;
  return calendar_shown ? Duration(kShownCadence) : Duration(kVisibleCadence);
}

// The order of the tests is the rule: a request beats everything, then a refusal, then another
// failure, and only a poll in good standing follows the cadence. It works on its arguments alone,
// without clock, lock or store.
CalendarDue calendar_due(const CalendarPoll& poll, Mono now, Duration cadence,
                         std::optional<Duration> since_synced) {
  std::optional<Duration> elapsed;
  // Stays empty until this poller has started a first step for the account, since poll records
  // live in memory.
  if (poll.last_poll) elapsed = since(now, *poll.last_poll);
  const bool synced_stale = since_synced && at_least(*since_synced, kFullEvery);
  const auto due = [&] {
    // No last_full means no full read has succeeded in this process, so the first read after a
    // start also fetches the calendar list.
    const bool full = poll.force_full || !poll.last_full ||
                      at_least(now - *poll.last_full, kFullEvery) || synced_stale;
    return CalendarDue::due(full);
  };
  // With a wait of 60 s and 45 s already passed, the answer is to come back in 15 s; at 60 s or
  // more the account is due.
  const auto after = [&](Duration wait, Duration base) {
    return base >= wait ? due() : CalendarDue::in(wait - base);
  };
  if (poll.requested) return due();
  // A refusal that only the user can lift is retried after the long quiet time instead of at the
  // cadence.
  if (poll.failed && poll.needs_user) {
    if (!elapsed || at_least(*elapsed, kQuietAfterRefusal)) return due();
    return CalendarDue::in(Duration(kQuietAfterRefusal) - *elapsed);
  }
  if (poll.failed) {
    if (!elapsed) return due();
    // The floor matters for the 20 s cadence: a failing account must not be retried faster merely
    // because the calendar is open.
    return after(std::max<Duration>(cadence, kRetryAtLeast), *elapsed);
  }
  // A cleared mark, as forget_calendars_read leaves it, makes the account due at once. This comes
  // after the failure tests, so a failing account without a mark still waits its turn.
  if (!since_synced || synced_stale) return due();
  // Before the first poll of this process the stored mark stands in: synced 50 s ago at a 60 s
  // cadence means 10 s more, so a restart doesn't reread everything.
  return after(cadence, elapsed ? *elapsed : *since_synced);
}

// Tells failures that repeating won't cure from passing ones. Provider errors outside the three
// kinds still go through the general error code below.
bool needs_user(const SyncError& error) {
  if (const auto* p = std::get_if<SyncError::Provider>(&error.value)) {
    const PError& e = p->error;
    if (e.is<PError::ReauthRequired>() || e.is<PError::InsufficientScope>() ||
        e.is<PError::Permanent>()) {
      return true;
    }
  }
  return api_error_of(error).code == ErrorCode::kAuthReauthRequired;
}

CalendarPoller::CalendarPoller(std::function<Mono()> mono) : mono_(std::move(mono)) {}

// Only the address is kept. Attach before asking for or running polls, and keep the engine alive
// as long as the poller is in use.
void CalendarPoller::attach(engine::SyncEngine& engine) { engine_ = &engine; }

// Uses two clocks: the engine's wall clock for the age of the stored sync mark, and the monotonic
// one for the poll records in memory.
CalendarDue CalendarPoller::due_now(AccountId account) {
  const Ts clock = engine_->now();
  auto read = engine_->access().read([&](SyncTx& tx) -> Result<DueInputs> {
    DueInputs in;
    ORVEL_TRY(in.cursor, tx.cursor(account));
    ORVEL_TRY(in.account, tx.account(account));
    return in;
  });
  // A store that can't be read is treated like an account that can't: look again later, without a
  // failed poll on record.
  if (!read) return CalendarDue::in(kUnreadableWait);
  const DueInputs& due = *read;
  if (!due.cursor || !due.account || unreadable(*due.account)) {
    return CalendarDue::in(kUnreadableWait);
  }
  std::optional<Duration> since_synced;
  if (const auto synced = due.cursor->calendars_synced_at) {
    // An age past what a duration holds (a mark centuries old) is held at the largest one:
    // converted as it is, it would wrap and put the account's next poll off for ever.
    constexpr Ts kLongest =
        std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    // A mark in the future gives a negative age, which is raised to 0: clock 1000 and mark 4000
    // count as just synced.
    since_synced =
        std::chrono::milliseconds(std::clamp<Ts>(base::sat_sub(clock, *synced), 0, kLongest));
  }
  const engine::Visibility visibility = engine_->visibility();
  // The record is copied under the lock and judged outside it. Here and elsewhere in the poller,
  // mu_ is released before the engine is called.
  CalendarPoll copy;
  bool shown = false;
  {
    std::lock_guard lock(mu_);
    shown = shown_;
    if (const auto it = polls_.find(account); it != polls_.end()) copy = it->second;
  }
  return calendar_due(copy, mono_(), cadence_of(visibility, shown), since_synced);
}

std::optional<std::chrono::milliseconds> CalendarPoller::due_in(AccountId account) {
  const CalendarDue due = due_now(account);
  if (due.now) return std::chrono::milliseconds(0);
  // Rounded up: 1.2 ms becomes 2 ms. Rounding down would wake the account's loop before it is due,
  // to find nothing to do.
  return std::chrono::ceil<std::chrono::milliseconds>(due.wait);
}

void CalendarPoller::want(AccountId account, std::chrono::milliseconds min_age, bool force_full) {
  ask(account, min_age, force_full);
}

void CalendarPoller::want_first_import(AccountId account) {
  ask(account, Duration::zero(), /*force_full=*/true, /*first_import=*/true);
}

// Records a wish for a read and returns the number of the step that will satisfy it, or nothing if
// the wish is turned down because the last poll is recent enough.
std::optional<std::uint64_t> CalendarPoller::ask(AccountId account, Duration min_age,
                                                 bool force_full, bool first_import) {
  const Mono now = mono_();
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mu_);
    CalendarPoll& poll = polls_[account];
    // With a min_age of zero this never holds, so want_first_import and refresh are not turned
    // down for freshness.
    if (!poll.failed && poll.last_poll && since(now, *poll.last_poll) < min_age) {
      return std::nullopt;
    }
    // Soft wishes respect the quiet time after a refusal; a zero min_age, as in a refresh by hand,
    // goes through.
    if (poll.failed && poll.needs_user && min_age != Duration::zero() && poll.last_poll &&
        !at_least(since(now, *poll.last_poll), kQuietAfterRefusal)) {
      return std::nullopt;
    }
    poll.requested = true;
    // Wishes add up until a step takes them: a later light one must not cancel a full read already
    // asked for.
    poll.force_full = poll.force_full || force_full;
    poll.first_import = poll.first_import || first_import;
    // Names the next step to start. If step 5 is running now, the ticket is 6, because step 5
    // began before this wish and may have missed the change behind it.
    ticket = poll.started + 1;
  }
  engine_->supervisor().nudge(account);
  return ticket;
}

void CalendarPoller::set_calendar_shown(bool shown, std::span<const AccountId> accounts) {
  {
    std::lock_guard lock(mu_);
    shown_ = shown;
  }
  if (!shown) return;
  for (AccountId account : accounts) ask(account, seconds(30), false);
  // Also reaches accounts whose wish was turned down. One read 10 s ago needs no new read yet, but
  // its loop should now follow the 20 s cadence instead of the 60 s one.
  for (AccountId account : accounts) engine_->supervisor().nudge(account);
}

void CalendarPoller::step(AccountId account, const kernel::CancelToken& stop) {
  run_step(account, stop);
}

// Runs one poll if the account is due and says whether it did. The record is updated in two short
// locked parts, with the slow provider read between them.
bool CalendarPoller::run_step(AccountId account, const kernel::CancelToken& stop) {
  const CalendarDue due = due_now(account);
  if (!due.now) return false;
  // Taken before the read, so cadence and full reads are measured from start to start.
  const Mono started_at = mono_();
  bool full = false;
  bool first_import = false;
  {
    std::lock_guard lock(mu_);
    CalendarPoll& poll = polls_[account];
    ++poll.started;
    // The wishes are taken before the read begins. One that arrives during the read sets the flags
    // again and leads to another step; clearing them afterwards would lose it.
    poll.requested = false;
    poll.last_poll = started_at;
    // The record is looked at again because a full read may have been asked for since due_now took
    // its copy.
    full = due.full || poll.force_full;
    poll.force_full = false;
    first_import = poll.first_import;
    poll.first_import = false;
  }
  const Result<void> outcome = read_calendars(account, full, stop);
  {
    std::lock_guard lock(mu_);
    CalendarPoll& poll = polls_[account];
    // Relies on the steps of one account not overlapping, so that started is still this step's
    // number. It is set for failures too, or a waiting refresh would sit out its whole timeout.
    poll.finished = poll.started;
    poll.failed = !outcome;
    if (outcome) {
      poll.needs_user = false;
      // Only a successful full read moves the mark; after a failure the list still counts as old.
      if (full) poll.last_full = started_at;
    } else {
      poll.needs_user = needs_user(outcome.error());
    }
    ++signal_;
  }
  if (!outcome) log_refresh_skipped(account, outcome.error(), first_import);
  return true;
}

// Reads the calendar list when asked to or when none is stored, then the events of the calendars.
// Any failure ends the step and becomes its outcome.
Result<void> CalendarPoller::read_calendars(AccountId account, bool full,
                                            const kernel::CancelToken& stop) {
  auto hub = engine_->hub().calendar(account.value());
  if (!hub) return std::unexpected(SyncError::api(std::move(hub).error()));
  const std::shared_ptr<kernel::provider::CalendarProvider> provider = *hub;
  const engine::SyncSettings settings = engine_->settings(account);
  ORVEL_TRY(auto rows, engine_->access().read([&](SyncTx& tx) { return tx.calendars(account); }));
  if (stop.cancelled()) return std::unexpected(SyncError::cancelled());
  // Without stored calendars there is nothing to read events for, so the list is fetched even in a
  // light poll.
  if (full || rows.empty()) {
    auto listed = calendar::finish_call(provider->calendars());
    if (!listed) return std::unexpected(SyncError::provider(std::move(listed).error()));
    const Ts now = engine_->now();
    // The provider has already answered, so the write doesn't span the network call. The rows it
    // returns replace the old ones, and events are read for the new list.
    ORVEL_TRY(rows, engine_->access().write([&](SyncTx& tx) {
      return calendar::store_calendar_list(tx, account, *listed, now);
    }));
    if (stop.cancelled()) return std::unexpected(SyncError::cancelled());
  }
  return calendar::read_events(*engine_, account, rows, settings, *provider);
}

// The caller must hold mu_. With no tickets the answer is true, which lets a refresh of nothing
// return at once.
bool CalendarPoller::served(const Tickets& tickets) const {
  return std::ranges::all_of(tickets, [&](const auto& entry) {
    const auto it = polls_.find(entry.first);
    return it != polls_.end() && it->second.finished >= entry.second;
  });
}

// A ticket whose step hasn't finished counts as failed, which is how a timeout shows up: ticket 6
// with finished at 5 is a failure.
RefreshTally CalendarPoller::tally(const Tickets& tickets) const {
  std::lock_guard lock(mu_);
  RefreshTally out;
  for (const auto& [account, ticket] : tickets) {
    const auto it = polls_.find(account);
    const bool failed = it == polls_.end() || it->second.finished < ticket ||
                        (it->second.finished == ticket && it->second.failed);
    ++(failed ? out.failed : out.refreshed);
  }
  return out;
}

std::optional<CalendarPoll> CalendarPoller::poll_of(AccountId account) const {
  std::lock_guard lock(mu_);
  const auto it = polls_.find(account);
  if (it == polls_.end()) return std::nullopt;
  return it->second;
}

bool CalendarPoller::calendar_shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

// Grows by one for each finished step, successful or not.
std::uint64_t CalendarPoller::polls_finished() const {
  std::lock_guard lock(mu_);
  return signal_;
}

// Returns without saying whether the tickets were served or time ran out; tally works that out.
// The tickets come by value because the coroutine outlives the call expression.
asio::awaitable<void> CalendarPoller::served_within(Tickets tickets, Duration timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The inner block drops the lock before the wait; held across a suspension, it would block
      // the very step being waited for.
      std::lock_guard lock(mu_);
      if (served(tickets)) co_return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return;
    // The last wait is cut at the deadline instead of overrunning it by a whole check.
    timer.expires_at(std::min(deadline, now + kServedCheck));
    std::error_code ended;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    if (ended == asio::error::operation_aborted) co_return;
  }
}

// Asks each usable account for a full read first and waits once for all of them, so the timeout
// covers the whole group, not each account in turn.
asio::awaitable<RefreshTally> refresh(engine::SyncEngine& engine, CalendarPoller& polls,
                                      std::vector<AccountId> accounts, Duration timeout) {
  // Steps run in the accounts' loops. An account without one would never serve its ticket, so it
  // is counted as failed below without waiting.
  const std::vector<AccountId> running = engine.supervisor().running();
  RefreshTally out;
  Tickets tickets;
  for (AccountId account : accounts) {
    // A read that failed counts as failed, the same as an account gone.
    const auto found = engine.access()
                           .read([&](SyncTx& tx) { return tx.account(account); })
                           .value_or(std::nullopt);
    if (!found) {
      ++out.failed;
      continue;
    }
    const AccountStatus status = found->status;
    // Paused by choice or on its way out is no failure, so such accounts go uncounted.
    if (found->paused || status == AccountStatus::kPaused || status == AccountStatus::kRemoving) {
      continue;
    }
    const bool loop = std::ranges::find(running, account) != running.end();
    if (status == AccountStatus::kReauthRequired || !loop) {
      ++out.failed;
      continue;
    }
    if (auto ticket = polls.ask(account, Duration::zero(), /*force_full=*/true)) {
      tickets.emplace_back(account, *ticket);
    }
  }
  co_await polls.served_within(tickets, timeout);
  const RefreshTally served = polls.tally(tickets);
  out.refreshed += served.refreshed;
  out.failed += served.failed;
  co_return out;
}

}  // namespace orvel::sync::calendar_poll
