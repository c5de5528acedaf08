// The frame of the AI audit's source queries: the clauses each statement applies inside
// itself, its rows kept for completing later, and the model call an entry shows.
#include "audit/audit_frame.h"

#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "orvel/actions/db.h"
#include "orvel/actions/history.h"
#include "orvel/base/unicode_space.h"
#include "stmt.h"

namespace orvel::actions::audit::reading {

// The enum value is used as an index with no range check, so `kKindText` must keep the order of
// AuditKind.
std::string_view text_of(AuditKind k) { return kKindText[static_cast<std::size_t>(k)]; }

AuditKind kind_of(std::string_view text) {
  for (std::size_t i = 0; i < kKindText.size(); ++i) {
    if (kKindText[i] == text) return static_cast<AuditKind>(i);
  }
  return AuditKind::kAutonomy;
}

// Trimming serves only the test. Text with something in it comes back with its outer spaces
// intact, while text of spaces alone becomes no value.
std::optional<std::string> audit_not_blank(std::optional<std::string> text) {
  if (!text || base::trim_unicode_space(*text).empty()) return std::nullopt;
  return text;
}

ApiError not_found() {
  return ApiError(contract::error::ErrorCode::kNotFound, "audit entry not found");
}

// Looks in the schema for the optional tables and returns what each query should put in its FROM
// clause. Naming a table that does not exist would make SQLite refuse the whole statement.
Result<Tables> tables_of(const store::Connection& conn) {
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' AND name IN "
                                 "('llm_call_ref', 'llm_call_log', 'assist_draft_attempt')"));
  std::set<std::string> present;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    present.insert(st.column_text(0));
  }
  Tables t;
  // An empty subquery takes the place of the table name. It must offer the columns model_call
  // joins and filters on, so a new column used there has to be added here too.
  if (!present.contains("llm_call_ref")) t.ref = "(SELECT 0 AS message_id, 0 AS call_id WHERE 0)";
  if (!present.contains("llm_call_log")) {
    // With no rows here, the LEFT JOINs still return the call itself, with null log columns.
    t.log =
        "(SELECT 0 AS call_id, NULL AS prompt_text, NULL AS response_text, NULL AS expires_at "
        "WHERE 0)";
  }
  t.attempts = present.contains("assist_draft_attempt");
  return t;
}

// Builds a condition that expects the log table under the alias `l`, and takes the placeholder for
// the current time because its number differs between statements. A call with no log row gives
// false, since both texts are null.
std::string readable_log(std::string_view now_param) {
  return fmt::format(
      "((l.prompt_text IS NOT NULL OR l.response_text IS NOT NULL) AND (l.expires_at IS NULL OR "
      "l.expires_at > {}))",
      now_param);
}

// Reads by position: id, model, cost, readable log. The select list in model_call must keep that
// order. A negative cost becomes 0 rather than wrapping to a huge unsigned number.
Call call_of(const store::Statement& st) {
  const std::int64_t cost = st.column_int64(2);
  return Call{st.column_int64(0), sqlx::opt_text(st, 1),
              cost < 0 ? 0 : static_cast<std::uint64_t>(cost), st.column_int64(3) != 0};
}

// The newest call of the task that read the message, made at or before `bound` when given.
Result<std::optional<Call>> model_call(const store::Connection& conn, const Query& q,
                                       std::optional<std::int64_t> message, std::string_view task,
                                       std::optional<std::int64_t> bound) {
  // An entry with no message has no call to look for, so no statement is run.
  if (!message) return std::optional<Call>{};
  // A null bound switches the time test off. With a bound of 200 and calls at 150, 200 and 250,
  // the one at 200 is chosen; calls made at the same time are settled by the higher id. The
  // formatted parts are the table names from tables_of and a fixed condition, while the values are
  // bound.
  const std::string sql = fmt::format(
      "SELECT c.id, c.model, c.cost_micro_usd, COALESCE({}, 0) FROM {} r JOIN v_llm_call c ON c.id "
      "= r.call_id LEFT JOIN {} l ON l.call_id = c.id WHERE r.message_id = ?1 AND c.task = ?2 "
      "AND (?3 IS NULL OR c.created_at <= ?3) ORDER BY c.created_at DESC, c.id DESC LIMIT 1",
      readable_log("?4"), q.tables.ref, q.tables.log);
  ORVEL_TRY(auto st, sqlx::query(conn, sql, *message, task, bound, q.now));
  ORVEL_TRY(bool row, sqlx::step(st));
  if (!row) return std::optional<Call>{};
  return std::optional<Call>(call_of(st));
}

