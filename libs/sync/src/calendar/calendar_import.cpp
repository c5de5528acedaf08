// The event import: one listing and one write per calendar, then the series rules.
#include "orvel/sync/calendar_import.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "calendar_run.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/base/saturating.h"
#include "orvel/sync/calendar.h"

namespace orvel::sync::calendar {
namespace {

using kernel::provider::EventKind;
using kernel::provider::RemoteEvent;

constexpr std::string_view kImportTarget = "orvel_sync::calendar";

// The read bodies of the import.
Result<std::vector<std::string>> read_missing_series(SyncTx& tx, CalendarId calendar) {
  return tx.series_missing(calendar, static_cast<std::int64_t>(kSeriesPerImport));
}

Result<std::vector<EventFingerprint>> read_fingerprints(SyncTx& tx, CalendarId calendar) {
  return tx.event_fingerprints(calendar);
}

// Entries that must not have a row. ListingWrite::apply treats them as removals, so a copy stored
// earlier goes away too.
bool not_stored(const RemoteEvent& e) {
  return e.cancelled || e.kind == EventKind::kWorkingLocation;
}
// A cancelled entry is no master even if it carries rules, so it takes the removal path instead of
// being skipped.
bool is_master(const RemoteEvent& e) { return !e.cancelled && !e.recurrence.empty(); }

// The linear search is enough here, since read_series caps its list at kSeriesPerImport.
void push_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

// A list without repeats in first-added order, with a constant-time membership test: a
// full re-listing adds tens of thousands of entries inside the write.
template <class T>
class UniqueList {
 public:
  // False when `value` was already there.
  bool add(const T& value) {
    if (!seen_.insert(value).second) return false;
    items_.push_back(value);
    return true;
  }
  [[nodiscard]] bool empty() const { return items_.empty(); }
  [[nodiscard]] const std::vector<T>& items() const { return items_; }
  // Callable only on an rvalue because it ends the list's use: items_ is moved out but seen_
  // stays, so a later add would refuse values the list no longer holds.
  std::vector<T> take() && { return std::move(items_); }

 private:
  std::vector<T> items_;
  std::unordered_set<T> seen_;
};

// Saturating: a stored window at the clock's far end is far away, never wrapped round to near.
Ts distance(Ts a, Ts b) { return a > b ? base::sat_sub(a, b) : base::sat_sub(b, a); }

// The working state of one calendar's write.
class ListingWrite {
 public:
  ListingWrite(SyncTx& tx, const ListedEvents& listed, const PreparedListing& prepared)
      : tx_(tx), listed_(listed), prepared_(prepared) {}

  // Runs once per object, as the collected lists are moved out at the end. Earlier states are read
  // first, then stale rows are deleted, listed events applied, masters dropped, and last the token
  // is moved, which depends on the held-back count from the steps before it.
  Result<ImportOutcome> run() {
    // Rows and events are paired by index, so a listing prepared from something else would write
    // one event's row under another's checks.
    if (prepared_.rows.size() != listed_.events.size()) {
      return std::unexpected(SyncError::internal("calendar import: listing not prepared"));
    }
    // Read before the first delete or put, because the hook event must report the state before
    // this import. add_prior later fetches what this call leaves out for events being removed.
    ORVEL_TRY(priors_, tx_.event_priors(listed_.calendar, std::nullopt, listed_.now));
    for (const auto& entry : priors_) prior_ids_.insert(entry.first);
    // These are the fingerprints as they stand inside the write; apply compares them with the ones
    // taken before the provider was asked.
    ORVEL_TRY(auto current, read_fingerprints(tx_, listed_.calendar));
    fingerprints_now_.reserve(current.size());
    for (auto& fp : current) fingerprints_now_.emplace(fp.remote_id, std::move(fp.fingerprint));
    ORVEL_TRY_VOID(delete_outside());
    for (std::size_t i = 0; i < listed_.events.size(); ++i) {
      const RemoteEvent& event = listed_.events[i];
      // A repeating working-location entry is still one: counted, its stored copy removed
      // with its earlier state. Other masters are dropped below, so writing them is wasted.
      if (is_master(event) && !not_stored(event)) continue;
      ORVEL_TRY_VOID(apply(event, prepared_.rows[i]));
    }
    ORVEL_TRY(auto dropped, tx_.drop_series_masters(listed_.calendar, prepared_.masters));
    // Dropped masters count as changes too, so their ids reach the hook event.
    for (EventId id : dropped) note_written(id);
    if (working_location_ > 0) {
      log::debug(kImportTarget, "calendar import: skipped working-location events",
                 {{"count", working_location_}});
    }
    ORVEL_TRY_VOID(move_token());
    // The token moves past these changes here, and the rules of their series are read after
    // this write: marked in it, a read cut short is taken up by a later import.
    ORVEL_TRY_VOID(tx_.mark_series_stale(listed_.calendar, recurring_ids_.items()));
    ORVEL_TRY_VOID(tx_.retain_series(listed_.calendar));
    // With no row changed, neither the event nor the account notice goes out. The earlier states
    // are sent as collected, not narrowed to the written ids.
    if (!written_.empty()) {
      std::vector<PriorEvent> priors;
      priors.reserve(priors_.size());
      for (auto& [remote_id, prior] : priors_) priors.push_back(std::move(prior));
      tx_.emit(
          HookEvent{HookEvent::CalendarChangeFrom{std::move(written_).take(), std::move(priors)}});
      tx_.changed(Topic::kAccount, listed_.account);
    }
    return ImportOutcome{.recurring_ids = std::move(recurring_ids_).take(),
                         .held_back = held_back_};
  }

