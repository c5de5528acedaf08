// The event import: one listing and one write per calendar, then the series rules.
#include "orvel/sync/calendar_import.h"

#include <algorithm>
#include <utility>

#include "calendar_run.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "orvel/sync/calendar.h"

namespace orvel::sync::calendar {
namespace {

using kernel::provider::EventKind;
using kernel::provider::RemoteEvent;

constexpr std::string_view kImportTarget = "orvel_sync::calendar";

// Both apply() and delete_outside() go by this test: an event it matches gets no row, and a stored
// row under its id is deleted.
bool not_stored(const RemoteEvent& e) {
  return e.cancelled || e.kind == EventKind::kWorkingLocation;
}
// A cancelled master fails this test on purpose of the order below: it goes through apply() and is
// deleted like other cancelled events.
bool is_master(const RemoteEvent& e) { return !e.cancelled && !e.recurrence.empty(); }

// Keeps the order of first appearance, which decides what read_series() still takes when it cuts
// the list at its cap.
void push_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(value);
}

Ts distance(Ts a, Ts b) { return a > b ? a - b : b - a; }

// The working state of one calendar's write.
class ListingWrite {
 public:
  // Holds references only, so the transaction and the listing must outlive it. run() moves the
  // members out at its end, so one object serves one run; import_listing() builds it and runs it
  // in a single expression.
  ListingWrite(SyncTx& tx, const ListedEvents& listed) : tx_(tx), listed_(listed) {}

  Result<ImportOutcome> run() {
    // Read before the first delete or put, so the hook gets the events as they stood before this
    // write.
    ORVEL_TRY(priors_, tx_.event_priors(listed_.calendar, std::nullopt, listed_.now));
    ORVEL_TRY(auto current, tx_.event_fingerprints(listed_.calendar));
    // These are the fingerprints as this transaction sees them. listed_.fingerprints was read
    // before the provider was asked, and apply() compares the two to find rows that changed in
    // between.
    for (auto& fp : current) fingerprints_now_.emplace(fp.remote_id, std::move(fp.fingerprint));
    ORVEL_TRY_VOID(delete_outside());
    std::vector<std::string> masters;
    for (const auto& event : listed_.events) {
      // A live master is not written as an event. Its id is gathered for drop_series_masters(),
      // which takes out rows stored under it.
      if (is_master(event)) {
        masters.push_back(event.id);
        continue;
      }
      ORVEL_TRY_VOID(apply(event));
    }
    ORVEL_TRY(auto dropped, tx_.drop_series_masters(listed_.calendar, masters));
    for (EventId id : dropped) note_written(id);
    if (working_location_ > 0) {
      log::debug(kImportTarget, "calendar import: skipped working-location events",
                 {{"count", working_location_}});
    }
    // Has to follow the loop, since the choice of token rests on the final held_back count.
    ORVEL_TRY_VOID(move_token());
    ORVEL_TRY_VOID(tx_.retain_series(listed_.calendar));
    if (!written_.empty()) {
      std::vector<PriorEvent> priors;
      priors.reserve(priors_.size());
      // The hook takes the priors without their remote ids; those served only the lookup in
      // add_prior().
      for (auto& [remote_id, prior] : priors_) priors.push_back(std::move(prior));
      tx_.emit(HookEvent{HookEvent::CalendarChangeFrom{std::move(written_), std::move(priors)}});
      tx_.changed(Topic::kAccount, listed_.account);
    }
    return std::move(outcome_);
  }

 private:
  // Stored events the listing cannot vouch for: all in a full read, else those outside the
  // window. An event stored while the provider was asked, or listed alive, stays.
  Result<void> delete_outside() {
    ORVEL_TRY(auto spans, tx_.event_spans(listed_.calendar));
    for (const auto& span : spans) {
      // With a window of 100 to 200, an event from 90 to 99 is a candidate and one from 90 to 100
      // is not; one starting at 200 is. A missing end counts as the start, and an event without a
      // start is a candidate in an incremental read too.
      const bool candidate = listed_.full || !span.starts_at ||
                             *span.starts_at >= listed_.window.end ||
                             span.ends_at.value_or(*span.starts_at) < listed_.window.start;
      // The fingerprint map predates the provider call, so an id absent from it belongs to a row
      // stored since, which the listing may not know about.
      if (!candidate || !listed_.fingerprints.contains(span.remote_id)) continue;
      // A listed master counts as alive here; its row is left to drop_series_masters().
      const bool alive = std::ranges::any_of(listed_.events, [&](const RemoteEvent& e) {
        return e.id == span.remote_id && !not_stored(e);
      });
      if (alive) continue;
      ORVEL_TRY_VOID(remove(span.remote_id));
    }
    return {};
  }

