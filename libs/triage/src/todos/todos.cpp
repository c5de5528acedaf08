// To-do rows and the owner's edits, the owner's load per day and due planning.
#include "orvel/triage/todos.h"

#include <algorithm>
#include <variant>

#include "orvel/actions/actions.h"
#include "orvel/actions/selection.h"
#include "orvel/base/unicode_space.h"
#include "orvel/kernel/actions_api.h"
#include "orvel/kernel/effect_log.h"
#include "orvel/kernel/effects.h"
#include "orvel/store/write_tx.h"
#include "orvel/triage/extraction.h"
#include "stmt.h"

namespace orvel::triage::todos {

namespace {

namespace t = core::time;
using contract::ids::AccountId;
using contract::ids::MessageId;
using contract::ids::ThreadId;
using contract::ids::TodoId;
using contract::wire::Ts;

// Reads and edits to-do rows and plans due days against the owner's load. An edit enters through
// update, which takes a state_of snapshot, lets update_at change the row and its feedback rows,
// takes a second snapshot and journals the differences, all in the caller's transaction. Planning
// starts with load, which counts open to-dos and meetings per local day; due_ms then parses a
// stated time and has plan_due pick the day. The Load object is shared state between those calls:
// plan_due adds its pick to it, so passing one Load through several calls spreads their to-dos.
constexpr std::string_view kTodoRegistrar = "orvel-triage";
// Fifteen 24-hour days from today's midnight reach the 14th day after today. That is the last day
// of a kScanDays scan that begins tomorrow, so changing one limit means checking the other.
constexpr std::int64_t kWindowMs = 1'296'000'000;  // 15 days
constexpr std::uint32_t kCrowded = 4;
constexpr std::size_t kScanDays = 14;

constexpr std::string_view kTodoColumns =
    "t.id, t.text, t.due_at, t.message_id, t.owner, t.status, m.conversation_id, t.account_id, "
    "t.created_at";

// Owner text other than 'them' becomes kMe, and a status other than 'done' becomes not done. A
// dismissed to-do therefore looks like an open one here; code that must tell them apart reads the
// status column itself.
TodoItem todo_from_row(const store::Statement& st) {
  TodoItem item;
  item.todo_id = TodoId(st.column_int64(0));
  item.text = st.column_text(1);
  if (auto due = sqlx::opt_int(st, 2)) item.due = Ts(*due);
  if (auto m = sqlx::opt_int(st, 3)) item.message_id = MessageId(*m);
  item.owner = st.column_text(4) == "them" ? contract::types::triage::TodoOwner::kThem
                                           : contract::types::triage::TodoOwner::kMe;
  item.done = st.column_text(5) == "done";
  if (auto c = sqlx::opt_int(st, 6)) item.thread_id = ThreadId(*c);
  item.account_id = AccountId(st.column_int64(7));
  item.created_at = Ts(st.column_int64(8));
  return item;
}

// Corrections compare due dates by local day, not by instant: moving a due time from 09:00 to
// 17:00 on one day gives the same text on both sides.
std::string due_text(const std::optional<std::int64_t>& due, const t::TimeZone& zone) {
  if (!due) return "none";
  auto day = classify::local_day(*due, zone);
  return day ? dates::iso(*day) : "none";
}

ApiError todo_not_found() { return ApiError(ErrorCode::kNotFound, "to-do not found"); }

bool working_day(const Day& d) { return t::weekday(d) <= 5; }

// Two meetings weigh as much as one to-do, and an odd meeting rounds up: 2 to-dos and 3 meetings
// give 2 + 3 - 1 = 4, which reaches kCrowded. A day missing from a map counts as 0.
std::uint32_t day_load(const Load& load, const Day& d) {
  auto count = [](const std::map<Day, std::uint32_t>& m, const Day& k) -> std::uint32_t {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };
  const std::uint32_t meetings = count(load.meetings_per_day, d);
  return count(load.todos_per_day, d) + meetings - meetings / 2;
}

std::optional<std::int64_t> midnight(const Day& d, const t::TimeZone& zone) {
  auto m = t::to_instant(t::CivilDateTime{d}, zone);
  if (!m) return std::nullopt;
  return *m;
}

}  // namespace

Result<std::optional<TodoItem>> get(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT " + std::string(kTodoColumns) +
                                     " FROM todo t LEFT JOIN v_message m ON m.id=t.message_id "
                                     "WHERE t.id=?1",
                                 id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<TodoItem>{};
  return std::optional(todo_from_row(st));
}

Result<std::optional<TodoState>> state_of(const store::Connection& conn, std::int64_t id) {
  ORVEL_TRY(auto st, sqlx::query(conn, "SELECT status, due_at, text FROM todo WHERE id=?1", id));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<TodoState>{};
  return std::optional(TodoState{st.column_text(0), sqlx::opt_int(st, 1), st.column_text(2)});
}

// Keeps at most one feedback row per kind and to-do, running from the first recorded value to the
// latest. Changing a text from A to B and then to C leaves one row, A to C; changing it back to A
// deletes that row and adds none.
Result<void> record_correction(store::WriteTx& tx, const TodoItem& todo, std::string_view kind,
                               std::string_view from, std::string_view to, std::int64_t now) {
  const std::string note = "todo:" + std::to_string(todo.todo_id.value());
  // The first from_value must be read before the DELETE removes it; the from argument counts only
  // when no earlier row exists.
  ORVEL_TRY(auto first, sqlx::one_text(tx.conn(),
                                       "SELECT from_value FROM feedback WHERE kind=?1 AND note=?2 "
                                       "ORDER BY id LIMIT 1",
                                       kind, note));
  ORVEL_TRY_VOID(
      sqlx::run(tx.conn(), "DELETE FROM feedback WHERE kind=?1 AND note=?2", kind, note));
  const std::string from_value = first ? *first : db::short_text(from, kTextChars);
  const std::string to_value = db::short_text(to, kTextChars);
  if (from_value == to_value) return {};
  std::optional<std::int64_t> message;
  if (todo.message_id) message = todo.message_id->value();
  return sqlx::run(tx.conn(),
                   "INSERT INTO feedback(account_id, message_id, kind, from_value, to_value, "
                   "note, created_at) VALUES(?1,?2,?3,?4,?5,?6,?7)",
                   todo.account_id.value(), message, kind, from_value, to_value, note, now);
}

Result<TodoItem> update_at(store::WriteTx& tx, const store::AccountFilter& accounts,
                           const TodoUpdateInput& edit, const t::TimeZone& zone) {
  const std::int64_t id = edit.todo_id.value();
  ORVEL_TRY(auto found, get(tx.conn(), id));
  if (!found || !accounts.allows(found->account_id.value())) {
    return std::unexpected(todo_not_found());
  }
  const TodoItem& todo = *found;
  const std::int64_t now = tx.now();
  ORVEL_TRY(auto status, sqlx::one_text(tx.conn(), "SELECT status FROM todo WHERE id=?1", id));
  if (edit.dismissed.is_set()) {
    if (edit.dismissed.value) {
      ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE todo SET status='dismissed' WHERE id=?1", id));
      ORVEL_TRY_VOID(record_correction(tx, todo, "todo_dismiss", "open", "dismissed", now));
    } else {
      if (status == "dismissed") {
        ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE todo SET status='open' WHERE id=?1", id));
      }
      ORVEL_TRY_VOID(record_correction(tx, todo, "todo_dismiss", "open", "open", now));
    }
  }
  if (edit.done.is_set()) {
    ORVEL_TRY_VOID(
        record_correction(tx, todo, "todo_done", "open", edit.done.value ? "done" : "open", now));
  }
  if (edit.text.is_set()) {
    ORVEL_TRY_VOID(record_correction(tx, todo, "todo_text", todo.text,
                                     base::trim_unicode_space(edit.text.value), now));
  }
  std::optional<std::int64_t> current_due;
  if (todo.due) current_due = todo.due->value();
  if (edit.due.is_set()) {
    ORVEL_TRY_VOID(record_correction(tx, todo, "todo_due", due_text(current_due, zone),
                                     due_text(edit.due.value.value(), zone), now));
  } else if (edit.due.is_clear()) {
    ORVEL_TRY_VOID(
        record_correction(tx, todo, "todo_due", due_text(current_due, zone), "none", now));
  }
  // This runs after the dismissed branch, so when an edit sets both, done decides the final
  // status: dismissed=true with done=false ends as open.
  if (edit.done.is_set()) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE todo SET status=?2 WHERE id=?1", id,
                             edit.done.value ? "done" : "open"));
  }
  if (edit.text.is_set()) {
    const std::string text = db::short_text(edit.text.value, kTextChars);
    if (text.empty()) {
      return std::unexpected(ApiError(ErrorCode::kValidationFailed, "to-do text is empty"));
    }
    ORVEL_TRY_VOID(
        sqlx::run(tx.conn(), "UPDATE todo SET text=?2, confidence=NULL WHERE id=?1", id, text));
  } else if (edit.text.is_clear()) {
    return std::unexpected(ApiError(ErrorCode::kValidationFailed, "to-do text is required"));
  }
  if (edit.due.is_set()) {
    ORVEL_TRY_VOID(sqlx::run(tx.conn(), "UPDATE todo SET due_at=?2, confidence=NULL WHERE id=?1",
                             id, edit.due.value.value()));
  } else if (edit.due.is_clear()) {
    ORVEL_TRY_VOID(
        sqlx::run(tx.conn(), "UPDATE todo SET due_at=NULL, confidence=NULL WHERE id=?1", id));
  }
  tx.changed_id(contract::enums::Topic::kThread, std::to_string(id));
  ORVEL_TRY(auto after, get(tx.conn(), id));
  if (!after) return std::unexpected(todo_not_found());
  return std::move(*after);
}

