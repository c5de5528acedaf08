// Calendars, their events and recurring series.
#include "orvel/sync/sql_tx.h"

#include "sql_common.h"

namespace orvel::sync {

// The account filter has no influence: nullopt and a given account get the same error, never an
// empty list.
Result<std::vector<CalendarRow>> SqlTx::calendars(std::optional<AccountId> /*account*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<CalendarRow>> SqlTx::calendar(CalendarId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<CalendarId> SqlTx::put_calendar(const CalendarRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<EventId> SqlTx::put_event(const EventRow& /*row*/) {
  return std::unexpected(not_implemented());
}

// The result has two layers, and the error sits in the outer one. A caller has to test the Result
// before the optional, or it would confuse this failure with a success that carries no event id.
Result<std::optional<EventId>> SqlTx::put_event_if_changed(const EventRow& /*row*/) {
  return std::unexpected(not_implemented());
}

Result<std::optional<EventId>> SqlTx::delete_event(CalendarId /*calendar*/,
                                                   std::string_view /*remote_id*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<EventSpan>> SqlTx::event_spans(CalendarId /*calendar*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<EventFingerprint>> SqlTx::event_fingerprints(CalendarId /*calendar*/) {
  return std::unexpected(not_implemented());
}

// Both a nullopt list and an empty list of remote ids end in the same error, and the time bound is
// not looked at.
Result<std::vector<std::pair<std::string, PriorEvent>>> SqlTx::event_priors(
    CalendarId /*calendar*/, std::optional<std::vector<std::string>> /*remote_ids*/,
    Ts /*ending_after*/) {
  return std::unexpected(not_implemented());
}

// No event ids come back with the error, so a caller has nothing to act on for this calendar.
Result<std::vector<EventId>> SqlTx::delete_calendar(CalendarId /*id*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<std::string>> SqlTx::series_missing(CalendarId /*calendar*/,
                                                       std::int64_t /*limit*/) {
  return std::unexpected(not_implemented());
}

// None of the arguments is read, so an absent etag or master_json makes no difference to the
// result.
Result<void> SqlTx::put_series(CalendarId /*calendar*/, std::string_view /*remote_id*/,
                               std::span<const std::string> /*recurrence*/,
                               std::optional<std::string_view> /*etag*/,
                               std::optional<std::string_view> /*master_json*/, Ts /*fetched_at*/) {
  return std::unexpected(not_implemented());
}

Result<std::vector<EventId>> SqlTx::drop_series_masters(
    CalendarId /*calendar*/, std::span<const std::string> /*remote_ids*/) {
  return std::unexpected(not_implemented());
}

// As with the other calls here, passing this error out of a write closure rolls back the whole
// transaction, not just this step.
Result<void> SqlTx::retain_series(CalendarId /*calendar*/) {
  return std::unexpected(not_implemented());
}

}  // namespace orvel::sync
