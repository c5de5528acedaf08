// The read side of to-dos: ranked by their conversation, ordered by day, split for Home.
#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "orvel/contract/ai_features.h"
#include "orvel/triage/todos.h"
#include "stmt.h"

namespace orvel::triage::todos {

namespace {

// The limit works on the SQL order, so dated to-dos with the earliest due win a place first and
// undated ones follow, newest first. Rows that list_ranked skips later are not replaced, so fewer
// than 500 may come back.
constexpr std::string_view kListLimit = " LIMIT 500";

// Empty when there is no due or when no local day can be worked out for it. Both cases sort as
// undated in by_day_then_priority.
std::optional<Day> due_day(const Ranked& r, const core::time::TimeZone& zone) {
  if (!r.item.due) return std::nullopt;
  return classify::local_day(r.item.due->value(), zone);
}

// Priority, a due before none, the earlier due, the newer creation.
int compare_rest(const Ranked& a, const Ranked& b) {
  // Smaller numbers rank higher; the values 0 to 3 come from the CASE in list_ranked.
  if (a.priority != b.priority) return a.priority < b.priority ? -1 : 1;
  // Past this line both items have a due or neither has, which is why testing one of them is
  // enough before both are dereferenced below.
  if (a.item.due.has_value() != b.item.due.has_value()) return a.item.due ? -1 : 1;
  if (a.item.due && *a.item.due != *b.item.due) return *a.item.due < *b.item.due ? -1 : 1;
  if (a.item.created_at != b.item.created_at) return a.item.created_at > b.item.created_at ? -1 : 1;
  return 0;
}

}  // namespace

// The comparison must be strict: an item that ranked before its equal would break the ordering
// std::ranges::stable_sort requires.
bool by_priority(const Ranked& a, const Ranked& b) { return compare_rest(a, b) < 0; }

// Compares calendar days in the zone, not instants. An urgent to-do due at 17:00 therefore
// precedes an ordinary one due at 09:00 the same day, while one due the day before precedes both.
bool by_day_then_priority(const Ranked& a, const Ranked& b, const core::time::TimeZone& zone) {
  const auto da = due_day(a, zone);
  const auto db_ = due_day(b, zone);
  if (da.has_value() != db_.has_value()) return da.has_value();
  if (da && *da != *db_) return *da < *db_;
  return compare_rest(a, b) < 0;
}

// Loads the rows with their priority and drops the AI to-dos that should not be shown. The rows
// come in SQL order, and callers sort them: list_ordered by day, home_split by priority first.
Result<std::vector<Ranked>> list_ranked(const store::Connection& conn,
                                        const store::AccountFilter& accounts,
                                        const TodoListInput& input,
                                        const core::time::TimeZone& zone) {
  using contract::types::extraction::TodoStatusFilter;
  // Stays unset when the caller named no accounts, which is kept distinct from an empty list of
  // accounts.
  std::optional<std::vector<std::int64_t>> requested;
  if (input.account_ids) {
    requested.emplace();
    for (auto id : *input.account_ids) requested->push_back(id.value());
  }
  const auto narrowed = db::narrowed(accounts, requested);
  const TodoStatusFilter status = input.status.value_or(TodoStatusFilter::kOpen);
  // Open is the default. "All" means open and done, so a row with another status is left out in
  // every case.
  const std::string status_sql = status == TodoStatusFilter::kDone  ? "t.status='done'"
                                 : status == TodoStatusFilter::kAll ? "t.status IN ('open','done')"
                                                                    : "t.status='open'";
  // The CASE takes the first match, so an urgent conversation gets 0 even if it is also vip. The
  // left joins keep to-dos without a message; they have no index row and get 2, the same as the
  // primary placement. The IS NULL term sorts dated rows first.
  const std::string sql =
      "SELECT t.id, t.text, t.due_at, t.message_id, t.owner, t.status, m.conversation_id, "
      "t.account_id, t.created_at,\n"
      "  CASE WHEN ci.urgent=1 THEN 0 WHEN ci.vip=1 THEN 1\n"
      "    WHEN ci.conversation_id IS NULL OR ci.placement='primary' THEN 2 ELSE 3 END,\n"
      "  t.confidence IS NOT NULL, m.sent_at FROM todo t LEFT JOIN v_message m ON "
      "m.id=t.message_id\n"
      "  LEFT JOIN v_conv_index ci ON ci.conversation_id=m.conversation_id\n"
      "WHERE " +
      status_sql + " AND " + narrowed.clause("t.account_id") +
      " ORDER BY t.due_at IS NULL, t.due_at, t.created_at DESC" + std::string(kListLimit);
  ORVEL_TRY(auto st, sqlx::bound(conn, sql, sqlx::Cache::kFresh));
  // Remembers the feature setting per account, so it is looked up once for an account and not
  // again for each of its rows.
  std::map<std::int64_t, bool> todos_on;
  std::vector<Ranked> out;
  while (true) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    Ranked r;
    r.item.todo_id = contract::ids::TodoId(st.column_int64(0));
    r.item.text = st.column_text(1);
    if (auto due = sqlx::opt_int(st, 2)) r.item.due = contract::wire::Ts(*due);
    if (auto m = sqlx::opt_int(st, 3)) r.item.message_id = contract::ids::MessageId(*m);
    r.item.owner = st.column_text(4) == "them" ? contract::types::triage::TodoOwner::kThem
                                               : contract::types::triage::TodoOwner::kMe;
    r.item.done = st.column_text(5) == "done";
    if (auto c = sqlx::opt_int(st, 6)) r.item.thread_id = contract::ids::ThreadId(*c);
    r.item.account_id = contract::ids::AccountId(st.column_int64(7));
    r.item.created_at = contract::wire::Ts(st.column_int64(8));
    r.priority = static_cast<int>(std::clamp<std::int64_t>(st.column_int64(9), 0, 3));
    // A non-null confidence marks a to-do made from a verdict; replace_from_verdict sets it on
    // insert.
    const bool ai_made = st.column_int64(10) != 0;
    const auto sent = sqlx::opt_int(st, 11);
    // Done to-dos and those without a confidence skip both filters below, so switching the feature
    // off does not hide them.
    if (ai_made && !r.item.done) {
      const std::int64_t account = r.item.account_id.value();
      auto on = todos_on.find(account);
      if (on == todos_on.end()) {
        const contract::ai_features::SettingsReader read = [&](std::string_view key) {
          return db::setting_for(conn, account, key);
        };
        on = todos_on
                 .emplace(account, contract::ai_features::enabled(
                                       contract::ai_features::AiFeature::kTodos, read))
                 .first;
      }
      if (!on->second) continue;
      if (sent && *sent > 0) {
        const auto sent_day = classify::local_day(*sent, zone);
        const auto created_day = classify::local_day(r.item.created_at.value(), zone);
        if (sent_day && created_day) {
          const auto stated = stated_due(r.item.text, *sent_day);
          // Hides a task whose stated day had already passed when it was created. For a message
          // sent on the 3rd and a to-do created on the 10th, a text naming the 5th is hidden. One
          // naming the 12th stays, and so does one naming the 2nd, which precedes the message. The
          // row itself is not deleted.
          if (stated && !(*stated < *sent_day) && *stated < *created_day) continue;
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<TodoItem>> list_ordered(const store::Connection& conn,
                                           const store::AccountFilter& accounts,
                                           const TodoListInput& input,
                                           const core::time::TimeZone& zone) {
  ORVEL_TRY(auto ranked, list_ranked(conn, accounts, input, zone));
  // Stable, so items that tie on every criterion keep the order of the query.
  std::ranges::stable_sort(
      ranked, [&](const Ranked& a, const Ranked& b) { return by_day_then_priority(a, b, zone); });
  std::vector<TodoItem> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.item));
  return out;
}

// Builds the three Home groups from open to-dos in all accounts of the filter. Duplicates are
// removed across the whole list before it is split, so one task cannot show up in two groups.
Result<HomeGroups> home_split(const store::Connection& conn, const store::AccountFilter& accounts,
                              std::int64_t today_start, std::int64_t tomorrow_start,
                              const core::time::TimeZone& zone) {
  ORVEL_TRY(auto ranked, list_ranked(conn, accounts, TodoListInput{}, zone));
  // Must precede the duplicate pass, which keeps the first of each set of similar items: after
  // this sort that is the one with the best priority.
  std::ranges::stable_sort(ranked, by_priority);
  std::vector<Ranked> kept;
  for (auto& r : ranked) {
    const bool dup = std::ranges::any_of(kept, [&](const Ranked& k) {
      // Owners must match, so a task of the other side cannot displace a similar one of the user
      // before the other side's items are removed below.
      return k.item.owner == r.item.owner && near_duplicate(k.item.text, r.item.text);
    });
    if (!dup) kept.push_back(std::move(r));
  }
  std::erase_if(kept, [](const Ranked& r) {
    return r.item.owner == contract::types::triage::TodoOwner::kThem;
  });
  std::vector<Ranked> today;
  std::vector<Ranked> overdue;
  std::vector<Ranked> upcoming;
  for (auto& r : kept) {
    // A due exactly at today_start belongs to today and one exactly at tomorrow_start to upcoming.
    // Undated items count as today's if created since today_start, otherwise as upcoming.
    if (r.item.due) {
      const std::int64_t due = r.item.due->value();
      (due < today_start      ? overdue
       : due < tomorrow_start ? today
                              : upcoming)
          .push_back(std::move(r));
    } else {
      (r.item.created_at.value() >= today_start ? today : upcoming).push_back(std::move(r));
    }
  }
  std::ranges::stable_sort(today, by_priority);
  std::ranges::stable_sort(overdue, by_priority);
  // Upcoming spans many days, so the day leads here and priority decides within a day; undated
  // items come last.
  std::ranges::stable_sort(
      upcoming, [&](const Ranked& a, const Ranked& b) { return by_day_then_priority(a, b, zone); });
  HomeGroups out;
  for (auto& r : today) out.today.push_back(std::move(r.item));
  for (auto& r : overdue) out.overdue.push_back(std::move(r.item));
  for (auto& r : upcoming) out.upcoming.push_back(std::move(r.item));
  return out;
}

}  // namespace orvel::triage::todos