// Returns zero to three entries, in the order status, due, text. The new status is tested first:
// dismissed to done is kDone, dismissed to open is kRestored, and done to open is kReopened.
std::vector<TodoChange> changes(const TodoState& before, const TodoState& after) {
  std::vector<TodoChange> out;
  if (before.status != after.status) {
    if (after.status == "done") {
      out.push_back(TodoChange::kDone);
    } else if (after.status == "dismissed") {
      out.push_back(TodoChange::kDismissed);
    } else if (before.status == "dismissed") {
      out.push_back(TodoChange::kRestored);
    } else {
      out.push_back(TodoChange::kReopened);
    }
  }
  if (before.due_at != after.due_at) out.push_back(TodoChange::kDue);
  if (before.text != after.text) out.push_back(TodoChange::kText);
  return out;
}

// The first snapshot has to precede update_at, since the difference between the two decides what
// is journaled. An edit that writes the value already stored sends no request; one that changes
// both due and text sends two, each carrying the text after the edit. With a null actions the row
// is still edited, but nothing is journaled.
Result<TodoItem> update(store::WriteTx& tx, const store::AccountFilter& accounts,
                        const TodoUpdateInput& edit, const t::TimeZone& zone,
                        kernel::ActionsApi* actions, const kernel::Caller& caller) {
  const std::int64_t id = edit.todo_id.value();
  ORVEL_TRY(auto before, state_of(tx.conn(), id));
  ORVEL_TRY(auto item, update_at(tx, accounts, edit, zone));
  if (actions == nullptr || !before) return item;
  ORVEL_TRY(auto after_row, state_of(tx.conn(), id));
  const TodoState after = after_row.value_or(TodoState{});
  for (TodoChange change : changes(*before, after)) {
    contract::actions::ActionRequest request;
    request.kind = contract::actions::kind::TodoEdit{edit.todo_id, change, after.text};
    request.target = contract::actions::target::None{};
    request.account_ids = std::vector<AccountId>{item.account_id};
    ORVEL_TRY_VOID(actions->apply_with(tx, caller, request, kernel::ApplyOptions{}));
  }
  return item;
}

