// Meetings the AI read out of mail and the owner has not confirmed, as Calendar screen
// entries beside the provider's events. One is hidden as soon as a provider event stands
// for it or its creation is queued.
#include <string>
#include <utility>

#include "../db.h"
#include "event_rows.h"
#include "orvel/base/expected.h"
#include "orvel/base/saturating.h"
#include "orvel/store/settings.h"

namespace orvel::query::events {

namespace {

namespace csync = contract::types::sync;

constexpr std::string_view kAiEventHead =
    "SELECT a.id, a.account_id,\n"
    "CASE WHEN EXISTS(SELECT 1 FROM v_message m WHERE m.conversation_id = a.thread_id AND "
    "m.deleted_at IS NULL)\n"
    "THEN a.thread_id END,\n"
    "a.title, a.starts_at, a.ends_at, a.all_day, a.location, a.notes\n"
    "FROM v_calendar_ai_event a WHERE a.status = 'proposed' AND ";

// Overlapping the window, and not yet confirmed, already in the calendar, or being created.
// A job whose payload SQLite cannot read is read as no creation, so one bad row cannot fail
// the list; one it reads (JSON5 too, as json_extract does) names its proposal.
constexpr std::string_view kAiEventWindow =
    " AND a.starts_at < ?1 AND COALESCE(a.ends_at, a.starts_at + 3600000) > ?2 AND "
    "NOT EXISTS(SELECT 1 FROM v_calendar_event x WHERE x.ai_event_id = a.id\n"
    "AND COALESCE(x.status, '') <> 'cancelled')\n"
    "AND NOT EXISTS(SELECT 1 FROM v_calendar_event x JOIN v_calendar k ON k.id = x.calendar_id\n"
    "JOIN v_conversation c ON c.remote_id = x.orvel_thread AND c.account_id = k.account_id\n"
    "WHERE COALESCE(x.status, '') <> 'cancelled'\n"
    "AND (c.id = a.thread_id\n"
    "OR c.id IN (SELECT s.thread_id FROM v_calendar_ai_event_source s WHERE s.ai_event_id = "
    "a.id)))\n"
    "AND NOT EXISTS(SELECT 1 FROM v_remote_job j WHERE j.kind = 'event_insert' AND j.state IN "
    "('pending', 'running')\n"
    "AND j.account_id = a.account_id AND json_extract(CASE WHEN json_valid(j.payload_json, 10) "
    "THEN "
    "j.payload_json END, '$.aiEventId') = a.id)"
    " ORDER BY a.starts_at, a.id";

constexpr std::string_view kAiEventOne = " AND a.id = ?1 ORDER BY a.starts_at, a.id";

constexpr std::string_view kSourceLettersSql =
    "SELECT message_id FROM v_calendar_ai_event_source WHERE ai_event_id = ?1 ORDER BY message_id";
constexpr std::string_view kLetterTextSql =
    "SELECT substr(COALESCE(text_plain, ''), 1, 65536) FROM v_message_body WHERE message_id = ?1";

// Only an explicit false or "off" turns the list off; other values, of any type, let it run.
bool calendar_ai_on(const store::Connection& conn) {
  const nlohmann::json enabled = store::settings::value(conn, "ai.enabled", std::nullopt);
  if (enabled.is_boolean() && !enabled.get<bool>()) return false;
  const nlohmann::json from_mail =
      store::settings::value(conn, "calendar.ai.fromMail", std::nullopt);
  return !(from_mail.is_string() && from_mail.get<std::string>() == "off");
}

// The conference of the place, else of the newest source letter that mentions one.
ApiResult<std::optional<EventConference>> ai_conference(const store::Connection& conn,
                                                        const std::optional<std::string>& location,
                                                        const std::vector<std::int64_t>& letters) {
  if (auto found = conference_of(std::nullopt, location, std::nullopt)) return found;
  for (auto it = letters.rbegin(); it != letters.rend(); ++it) {
    ORVEL_TRY_MAP(auto st, db::bound(conn, kLetterTextSql, {*it}), sql::sql_err);
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) continue;
    if (auto found = conference_of(std::nullopt, std::nullopt, st.column_text(0))) return found;
  }
  return std::optional<EventConference>{};
}

}  // namespace

ApiResult<std::vector<CalendarEvent>> ai_events(const store::Connection& conn,
                                                const store::AccountFilter& filter, Ts start,
                                                Ts end, std::optional<std::int64_t> id) {
  std::vector<CalendarEvent> out;
  if (!id && !calendar_ai_on(conn)) return out;
  std::string sql(kAiEventHead);
  sql.append(filter.clause("a.account_id")).append(id ? kAiEventOne : kAiEventWindow);
  std::vector<db::Param> params;
  if (id) {
    params = {*id};
  } else {
    params = {end, start};
  }
  ORVEL_TRY_MAP(auto st, db::bound(conn, sql, params, db::Prepare::kFresh), sql::sql_err);
  for (;;) {
    ORVEL_TRY_MAP(const bool row, st.step(), sql::sql_err);
    if (!row) break;
    CalendarEvent e;
    const std::int64_t ai_id = st.column_int64(0);
    e.key = "a" + std::to_string(ai_id);
    e.ai_event_id = contract::ids::AiEventId(ai_id);
    e.account_id = contract::ids::AccountId(st.column_int64(1));
    if (auto thread = db::opt_int(st, 2)) e.source_thread_id = contract::ids::ThreadId(*thread);
    e.title = st.column_text(3);
    const Ts starts = st.column_int64(4);
    e.all_day = st.column_int64(6) != 0;
    e.starts_at = contract::wire::Ts(starts);
    // A start at the far end of time (a backup can carry any number) ends there: the sum
    // would overflow.
    e.ends_at = contract::wire::Ts(
        db::opt_int(st, 5).value_or(base::sat_add(starts, e.all_day ? kDayMs : kHourMs)));
    const auto location = db::opt_text(st, 7);
    e.location = non_blank(location);
    e.description = non_blank(db::opt_text(st, 8));

    ORVEL_TRY_MAP(auto sources, db::bound(conn, kSourceLettersSql, {ai_id}), sql::sql_err);
    ORVEL_TRY_MAP(auto letters, db::ints(sources), sql::sql_err);
    for (const auto letter : letters) e.source_message_ids.emplace_back(letter);
    ORVEL_TRY(e.conference, ai_conference(conn, location, letters));

    e.busy = true;
    e.editable = true;
    e.origin = csync::EventOrigin::kAi;
    e.kind = csync::CalendarEventKind::kEvent;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvel::query::events
