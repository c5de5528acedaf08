// Provider calendars and events into calendar rows, and the write bodies around an import.
#include "orvel/sync/calendar.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>

#include "orvel/base/ascii.h"
#include "orvel/base/expected.h"
#include "orvel/base/log.h"
#include "text_util.h"

namespace orvel::sync::calendar {
namespace {

using json = nlohmann::json;
using kernel::provider::EventKind;
using kernel::provider::PartStat;
using kernel::provider::RemoteAttendee;

constexpr std::string_view kCalendarTarget = "orvel_sync::calendar";
constexpr std::string_view kCalendarScope = "https://www.googleapis.com/auth/calendar";
constexpr std::string_view kEventsScope = "https://www.googleapis.com/auth/calendar.events";

// Compact JSON text, or none when the value cannot be written (invalid UTF-8 in a text).
std::optional<std::string> dump(const json& value) {
  // The library's dump throws under its default strict error handler, and the catch keeps that
  // from leaving the caller's write. One bad text loses the whole value: a single malformed guest
  // name empties the entire attendee list, not just that guest.
  try {
    return value.dump();
  } catch (...) {
    return std::nullopt;
  }
}

// Absent text becomes an explicit null, so the key stays in the object; an empty string stays an
// empty string.
json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The switch has no default label, so a compiler with switch warnings on can point out an
// enumerator added later. Until it gets a case, such a kind is stored as "default".
std::string_view kind_text(EventKind kind) {
  switch (kind) {
    case EventKind::kBirthday:
      return "birthday";
    case EventKind::kFocusTime:
      return "focusTime";
    case EventKind::kOutOfOffice:
      return "outOfOffice";
    case EventKind::kWorkingLocation:
      return "workingLocation";
    case EventKind::kFromGmail:
      return "fromGmail";
    case EventKind::kDefault:
      break;
  }
  return "default";
}

json attendee_json(const RemoteAttendee& a) {
  return {{"email", a.email},
          {"name", text_or_null(a.name)},
          {"status", text_or_null(a.response_status)},
          {"organizer", a.organizer},
          {"self", a.self},
          {"optional", a.optional},
          {"resource", a.resource}};
}

std::optional<std::string> attendees_of(const RemoteEvent& event) {
  // No guests gives no value rather than "[]", unlike the reminder overrides below.
  if (event.attendees.empty()) return std::nullopt;
  json list = json::array();
  for (const auto& a : event.attendees) list.push_back(attendee_json(a));
  return dump(list);
}

std::optional<std::string> overrides_of(const RemoteEvent& event) {
  // An absent reminder list stays absent, while a present but empty one is written as "[]", so the
  // two remain distinguishable in the row.
  if (!event.reminders) return std::nullopt;
  json list = json::array();
  for (const auto& r : *event.reminders) {
    // Every method other than kEmail is written as "popup".
    const bool email = r.method == contract::types::sync::ReminderMethod::kEmail;
    list.push_back({{"method", email ? "email" : "popup"}, {"minutes", r.minutes}});
  }
  return dump(list);
}

std::optional<std::string> partstat_of(const std::optional<PartStat>& answer) {
  if (!answer) return std::nullopt;
  switch (*answer) {
    case PartStat::kAccepted:
      return "accepted";
    case PartStat::kDeclined:
      return "declined";
    case PartStat::kTentative:
      return "tentative";
  }
  // Reached only by a value without a case above; it is stored like no answer at all.
  return std::nullopt;
}

std::optional<std::string> nonempty(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// One stored calendar row for a listed entry at place `position`.
CalendarRow row_of(AccountId account, const RemoteCalendar& entry, std::int64_t position,
                   const CalendarRow* stored) {
  CalendarRow row;
  // Starting from the stored row keeps what the listing does not carry: the row id, the two
  // selections, and the sync token with its window. The provider's fields are then written over
  // it.
  if (stored) {
    row = *stored;
  } else {
    // A calendar seen for the first time starts selected only when it is the primary one.
    row.selected_home = entry.primary;
    row.selected_availability = entry.primary;
  }
  row.account_id = account;
  row.remote_id = entry.id;
  row.name = entry.name;
  row.color = entry.color;
  row.is_primary = entry.primary;
  row.access_role = entry.access_role;
  row.time_zone = entry.time_zone;
  row.default_reminders_json = dump(json(entry.default_reminder_minutes));
  row.position = position;
  return row;
}

// Removes one vanished calendar with its events; collects their earlier state and ids.
Result<void> remove_calendar(SyncTx& tx, const CalendarRow& row, Ts now,
                             std::vector<std::int64_t>& deleted, std::vector<PriorEvent>& priors) {
  ORVEL_TRY(auto spans, tx.event_spans(row.id));
  std::vector<std::string> ids;
  ids.reserve(spans.size());
  for (auto& span : spans) ids.push_back(std::move(span.remote_id));
  // The earlier states have to be read before the delete below, since the rows they come from are
  // gone after it.
  ORVEL_TRY(auto earlier, tx.event_priors(row.id, std::move(ids), now));
  for (auto& [remote_id, prior] : earlier) priors.push_back(std::move(prior));
  ORVEL_TRY(auto gone, tx.delete_calendar(row.id));
  for (EventId id : gone) deleted.push_back(id.value());
  return {};
}

}  // namespace

std::optional<std::int64_t> parse_decimal(std::string_view text) {
  return base::parse_decimal_i64(text);
}

// Gathers the fields that need nothing but the provider's event; event_row_of assigns the result
// to the base part of its row.
EventExtra extra_of(const RemoteEvent& event) {
  EventExtra out;
  out.event_type = std::string(kind_text(event.kind));
  if (event.free) out.transparency = "transparent";
  if (event.organizer) {
    // Whether the account organises the event holds without an address; the name does not.
    out.organizer_self = event.organizer->self;
    if (!event.organizer->email.empty()) {
      out.organizer_email = event.organizer->email;
      out.organizer_name = event.organizer->name;
    }
  }
  out.attendees_json = attendees_of(event);
  out.attendees_omitted = event.guests_incomplete;
  // The link decides: a conference name that comes without a link is dropped.
  if (event.video_link) {
    out.conference_json =
        dump({{"url", *event.video_link}, {"name", text_or_null(event.conference_name)}});
  }
  out.start_tz = event.time_zone;
  out.description = event.description;
  out.recurring_event_id = event.recurring_event_id;
  if (event.reminder_minutes) out.reminders_json = dump(json(*event.reminder_minutes));
  out.html_link = event.web_link;
  out.orvel_thread = event.thread;
  out.etag = event.etag;
  out.reminder_overrides_json = overrides_of(event);
  // Text that does not parse leaves the id empty, and the event is still stored.
  if (event.ai_event) out.ai_event_id = parse_decimal(*event.ai_event);
  return out;
}

std::string master_json(const RemoteEvent& master) {
  json out = {{"startsAt", master.starts_at},
              {"endsAt", master.ends_at ? json(*master.ends_at) : json(nullptr)},
              {"allDay", master.all_day},
              {"timeZone", text_or_null(master.time_zone)}};
  // A time zone that cannot be written costs the whole summary, which then reads "{}", the same
  // text store_series_placeholder stores.
  return dump(out).value_or("{}");
}

EventRow event_row_of(CalendarId calendar, const RemoteEvent& event) {
  EventRow row;
  // Assigning through the base reference fills all inherited EventExtra fields in one step; the
  // row's own fields follow below.
  static_cast<EventExtra&>(row) = extra_of(event);
  row.calendar_id = calendar;
  row.remote_id = event.id;
  row.ical_uid = event.ical_uid;
  // An empty title is stored as none, so readers have one form of "no title" to handle.
  row.title = nonempty(event.title);
  row.starts_at = event.starts_at;
  row.ends_at = event.ends_at;
  row.all_day = event.all_day;
  row.location = event.location;
  row.meet_url = event.video_link;
  // The import builds no row for a cancelled event, so these two states are enough here.
  row.status = event.tentative ? "tentative" : "confirmed";
  row.my_partstat = partstat_of(event.my_answer);
  return row;
}

// Either scope alone is enough. Entries are compared whole, because a substring search would also
// accept the read-only calendar scope, whose text begins with the full one.
bool grant_writes_calendar(std::string_view granted_scopes) {
  return std::ranges::any_of(text::split_spaces(granted_scopes), [](std::string_view entry) {
    return entry == kCalendarScope || entry == kEventsScope;
  });
}

// Brings the stored calendars in line with the listing. With A and B stored and B and C listed, A
// is removed with its events, B is rewritten at position 0 with its selections kept, and C is
// added at position 1.
Result<std::vector<CalendarRow>> store_calendar_list(SyncTx& tx, AccountId account,
                                                     std::span<const RemoteCalendar> listed,
                                                     Ts now) {
  ORVEL_TRY(auto stored, tx.calendars(account));
  // Acting on an empty listing would remove every stored calendar with its events, so the stored
  // rows are returned untouched. When nothing is stored either, the function goes on and returns
  // an empty list.
  if (listed.empty() && !stored.empty()) {
    log::warn(kCalendarTarget, "empty calendar list; stored calendars kept",
              {{"account", account.value()}, {"calendars", stored.size()}});
    return stored;
  }
  std::vector<std::int64_t> deleted;
  std::vector<PriorEvent> priors;
  for (const auto& row : stored) {
    const bool listed_still = std::ranges::any_of(
        listed, [&](const RemoteCalendar& entry) { return entry.id == row.remote_id; });
    if (!listed_still) ORVEL_TRY_VOID(remove_calendar(tx, row, now, deleted, priors));
  }
  // One event covers the removals of all vanished calendars. If those held no events there is
  // nothing to report, and only the account change below is announced.
  if (!deleted.empty()) {
    tx.emit(HookEvent{HookEvent::CalendarChangeFrom{std::move(deleted), std::move(priors)}});
  }
  std::vector<CalendarRow> out;
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    // The match is by the provider's id, so a renamed or moved calendar keeps its row. Rows
    // removed above are still in `stored`, but no listed id can match them.
    const auto match = std::ranges::find_if(
        stored, [&](const CalendarRow& row) { return row.remote_id == listed[i].id; });
    CalendarRow row = row_of(account, listed[i], static_cast<std::int64_t>(i),
                             match == stored.end() ? nullptr : &*match);
    // A new row gets its id only from this call, and the returned rows must carry it because the
    // event import addresses calendars by row.id.
    ORVEL_TRY(row.id, tx.put_calendar(row));
    out.push_back(std::move(row));
  }
  tx.changed(Topic::kAccount, account);
  return out;
}

// Opens a read of the account's calendars. The returned mark holds the value the cursor had at
// that point, and finish_read_mark needs it to tell whether another read has recorded its end in
// between.
Result<FirstImportMark> mark_first_import(SyncTx& tx, AccountId account) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor) return FirstImportMark{false, 0};
  // Only an empty time becomes 0, meaning begun but not finished; the time of an earlier finished
  // read is left alone.
  if (!cursor->calendars_synced_at) {
    cursor->calendars_synced_at = 0;
    ORVEL_TRY_VOID(tx.put_cursor(*cursor));
  }
  return FirstImportMark{true, cursor->calendars_synced_at};
}