void register_effects(kernel::EffectRegistry& registry) {
  // The edit itself has already written the to-do in the same transaction: the journal row
  // only lists it in the history, so the hook logs nothing and the row cannot be undone
  // (the toast undoes by editing back).
  registry.add_hook(
      contract::actions::ActionKindTag::kTodoEdit, std::string(kTodoRegistrar),
      [](store::WriteTx&, const actions::EffectCtx&, const actions::ResolvedTarget&,
         const contract::actions::ActionKind& kind, kernel::EffectLog&) -> Result<void> {
        // The registry calls a hook for its own kind only: anything else is a wiring fault.
        if (!std::holds_alternative<contract::actions::kind::TodoEdit>(kind)) {
          return std::unexpected(ApiError(ErrorCode::kInternal, "to-do hook on another kind"));
        }
        return {};
      });
}

// ---- load and due planning -----------------------------------------------------------------

std::string Load::describe() const {
  // Days come from both maps, so a day with only meetings still gets a line. Sorting puts equal
  // days side by side, which unique needs.
  std::vector<Day> days;
  for (const auto& [d, n] : todos_per_day) days.push_back(d);
  for (const auto& [d, n] : meetings_per_day) days.push_back(d);
  std::ranges::sort(days);
  days.erase(std::unique(days.begin(), days.end()), days.end());
  static constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  std::string out;
  std::size_t lines = 0;
  for (const Day& d : days) {
    if (d < start_day || !t::is_valid(d)) continue;
    if (lines == kScanDays) break;
    auto count = [&](const std::map<Day, std::uint32_t>& m) {
      auto it = m.find(d);
      return it == m.end() ? 0U : it->second;
    };
    if (lines > 0) out += '\n';
    out += kWeekdays[t::weekday(d) - 1];
    out += ' ' + dates::iso(d) + ": " + std::to_string(count(todos_per_day)) + " to-dos, " +
           std::to_string(count(meetings_per_day)) + " meetings";
    ++lines;
  }
  return out;
}

