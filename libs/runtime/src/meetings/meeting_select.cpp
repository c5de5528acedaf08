// Which meeting the reminder announces: the candidate events of the home calendars, the
// settings gate, the rules that never announce an event, and the pick at one moment.
#include <date/date.h>
#include <date/tz.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/base/civil.h"
#include "orvel/base/saturating.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/json_int.h"
#include "orvel/runtime/meeting.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sqlx.h"
#include "orvel/triage/meeting.h"
#include "settings/settings.h"

namespace orvel::runtime::meeting {
namespace select_detail {

using MeetingSql = store::Sqlx<&store::to_api_error>;

// The unfinished answer and deletion jobs are read with the event, so that a pending
// decline or delete hides the meeting before the provider has heard of it. Only integer
// ids count: the event id's affinity would turn a text "7" into 7. A deletion's "eventIds"
// counts only as an array: the job deletes nothing else, and json_each would walk a scalar
// or an object's members as if they were its elements.
constexpr std::string_view kCandidateSql = R"(
SELECT e.id, c.account_id, e.calendar_id, COALESCE(e.title, ''), e.starts_at, e.ends_at,
  e.location, e.conference_json, e.meet_url, e.description, e.attendees_json,
  e.attendees_omitted, e.status, e.my_partstat, e.event_type,
  EXISTS(SELECT 1 FROM v_remote_job j WHERE j.id = (
      SELECT max(r.id) FROM v_remote_job r WHERE r.kind = 'rsvp_api'
        AND r.state IN ('pending', 'running', 'unknown')
        AND CASE WHEN json_valid(r.payload_json)
            THEN typeof(json_extract(r.payload_json, '$.eventId')) = 'integer'
              AND json_extract(r.payload_json, '$.eventId') = e.id ELSE 0 END)
    AND CASE WHEN json_valid(j.payload_json)
        THEN lower(json_extract(j.payload_json, '$.partstat')) = 'declined' ELSE 0 END),
  EXISTS(SELECT 1 FROM v_remote_job d WHERE d.state IN ('pending', 'running', 'unknown')
    AND CASE WHEN NOT json_valid(d.payload_json) THEN 0
      WHEN d.kind = 'event_delete'
        OR (d.kind = 'event_patch' AND json_extract(d.payload_json, '$.delete') = 1)
      THEN CASE WHEN json_type(d.payload_json, '$.eventIds') IS NOT NULL
        THEN json_type(d.payload_json, '$.eventIds') = 'array'
          AND EXISTS(SELECT 1 FROM json_each(d.payload_json, '$.eventIds')
            WHERE type = 'integer' AND value = e.id)
        ELSE typeof(json_extract(d.payload_json, '$.eventId')) = 'integer'
          AND json_extract(d.payload_json, '$.eventId') = e.id END
      ELSE 0 END),
  e.ical_uid,
  (c.is_primary = 1 OR c.access_role IS NULL OR c.access_role = 'owner')
FROM v_calendar_event e JOIN v_calendar c ON c.id = e.calendar_id JOIN v_account a ON a.id = c.account_id
WHERE e.all_day = 0 AND e.starts_at IS NOT NULL AND e.starts_at > ?1 AND e.starts_at <= ?2
  AND c.selected_home = 1 AND a.status != 'removing'
ORDER BY e.starts_at, e.id LIMIT ?3)";

std::string trim_copy(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

bool blank(std::string_view text) { return base::trim_unicode_space(text).empty(); }

// Keeps SQL NULL apart from an empty text, which callers treat as two different things.
std::optional<std::string> text_at(const store::Statement& st, int col) {
  if (st.is_null(col)) return std::nullopt;
  return st.column_text(col);
}

// The column numbers follow the select list of kCandidateSql. A column added in the middle there
// shifts every later number here.
Candidate read_row(const store::Statement& st) {
  Candidate c;
  c.event_id = st.column_int64(0);
  c.account_id = st.column_int64(1);
  c.calendar_id = st.column_int64(2);
  c.title = st.column_text(3);
  c.starts_at = st.column_int64(4);
  if (!st.is_null(5)) c.ends_at = st.column_int64(5);
  const auto location = text_at(st, 6);
  // A blank location is dropped from the reminder, while the text as stored still goes into the
  // link search below.
  if (location && !blank(*location)) c.location = location;

  std::optional<std::string> primary;
  if (auto conference = text_at(st, 7)) {
    // The shared reader: a damaged stored text (a byte-order mark, a NUL, too deep) does not
    // parse, so gives no link.
    const auto doc = contract::parse_json(*conference).value_or(nullptr);
    if (doc.is_object()) {
      if (auto url = doc.find("url"); url != doc.end() && url->is_string()) {
        primary = url->get<std::string>();
      }
    }
  }
  // The meeting URL column is only a second choice, read when the conference data holds no "url"
  // string.
  if (!primary) primary = text_at(st, 8);
  if (auto link = triage::meeting::join_link(primary, location, text_at(st, 9))) {
    c.join_link = JoinLink{link->kind, std::move(link->url)};
  }
  std::tie(c.guests, c.guest_count) = guests_of(text_at(st, 10));
  c.attendees_omitted = st.column_int64(11) != 0;
  c.status = text_at(st, 12);
  c.my_partstat = text_at(st, 13);
  c.event_type = st.is_null(14) ? std::string() : st.column_text(14);
  // Only the newest unfinished answer counts. If job 5 declines and job 9 then accepts, the query
  // looks at job 9 and yields 0, so the meeting is announced again.
  c.rsvp_declining = st.column_int64(15) != 0;
  c.deleting = st.column_int64(16) != 0;
  c.ical_uid = text_at(st, 17);
  // True for the primary calendar, for the owner role and also when no role is stored.
  c.mine = st.column_int64(18) != 0;
  return c;
}

// Whether `text` is an integer of the hidden-calendar list: a JSON integer within 64 bits or
// a decimal text with an optional sign.
std::optional<std::int64_t> calendar_id_of(const nlohmann::json& value) {
  if (value.is_number_integer()) return contract::json_i64(value);
  if (value.is_string()) return base::parse_decimal_i64(value.get<std::string>());
  return std::nullopt;
}

// Either part of a key: 1 to 18 characters of digits and '-', read as a signed integer.
std::optional<std::int64_t> key_part(std::string_view part) {
  // 18 digits stay below the 64-bit limit of about 9.2e18, so a part that passes here cannot
  // overflow.
  if (part.empty() || part.size() > 18) return std::nullopt;
  for (char ch : part) {
    if (!base::ascii_is_digit(ch) && ch != '-') return std::nullopt;
  }
  if (part.front() == '+') return std::nullopt;
  return base::parse_decimal_i64(part);
}

}  // namespace select_detail

using namespace select_detail;

// Collects a label for each guest worth naming, and their number. The user's own entry, rooms and
// other resources, and guests who declined are left out, so a meeting everyone else declined
// counts 0 guests.
std::pair<std::vector<std::string>, std::uint32_t> guests_of(
    const std::optional<std::string>& attendees_json) {
  std::vector<std::string> labels;
  if (!attendees_json) return {labels, 0};
  // The shared reader, as for the conference: a damaged stored text gives no guests.
  const auto doc = contract::parse_json(*attendees_json).value_or(nullptr);
  if (!doc.is_array()) return {labels, 0};
  for (const auto& one : doc) {
    if (!one.is_object()) continue;
    // Only a JSON true counts; a missing flag, a 1 or the text "true" is read as false.
    const auto is_true = [&](const char* name) {
      auto it = one.find(name);
      return it != one.end() && it->is_boolean() && it->get<bool>();
    };
    if (is_true("self") || is_true("resource")) continue;
    if (auto status = one.find("status"); status != one.end() && status->is_string() &&
                                          trim_copy(status->get<std::string>()) == "declined") {
      continue;
    }
    std::string label;
    if (auto name = one.find("name"); name != one.end() && name->is_string()) {
      label = trim_copy(name->get<std::string>());
    }
    // A missing or blank name falls back to the part of the mail address before the '@'. Without
    // an '@', find() gives npos and substr() keeps the whole text. A guest with neither is not
    // counted.
    if (label.empty()) {
      if (auto email = one.find("email"); email != one.end() && email->is_string()) {
        label = trim_copy(email->get<std::string>());
        label = label.substr(0, label.find('@'));
      }
    }
    if (!label.empty()) labels.push_back(std::move(label));
  }
  // The count is taken before the labels are moved out, and clamped so that narrowing to 32 bits
  // cannot wrap.
  const auto count = static_cast<std::uint32_t>(
      std::min<std::size_t>(labels.size(), std::numeric_limits<std::uint32_t>::max()));
  return {std::move(labels), count};
}

// The window excludes `from` and includes `to`. Rows come by start and then by id, at most
// kCandidateLimit of them; preview() relies on that order.
std::expected<std::vector<Candidate>, ApiError> candidates(const store::Connection& conn,
                                                           TimeMs from, TimeMs to) {
  ORVEL_TRY(auto st, MeetingSql::query(conn, kCandidateSql, from, to, kCandidateLimit));
  std::vector<Candidate> out;
  for (;;) {
    ORVEL_TRY(bool row, MeetingSql::step(st));
    if (!row) break;
    out.push_back(read_row(st));
  }
  return out;
}

// Looks up the start first and then reuses the candidate query, so its filters hold here too: an
// all-day event, one on an unselected calendar or one of an account being removed yields nothing.
std::expected<std::optional<Candidate>, ApiError> candidate(const store::Connection& conn,
                                                            std::int64_t event_id) {
  ORVEL_TRY(
      auto start,
      MeetingSql::one_int(conn, "SELECT starts_at FROM v_calendar_event WHERE id = ?1", event_id));
  if (!start) return std::nullopt;
  // The smallest start has no moment before it: the window stays empty there.
  ORVEL_TRY(auto list, candidates(conn, base::sat_sub(*start, std::int64_t{1}), *start));
  for (auto& c : list) {
    if (c.event_id == event_id) return std::move(c);
  }
  return std::nullopt;
}

// Reads the settings that silence reminders as a whole, by calendar and by account.
std::expected<Gate, ApiError> gate(const store::Connection& conn) {
  Gate g;
  ORVEL_TRY(auto reminders, settings::effective(conn, "calendar.meetingReminder", std::nullopt));
  // Only an explicit false of the reminder setting decides here. In any other case the general
  // notification switch does, and a value there that is not a boolean counts as on.
  if (reminders.is_boolean() && !reminders.get<bool>()) {
    g.enabled = false;
  } else {
    ORVEL_TRY(auto enabled, settings::effective(conn, "notifications.enabled", std::nullopt));
    g.enabled = enabled.is_boolean() ? enabled.get<bool>() : true;
  }
  ORVEL_TRY(auto hidden, settings::effective(conn, "calendar.hiddenCalendars", std::nullopt));
  if (hidden.is_array()) {
    for (const auto& one : hidden) {
      // Entries that are no valid id are skipped, so one bad entry does not void the rest of the
      // list.
      if (auto id = calendar_id_of(one)) g.hidden_calendars.insert(*id);
    }
  }
  ORVEL_TRY(auto st,
            MeetingSql::query(conn, "SELECT id FROM v_account WHERE status != 'removing'"));
  // The ids are gathered first, so the settings lookups run after the account rows have been read
  // through.
  std::vector<std::int64_t> accounts;
  for (;;) {
    ORVEL_TRY(bool row, MeetingSql::step(st));
    if (!row) break;
    accounts.push_back(st.column_int64(0));
  }
  for (std::int64_t account : accounts) {
    ORVEL_TRY(auto on, settings::effective(conn, "notifications.enabled", account));
    // Muting needs a stored false; an account with any other value keeps its reminders.
    if (on.is_boolean() && !on.get<bool>()) g.muted_accounts.insert(account);
  }
  return g;
}

// The first matching reason wins. An empty result means that the event itself may be announced;
// time, gate and dismissals are left to the callers.
std::optional<SkipReason> skip_reason(const Candidate& c) {
  if (c.status == "cancelled") return SkipReason::kCancelled;
  // The stored answer and a decline still waiting to be sent count alike.
  if ((c.my_partstat && base::ascii_iequals(*c.my_partstat, "declined")) || c.rsvp_declining) {
    return SkipReason::kDeclined;
  }
  if (c.deleting) return SkipReason::kDeleting;
  if (!c.mine) return SkipReason::kNotMine;
  for (std::string_view kind : {"birthday", "focusTime", "outOfOffice", "workingLocation"}) {
    if (c.event_type == kind) return SkipReason::kNotAMeeting;
  }
  // An event without a link or guests is taken as the user's own time. Omitted attendees mean the
  // guest list is incomplete, so a count of 0 proves nothing and the event stays.
  if (!c.join_link && c.guest_count == 0 && !c.attendees_omitted) return SkipReason::kSolo;
  return std::nullopt;
}

// Returns a pointer into `list`, or null when nothing is due, so the list must outlive the result.
const Candidate* pick(std::span<const Candidate> list, TimeMs now, const Gate& gate,
                      const std::set<std::string>& dismissed) {
  if (!gate.enabled) return nullptr;
  std::map<std::pair<std::string, TimeMs>, const Candidate*> groups;
  for (const auto& c : list) {
    const TimeMs longest = base::sat_add(c.starts_at, kLongestMs);
    // A missing end, or one not after the start, is replaced by the longest span, and a later end
    // is cut to it. An event stored with a length of days therefore does not hold the reminder
    // that long.
    const TimeMs limit =
        c.ends_at && *c.ends_at > c.starts_at ? std::min(*c.ends_at, longest) : longest;
    // An event is due from kLeadMs before its start, inclusive, up to its limit, exclusive.
    if (!(base::sat_sub(c.starts_at, kLeadMs) <= now && now < limit)) continue;
    if (skip_reason(c) || gate.hidden_calendars.contains(c.calendar_id) ||
        gate.muted_accounts.contains(c.account_id)) {
      continue;
    }
    // Copies of one meeting on several calendars share the iCalendar UID and collapse into one
    // group. The start is part of the map key, which keeps the occurrences of a series apart.
    // Without a UID the event forms its own group.
    std::string group =
        c.ical_uid && !c.ical_uid->empty() ? *c.ical_uid : "e" + std::to_string(c.event_id);
    auto [it, fresh] = groups.try_emplace({std::move(group), c.starts_at}, &c);
    // The smallest event id stands for the group, whatever the order of the list, so the
    // reminder's key stays the same between refreshes.
    if (!fresh && c.event_id < it->second->event_id) it->second = &c;
  }
  const Candidate* best = nullptr;
  for (const auto& [group, c] : groups) {
    // Dismissals are checked after the grouping on purpose. If events 4 and 9 are copies, 4 stands
    // for both and its dismissal hides both; checked in the loop above, it would only make 9 pop
    // up next.
    if (dismissed.contains(key_of(c->event_id, c->starts_at))) continue;
    // The map is ordered by UID, not by time, so each group is compared: the earliest start wins,
    // then the smaller id.
    if (!best || c->starts_at < best->starts_at ||
        (c->starts_at == best->starts_at && c->event_id < best->event_id)) {
      best = c;
    }
  }
  return best;
}

MeetingReminder reminder_of(const Candidate& c) {
  MeetingReminder r;
  r.key = key_of(c.event_id, c.starts_at);
  r.event_id = contract::ids::EventId(c.event_id);
  r.account_id = contract::ids::AccountId(c.account_id);
  r.title = c.title;
  r.starts_at = c.starts_at;
  r.ends_at = c.ends_at;
  r.location = c.location;
  if (c.join_link) r.video = c.join_link->kind;
  // At most three names are carried while the count stays complete: five guests give three names
  // and a count of 5.
  r.guests.assign(c.guests.begin(), c.guests.begin() + std::min<std::size_t>(3, c.guests.size()));
  r.guest_count = c.guest_count;
  r.preview = false;
  return r;
}

// Shows a real event as if it were about to start: the start moves to kLeadMs from now and the
// length is kept.
MeetingReminder preview_of(const Candidate& c, TimeMs now) {
  MeetingReminder r = reminder_of(c);
  r.key = "preview";
  r.preview = true;
  r.starts_at = base::sat_add(now, kLeadMs);
  if (c.ends_at) {
    // The length in unsigned arithmetic: a stored end far from the start must not overflow.
    const auto length =
        static_cast<std::uint64_t>(*c.ends_at) - static_cast<std::uint64_t>(c.starts_at);
    const auto room = static_cast<std::uint64_t>(std::numeric_limits<TimeMs>::max()) -
                      static_cast<std::uint64_t>(r.starts_at);
    // Tested before the length is used, because an end before the start wraps to a huge value.
    // Such an event gets a length of zero.
    if (*c.ends_at < c.starts_at) {
      r.ends_at = r.starts_at;
    } else {
      // An end that would pass the largest time is set to that largest time.
      r.ends_at = length > room ? std::numeric_limits<TimeMs>::max()
                                : r.starts_at + static_cast<TimeMs>(length);
    }
  }
  return r;
}

MeetingReminder sample_preview(TimeMs now) {
  MeetingReminder r;
  r.key = "preview";
  r.starts_at = base::sat_add(now, kLeadMs);
  r.ends_at = base::sat_add(now, TimeMs{1'860'000});
  r.video = VideoKind::kMeet;
  r.preview = true;
  return r;
}

// Event 7 starting at 5000 gives "e7@5000". As the start is part of the key, an event moved to
// another time gets a new key, and an earlier dismissal no longer hides it.
std::string key_of(std::int64_t event_id, TimeMs starts_at) {
  return "e" + std::to_string(event_id) + "@" + std::to_string(starts_at);
}

// Reverses key_of(): "e7@5000" gives 7 and 5000. The split is at the first '@'; a second one would
// land in the start part, where key_part() refuses it.
std::optional<std::pair<std::int64_t, TimeMs>> parse_key(std::string_view key) {
  if (!key.starts_with('e')) return std::nullopt;
  key.remove_prefix(1);
  const auto at = key.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto id = key_part(key.substr(0, at));
  auto start = key_part(key.substr(at + 1));
  if (!id || !start) return std::nullopt;
  return std::pair{*id, *start};
}

std::string calendar_route(std::int64_t event_id, TimeMs starts_at, const date::time_zone* zone) {
  constexpr TimeMs kEarliest = base::kEarliestCalendarMs;
  constexpr TimeMs kLatest = base::kLatestCalendarMs;
  const std::string event = "e" + std::to_string(event_id);
  // Outside the supported range, or without a time zone, no date is worked out and the route names
  // the event alone.
  if (starts_at < kEarliest || starts_at > kLatest || zone == nullptr) {
    return "/calendar?event=" + event;
  }
  const date::sys_time<std::chrono::milliseconds> instant{std::chrono::milliseconds(starts_at)};
  // The day is that of the user's zone: an event at 23:30 UTC belongs to the next day where local
  // time is an hour ahead.
  const auto local = zone->to_local(instant);
  // floor rounds down even before 1970, so 1 ms before the epoch falls on 1969-12-31; truncation
  // would give 1970-01-01.
  const date::year_month_day day{date::floor<date::days>(local)};
  const int year = static_cast<int>(day.year());
  char buf[32];
  // Years beyond four digits or below zero get a sign and six digits, so 12345 becomes +012345.
  // The sign is printed by itself, hence the negated year.
  if (year < 0 || year > 9999) {
    std::snprintf(buf, sizeof buf, "%c%06d-%02u-%02u", year < 0 ? '-' : '+',
                  year < 0 ? -year : year, static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
  } else {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", year, static_cast<unsigned>(day.month()),
                  static_cast<unsigned>(day.day()));
  }
  return "/calendar?date=" + std::string(buf) + "&event=" + event;
}

}  // namespace orvel::runtime::meeting