// Without a call the item stays as it was. A model already set on the entry is kept, but cost and
// log flag are overwritten. The stored `call_id` is what detail_of later uses to load the full
// call.
void take_call(Item& item, const std::optional<Call>& call) {
  if (!call) return;
  item.call_id = call->id;
  if (!item.entry.model) item.entry.model = call->model;
  item.entry.cost_micro_usd = call->cost;
  item.entry.has_log = call->has_log;
}

Result<contract::actions::AuditTarget> summary(const store::Connection& conn,
                                               std::optional<std::int64_t> conversation,
                                               std::uint32_t more) {
  contract::actions::AuditTarget t;
  // Set before the early return, so a target without a conversation still carries its count.
  t.more = more;
  if (!conversation) return t;
  t.thread_id = *conversation;
  ORVEL_TRY(t.label, history::conversation_label(conn, *conversation));
  ORVEL_TRY(t.sender, history::conversation_sender(conn, *conversation));
  return t;
}

Result<std::optional<std::int64_t>> conversation_of_message(const store::Connection& conn,
                                                            std::int64_t message) {
  return sqlx::one_int(conn, "SELECT conversation_id FROM v_message WHERE id = ?1", message);
}

// Counts the items beyond the first: 0 and 1 give 0, and 4 gives 3. The zero case is tested
// because an unsigned 0 - 1 would wrap round.
std::uint32_t minus_one(std::size_t n) {
  return history::count32(n == 0 ? 0 : static_cast<std::uint64_t>(n) - 1);
}

const Source& source(AuditSource s) {
  using K = AuditKind;
  // The table is indexed by the enum value, so its rows must stand in AuditSource order. Ranks
  // must differ, as they order rows of different sources at equal times. In each column list ts
  // and key come first because run_source reads them at 0 and 1, and `id` and `k` are needed by
  // its outer filter.
  static const std::array<Source, 6> kSources = {{
      {AuditSource::kAction,
       'a',
       6,
       {K::kUnsubscribe, K::kKnowledge, K::kGating, K::kClassification, K::kMcp, K::kAutonomy},
       {{"ts", 'i'}, {"key", 'i'}, {"id", 't'}, {"k", 't'}}},
      {AuditSource::kClassification,
       'c',
       5,
       {K::kClassification, K::kGating},
       {{"ts", 'i'},
        {"key", 'i'},
        {"id", 'i'},
        {"k", 't'},
        {"category", 't'},
        {"decided_by", 't'},
        {"why", 'T'},
        {"model", 'T'},
        {"confidence", 'R'},
        {"account_id", 'i'},
        {"conversation_id", 'i'}}},
      {AuditSource::kDraft,
       'd',
       4,
       {K::kDraft},
       {{"ts", 'i'},
        {"key", 'i'},
        {"id", 't'},
        {"k", 't'},
        {"account_id", 'i'},
        {"conversation_id", 'I'},
        {"reply_to_message_id", 'I'},
        {"draft_kind", 't'},
        {"subject", 'T'},
        {"origin", 't'},
        {"state", 't'}}},
      {AuditSource::kSuggestion,
       's',
       3,
       {K::kUnsubscribe, K::kKnowledge, K::kClassification, K::kMcp, K::kAutonomy},
       {{"ts", 'i'},
        {"key", 'i'},
        {"id", 'i'},
        {"k", 't'},
        {"account_id", 'i'},
        {"conversation_id", 'I'},
        {"message_id", 'I'},
        {"suggestion_kind", 't'},
        {"proposed", 'T'},
        {"why", 'T'},
        {"confidence", 'R'},
        {"status", 't'}}},
      {AuditSource::kMcpCall,
       'm',
       2,
       {K::kMcp},
       {{"ts", 'i'},
        {"key", 'i'},
        {"id", 'i'},
        {"k", 't'},
        {"tool", 't'},
        {"account_ids_json", 't'},
        {"result_code", 't'},
        {"client", 'T'}}},
      {AuditSource::kLlmCall,
       'l',
       1,
       {K::kCall},
       {{"ts", 'i'},
        {"key", 'i'},
        {"id", 'i'},
        {"k", 't'},
        {"account_id", 'I'},
        {"task", 't'},
        {"status", 't'}}},
  }};
  return kSources[static_cast<std::size_t>(s)];
}

