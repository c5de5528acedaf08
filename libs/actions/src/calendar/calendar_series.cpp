// Changes of events and recurring series in the provider's terms: the forward patch as a
// provider patch, the new series that a change of "this and following" starts, and the
// local series rows after a repeat rule changed at Google.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "calendar/calendar_internal.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/base/ascii.h"
#include "orvel/base/saturating.h"
#include "orvel/core/rrule.h"
#include "orvel/sync/calendar_rows.h"
#include "stmt.h"

namespace orvel::actions::calendar_screen {

namespace {

namespace cd = calendar_detail;
namespace rows = sync::calendar_rows;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::ascii_iequals(s.substr(0, prefix.size()), prefix);
}

std::vector<std::string_view> split_parts(std::string_view value) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto semi = value.find(';', start);
    out.push_back(value.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) return out;
    start = semi + 1;
  }
}

// COUNT of the first RRULE line that has one.
std::optional<std::uint64_t> rule_count(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    if (!starts_with_ci(line, "RRULE:")) continue;
    for (auto part : split_parts(std::string_view(line).substr(6))) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos || !base::ascii_iequals(part.substr(0, eq), "COUNT")) {
        continue;
      }
      std::string_view digits = part.substr(eq + 1);
      if (digits.starts_with('+')) digits.remove_prefix(1);
      std::uint32_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return n;
    }
  }
  return std::nullopt;
}

// Occurrence starts in [from, to), counted up to `cap`. The expansion answers at most 1000
// moments and walks at most 50000 periods (of a day at the least) per call, so the window is
// walked in pieces of both: a long or sparse series must not look shorter than it is.
std::optional<std::uint64_t> starts_before(const std::vector<std::string>& lines,
                                           core::rrule::SeriesAnchor anchor, std::int64_t to,
                                           std::uint64_t cap) {
  constexpr std::size_t kPiece = 1000;
  constexpr std::int64_t kSpan = 40'000 * 86'400'000LL;  // days, well inside the period bound
  anchor.duration = 1;  // only starts matter: an occurrence touches a window it starts in
  // The expansion knows no moment past the year 9999: the walk stops there (a series that
  // starts later still asks once, and cannot be counted).
  constexpr std::int64_t kYear10000 = 253'402'300'800'000;
  std::int64_t cursor = anchor.starts_at.value();
  to = std::min(to, std::max(kYear10000, base::sat_add(cursor, std::int64_t{1})));
  std::uint64_t count = 0;
  while (cursor < to && count < cap) {
    const std::int64_t end = base::sat_sub(to, cursor) > kSpan ? cursor + kSpan : to;
    auto starts =
        core::rrule::expand(lines, anchor, contract::wire::Ts(cursor), contract::wire::Ts(end));
    if (!starts) return std::nullopt;
    for (const auto& s : *starts) count += s.value() >= cursor ? 1 : 0;
    if (starts->size() < kPiece) {
      cursor = end;
      continue;
    }
    const std::int64_t next = starts->back().value() + 1;
    if (next <= cursor) return std::nullopt;
    cursor = next;
  }
  return count;
}

// The master's lines for the new series: every COUNT of an RRULE line replaced by what is
// left of it (none when nothing is known to be left), EXDATE lines kept only when asked.
std::vector<std::string> rewrite_count(const std::vector<std::string>& lines,
                                       std::optional<std::uint64_t> remaining, bool keep_exdates) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (starts_with_ci(line, "RRULE:")) {
      std::string rule = "RRULE:";
      bool first = true;
      for (auto part : split_parts(std::string_view(line).substr(6))) {
        if (starts_with_ci(part, "COUNT=")) continue;
        if (!first) rule.push_back(';');
        rule.append(part);
        first = false;
      }
      if (remaining) {
        if (!first) rule.push_back(';');
        rule += "COUNT=" + std::to_string(*remaining);
      }
      out.push_back(std::move(rule));
    } else if (!starts_with_ci(line, "EXDATE") || keep_exdates) {
      out.push_back(line);
    }
  }
  return out;
}