// The range is half-open and starts at local midnight, so a to-do due earlier today still counts
// while one from yesterday does not. If moment has no local day, the result is a default Load and
// no query runs.
Result<Load> load(const store::Connection& conn, std::int64_t moment, const t::TimeZone& zone) {
  Load out;
  const auto start = classify::local_day(moment, zone);
  if (!start) return out;
  out.start_day = *start;
  const std::int64_t from = midnight(*start, zone).value_or(moment);
  const std::int64_t to = from + kWindowMs;
  auto count_into = [&](std::map<Day, std::uint32_t>& into, std::string_view sql) -> Result<void> {
    ORVEL_TRY(auto st, sqlx::query(conn, sql, from, to));
    while (true) {
      ORVEL_TRY(bool row, sqlx::step(st));
      if (!row) break;
      if (auto d = classify::local_day(st.column_int64(0), zone)) ++into[*d];
    }
    return {};
  };
  ORVEL_TRY_VOID(count_into(out.todos_per_day,
                            "SELECT due_at FROM todo WHERE status='open' AND owner='me' AND "
                            "due_at>=?1 AND due_at<?2"));
  ORVEL_TRY_VOID(count_into(
      out.meetings_per_day,
      "SELECT e.starts_at FROM v_calendar_event e JOIN v_calendar c ON c.id=e.calendar_id\n"
      "WHERE c.selected_home=1 AND e.all_day=0 AND COALESCE(e.status,'') <> 'cancelled'\n"
      "  AND e.event_type NOT IN ('workingLocation','focusTime','outOfOffice')\n"
      "  AND e.starts_at>=?1 AND e.starts_at<?2"));
  return out;
}

// An explicit date is kept even on a weekend or a crowded day and is only moved up to today when
// it is past. Otherwise due_today gives today, and failing that a search runs from the stated day
// or tomorrow. On a Friday with nothing stated, first moves from Saturday to Monday; with loads of
// 5 on Monday and 3 on Tuesday, Tuesday is chosen.
Day plan_due(const std::optional<Day>& stated, bool is_explicit, bool due_today, Load& load) {
  Day day = load.start_day;
  if (stated && is_explicit) {
    day = std::max(load.start_day, *stated);
  } else if (!due_today) {
    Day candidate = stated ? *stated : dates::add_days(load.start_day, 1).value_or(load.start_day);
    Day first = std::max(load.start_day, candidate);
    for (int k = 0; k < 7 && t::is_valid(first) && !working_day(first); ++k) {
      first = dates::add_days(first, 1).value_or(first);
    }
    std::optional<Day> chosen;
    std::optional<Day> least;
    std::uint32_t least_load = 0;
    // The first day under kCrowded ends the scan. If none is, the lowest load wins, and the strict
    // comparison keeps the earliest of equal days: loads of 6, 4, 4 pick the second.
    for (std::size_t k = 0; k < kScanDays && !chosen; ++k) {
      auto d = dates::add_days(first, static_cast<std::int64_t>(k));
      if (!d) break;
      if (!working_day(*d)) continue;
      const std::uint32_t l = day_load(load, *d);
      if (l < kCrowded) chosen = d;
      if (!least || l < least_load) {
        least = d;
        least_load = l;
      }
    }
    day = chosen ? *chosen : least.value_or(first);
  }
  // Counted on every path, so the next call with this Load sees the day as one to-do fuller.
  ++load.todos_per_day[day];
  return day;
}

std::optional<std::int64_t> due_ms(const std::optional<std::string>& text, bool is_explicit,
                                   bool due_today, Load& load, const t::TimeZone& zone) {
  std::optional<std::int64_t> moment;
  std::optional<Day> stated;
  if (text) {
    moment = extraction::parse_when(*text, zone);
    if (moment) stated = classify::local_day(*moment, zone);
  }
  const Day day = plan_due(stated, is_explicit && stated.has_value(), due_today, load);
  // The exact moment survives only for an explicit text of 11 or more bytes whose day plan_due
  // left alone. A shorter text, or a past date moved up to today, gives local midnight of the
  // planned day. Reading *text is valid because stated is set only when text is present.
  if (is_explicit && stated && base::trim_unicode_space(*text).size() >= 11 && day == *stated) {
    return moment;
  }
  return midnight(day, zone);
}

}  // namespace orvel::triage::todos
