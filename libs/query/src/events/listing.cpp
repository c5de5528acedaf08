// The Calendar screen's range: stored events with the owner's queued changes, occurrences
// of recurring series beyond what the provider synchronised (expanded here from the stored
// rules), creations still queued, and the AI's proposals; one list sorted by start.
#include <algorithm>
#include <string>
#include <utility>

#include "../db.h"
#include "event_rows.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/core/rrule.h"

namespace orvel::query::events {

namespace {

using contract::error::ErrorCode;

// One more row than an answer holds, so that a full range is seen as full.
constexpr int kListedRows = 3001;
// Applied by run after all sources are merged and sorted, so what falls off is the latest starts,
// whichever source they came from.
constexpr std::size_t kListedEvents = 3000;

// ?1 is the end of the range and ?2 its start. For the range 100 to 200, an event from 50 to 100
// is out, one from 100 to 100 is in through the second test, and one starting at 200 is out. A
// missing end counts as the start.
constexpr std::string_view kRangeCondition =
    " AND e.starts_at IS NOT NULL AND e.starts_at < ?1\n"
    "AND (COALESCE(e.ends_at, e.starts_at) > ?2 OR e.starts_at >= ?2)";

// series_rows reads these columns by position, so a change here must be made there too. The first
// subquery finds the stored row of the series itself, the second its latest stored occurrence. The
// text stops at WHERE for the caller's conditions.
constexpr std::string_view kSeriesHead =
    "SELECT s.remote_id, s.recurrence_json, s.master_json, c.sync_from, c.sync_to,\n"
    "(SELECT x.id FROM v_calendar_event x WHERE x.calendar_id = s.calendar_id AND x.remote_id = "
    "s.remote_id),\n"
    "(SELECT x.id FROM v_calendar_event x WHERE x.calendar_id = s.calendar_id AND "
    "x.recurring_event_id = s.remote_id\n"
    "AND x.remote_id <> s.remote_id ORDER BY x.starts_at DESC LIMIT 1)\n"
    "FROM v_calendar_series s JOIN v_calendar c ON c.id = s.calendar_id\n"
    "WHERE ";

// Start included, end excluded; a span whose start isn't below its end is empty.
struct Span {
  Ts start = 0;
  Ts end = 0;
};

// " AND <column> IN (1,2)"; an empty list matches nothing.
std::string calendar_condition(std::string_view column,
                               const std::optional<std::vector<contract::ids::CalendarId>>& ids) {
  // No list means no restriction, unlike an empty list.
  if (!ids) return {};
  std::string out = " AND ";
  out.append(column).append(" IN (");
  // IN (NULL) is never true in SQL, so no row passes.
  if (ids->empty()) out += "NULL";
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*ids)[i].value());
  }
  out += ')';
  return out;
}

// The master summary stays JSON null when none is stored. At least one of the two ids is needed
// for expand to have a template.
struct SeriesRow {
  std::vector<std::string> lines;
  nlohmann::json master;
  std::optional<Ts> sync_from;
  std::optional<Ts> sync_to;
  std::optional<std::int64_t> master_id;
  std::optional<std::int64_t> latest_id;
};

// How the series runs: from its stored master summary, else from the master row.
struct SeriesTiming {
  Ts start = 0;
  Ts duration = 0;
  bool all_day = false;
  std::optional<std::string> zone;
};

// The template row may be a mere occurrence. Its own times may anchor the series only when
// master_id is set, as an occurrence's start isn't where the rule begins; without a summary or
// master row there is no timing and expand skips the series.
std::optional<SeriesTiming> series_timing(const SeriesRow& series, const EventRow& template_row) {
  SeriesTiming t;
  Ts end = 0;
  // The key is tested first because operator[] on a const JSON object requires it to exist.
  const auto master_start = series.master.is_object() && series.master.contains("startsAt")
                                ? json_i64(series.master["startsAt"])
                                : std::nullopt;
  if (master_start) {
    t.start = *master_start;
    const auto ends = series.master.find("endsAt");
    // A missing or unreadable end makes the occurrences zero-length.
    end = ends != series.master.end() ? json_i64(*ends).value_or(t.start) : t.start;
    const auto all_day = series.master.find("allDay");
    t.all_day = all_day != series.master.end() && all_day->is_boolean() && all_day->get<bool>();
    const auto zone = series.master.find("timeZone");
    t.zone = zone != series.master.end() && zone->is_string()
                 ? std::optional<std::string>(zone->get<std::string>())
                 : template_row.calendar_time_zone;
  } else if (series.master_id && template_row.starts_at) {
    t.start = *template_row.starts_at;
    end = template_row.ends_at.value_or(t.start);
    t.all_day = template_row.all_day;
    t.zone = template_row.start_tz ? template_row.start_tz : template_row.calendar_time_zone;
  } else {
    return std::nullopt;
  }
  // Stored summaries may run from before 1970 to the end of time: the length stops there.
  t.duration = std::max<Ts>(0, base::sat_sub(end, t.start));
  return t;
}