// "k IN (...)" of the kinds the source can give and the page asks for; none: no statement.
std::optional<std::string> kind_clause(const Source& s, const Query& q) {
  // Keeps the kinds found in both sets. For a page asking for draft and mcp, the suggestion source
  // gets `k IN ('mcp')`, and the model call source gets no clause, so it is not queried.
  std::string list;
  for (AuditKind k : s.kinds) {
    if (!q.kinds.contains(k)) continue;
    if (!list.empty()) list += ",";
    list += fmt::format("'{}'", text_of(k));
  }
  if (list.empty()) return std::nullopt;
  return fmt::format("k IN ({})", list);
}

// Only integers parsed from the cursor reach the statement text.
std::string cursor_clause(const Source& s, const Query& q) {
  if (!q.cursor) return "1";
  const auto& c = *q.cursor;
  // Rows at the cursor's own time depend on rank, higher ranks being listed first. After the
  // cursor 500:4:20, a source of rank 6 has already shown its rows at 500 and continues below it,
  // rank 4 still owes those at 500 with a key under 20, and rank 1 owes everything at 500.
  if (s.rank > c.rank) return fmt::format("ts < {}", c.ts);
  if (s.rank == c.rank) return fmt::format("(ts < {0} OR (ts = {0} AND key < {1}))", c.ts, c.key);
  return fmt::format("ts <= {}", c.ts);
}

std::string one_column_accounts(const Query& q, std::string_view column) {
  store::AccountFilter filter = q.caller;
  // A caller of all mailboxes is narrowed to the request as it stands; any other caller gets only
  // the accounts in both filters.
  if (q.request) filter = q.caller.is_all() ? *q.request : q.caller.intersect(*q.request);
  // Rows with no account are explicitly let in only when neither the caller nor the request limits
  // the mailboxes.
  if (q.caller.is_all() && !q.request) {
    return fmt::format("({} OR {} IS NULL)", filter.clause(column), column);
  }
  return fmt::format("({})", filter.clause(column));
}

// A list that is not JSON reads as no mailbox: json_each would fail the whole page on it. A
// caller of every mailbox needs no test of the list, which would otherwise parse every row's.
std::string list_accounts(const Query& q, std::string_view column) {
  const std::string list = fmt::format("CASE WHEN json_valid({0}) THEN {0} ELSE '[]' END", column);
  // The two tests differ on purpose in SQL terms: no listed mailbox may lie outside the caller's
  // filter, while one match is enough for the request. For the list [3,7], a caller limited to 3
  // does not get the row, but a request for 7 by a caller of both does.
  std::string first = q.caller.is_all()
                          ? std::string("1")
                          : fmt::format("NOT EXISTS (SELECT 1 FROM json_each({}) j WHERE NOT ({}))",
                                        list, q.caller.clause("j.value"));
  if (!q.request) return first;
  return fmt::format("({} AND EXISTS (SELECT 1 FROM json_each({}) j WHERE {}))", first, list,
                     q.request->clause("j.value"));
}

namespace {

// The statement gives the source's columns by name, in the order its reader takes them.
Result<void> named_as(const store::Statement& st, const Source& s) {
  // Readers take cells by position, so a reordered select list would put values in the wrong
  // fields without an error. The count is compared first, which keeps the index into `columns`
  // within range.
  bool same = st.column_count() == static_cast<int>(s.columns.size());
  for (int i = 0; same && i < st.column_count(); ++i) {
    const char* name = sqlite3_column_name(st.handle(), i);
    same = name != nullptr && s.columns[static_cast<std::size_t>(i)].name == name;
  }
  if (!same) return std::unexpected(db::sql(store::StoreError::query("audit source columns")));
  return {};
}

// A row whose value is of another type, or null where none is taken, does not read: the
// page fails instead of showing it as a zero or an empty text.
Result<void> shaped_as(const store::Statement& st, const Source& s) {
  for (std::size_t i = 0; i < s.columns.size(); ++i) {
    const char want = s.columns[i].type;
    // SQLite types each value, not each column, so every row is checked. The type must be asked
    // before any value is read, because a converting read leaves the reported type undefined.
    const int type = sqlite3_column_type(st.handle(), static_cast<int>(i));
    const bool nullable = want == 'I' || want == 'T' || want == 'R';
    bool fits = false;
    switch (type) {
      case SQLITE_NULL:
        fits = nullable;
        break;
      case SQLITE_INTEGER:
        // SQLite may store a whole number as an integer even where a real is expected, so a
        // confidence of 1 is accepted for 'R'.
        fits = want == 'i' || want == 'I' || want == 'r' || want == 'R';
        break;
      case SQLITE_FLOAT:
        fits = want == 'r' || want == 'R';
        break;
      case SQLITE_TEXT:
        fits = want == 't' || want == 'T';
        break;
      // Blobs end up here and fit no column.
      default:
        break;
    }
    if (!fits) {
      return std::unexpected(db::sql(store::StoreError::query("audit row of the wrong type")));
    }
  }
  return {};
}

}  // namespace