  Result<void> apply(const RemoteEvent& event) {
    // Comes before the fingerprint check, so a cancellation is applied even when the row changed
    // during the provider call.
    if (not_stored(event)) {
      if (event.kind == EventKind::kWorkingLocation) ++working_location_;
      return remove(event.id);
    }
    // If the fingerprint was "a" before the call and is "b" now, or the row is gone, the listed
    // version may be older than what happened here, so it is held back. An event with no earlier
    // fingerprint goes straight to the put.
    if (const auto before = listed_.fingerprints.find(event.id);
        before != listed_.fingerprints.end()) {
      const auto now = fingerprints_now_.find(event.id);
      if (now == fingerprints_now_.end() || now->second != before->second) {
        ++outcome_.held_back;
        return {};
      }
    }
    // Without an id nothing is noted, and the series of that event is not gathered for
    // read_series() either.
    ORVEL_TRY(auto id, tx_.put_event_if_changed(event_row_of(listed_.calendar, event)));
    if (!id) return {};
    note_written(*id);
    if (event.recurring_event_id && !event.recurring_event_id->empty()) {
      push_unique(outcome_.recurring_ids, *event.recurring_event_id);
    }
    return {};
  }

  // The prior must be fetched before the delete, because afterwards there is no row to read it
  // from.
  Result<void> remove(const std::string& remote_id) {
    ORVEL_TRY_VOID(add_prior(remote_id));
    ORVEL_TRY(auto id, tx_.delete_event(listed_.calendar, remote_id));
    if (id) note_written(*id);
    return {};
  }

  // Fills in events that the first read of priors did not return, and adds none twice.
  Result<void> add_prior(const std::string& remote_id) {
    const bool known =
        std::ranges::any_of(priors_, [&](const auto& entry) { return entry.first == remote_id; });
    if (known) return {};
    ORVEL_TRY(auto found,
              tx_.event_priors(listed_.calendar, std::vector<std::string>{remote_id}, listed_.now));
    for (auto& entry : found) priors_.push_back(std::move(entry));
    return {};
  }

  // An id goes in once, though an event can be touched by more than one step of the run.
  void note_written(EventId id) {
    if (std::ranges::find(written_, id.value()) == written_.end()) written_.push_back(id.value());
  }

  // The token moves on only when every listed change was written.
  Result<void> move_token() {
    // Read again inside the transaction, so the put carries the row's current values and changes
    // just the token and the window. A calendar that is gone by now ends the run with not_found.
    ORVEL_TRY(auto row, tx_.calendar(listed_.calendar));
    if (!row) return std::unexpected(SyncError::not_found());
    // Putting the old token back makes the next read list the held-back change again. After a full
    // read token_from is empty, so the stored token is cleared and the next read is full once
    // more.
    row->sync_token = outcome_.held_back > 0 ? listed_.token_from : listed_.next_token;
    // An incremental read leaves the stored window alone. usable_token() therefore measures drift
    // from the last full read, and small shifts add up until the token is given up.
    if (listed_.full) {
      row->sync_from = listed_.window.start;
      row->sync_to = listed_.window.end;
    }
    ORVEL_TRY_VOID(tx_.put_calendar(*row));
    return {};
  }