// Serves one query: run moves the collected events out at the end. The constructor keeps
// references, so the connection, filter and input must outlive the object.
class Listing {
 public:
  Listing(const store::Connection& conn, const store::AccountFilter& filter,
          const CalendarEventsInput& input, Ts now)
      : conn_(conn),
        filter_(filter),
        input_(input),
        from_(input.from.value()),
        to_(input.to.value()),
        window_(synced_window(conn, now)),
        now_(now) {}

  ApiResult<CalendarEventsOutput> run() {
    // Must come first: the steps below consult queued_ to hide deleted events and to show waiting
    // edits.
    ORVEL_TRY(queued_, queued_changes(conn_));
    ORVEL_TRY_VOID(stored_events());
    ORVEL_TRY_VOID(series_occurrences());
    // Queued creations appear only when the caller didn't choose calendars.
    if (!input_.calendar_ids) {
      ORVEL_TRY(auto created, queued_creations(conn_, filter_, from_, to_, now_));
      append(std::move(created));
    }
    if (input_.include_ai.value_or(false)) {
      // Proposals are limited to the synchronised window. With a window of 0 to 100 and a range of
      // 150 to 200, start is 150 and end 100, so nothing is asked for.
      const Ts start = std::max(from_, window_.first);
      const Ts end = std::min(to_, window_.second);
      if (start < end) {
        ORVEL_TRY(auto proposed, ai_events(conn_, filter_, start, end, std::nullopt));
        append(std::move(proposed));
      }
    }
    // Equal starts are ordered by key, compared as text, so the merged order doesn't depend on
    // which source came first.
    std::stable_sort(out_.begin(), out_.end(), [](const CalendarEvent& a, const CalendarEvent& b) {
      if (a.starts_at != b.starts_at) return a.starts_at < b.starts_at;
      return a.key < b.key;
    });
    if (out_.size() > kListedEvents) out_.resize(kListedEvents);
    return CalendarEventsOutput{std::move(out_), contract::wire::Ts(window_.first),
                                contract::wire::Ts(window_.second)};
  }

 private:
  void append(std::vector<CalendarEvent> events) {
    for (auto& e : events) out_.push_back(std::move(e));
  }

  ApiResult<void> stored_events() {
    std::string sql = "SELECT ";
    sql.append(kEventColumns).append(" ").append(kEventTables).append(" WHERE ");
    sql.append(filter_.clause("c.account_id")).append(kRangeCondition);
    sql.append(calendar_condition("e.calendar_id", input_.calendar_ids));
    sql.append(" ORDER BY e.starts_at, e.id LIMIT ").append(std::to_string(kListedRows));
    // Bound in the order of kRangeCondition: the end of the range is ?1, its start ?2.
    ORVEL_TRY_MAP(auto st, db::bound(conn_, sql, {to_, from_}, db::Prepare::kFresh), sql::sql_err);
    for (;;) {
      ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
      if (!row) break;
      const EventRow r = read_event_row(st);
      // The row is still stored until the provider's deletion arrives, but the owner already sees
      // the event gone.
      if (queued_.deletions.contains(r.id)) continue;
      // A series master stands for its occurrences and is never listed itself.
      if (r.recurring_event_id == r.remote_id) continue;
      ORVEL_TRY(auto event, event_from_row(conn_, r, queued_, people_));
      if (event) out_.push_back(std::move(*event));
    }
    return {};
  }

  ApiResult<std::vector<SeriesRow>> series_rows() {
    std::string sql(kSeriesHead);
    // A series without recurrence lines has nothing to expand.
    sql.append(filter_.clause("c.account_id")).append(" AND s.recurrence_json <> '[]'");
    sql.append(calendar_condition("s.calendar_id", input_.calendar_ids));
    ORVEL_TRY_MAP(auto st, conn_.prepare(sql), sql::sql_err);
    std::vector<SeriesRow> rows;
    for (;;) {
      ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
      if (!row) break;
      SeriesRow s;
      s.lines = json_lines(parse_json(st.column_text(1))).value_or(std::vector<std::string>{});
      if (auto master = db::opt_text(st, 2)) s.master = parse_json(*master);
      s.sync_from = db::opt_int(st, 3);
      s.sync_to = db::opt_int(st, 4);
      s.master_id = db::opt_int(st, 5);
      s.latest_id = db::opt_int(st, 6);
      rows.push_back(std::move(s));
    }
    return rows;
  }