kp::ConferenceChange conference_of(const Json& v) {
  kp::ConferenceChange c;
  if (v.is_string() && v.get<std::string>() == "meet") {
    c.op = kp::ConferenceChange::Op::kMeet;
  } else if (const Json* url = cd::member(v, "url"); url && url->is_string()) {
    c.op = kp::ConferenceChange::Op::kLink;
    c.link = url->get<std::string>();
  } else {
    c.op = kp::ConferenceChange::Op::kRemove;
  }
  return c;
}

kp::Change<std::string> text_change(const Json& patch, std::string_view key) {
  const Json* v = cd::member(patch, key);
  if (!v) return kp::Change<std::string>::keep();
  if (v->is_string() && !v->get<std::string>().empty()) {
    return kp::Change<std::string>::set(v->get<std::string>());
  }
  return kp::Change<std::string>::clear();
}

std::optional<std::vector<csync::EventReminder>> reminders_of(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<csync::EventReminder> out;
  for (const auto& r : v) out.push_back(cd::reminder_of(r));
  return out;
}

}  // namespace

kp::EventPatch event_patch_of(const Json& patch, const kp::RemoteEvent* current) {
  kp::EventPatch out;
  if (!patch.is_object()) return out;
  if (const Json* t = cd::member(patch, "title"); t && t->is_string()) {
    out.title = t->get<std::string>();
  }
  if (const Json* times = cd::member(patch, "times")) {
    kp::EventTimes t;
    const Json* shift = cd::member(patch, "shift");
    if (shift && current) {
      // A delta read from the payload stops at the end of 64 bits: a time moved out of the
      // calendar's span stays out of it, where the provider refuses it, never wrapping back in.
      t.starts_at = base::sat_add(current->starts_at, cd::integer(*shift, "start").value_or(0));
      if (current->ends_at) {
        t.ends_at = std::max(
            t.starts_at, base::sat_add(*current->ends_at, cd::integer(*shift, "end").value_or(0)));
      } else {
        t.ends_at = t.starts_at;
      }
    } else {
      t.starts_at = cd::integer(*times, "startsAt").value_or(0);
      t.ends_at = cd::integer(*times, "endsAt").value_or(0);
    }
    t.all_day = cd::is_true(*times, "allDay");
    if (const Json* z = cd::member(*times, "timeZone"); z && z->is_string()) {
      t.time_zone = z->get<std::string>();
    }
    out.times = std::move(t);
  }
  out.location = text_change(patch, "location");
  out.description = text_change(patch, "description");
  if (patch.contains("recurrence")) out.recurrence = cd::texts(patch, "recurrence");
  if (const Json* r = cd::member(patch, "reminders")) {
    if (r->is_null()) {
      out.reminders = kp::Change<std::vector<csync::EventReminder>>::clear();
    } else {
      out.reminders = kp::Change<std::vector<csync::EventReminder>>::set(
          reminders_of(*r).value_or(std::vector<csync::EventReminder>{}));
    }
  }
  if (const Json* c = cd::member(patch, "conference")) out.conference = conference_of(*c);
  if (const Json* g = cd::member(patch, "attendees")) out.attendees = cd::guests_of(*g);
  if (auto t = cd::boolean(patch, "transparent")) out.free = *t;
  return out;
}

RemainingCount remaining_count(const kp::RemoteEvent& master, std::int64_t instance) {
  RemainingCount out;
  const auto count = rule_count(master.recurrence);
  if (!count) return out;
  out.has_count = true;
  // Counted on the rule without its COUNT: a counted walk starts at the first period each
  // time and gives up after the expansion's period bound, so a series longer than that
  // (137 years of days) would count short and the new series would run past the old end.
  // The first COUNT occurrences are the same either way. A COUNT beside an UNTIL stays, so
  // the expansion refuses it as before.
  std::vector<std::string> lines;
  for (const auto& l : master.recurrence) {
    if (starts_with_ci(l, "EXDATE")) continue;
    const bool until = starts_with_ci(l, "RRULE:") &&
                       std::ranges::any_of(split_parts(std::string_view(l).substr(6)),
                                           [](auto p) { return starts_with_ci(p, "UNTIL="); });
    lines.push_back(until ? l : rewrite_count({l}, std::nullopt, true).front());
  }
  core::rrule::SeriesAnchor anchor;
  anchor.time_zone = master.time_zone;
  anchor.starts_at = contract::wire::Ts(master.starts_at);
  anchor.all_day = master.all_day;
  auto used = starts_before(lines, anchor, instance, *count);
  if (!used) return out;
  if (*used >= *count) {
    out.exhausted = true;
  } else {
    out.remaining = *count - *used;
  }
  return out;
}