 private:
  // Stored events the listing cannot vouch for: all in a full read, else those outside the
  // window. An event stored while the provider was asked, or listed alive, stays.
  Result<void> delete_outside() {
    ORVEL_TRY(auto spans, tx_.event_spans(listed_.calendar));
    for (const auto& span : spans) {
      // With a window of 100 to 200, an event from 50 to 90 or one starting at 200 is a candidate,
      // while one from 50 to 150 overlaps and stays. An end of exactly 100 stays as well. A
      // missing end counts as the start, and an event without a start is always a candidate.
      const bool candidate = listed_.full || !span.starts_at ||
                             *span.starts_at >= listed_.window.end ||
                             span.ends_at.value_or(*span.starts_at) < listed_.window.start;
      if (!candidate || !listed_.fingerprints.contains(span.remote_id)) continue;
      if (prepared_.alive.contains(span.remote_id)) continue;
      ORVEL_TRY_VOID(remove(span.remote_id));
    }
    return {};
  }

  // Takes one listed entry into the store. `row` is empty just where prepare_listing built none;
  // run skips the masters among those and the first branch handles the rest, so the dereference
  // below has a value when `prepared` came from this listing.
  Result<void> apply(const RemoteEvent& event, const std::optional<EventRow>& row) {
    if (not_stored(event)) {
      if (event.kind == EventKind::kWorkingLocation) ++working_location_;
      return remove(event.id);
    }
    // An event stored before the provider was asked is written only if its row is still the same.
    // If the fingerprint was "a" then and is "b" now, or the row is gone, the local change came
    // during the call and the listed version may be older, so it is held back.
    if (const auto before = listed_.fingerprints.find(event.id);
        before != listed_.fingerprints.end()) {
      const auto now = fingerprints_now_.find(event.id);
      if (now == fingerprints_now_.end() || now->second != before->second) {
        ++held_back_;
        return {};
      }
    }
    // No id means no row was written, so an unchanged event adds nothing to the hook event and
    // does not cause its series to be read.
    ORVEL_TRY(auto id, tx_.put_event_if_changed(*row));
    if (!id) return {};
    note_written(*id);
    if (event.recurring_event_id && !event.recurring_event_id->empty()) {
      recurring_ids_.add(*event.recurring_event_id);
    }
    return {};
  }

  Result<void> remove(const std::string& remote_id) {
    // The earlier state must be fetched before the delete. An event that was not stored yields no
    // id and is not reported.
    ORVEL_TRY_VOID(add_prior(remote_id));
    ORVEL_TRY(auto id, tx_.delete_event(listed_.calendar, remote_id));
    if (id) note_written(*id);
    return {};
  }

  Result<void> add_prior(const std::string& remote_id) {
    // Keeps each event's first recorded state, so a repeated removal cannot add a second one.
    if (prior_ids_.contains(remote_id)) return {};
    ORVEL_TRY(auto found,
              tx_.event_priors(listed_.calendar, std::vector<std::string>{remote_id}, listed_.now));
    for (auto& entry : found) {
      prior_ids_.insert(entry.first);
      priors_.push_back(std::move(entry));
    }
    return {};
  }

  void note_written(EventId id) { written_.add(id.value()); }