// Runs the source's statement; each row keeps `read` to complete it once the merge keeps it.
Result<std::vector<Item>> run_source(const store::Connection& conn, const Source& s, const Query& q,
                                     const std::string& inner, Fill read) {
  // Wraps the source's inner select in the shared filters, checks its columns, and copies out each
  // row with its position. The entry gets only its source and time here; the rest waits for
  // fill_first, so rows the merge discards cost no further queries.
  std::vector<Item> items;
  auto kinds = kind_clause(s, q);
  if (!kinds) return items;
  const bool by_id = !std::holds_alternative<std::monostate>(q.id);
  // `since` is inclusive and `until` exclusive, so adjoining ranges share no row. Rank is constant
  // within a source, which makes this order agree with the merge, and LIMIT therefore keeps the
  // newest rows. The "?3 IS NULL" form keeps the third parameter in use when no id is asked, so
  // every case binds the same four.
  const std::string sql = fmt::format(
      "SELECT * FROM ({}) WHERE {} AND (?1 IS NULL OR ts >= ?1) AND (?2 IS NULL OR ts < ?2) AND "
      "{} AND {} ORDER BY ts DESC, key DESC LIMIT ?4",
      inner, *kinds, cursor_clause(s, q), by_id ? "id = ?3" : "?3 IS NULL");
  const auto fetch = static_cast<std::int64_t>(q.fetch);
  // Each alternative of the id needs its own call because its bound type differs: integer, text or
  // null.
  auto bound = [&]() -> Result<store::Statement> {
    if (const auto* n = std::get_if<std::int64_t>(&q.id)) {
      return sqlx::bound(conn, sql, sqlx::Cache::kFresh, q.since, q.until, *n, fetch);
    }
    if (const auto* t = std::get_if<std::string>(&q.id)) {
      return sqlx::bound(conn, sql, sqlx::Cache::kFresh, q.since, q.until, *t, fetch);
    }
    return sqlx::bound(conn, sql, sqlx::Cache::kFresh, q.since, q.until, sqlx::kNull, fetch);
  };
  ORVEL_TRY(auto st, bound());
  ORVEL_TRY_VOID(named_as(st, s));
  // All items of the source share one completion function, and each holds a reference to it, so it
  // outlives this call.
  const auto fill = std::make_shared<const Fill>(std::move(read));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return items;
    ORVEL_TRY_VOID(shaped_as(st, s));
    Item item;
    item.ts = st.column_int64(0);
    item.key = st.column_int64(1);
    item.rank = s.rank;
    item.entry.source = s.source;
    item.entry.created_at = contract::wire::Ts(item.ts);
    // The cells are copied now because the next step replaces the statement's current row.
    item.row.emplace(st);
    item.fill = fill;
    items.push_back(std::move(item));
  }
}

// Completes the candidates in their order until `want` are kept.
Result<std::vector<Item>> fill_first(std::vector<Item> candidates, std::size_t want) {
  // Dropped rows do not count towards `want`: wanting 3 with the second candidate dropped
  // completes the first four and leaves the others unread. The result may be shorter than `want`
  // when candidates run out.
  std::vector<Item> kept;
  for (auto& item : candidates) {
    if (kept.size() >= want) break;
    // Both pointers are dereferenced unchecked, so candidates must come from run_source, which
    // sets the row and the completion together. An error ends the whole call, whereas false drops
    // just this row.
    ORVEL_TRY(bool keep, (*item.fill)(*item.row, item));
    if (keep) kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace orvel::actions::audit::reading