kp::NewEvent split_series(const kp::RemoteEvent& master, const Json& payload) {
  kp::NewEvent e;
  static const Json kNull;
  const Json* patch_ptr = cd::member(payload, "patch");
  const Json& patch = patch_ptr ? *patch_ptr : kNull;
  const Json* times = cd::member(patch, "times");
  const std::int64_t instance = cd::integer(payload, "instanceStart").value_or(master.starts_at);
  // The server's times can sit at either end of 64 bits: the length stops there.
  const std::int64_t duration =
      master.ends_at ? base::sat_sub(*master.ends_at, master.starts_at) : 0;
  std::optional<std::int64_t> start = times ? cd::integer(*times, "startsAt") : std::nullopt;
  std::optional<std::int64_t> end = times ? cd::integer(*times, "endsAt") : std::nullopt;
  e.starts_at = start.value_or(instance);
  e.ends_at = std::max(e.starts_at, end.value_or(base::sat_add(instance, duration)));
  const std::optional<bool> all_day = times ? cd::boolean(*times, "allDay") : std::nullopt;
  e.all_day = all_day.value_or(master.all_day);
  if (!e.all_day) {
    const Json* z = times ? cd::member(*times, "timeZone") : nullptr;
    e.time_zone =
        z && z->is_string() ? std::optional<std::string>(z->get<std::string>()) : master.time_zone;
  }
  const Json* title = cd::member(patch, "title");
  e.title = title && title->is_string() ? title->get<std::string>() : master.title;
  auto text_or = [&](std::string_view key, const std::optional<std::string>& fallback) {
    const Json* v = cd::member(patch, key);
    if (!v) return fallback;
    return v->is_string() && !v->get<std::string>().empty()
               ? std::optional<std::string>(v->get<std::string>())
               : std::nullopt;
  };
  e.location = text_or("location", master.location);
  e.description = text_or("description", master.description);
  if (const Json* g = cd::member(patch, "attendees")) {
    e.attendees = cd::guests_of(*g);
  } else {
    for (const auto& a : master.attendees) {
      if (a.organizer || a.self) continue;
      e.attendees.push_back({a.email, a.name, a.optional});
    }
  }
  if (patch.is_object() && patch.contains("recurrence")) {
    e.recurrence = cd::texts(patch, "recurrence");
  } else {
    const auto left = remaining_count(master, instance);
    const bool keep_exdates = e.starts_at == instance && e.all_day == master.all_day;
    e.recurrence = rewrite_count(master.recurrence, left.remaining, keep_exdates);
  }
  if (const Json* r = cd::member(patch, "reminders")) {
    e.reminders = reminders_of(*r);
  } else {
    e.reminders = master.reminders;
  }
  if (const Json* c = cd::member(patch, "conference")) {
    if (c->is_string() && c->get<std::string>() == "meet") {
      e.conference = csync::ConferenceMeet{};
    } else if (const Json* url = cd::member(*c, "url"); url && url->is_string()) {
      e.conference = csync::ConferenceUrl{url->get<std::string>()};
    }
  } else if (master.video_link) {
    if (master.video_link->starts_with(kMeetPrefix)) {
      e.conference = csync::ConferenceMeet{};
    } else {
      e.conference = csync::ConferenceUrl{*master.video_link};
    }
  }
  const auto transparent = cd::boolean(patch, "transparent");
  e.free = transparent.value_or(master.free);
  e.send_updates = send_of(payload);
  return e;
}