  // The token moves on only when every listed change was written.
  Result<void> move_token() {
    // The row is read again inside the write, so changes made to the calendar during the provider
    // call are not overwritten. If the calendar has been removed since, the write ends with
    // not_found.
    ORVEL_TRY(auto row, tx_.calendar(listed_.calendar));
    if (!row) return std::unexpected(SyncError::not_found());
    // Keeping the old token makes the provider list the held-back changes again next time. After a
    // full read token_from is empty, so the next import is a full one too.
    row->sync_token = held_back_ > 0 ? listed_.token_from : listed_.next_token;
    // Only a full read sets the window. A token read leaves the bounds of the full read its token
    // goes back to, and usable_token measures the drift against those.
    if (listed_.full) {
      row->sync_from = listed_.window.start;
      row->sync_to = listed_.window.end;
    }
    ORVEL_TRY_VOID(tx_.put_calendar(*row));
    return {};
  }

  // All three are borrowed, so the object must not outlive the call that made it; import_listing
  // uses it as a temporary.
  SyncTx& tx_;
  const ListedEvents& listed_;
  const PreparedListing& prepared_;
  std::vector<RemotePrior> priors_;
  std::unordered_set<std::string> prior_ids_;
  std::unordered_map<std::string, std::string> fingerprints_now_;
  UniqueList<std::int64_t> written_;
  UniqueList<std::string> recurring_ids_;
  std::uint64_t working_location_ = 0;
  std::uint64_t held_back_ = 0;
};

void log_series_unread(const kernel::PError& error) {
  log::debug(kImportTarget, "calendar import: series rule not read",
             {{"error", kernel::to_text(error)}});
}

// The rules of the series the write met and of those still missing or marked, at most 25;
// one provider failure other than a missing master stops this calendar's series for now.
Result<void> read_series(engine::SyncEngine& engine, const CalendarRow& row,
                         const std::vector<std::string>& met,
                         kernel::provider::CalendarProvider& provider) {
  // Series met in this import take their places first. With a limit of 25, 20 met and 10 other
  // missing ones, all 20 are read and 5 of the missing; the rest wait for a later import.
  std::vector<std::string> ids;
  for (const auto& id : met) {
    if (ids.size() >= kSeriesPerImport) break;
    push_unique(ids, id);
  }
  ORVEL_TRY(auto missing,
            engine.access().read([&](SyncTx& tx) { return read_missing_series(tx, row.id); }));
  for (const auto& id : missing) {
    if (ids.size() >= kSeriesPerImport) break;
    push_unique(ids, id);
  }
  for (const auto& id : ids) {
    // Taken before the call, so the stored fetch time is never later than the state it describes.
    const Ts at = engine.now();
    auto master = finish_call(provider.get_event(row.remote_id, id));
    if (master) {
      const std::string summary = master_json(*master);
      // Each series has its own write, with the provider call outside it, so the ones already
      // stored survive a later failure.
      ORVEL_TRY_VOID(engine.access().write([&](SyncTx& tx) {
        return store_series(tx, row.id, id, master->recurrence, master->etag, summary, at);
      }));
    } else if (master.error().is<kernel::PError::NotFound>()) {
      // A missing master is an answer, not a failure: the placeholder is stored and the loop goes
      // on with the next id.
      ORVEL_TRY_VOID(engine.access().write(
          [&](SyncTx& tx) { return store_series_placeholder(tx, row.id, id, at); }));
    } else {
      // The function still returns success, because the calendar's events are already written and
      // only the rules are left for later.
      log_series_unread(master.error());
      break;
    }
  }
  return {};
}

// One calendar listed and written; whether events were held back.
Result<bool> import_calendar(engine::SyncEngine& engine, AccountId account, const CalendarRow& row,
                             const EventWindow& window,
                             kernel::provider::CalendarProvider& provider) {
  ListedEvents listed{.account = account, .calendar = row.id, .window = window};
  listed.token_from = usable_token(row, window);
  // Must come before the provider call: these fingerprints are the baseline that shows which
  // events changed while the call was running.
  ORVEL_TRY(auto fingerprints,
            engine.access().read([&](SyncTx& tx) { return read_fingerprints(tx, row.id); }));
  for (auto& fp : fingerprints)
    listed.fingerprints.emplace(fp.remote_id, std::move(fp.fingerprint));
  auto page =
      finish_call(provider.events(row.remote_id, window.start, window.end, listed.token_from));
  // An expired token gets one retry without a token. Clearing token_from also turns this into a
  // full read below, so stored events missing from the listing are deleted and the window is set
  // anew.
  if (!page && listed.token_from && page.error().is<kernel::PError::CursorExpired>()) {
    listed.token_from.reset();
    page = finish_call(provider.events(row.remote_id, window.start, window.end, std::nullopt));
  }
  if (!page) return std::unexpected(SyncError::provider(std::move(page).error()));
  listed.full = !listed.token_from;
  listed.now = engine.now();
  listed.events = std::move(page->events);
  listed.next_token = std::move(page->next_sync_token);
  // Rows are built before the write opens, which keeps the transaction short for a large listing.
  const PreparedListing prepared = prepare_listing(listed);
  ORVEL_TRY(auto outcome, engine.access().write(
                              [&](SyncTx& tx) { return import_listing(tx, listed, prepared); }));
  // Runs after the listing's write has ended, so no transaction is open during the provider calls
  // and the series it has just marked stale can be picked up.
  ORVEL_TRY_VOID(read_series(engine, row, outcome.recurring_ids, provider));
  return outcome.held_back > 0;
}

}  // namespace

EventWindow event_window(Ts now, std::uint64_t days_back, std::uint64_t days_ahead) {
  const auto days = [](std::uint64_t n) {
    // The day count is capped before the multiplication, which would otherwise overflow for very
    // large settings.
    constexpr auto kMaxDays = static_cast<std::uint64_t>(INT64_MAX / kDayMs);
    return static_cast<Ts>(std::min(n, kMaxDays)) * kDayMs;
  };
  const Ts back = days(days_back);
  // Zero days ahead is raised to one, so the window reaches past `now`; zero days back is allowed
  // and starts it at `now`.
  const Ts ahead = days(std::max<std::uint64_t>(1, days_ahead));
  // Each limit is tested without computing the risky sum itself. A `now` too close to either end
  // of the range pins that edge to the limit instead of wrapping.
  return {now > INT64_MIN + back ? now - back : INT64_MIN,
          now < INT64_MAX - ahead ? now + ahead : INT64_MAX};
}

// A token answers for the window of its full read. As time passes or the day settings change, the
// wanted window moves away from it, and once either edge is off by more than kTokenSlackMs a full
// read is due. A distance of exactly that much still passes.
std::optional<std::string> usable_token(const CalendarRow& row, const EventWindow& window) {
  if (!row.sync_token || !row.sync_from || !row.sync_to) return std::nullopt;
  if (distance(*row.sync_from, window.start) > kTokenSlackMs) return std::nullopt;
  if (distance(*row.sync_to, window.end) > kTokenSlackMs) return std::nullopt;
  return row.sync_token;
}

// Needs no store access, so it can run outside a transaction. Each event adds exactly one entry to
// `rows`, empty or not, which keeps the indexes of rows and events equal.
PreparedListing prepare_listing(const ListedEvents& listed) {
  PreparedListing out;
  out.rows.reserve(listed.events.size());
  out.alive.reserve(listed.events.size());
  for (const RemoteEvent& event : listed.events) {
    // Masters count as alive as well, so delete_outside leaves them to drop_series_masters.
    if (!not_stored(event)) out.alive.insert(event.id);
    if (is_master(event)) out.masters.push_back(event.id);
    if (not_stored(event) || is_master(event)) {
      out.rows.emplace_back();
    } else {
      out.rows.emplace_back(event_row_of(listed.calendar, event));
    }
  }
  return out;
}

Result<ImportOutcome> import_listing(SyncTx& tx, const ListedEvents& listed,
                                     const PreparedListing& prepared) {
  return ListingWrite(tx, listed, prepared).run();
}

// Prepares the rows inside the caller's transaction, which lengthens it; import_calendar uses the
// other overload to avoid that.
Result<ImportOutcome> import_listing(SyncTx& tx, const ListedEvents& listed) {
  return import_listing(tx, listed, prepare_listing(listed));
}

Result<void> read_events(engine::SyncEngine& engine, AccountId account,
                         std::span<const CalendarRow> calendars,
                         const engine::SyncSettings& settings,
                         kernel::provider::CalendarProvider& provider) {
  // The window is computed once, so all calendars of this read share the same bounds.
  const EventWindow window =
      event_window(engine.now(), settings.calendar_days_back, settings.calendar_days_ahead);
  ORVEL_TRY(const FirstImportMark mark,
            engine.access().write([&](SyncTx& tx) { return mark_first_import(tx, account); }));
  bool incomplete = false;
  for (const auto& row : calendars) {
    // A failure returns at once and skips finish_read_mark, so the cursor keeps what
    // mark_first_import left there, while calendars already imported stay stored.
    ORVEL_TRY(const bool held_back, import_calendar(engine, account, row, window, provider));
    // One calendar with held-back events makes the read of the whole account incomplete.
    incomplete = incomplete || held_back;
  }
  const Ts now = engine.now();
  return engine.access().write(
      [&](SyncTx& tx) { return finish_read_mark(tx, account, incomplete, mark, now); });
}

}  // namespace orvel::sync::calendar