  SyncTx& tx_;
  const ListedEvents& listed_;
  std::vector<std::pair<std::string, PriorEvent>> priors_;
  std::map<std::string, std::string> fingerprints_now_;
  std::vector<std::int64_t> written_;
  std::uint64_t working_location_ = 0;
  ImportOutcome outcome_;
};

void log_series_unread(const kernel::PError& error) {
  log::debug(kImportTarget, "calendar import: series rule not read",
             {{"error", to_text(SyncError::provider(error))}});
}

// The rules of the series the write met and of those still missing, at most 25; one
// provider failure other than a missing master stops this calendar's series for now.
Result<void> read_series(engine::SyncEngine& engine, const CalendarRow& row,
                         const std::vector<std::string>& met,
                         kernel::provider::CalendarProvider& provider) {
  // Series met in this write come first and missing ones fill the rest. With a cap of 25, 3 met
  // and 25 others missing, 22 of the missing are read.
  std::vector<std::string> ids;
  for (const auto& id : met) {
    if (ids.size() >= kSeriesPerImport) break;
    push_unique(ids, id);
  }
  ORVEL_TRY(auto missing, engine.access().read([&](SyncTx& tx) {
    return tx.series_missing(row.id, static_cast<std::int64_t>(kSeriesPerImport));
  }));
  for (const auto& id : missing) {
    if (ids.size() >= kSeriesPerImport) break;
    push_unique(ids, id);
  }
  for (const auto& id : ids) {
    // Taken before the call, so the time handed to the store is no later than the fetch.
    const Ts at = engine.now();
    auto master = finish_call(provider.get_event(row.remote_id, id));
    if (master) {
      const std::string summary = master_json(*master);
      // Each series has a write of its own, so the rules already stored stay when a later one
      // fails.
      ORVEL_TRY_VOID(engine.access().write([&](SyncTx& tx) {
        return store_series(tx, row.id, id, master->recurrence, master->etag, summary, at);
      }));
    } else if (master.error().is<kernel::PError::NotFound>()) {
      ORVEL_TRY_VOID(engine.access().write(
          [&](SyncTx& tx) { return store_series_placeholder(tx, row.id, id, at); }));
    } else {
      // The function still returns success after this: the events and token are written already,
      // and a rule that could not be read does not fail the import. Store errors are passed up.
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
  // Must be read before the provider is asked; read later, it would hide changes made during the
  // call from apply() and delete_outside().
  ORVEL_TRY(auto fingerprints,
            engine.access().read([&](SyncTx& tx) { return tx.event_fingerprints(row.id); }));
  for (auto& fp : fingerprints)
    listed.fingerprints.emplace(fp.remote_id, std::move(fp.fingerprint));
  auto page =
      finish_call(provider.events(row.remote_id, window.start, window.end, listed.token_from));
  // An expired token gets one more try without a token. Clearing token_from also turns the listing
  // into a full read below, which widens what delete_outside() may remove.
  if (!page && listed.token_from && page.error().is<kernel::PError::CursorExpired>()) {
    listed.token_from.reset();
    page = finish_call(provider.events(row.remote_id, window.start, window.end, std::nullopt));
  }
  if (!page) return std::unexpected(SyncError::provider(std::move(page).error()));
  listed.full = !listed.token_from;
  listed.now = engine.now();
  listed.events = std::move(page->events);
  listed.next_token = std::move(page->next_sync_token);
  ORVEL_TRY(auto outcome,
            engine.access().write([&](SyncTx& tx) { return import_listing(tx, listed); }));
  // Runs after the write closure has ended, so the provider calls for the series are not made
  // inside a transaction.
  ORVEL_TRY_VOID(read_series(engine, row, outcome.recurring_ids, provider));
  return outcome.held_back > 0;
}

}  // namespace

// Saturates instead of overflowing. The day count is capped before it is multiplied, and the
// bounds are compared before adding or subtracting. At least one day ahead is used, so 0 back and
// 0 ahead gives now to now plus one day.
EventWindow event_window(Ts now, std::uint64_t days_back, std::uint64_t days_ahead) {
  const auto days = [](std::uint64_t n) {
    constexpr auto kMaxDays = static_cast<std::uint64_t>(INT64_MAX / kDayMs);
    return static_cast<Ts>(std::min(n, kMaxDays)) * kDayMs;
  };
  const Ts back = days(days_back);
  const Ts ahead = days(std::max<std::uint64_t>(1, days_ahead));
  return {now > INT64_MIN + back ? now - back : INT64_MIN,
          now < INT64_MAX - ahead ? now + ahead : INT64_MAX};
}

// A token is used only while both window ends lie within the slack of the stored ones. With a
// slack of 50 and a stored start of 1000, a start of 1050 keeps it and 1051 drops it; without a
// token the import reads in full.
std::optional<std::string> usable_token(const CalendarRow& row, const EventWindow& window) {
  if (!row.sync_token || !row.sync_from || !row.sync_to) return std::nullopt;
  if (distance(*row.sync_from, window.start) > kTokenSlackMs) return std::nullopt;
  if (distance(*row.sync_to, window.end) > kTokenSlackMs) return std::nullopt;
  return row.sync_token;
}

Result<ImportOutcome> import_listing(SyncTx& tx, const ListedEvents& listed) {
  return ListingWrite(tx, listed).run();
}

Result<void> read_events(engine::SyncEngine& engine, AccountId account,
                         std::span<const CalendarRow> calendars,
                         const engine::SyncSettings& settings,
                         kernel::provider::CalendarProvider& provider) {
  // Worked out once, so the calendars of one read share the same window.
  const EventWindow window =
      event_window(engine.now(), settings.calendar_days_back, settings.calendar_days_ahead);
  ORVEL_TRY(const FirstImportMark mark,
            engine.access().write([&](SyncTx& tx) { return mark_first_import(tx, account); }));
  bool incomplete = false;
  for (const auto& row : calendars) {
    // An error returns at once: later calendars are not read and finish_read_mark() is not
    // reached, while calendars done before keep their writes. A held-back event only sets the
    // flag, and the loop goes on.
    ORVEL_TRY(const bool held_back, import_calendar(engine, account, row, window, provider));
    incomplete = incomplete || held_back;
  }
  const Ts now = engine.now();
  return engine.access().write(
      [&](SyncTx& tx) { return finish_read_mark(tx, account, incomplete, mark, now); });
}

}  // namespace orvel::sync::calendar