// Closes the read that mark_first_import opened. The time is written only if the cursor still
// holds what the read saw: if it saw 0 and another read has since stored 5000, the 5000 stays.
// Without a cursor there is nothing to record.
Result<void> finish_read_mark(SyncTx& tx, AccountId account, bool incomplete,
                              const FirstImportMark& seen, Ts now) {
  ORVEL_TRY(auto cursor, tx.cursor(account));
  if (!cursor) return {};
  if (incomplete) {
    // Events held back mean the read did not take in everything, so the time is cleared whatever
    // it held; the next mark_first_import turns it into 0 again.
    cursor->calendars_synced_at.reset();
  } else if (cursor->calendars_synced_at == seen.synced_at ||
             (!seen.has_cursor && !cursor->calendars_synced_at)) {
    // A read begun before the account had a cursor saw 0; a cursor made since still
    // holding NULL has no other read recorded either.
    cursor->calendars_synced_at = now;
  }
  return tx.put_cursor(*cursor);
}

Result<void> store_series(SyncTx& tx, CalendarId calendar, std::string_view remote_id,
                          std::span<const std::string> recurrence,
                          std::optional<std::string_view> etag, std::string_view master,
                          Ts fetched_at) {
  return tx.put_series(calendar, remote_id, recurrence, etag, master, fetched_at);
}

// Records a series whose master the provider does not have: no rules, no etag and an empty
// summary, but with the time of the attempt.
Result<void> store_series_placeholder(SyncTx& tx, CalendarId calendar, std::string_view remote_id,
                                      Ts fetched_at) {
  return tx.put_series(calendar, remote_id, {}, std::nullopt, "{}", fetched_at);
}

}  // namespace orvel::sync::calendar