  // Needs no account condition, because the id comes from series_rows, which already applied the
  // filter. An id without a row gives an empty optional, not an error.
  ApiResult<std::optional<EventRow>> template_row(std::int64_t id) {
    std::string sql = "SELECT ";
    sql.append(kEventColumns).append(" ").append(kEventTables).append(" WHERE e.id = ?1");
    ORVEL_TRY_MAP(auto st, db::bound(conn_, sql, {id}, db::Prepare::kFresh), sql::sql_err);
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) return std::optional<EventRow>{};
    return std::optional<EventRow>(read_event_row(st));
  }

  ApiResult<void> series_occurrences() {
    ORVEL_TRY(auto rows, series_rows());
    for (const auto& series : rows) ORVEL_TRY_VOID(expand(series));
    return {};
  }

  ApiResult<void> expand(const SeriesRow& series) {
    // The master row is the preferred template; the latest stored occurrence stands in when there
    // is none. A series with neither, or whose template waits for deletion, gets no computed
    // occurrences.
    const auto template_id = series.master_id ? series.master_id : series.latest_id;
    if (!template_id || queued_.deletions.contains(*template_id)) return {};
    const bool has_master = series.master_id.has_value();
    // Where the calendar has no recorded bound, the general synchronised window supplies it.
    const Span synced{series.sync_from.value_or(window_.first),
                      series.sync_to.value_or(window_.second)};
    std::vector<Span> windows;
    // With a master row the whole range is computed. Otherwise the synchronised span is left to
    // stored_events and only the parts before and after it are computed: for the range 0 to 100
    // and a span of 30 to 60, these are 0 to 30 and 60 to 100.
    if (has_master) {
      windows.push_back({from_, to_});
    } else {
      if (from_ < synced.start) windows.push_back({from_, std::min(synced.start, to_)});
      if (synced.end < to_) windows.push_back({std::max(from_, synced.end), to_});
      // Drops the empty windows that arise when the range itself is empty, which list allows with
      // from equal to to.
      std::erase_if(windows, [](const Span& w) { return w.start >= w.end; });
      if (windows.empty()) return {};
    }
    ORVEL_TRY(auto row, template_row(*template_id));
    if (!row) return {};
    const auto timing = series_timing(series, *row);
    if (!timing) return {};
    ORVEL_TRY(auto templ, event_from_row(conn_, *row, queued_, people_));
    if (!templ) return {};

    const core::rrule::SeriesAnchor anchor{timing->zone, contract::wire::Ts(timing->start),
                                           timing->duration, timing->all_day};
    std::vector<Ts> starts;
    for (const auto& w : windows) {
      const auto found = core::rrule::expand(series.lines, anchor, contract::wire::Ts(w.start),
                                             contract::wire::Ts(w.end));
      // A rule that can't be expanded ends this series' search without failing the listing; starts
      // already found are kept.
      if (!found) break;
      for (const auto s : *found) starts.push_back(s.value());
    }
    if (!has_master) {
      // Removes occurrences that touch the synchronised span, which reach into it from outside a
      // window. With a span of 100 to 200 and a length of 20, a start at 80 stays, as it ends at
      // 100, while 90 goes. The minimum length of 1 makes a zero-length occurrence at 100 count as
      // inside: 101 <= 100 is false, so it goes.
      const Ts length = std::max<Ts>(timing->duration, 1);
      std::erase_if(starts, [&](Ts s) {
        return !(s >= synced.end || base::sat_add(s, length) <= synced.start);
      });
    }
    // unique removes only neighbouring repeats, so the sort must come first. An occurrence found
    // through both windows would otherwise be listed twice under one key.
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    const auto recurrence = core::rrule::parse(series.lines);
    for (const Ts s : starts) {
      CalendarEvent occurrence = *templ;
      // Template id and start together identify an occurrence: template 12 at 5000 is "r12-5000".
      occurrence.key = "r" + std::to_string(*template_id) + "-" + std::to_string(s);
      // The copy carries the template's event id, which would make this occurrence pass for that
      // stored row.
      occurrence.event_id.reset();
      occurrence.starts_at = contract::wire::Ts(s);
      occurrence.ends_at = contract::wire::Ts(base::sat_add(s, timing->duration));
      occurrence.all_day = timing->all_day;
      occurrence.recurring = true;
      occurrence.recurrence = recurrence;
      occurrence.editable = false;
      occurrence.needs_answer = false;
      // Overwrites the value copied from the template: here pending says that the series has a
      // stored master row, not that an edit is queued.
      occurrence.pending = has_master;
      out_.push_back(std::move(occurrence));
    }
    return {};
  }

  // Held by reference, not owned; valid for the single call made by list.
  const store::Connection& conn_;
  const store::AccountFilter& filter_;
  const CalendarEventsInput& input_;
  const Ts from_;
  const Ts to_;
  const std::pair<Ts, Ts> window_;
  const Ts now_;
  QueuedChanges queued_;
  // Shared by stored_events and expand, so both pass the same cache to event_from_row.
  PersonCache people_;
  std::vector<CalendarEvent> out_;
};

}  // namespace

ApiResult<CalendarEventsOutput> list(const store::Connection& conn,
                                     const store::AccountFilter& filter,
                                     const CalendarEventsInput& input, Ts now) {
  // Only a reversed range is refused; an empty one, with equal ends, goes through.
  if (input.to < input.from) {
    return std::unexpected(
        ApiError(ErrorCode::kValidationFailed, "the range ends before it starts"));
  }
  return Listing(conn, filter, input, now).run();
}

}  // namespace orvel::query::events