Result<bool> split_inserted(const store::Connection& conn, std::int64_t job) {
  // A payload that does not read is no split (guarded with CASE, not AND).
  ORVEL_TRY(auto yes,
            sqlx::one_int(conn,
                          "SELECT EXISTS(SELECT 1 FROM remote_job WHERE id = ?1 AND kind = "
                          "'event_patch'\n           AND CASE WHEN json_valid(payload_json) THEN "
                          "json_extract(payload_json, '$.op') = 'split' AND "
                          "COALESCE(json_extract(payload_json, '$.createdId'), '') <> '' ELSE 0 "
                          "END)",
                          job));
  return yes.value_or(0) != 0;
}

namespace {

Result<std::optional<std::string>> master_json_of(const store::Connection& conn, std::int64_t event,
                                                  std::optional<std::int64_t> start) {
  return sqlx::one_text(
      conn,
      "SELECT json_object('startsAt', COALESCE(?2, starts_at), 'endsAt', COALESCE(?2, "
      "starts_at) + COALESCE(ends_at - starts_at, 0),\n                            'allDay', "
      "json(CASE WHEN all_day THEN 'true' ELSE 'false' END), 'timeZone', start_tz)\n         FROM "
      "v_calendar_event WHERE id = ?1 AND starts_at IS NOT NULL",
      event, start);
}

}  // namespace

Result<void> apply_series_change(store::WriteTx& tx, std::int64_t account, const Json& payload,
                                 const std::vector<std::string>& lines) {
  const auto& conn = tx.conn();
  ORVEL_TRY(auto calendar, sqlx::one_int(conn,
                                         "SELECT id FROM v_calendar WHERE account_id = ?1 AND "
                                         "remote_id = ?2",
                                         account, cd::text(payload, "calendar")));
  if (!calendar) return {};
  const std::int64_t event = cd::integer(payload, "eventId").value_or(0);
  const std::string master = cd::text(payload, "master");
  const bool all = cd::text(payload, "scope") == "all";
  const std::string lines_json = Json(lines).dump();
  if (!master.empty()) {
    if (!all) return {};
    if (lines.empty()) {
      ORVEL_TRY_VOID_MAP(rows::delete_series(conn, *calendar, master), db::sql);
      return {};
    }
    // A stored master that does not read, or whose start is no whole number, has no start:
    // the first occurrence's is used (read as a number, a text would move the master to 1970).
    ORVEL_TRY(auto stored,
              sqlx::one_int(conn,
                            "SELECT CASE WHEN json_valid(master_json) THEN CASE WHEN "
                            "json_type(master_json, '$.startsAt') = 'integer' THEN "
                            "json_extract(master_json, '$.startsAt') END END FROM "
                            "v_calendar_series WHERE calendar_id = ?1 AND remote_id = ?2",
                            *calendar, master));
    std::optional<std::int64_t> start = stored;
    if (!start) {
      ORVEL_TRY(start,
                sqlx::one_int(conn,
                              "SELECT MIN(starts_at) FROM v_calendar_event WHERE calendar_id "
                              "= ?1 AND recurring_event_id = ?2",
                              *calendar, master));
    }
    ORVEL_TRY(auto master_json, master_json_of(conn, event, start));
    if (!master_json) return {};
    ORVEL_TRY_VOID_MAP(
        rows::put_series_rules(conn, *calendar, master, lines_json, *master_json, tx.now()),
        db::sql);
    if (!start) return {};
    ORVEL_TRY(auto length, sqlx::one_int(conn,
                                         "SELECT COALESCE(ends_at - starts_at, 0) FROM "
                                         "v_calendar_event WHERE id = ?1",
                                         event));
    ORVEL_TRY_VOID_MAP(rows::copy_as_master(conn, event, master, *start, length.value_or(0)),
                       db::sql);
    ORVEL_TRY_VOID_MAP(rows::delete_occurrences(conn, *calendar, master), db::sql);
    return {};
  }
  if (lines.empty()) return {};
  ORVEL_TRY(auto master_json, master_json_of(conn, event, std::nullopt));
  if (!master_json) return {};
  ORVEL_TRY_VOID_MAP(rows::make_series(conn, *calendar, event, lines_json, *master_json, tx.now()),
                     db::sql);
  return {};
}

}  // namespace orvel::actions::calendar_screen
