// The AI audit: six source readers, each one statement over its table with the kinds, the
// accounts, the time window and the cursor applied inside it, merged newest first.
#include "orvel/actions/audit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "orvel/actions/history.h"
#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/store/connection.h"
#include "orvel/store/rev.h"
#include "stmt.h"

namespace orvel::actions::audit {
namespace {

using contract::actions::AuditDetail;
using contract::actions::AuditEntry;
using contract::actions::AuditKind;
using contract::actions::AuditSource;
using contract::enums::Origin;
namespace target = contract::actions::target;

// Indexed by the numeric value of AuditKind, so the order here must follow the enum. The same
// words appear as literals in the CASE expressions of the source statements and are matched by
// kind_clause; a word changed in one place alone drops those rows from the page.
constexpr std::array<std::string_view, 8> kKindText = {
    "classification", "gating", "draft", "knowledge", "autonomy", "mcp", "unsubscribe", "call"};

std::string_view text_of(AuditKind k) { return kKindText[static_cast<std::size_t>(k)]; }

// Any text outside the eight reads as autonomy.
AuditKind kind_of(std::string_view text) {
  // The position of the match is the enum value, the reverse of text_of: "draft" at index 2
  // becomes the kind with value 2.
  for (std::size_t i = 0; i < kKindText.size(); ++i) {
    if (kKindText[i] == text) return static_cast<AuditKind>(i);
  }
  return AuditKind::kAutonomy;
}

// Blank means empty or only Unicode white space. Text that passes is returned as stored, with its
// outer spaces kept, since the trim is used for the test alone.
std::optional<std::string> audit_not_blank(std::optional<std::string> text) {
  if (!text || base::trim_unicode_space(*text).empty()) return std::nullopt;
  return text;
}

ApiError not_found() {
  return ApiError(contract::error::ErrorCode::kNotFound, "audit entry not found");
}

// The runtime tables of the model service and the reply drafter exist once their owners
// opened the store; without them their sources read as empty.
struct Tables {
  // Both strings are spliced into a FROM or JOIN, so each holds either a table name or a bracketed
  // subquery. They are built from literals in tables_of and carry no input.
  std::string ref = "llm_call_ref";
  std::string log = "llm_call_log";
  bool attempts = true;
};

Result<Tables> tables_of(const store::Connection& conn) {
  // Looks the three tables up by name first, because preparing a statement that names an absent
  // table fails in SQLite and would take the whole page with it.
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
  if (!present.contains("llm_call_ref")) t.ref = "(SELECT 0 AS message_id, 0 AS call_id WHERE 0)";
  if (!present.contains("llm_call_log")) {
    // This one is used in LEFT JOINs: the call row survives with NULL log columns, so has_log
    // comes out false and the detail shows no prompt or response.
    t.log =
        "(SELECT 0 AS call_id, NULL AS prompt_text, NULL AS response_text, NULL AS expires_at "
        "WHERE 0)";
  }
  // There is no substitute subquery for this table; read_llm_calls tests the flag before it asks
  // for an attempt.
  t.attempts = present.contains("assist_draft_attempt");
  return t;
}

// The id a source reader is restricted to (audit::get).
using RowId = std::variant<std::monostate, std::int64_t, std::string>;

// The one set of conditions that every reader applies. The fill callbacks keep a reference to it
// and run after their reader has returned, so it must outlive the items until fill_first is done.
struct Query {
  // The window is half open: a row at exactly `since` is in, a row at exactly `until` is out.
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  std::optional<Cursor> cursor;
  // Monostate means no restriction. Actions and drafts are looked up by text, the other four
  // sources by integer.
  RowId id;
  // `caller` is what the asker may see, `request` what the asker chose to look at. They stay apart
  // because list_accounts tests them differently: every mailbox of a row for the first, at least
  // one for the second.
  store::AccountFilter caller = store::AccountFilter::all();
  std::optional<store::AccountFilter> request;
  // An empty set selects nothing, not everything, so list and get fill in all eight kinds when no
  // choice was made.
  std::set<AuditKind> kinds;
  std::int64_t now = 0;
  // The row limit of each source, not of the page: list asks for one more than the page size, get
  // for one.
  std::uint32_t fetch = 0;
  Tables tables;
};

// One row of a source statement, kept so that only the rows a page shows are read further.
class Row {
 public:
  // Copies the cells out, because the statement's current row is gone after the next step while
  // the item waits for the merge. Each non-null cell is read as integer, double and text, so the
  // getters need not know the column's type; a NULL cell keeps 0, 0.0 and an empty string.
  explicit Row(const store::Statement& st) {
    const int n = st.column_count();
    cells_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      Cell c;
      c.null = st.is_null(i);
      if (!c.null) {
        c.i = st.column_int64(i);
        c.d = st.column_double(i);
        c.text = st.column_text(i);
      }
      cells_.push_back(std::move(c));
    }
  }
  bool is_null(int col) const { return at(col).null; }
  std::int64_t column_int64(int col) const { return at(col).i; }
  double column_double(int col) const { return at(col).d; }
  std::string column_text(int col) const { return at(col).text; }
  // The plain getters turn NULL into a default, so a column where NULL has its own meaning goes
  // through opt_int or opt_text.
  std::optional<std::int64_t> opt_int(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_int64(col);
  }
  std::optional<std::string> opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return column_text(col);
  }

 private:
  struct Cell {
    bool null = true;
    std::int64_t i = 0;
    double d = 0;
    std::string text;
  };
  // Checked access: a column number that does not fit the SELECT list throws std::out_of_range
  // instead of reading past the cells.
  const Cell& at(int col) const { return cells_.at(static_cast<std::size_t>(col)); }
  std::vector<Cell> cells_;
};

struct Item;
// Completes an entry from its row; false drops the row.
using Fill = std::function<Result<bool>(const Row&, Item&)>;

// A candidate for the page. run_source sets the row, the callback, the sort values and the parts
// of the entry common to its source; the callback supplies the rest only if the candidate is
// reached in fill_first.
struct Item {
  std::optional<Row> row;
  // Shared by all items of one source, so the callback and the strings it captures are not copied
  // for each row.
  std::shared_ptr<const Fill> fill;
  AuditEntry entry;
  // Names the model call that detail_of loads in full. It stays empty when no call was found, and
  // the detail then has no call section.
  std::optional<std::int64_t> call_id;
  std::optional<double> confidence;
  // Together ts, rank and key form the sort order and the cursor. The key need only be unique
  // within its source, since rank separates the sources.
  std::int64_t ts = 0;
  std::int64_t key = 0;
  std::uint8_t rank = 0;
};

struct Call {
  std::int64_t id = 0;
  std::optional<std::string> model;
  std::uint64_t cost = 0;
  bool has_log = false;
};

// Takes the placeholder that holds the current time, as its number differs between statements, and
// expects the log to be joined as `l`. The expiry test is strict: with expires_at 100 the log is
// readable at 99 and no longer at 100. A log without an expiry stays readable.
std::string readable_log(std::string_view now_param) {
  return fmt::format(
      "((l.prompt_text IS NOT NULL OR l.response_text IS NOT NULL) AND (l.expires_at IS NULL OR "
      "l.expires_at > {}))",
      now_param);
}

// Reads by position, so a statement used with it must select id, model, cost and the log flag in
// that order; model_call and the own_call statement do.
Call call_of(const store::Statement& st) {
  const std::int64_t cost = st.column_int64(2);
  // The cost is unsigned in the entry, so a negative stored value becomes 0 instead of wrapping to
  // a huge number.
  return Call{st.column_int64(0), sqlx::opt_text(st, 1),
              cost < 0 ? 0 : static_cast<std::uint64_t>(cost), st.column_int64(3) != 0};
}

// The newest call of the task that read the message, made at or before `bound` when given.
Result<std::optional<Call>> model_call(const store::Connection& conn, const Query& q,
                                       std::optional<std::int64_t> message, std::string_view task,
                                       std::optional<std::int64_t> bound) {
  if (!message) return std::optional<Call>{};
  // With calls at 100 and 200, a bound of 150 picks the one at 100, and no bound picks the one at
  // 200. Equal times are settled by the higher id. read_llm_calls repeats this choice in SQL to
  // hide the calls chosen here, so the order and the bound must change in both places.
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

// Without a call the entry keeps its defaults. A model already set on the entry wins over the
// call's model, so readers that have their own must set it before this runs.
void take_call(Item& item, const std::optional<Call>& call) {
  if (!call) return;
  item.call_id = call->id;
  if (!item.entry.model) item.entry.model = call->model;
  item.entry.cost_micro_usd = call->cost;
  item.entry.has_log = call->has_log;
}

// Describes one conversation and carries along how many further targets it stands for. Without a
// conversation the result has just that count, and label, sender and thread stay unset.
Result<contract::actions::AuditTarget> summary(const store::Connection& conn,
                                               std::optional<std::int64_t> conversation,
                                               std::uint32_t more) {
  contract::actions::AuditTarget t;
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

// The count beyond the one target shown by name: 5 gives 4, 1 gives 0. Zero is handled apart
// because subtracting from an unsigned 0 would wrap.
std::uint32_t minus_one(std::size_t n) {
  return history::count32(n == 0 ? 0 : static_cast<std::uint64_t>(n) - 1);
}

// ---- the frame of a source query --------------------------------------------------------------

struct Source {
  // Describes one source to the shared query frame. `kinds` must cover each word the source's CASE
  // can yield, or the rows of a missing kind are filtered out; a higher `rank` comes first among
  // rows of the same time.
  AuditSource source;
  char prefix;
  std::uint8_t rank;
  std::vector<AuditKind> kinds;
};

const Source& source(AuditSource s) {
  using K = AuditKind;
  // Looked up by the enum value of AuditSource, so the entries must stay in enum order. The ranks
  // are part of the cursors handed out: renumbering them changes where an older cursor continues.
  static const std::array<Source, 6> kSources = {{
      {AuditSource::kAction,
       'a',
       6,
       {K::kUnsubscribe, K::kKnowledge, K::kGating, K::kClassification, K::kMcp, K::kAutonomy}},
      {AuditSource::kClassification, 'c', 5, {K::kClassification, K::kGating}},
      {AuditSource::kDraft, 'd', 4, {K::kDraft}},
      {AuditSource::kSuggestion,
       's',
       3,
       {K::kUnsubscribe, K::kKnowledge, K::kClassification, K::kMcp, K::kAutonomy}},
      {AuditSource::kMcpCall, 'm', 2, {K::kMcp}},
      {AuditSource::kLlmCall, 'l', 1, {K::kCall}},
  }};
  return kSources[static_cast<std::size_t>(s)];
}

// "k IN (...)" of the kinds the source can give and the page asks for; none: no statement.
std::optional<std::string> kind_clause(const Source& s, const Query& q) {
  // For the classification source and a request for gating and call, this gives k IN ('gating').
  // No overlap gives nullopt, and run_source returns without touching the database.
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
  // The condition is the constant 1, so the caller can join it with AND whether or not there is a
  // cursor.
  if (!q.cursor) return "1";
  const auto& c = *q.cursor;
  // Rows come by ts, then rank, then key, all descending. After the cursor 100:4:7 a source of
  // rank 6 is done with time 100 and continues below it, rank 4 continues at 100 with keys below
  // 7, and rank 1 still has all its rows at 100 to give.
  if (s.rank > c.rank) return fmt::format("ts < {}", c.ts);
  if (s.rank == c.rank) return fmt::format("(ts < {0} OR (ts = {0} AND key < {1}))", c.ts, c.key);
  return fmt::format("ts <= {}", c.ts);
}

std::string one_column_accounts(const Query& q, std::string_view column) {
  store::AccountFilter filter = q.caller;
  // The request can narrow what the caller may see but not widen it. For a caller of every mailbox
  // there is nothing to intersect, so the request is used as it is.
  if (q.request) filter = q.caller.is_all() ? *q.request : q.caller.intersect(*q.request);
  // Rows without an account belong to no mailbox, so they appear just for a caller of every
  // mailbox who asked for no particular one.
  if (q.caller.is_all() && !q.request) {
    return fmt::format("({} OR {} IS NULL)", filter.clause(column), column);
  }
  return fmt::format("({})", filter.clause(column));
}

// A list that is not JSON reads as no mailbox: json_each would fail the whole page on it. A
// caller of every mailbox needs no test of the list, which would otherwise parse every row's.
std::string list_accounts(const Query& q, std::string_view column) {
  const std::string list = fmt::format("CASE WHEN json_valid({0}) THEN {0} ELSE '[]' END", column);
  // The double negation demands that no listed mailbox is outside the caller's: a row listing
  // [1,3] is hidden from a caller limited to 1.
  std::string first = q.caller.is_all()
                          ? std::string("1")
                          : fmt::format("NOT EXISTS (SELECT 1 FROM json_each({}) j WHERE NOT ({}))",
                                        list, q.caller.clause("j.value"));
  if (!q.request) return first;
  // The request needs one match where the caller's test needs all: a row listing [1,3] is found by
  // a request for 3.
  return fmt::format("({} AND EXISTS (SELECT 1 FROM json_each({}) j WHERE {}))", first, list,
                     q.request->clause("j.value"));
}

// Runs the source's statement; each row keeps `read` to complete it once the merge keeps it.
Result<std::vector<Item>> run_source(const store::Connection& conn, const Source& s, const Query& q,
                                     const std::string& inner, Fill read) {
  // `inner` must select ts, key, id and k as its first four columns. The outer statement filters
  // on those names, while ts and key are read here by position; the source's own columns start at
  // 4.
  std::vector<Item> items;
  auto kinds = kind_clause(s, q);
  if (!kinds) return items;
  const bool by_id = !std::holds_alternative<std::monostate>(q.id);
  // Filters, order and limit sit in the statement, so a source hands over at most `fetch` rows and
  // already in page order. No source can place more rows than that on a page, so none needs to
  // read further for the merge.
  const std::string sql = fmt::format(
      "SELECT * FROM ({}) WHERE {} AND (?1 IS NULL OR ts >= ?1) AND (?2 IS NULL OR ts < ?2) AND "
      "{} AND {} ORDER BY ts DESC, key DESC LIMIT ?4",
      inner, *kinds, cursor_clause(s, q), by_id ? "id = ?3" : "?3 IS NULL");
  const auto fetch = static_cast<std::int64_t>(q.fetch);
  // The id is bound as integer, text or NULL according to the variant. Parameter 3 appears in the
  // statement even without an id, as "?3 IS NULL", so the limit remains parameter 4 in all three
  // cases.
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
  const auto fill = std::make_shared<const Fill>(std::move(read));
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) return items;
    // Only the cheap common parts are set here. The lookups that cost a query per row wait for the
    // callback.
    Item item;
    item.ts = st.column_int64(0);
    item.key = st.column_int64(1);
    item.rank = s.rank;
    item.entry.source = s.source;
    item.entry.created_at = contract::wire::Ts(item.ts);
    item.row.emplace(st);
    item.fill = fill;
    items.push_back(std::move(item));
  }
}

// Completes the candidates in their order until `want` are kept.
Result<std::vector<Item>> fill_first(std::vector<Item> candidates, std::size_t want) {
  // A dropped row does not use up a place: the next candidate is tried until `want` rows are kept
  // or the candidates run out. The first error ends the whole read, and candidates past the last
  // kept one are never completed.
  std::vector<Item> kept;
  for (auto& item : candidates) {
    if (kept.size() >= want) break;
    ORVEL_TRY(bool keep, (*item.fill)(*item.row, item));
    if (keep) kept.push_back(std::move(item));
  }
  return kept;
}

// ---- the six sources ----------------------------------------------------------------------------

std::string what_of(const journal::ActionRow& row) {
  // Takes the name from the contract encoding of the kind, so it reads as clients see it
  // elsewhere. If the encoding fails or has no textual "kind" member, the text stored in the
  // journal is used.
  auto json = contract::to_value(row.kind);
  if (json && json->is_object()) {
    auto it = json->find("kind");
    if (it != json->end() && it->is_string()) return it->get<std::string>();
  }
  return row.kind_text;
}

Result<contract::actions::AuditTarget> action_target(const store::Connection& conn,
                                                     const journal::ActionRow& row,
                                                     std::uint32_t target_count) {
  // The first id stands for the whole list and the others are counted: five threads show the first
  // thread with `more` at 4.
  if (const auto* t = std::get_if<target::Threads>(&row.target)) {
    if (t->thread_ids.empty()) return summary(conn, std::nullopt, 0);
    return summary(conn, t->thread_ids.front().value(), minus_one(t->thread_ids.size()));
  }
  if (const auto* m = std::get_if<target::Messages>(&row.target)) {
    // Counts messages, not conversations: three messages of one conversation give that
    // conversation with `more` at 2.
    const std::uint32_t more = minus_one(m->message_ids.size());
    if (m->message_ids.empty()) return summary(conn, std::nullopt, more);
    ORVEL_TRY(auto conv, conversation_of_message(conn, m->message_ids.front().value()));
    return summary(conn, conv, more);
  }
  contract::actions::AuditTarget out;
  if (const auto* s = std::get_if<target::Senders>(&row.target)) {
    out.more = minus_one(s->participant_ids.size());
    if (!s->participant_ids.empty()) {
      // Prefers the display name, and falls back to the normalised value when that name is NULL or
      // only spaces.
      ORVEL_TRY(out.label, sqlx::one_text(conn,
                                          "SELECT COALESCE(NULLIF(TRIM(display_name_seen), ''), "
                                          "value_norm) FROM v_participant WHERE id = ?1",
                                          s->participant_ids.front().value()));
    }
  } else if (const auto* c = std::get_if<target::Contacts>(&row.target)) {
    out.more = minus_one(c->contact_ids.size());
    if (!c->contact_ids.empty()) {
      ORVEL_TRY(out.label, sqlx::one_text(conn, "SELECT name FROM v_contact WHERE id = ?1",
                                          c->contact_ids.front().value()));
    }
  } else if (const auto* d = std::get_if<target::Draft>(&row.target)) {
    ORVEL_TRY(auto st,
              sqlx::query(conn, "SELECT conversation_id, subject FROM v_draft WHERE id = ?1",
                          d->draft_id.to_string()));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (found) {
      auto subject = sqlx::opt_text(st, 1);
      // This replaces the whole target, so the subject can be filled in only afterwards. It serves
      // as label when the conversation gave none, as for a draft that belongs to no conversation.
      ORVEL_TRY(out, summary(conn, sqlx::opt_int(st, 0), 0));
      if (!out.label) out.label = audit_not_blank(std::move(subject));
    }
  } else if (std::holds_alternative<target::Selection>(row.target)) {
    // No id is taken from a selection here, so there is no label, just the count of its targets
    // less one.
    out.more = minus_one(target_count);
  }
  return out;
}

// The time index holds only the rows of the origin and undo tests: a page is its newest
// rows. Named, since the origin's own index would read every row of those origins and sort
// them; one entry by id is found by its key instead.
Result<std::vector<Item>> read_actions(const store::Connection& conn, const Query& q) {
  // Reads what was done on the user's behalf: actions of an automatic origin that are not
  // themselves undos. The statement picks the rows, and the journal supplies the full action for
  // those a page reaches.
  const auto& s = source(AuditSource::kAction);
  const bool by_id = !std::holds_alternative<std::monostate>(q.id);
  // The order of the CASE matters: the action's kind is tested before its origin, so an
  // unsubscribe that came through MCP is filed under unsubscribe and 'mcp' catches what the kinds
  // leave over. INDEXED BY is binding in SQLite: if action_time is renamed or cannot serve the
  // query, the statement fails to prepare.
  const std::string inner = fmt::format(
      "SELECT a.created_at AS ts, a.seq AS key, a.id AS id, {} AS k FROM action a{} WHERE "
      "a.origin IN ('ai', 'rule', 'workflow', 'mcp') AND a.undo_of IS NULL AND {}",
      "CASE WHEN a.kind = 'unsubscribe' THEN 'unsubscribe' WHEN a.kind = 'knowledge_upsert' THEN "
      "'knowledge' WHEN a.kind IN ('gate_approve', 'gate_block') THEN 'gating' WHEN a.kind = "
      "'recategorize' THEN 'classification' WHEN a.origin = 'mcp' THEN 'mcp' ELSE 'autonomy' END",
      by_id ? "" : " INDEXED BY action_time", list_accounts(q, "a.account_ids_json"));
  // Runs after this function has returned, which is why it captures just the connection and the
  // query, both owned by the caller, and none of the locals.
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    // A row whose id does not parse, or whose action the journal no longer finds, is dropped so
    // that it does not fail the page.
    auto uuid = contract::Uuid::parse(st.column_text(2));
    if (!uuid) return false;
    ORVEL_TRY(auto row, journal::get(conn, contract::ids::ActionId(*uuid)));
    if (!row) return false;
    ORVEL_TRY(auto info, journal::info(conn, *row, q.now));
    auto& e = item.entry;
    e.entry_id = "a:" + row->id.to_string();
    e.kind = kind_of(st.column_text(3));
    if (!row->account_ids.empty()) e.account_id = row->account_ids.front();
    e.origin = row->origin;
    e.what = what_of(*row);
    e.why = row->why;
    e.status = std::string(journal::to_text(row->status));
    // Must come before the move on the next statement, since target_count is read from `info`.
    ORVEL_TRY(e.target, action_target(conn, *row, info.target_count));
    e.action = std::move(info);
    // An action has no message of its own here. The newest suggestion tied to it leads to the
    // message, and from there to the classify call made no later than the action.
    ORVEL_TRY(auto message,
              sqlx::one_int(conn,
                            "SELECT message_id FROM v_suggestion WHERE action_id = ?1 ORDER BY "
                            "id DESC LIMIT 1",
                            row->id.to_string()));
    ORVEL_TRY(auto call, model_call(conn, q, message, "classify", item.ts));
    take_call(item, call);
    return true;
  });
}

// Asked only of the rows a page keeps: as a column of the source query it would run for
// every verdict before the sort picks the page.
constexpr std::string_view kSuperseded =
    "SELECT EXISTS(SELECT 1 FROM conversation_state s WHERE s.conversation_id = ?1 AND "
    "s.category_override IS NOT NULL) OR EXISTS(SELECT 1 FROM v_classification c2 JOIN v_message "
    "m2 "
    "ON m2.id = c2.message_id WHERE m2.conversation_id = ?1 AND m2.deleted_at IS NULL AND "
    "(c2.created_at > ?2 OR (c2.created_at = ?2 AND c2.message_id > ?3)))";

Result<std::vector<Item>> read_classifications(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kClassification);
  // The message id is both key and id, so an entry is named after its message, as in c:42.
  // Verdicts of other deciders are left out, and those of the gate are filed as gating.
  const std::string inner = fmt::format(
      "SELECT c.created_at AS ts, c.message_id AS key, c.message_id AS id, CASE WHEN c.decided_by "
      "= 'gate' THEN 'gating' ELSE 'classification' END AS k, c.category, c.decided_by, c.why, "
      "c.model, c.confidence, m.account_id, m.conversation_id FROM v_classification c JOIN "
      "v_message "
      "m ON m.id = c.message_id WHERE c.decided_by IN ('llm', 'ai', 'gate') AND {}",
      one_column_accounts(q, "m.account_id"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    const std::string decided_by = st.column_text(5);
    e.entry_id = fmt::format("c:{}", item.key);
    e.kind = kind_of(st.column_text(3));
    e.account_id = contract::ids::AccountId(st.column_int64(9));
    e.origin = decided_by == "gate" ? Origin::kRule : Origin::kAi;
    e.what = st.column_text(4);
    ORVEL_TRY(e.target, summary(conn, st.column_int64(10), 0));
    e.why = audit_not_blank(st.opt_text(6));
    // A verdict is superseded once the user's override is set on the conversation or a later
    // verdict exists on one of its undeleted messages. Equal times fall back to the message id: of
    // verdicts at 100 on messages 7 and 9, the one on 7 is superseded.
    ORVEL_TRY(auto superseded,
              sqlx::one_int(conn, kSuperseded, st.column_int64(10), item.ts, item.key));
    e.status = superseded.value_or(0) != 0 ? "superseded" : "applied";
    auto model = st.opt_text(7);
    // An empty model is left unset so that take_call below can supply the one from the call.
    if (model && !model->empty()) e.model = std::move(model);
    if (!st.is_null(8)) item.confidence = st.column_double(8);
    // The gate's verdicts get no model call. For the others the verdict's time is the bound, so a
    // later classify call on the same message is not credited with this verdict.
    if (decided_by != "gate") {
      ORVEL_TRY(auto call, model_call(conn, q, item.key, "classify", item.ts));
      take_call(item, call);
    }
    return true;
  });
}

// Unknown text reads as the user. In read_drafts the statement admits just 'ai' and 'mcp', so the
// other branches are not reached from there.
Origin origin_of_text(std::string_view text) {
  if (text == "ai") return Origin::kAi;
  if (text == "mcp") return Origin::kMcp;
  if (text == "rule") return Origin::kRule;
  if (text == "system") return Origin::kSystem;
  if (text == "workflow") return Origin::kWorkflow;
  return Origin::kUser;
}

Result<std::vector<Item>> read_drafts(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kDraft);
  // A draft is dated by the later of its own time and the newest draft_reply call on the message
  // it answers: created at 100 with a call at 130, it sorts at 130. COALESCE is needed because
  // SQLite's MAX over several arguments is NULL if one of them is. The rowid serves as key since
  // the cursor takes an integer and the draft id is a UUID.
  const std::string inner = fmt::format(
      "SELECT MAX(CASE WHEN d.created_at > 0 THEN d.created_at ELSE d.updated_at END, "
      "COALESCE((SELECT MAX(c.created_at) FROM {} r JOIN v_llm_call c ON c.id = r.call_id WHERE "
      "r.message_id = d.reply_to_message_id AND c.task = 'draft_reply'), 0)) AS ts, d.rowid AS "
      "key, d.id AS id, 'draft' AS k, d.account_id, d.conversation_id, d.reply_to_message_id, "
      "d.kind AS draft_kind, d.subject, d.origin, d.state FROM v_draft d WHERE d.origin IN ('ai', "
      "'mcp') AND d.state <> 'conflict_copy' AND {}",
      q.tables.ref, one_column_accounts(q, "d.account_id"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    e.entry_id = "d:" + st.column_text(2);
    e.kind = AuditKind::kDraft;
    e.account_id = contract::ids::AccountId(st.column_int64(4));
    e.origin = origin_of_text(st.column_text(9));
    e.what = st.column_text(7);
    ORVEL_TRY(e.target, summary(conn, st.opt_int(5), 0));
    if (!e.target.label) e.target.label = audit_not_blank(st.opt_text(8));
    e.status = st.column_text(10);
    // No time bound, unlike the other readers: the draft's ts already follows the newest call, and
    // the call shown has to be that same one.
    ORVEL_TRY(auto call, model_call(conn, q, st.opt_int(6), "draft_reply", std::nullopt));
    take_call(item, call);
    return true;
  });
}

Result<std::vector<Item>> read_suggestions(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kSuggestion);
  // json_extract raises an error on malformed text, so json_valid guards it in both places and a
  // broken row reads as having no proposed kind. Suggestions that were applied automatically and
  // those of kind 'reply' are not listed here.
  const std::string inner = fmt::format(
      "SELECT s.created_at AS ts, s.id AS key, s.id AS id, {} AS k, s.account_id, "
      "s.conversation_id, s.message_id, s.kind AS suggestion_kind, CASE WHEN "
      "json_valid(s.params_json) THEN json_extract(s.params_json, '$.kind') END AS proposed, "
      "s.why, s.confidence, s.status FROM v_suggestion s WHERE s.status <> 'auto_applied' AND "
      "s.kind <> 'reply' AND {}",
      "CASE WHEN s.kind = 'action' AND json_valid(s.params_json) AND "
      "json_extract(s.params_json, '$.kind') = 'unsubscribe' THEN 'unsubscribe' WHEN s.kind = "
      "'knowledge' THEN 'knowledge' WHEN s.kind IN ('recategorize', 'create_sender_rule') THEN "
      "'classification' WHEN s.kind = 'mcp_send' THEN 'mcp' ELSE 'autonomy' END",
      one_column_accounts(q, "s.account_id"));
  return run_source(conn, s, q, inner, [&conn, &q](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    e.entry_id = fmt::format("s:{}", item.key);
    e.kind = kind_of(st.column_text(3));
    e.account_id = contract::ids::AccountId(st.column_int64(4));
    const auto message = st.opt_int(6);
    auto conversation = st.opt_int(5);
    // A suggestion may name a message without its conversation; the message then leads to it, so
    // the target still gets its label and sender.
    if (!conversation && message) {
      ORVEL_TRY(conversation, conversation_of_message(conn, *message));
    }
    const std::string kind = st.column_text(7);
    auto proposed = st.opt_text(8);
    if (kind == "action") {
      // For a proposed action the useful name is the kind inside its parameters, such as
      // unsubscribe. The bare word "action" remains when the parameters hold none.
      e.what = proposed ? *proposed : "action";
      e.origin = Origin::kAi;
    } else if (kind == "mcp_send") {
      e.what = kind;
      e.origin = Origin::kMcp;
    } else if (kind == "workflow_approval") {
      e.what = kind;
      e.origin = Origin::kWorkflow;
    } else {
      e.what = kind;
      e.origin = Origin::kAi;
    }
    ORVEL_TRY(e.target, summary(conn, conversation, 0));
    e.why = audit_not_blank(st.opt_text(9));
    if (!st.is_null(10)) item.confidence = st.column_double(10);
    e.status = st.column_text(11);
    e.suggestion_id = item.key;
    // Bounded by the suggestion's own time, so a later reading of the message is not shown as its
    // cause. Without a message there is no call to attach.
    ORVEL_TRY(auto call, model_call(conn, q, message, "classify", item.ts));
    take_call(item, call);
    return true;
  });
}

// The first account of a JSON list; none when the text does not read or the list is empty.
std::optional<contract::ids::AccountId> first_account(const std::string& text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  // With exceptions turned off, text that does not parse yields a discarded value, which is not an
  // array and ends here too. [3,5] gives 3, while ["3"] gives none because the element must be an
  // integer.
  if (!parsed.is_array() || parsed.empty() || !parsed.front().is_number_integer()) {
    return std::nullopt;
  }
  return contract::ids::AccountId(parsed.front().get<std::int64_t>());
}

Result<std::vector<Item>> read_mcp_calls(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kMcpCall);
  // Calls tied to an action are left out, so that what an action entry already covers is not
  // listed twice.
  const std::string inner = fmt::format(
      "SELECT mc.created_at AS ts, mc.id AS key, mc.id AS id, 'mcp' AS k, mc.tool, "
      "mc.account_ids_json, mc.result_code, (SELECT name FROM v_mcp_client WHERE id = "
      "mc.client_id) AS client FROM v_mcp_call mc WHERE mc.action_id IS NULL AND {}",
      list_accounts(q, "mc.account_ids_json"));
  // Needs nothing beyond the row, so it captures nothing. The client's name is the label, as these
  // entries have no conversation.
  return run_source(conn, s, q, inner, [](const Row& st, Item& item) -> Result<bool> {
    auto& e = item.entry;
    e.entry_id = fmt::format("m:{}", item.key);
    e.kind = AuditKind::kMcp;
    e.account_id = first_account(st.column_text(5));
    e.origin = Origin::kMcp;
    e.what = st.column_text(4);
    e.target.label = st.opt_text(7);
    e.status = st.column_text(6);
    return true;
  });
}

Result<std::vector<Item>> read_llm_calls(const store::Connection& conn, const Query& q) {
  const auto& s = source(AuditSource::kLlmCall);
  // True for the very call that read_classifications attaches to its verdict, which would
  // otherwise appear twice. With classify calls at 100 and 200 and a verdict at 150, the call at
  // 100 is hidden here and the one at 200 gets an entry of its own.
  const std::string shown_by_verdict = fmt::format(
      "EXISTS(SELECT 1 FROM {0} r JOIN v_classification k ON k.message_id = r.message_id WHERE "
      "r.call_id = c.id AND k.decided_by IN ('llm', 'ai') AND c.id = (SELECT c2.id FROM {0} r2 "
      "JOIN v_llm_call c2 ON c2.id = r2.call_id WHERE r2.message_id = r.message_id AND c2.task = "
      "'classify' AND c2.created_at <= k.created_at ORDER BY c2.created_at DESC, c2.id DESC "
      "LIMIT 1))",
      q.tables.ref);
  // The same test for drafts, without a time bound because read_drafts uses none. Just the newest
  // draft_reply call of a message is hidden; earlier ones are listed. The origin and state
  // conditions must match those of read_drafts, or a call could vanish from both sources.
  const std::string shown_by_draft = fmt::format(
      "EXISTS(SELECT 1 FROM {0} r JOIN v_draft d ON d.reply_to_message_id = r.message_id WHERE "
      "r.call_id = c.id AND d.origin IN ('ai', 'mcp') AND d.state <> 'conflict_copy' AND c.id = "
      "(SELECT c2.id FROM {0} r2 JOIN v_llm_call c2 ON c2.id = r2.call_id WHERE r2.message_id = "
      "r.message_id AND c2.task = 'draft_reply' ORDER BY c2.created_at DESC, c2.id DESC LIMIT 1))",
      q.tables.ref);
  // What remains are the calls no other entry accounts for in this way. Embedding calls are left
  // out altogether.
  const std::string inner = fmt::format(
      "SELECT c.created_at AS ts, c.id AS key, c.id AS id, 'call' AS k, c.account_id, c.task, "
      "c.status FROM v_llm_call c WHERE c.task <> 'embedding' AND NOT (c.task = 'classify' AND {}) "
      "AND NOT (c.task = 'draft_reply' AND {}) AND {}",
      shown_by_verdict, shown_by_draft, one_column_accounts(q, "c.account_id"));
  const std::string own_call = fmt::format(
      "SELECT c.id, c.model, c.cost_micro_usd, COALESCE({}, 0) FROM v_llm_call c LEFT JOIN {} l ON "
      "l.call_id = c.id WHERE c.id = ?1",
      readable_log("?2"), q.tables.log);
  // One call may have read several messages; the one with the highest id stands for it as the
  // target.
  const std::string highest =
      fmt::format("SELECT MAX(message_id) FROM {} WHERE call_id = ?1", q.tables.ref);
  // The two statement texts are captured by value because they are locals that no longer exist
  // when fill_first runs the callback.
  return run_source(
      conn, s, q, inner, [&conn, &q, own_call, highest](const Row& st, Item& item) -> Result<bool> {
        auto& e = item.entry;
        e.entry_id = fmt::format("l:{}", item.key);
        e.kind = AuditKind::kCall;
        // A call may belong to no account, and the field then stays unset instead of becoming
        // account 0.
        if (auto account = st.opt_int(4)) e.account_id = contract::ids::AccountId(*account);
        e.origin = Origin::kAi;
        const std::string task = st.column_text(5);
        e.what = task;
        e.status = st.column_text(6);
        ORVEL_TRY(auto message, sqlx::one_int(conn, highest, item.key));
        std::optional<std::int64_t> conversation;
        if (message) {
          ORVEL_TRY(conversation, conversation_of_message(conn, *message));
        }
        ORVEL_TRY(e.target, summary(conn, conversation, 0));
        // The flag has to be tested before the query, as the attempts table may be absent.
        if (task == "draft_reply" && message && q.tables.attempts) {
          ORVEL_TRY(auto at, sqlx::query(conn,
                                         "SELECT outcome, reason FROM v_assist_draft_attempt WHERE "
                                         "message_id = ?1",
                                         *message));
          ORVEL_TRY(bool found, sqlx::step(at));
          if (found) {
            const std::string outcome = at.column_text(0);
            // A finished or running attempt needs no explanation. Any other outcome is explained
            // by its reason, or by the outcome's own name when the reason is NULL.
            if (outcome != "drafted" && outcome != "running") {
              e.why = "Not drafted: " + sqlx::opt_text(at, 1).value_or(outcome);
            }
          }
        }
        ORVEL_TRY(auto own, sqlx::query(conn, own_call, item.key, q.now));
        ORVEL_TRY(bool found, sqlx::step(own));
        if (found) {
          auto call = call_of(own);
          e.model = call.model;
          e.cost_micro_usd = call.cost;
          e.has_log = call.has_log;
        }
        // Set whether or not the lookup above found the row, since the key of this source is the
        // call id itself. detail_of loads the full call from it.
        item.call_id = item.key;
        return true;
      });
}

using Reader = Result<std::vector<Item>> (*)(const store::Connection&, const Query&);
// In the order of AuditSource, because get picks a reader by the enum value. In list the order has
// no effect on the page, as rank settles equal times.
constexpr std::array<Reader, 6> kReaders = {&read_actions,   &read_classifications,
                                            &read_drafts,    &read_suggestions,
                                            &read_mcp_calls, &read_llm_calls};

std::optional<std::uint8_t> parse_rank(std::string_view text) {
  // One leading plus sign is accepted: "+4" and "004" both give 4, while "+", "-1" and "256" give
  // none.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The bound is checked after each digit, so the value never passes 2559 and a long run of
    // digits cannot overflow it.
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Leading zeros are digits like any other; only the value is bounded.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Adds what just the single-entry view shows: the full model call, the changed fields and the
// confidence. It takes the item by value because it moves the entry out at the end.
Result<AuditDetail> detail_of(const store::Connection& conn, const Query& q, Item item) {
  AuditDetail out;
  if (item.call_id) {
    const std::string sql = fmt::format(
        "SELECT c.id, c.task, c.provider, c.model, c.status, c.input_tokens, c.output_tokens, "
        "c.cache_read, c.cache_write, c.cost_micro_usd, c.created_at, l.prompt_text, "
        "l.response_text, l.expires_at FROM v_llm_call c LEFT JOIN {} l ON l.call_id = c.id WHERE "
        "c.id = ?1",
        q.tables.log);
    ORVEL_TRY(auto st, sqlx::query(conn, sql, *item.call_id));
    ORVEL_TRY(bool found, sqlx::step(st));
    if (found) {
      // Token counts and cost are unsigned in the result, so NULL and negative values both read as
      // 0.
      auto count = [&](int col) -> std::uint64_t {
        if (st.is_null(col)) return 0;
        const auto v = st.column_int64(col);
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
      };
      contract::actions::AuditCall call;
      call.call_id = st.column_int64(0);
      call.task = st.column_text(1);
      call.provider = st.column_text(2);
      call.model = st.column_text(3);
      call.status = st.column_text(4);
      call.input_tokens = count(5);
      call.output_tokens = count(6);
      call.cache_read_tokens = count(7);
      call.cache_write_tokens = count(8);
      call.cost_micro_usd = count(9);
      call.created_at = contract::wire::Ts(st.column_int64(10));
      const auto expires = sqlx::opt_int(st, 13);
      if (expires) call.log_expires_at = contract::wire::Ts(*expires);
      // Applies the same rule as readable_log, so the texts appear exactly when has_log may be
      // true. After the expiry they are withheld while the expiry time itself is still reported.
      if (!expires || *expires > q.now) {
        call.prompt = sqlx::opt_text(st, 11);
        call.response = sqlx::opt_text(st, 12);
      }
      out.call = std::move(call);
    }
  }
  // Only entries from the action source carry an action, so the others leave `fields` empty.
  if (item.entry.action) {
    ORVEL_TRY(auto effects, journal::effects(conn, item.entry.action->action_id));
    for (auto& e : effects) {
      out.fields.push_back({std::move(e.entity), std::move(e.entity_key), std::move(e.field),
                            std::move(e.before_json), std::move(e.after_json),
                            e.reverted_by.has_value()});
    }
  }
  // JSON has no form for NaN or infinity, so a confidence that is not finite is left out.
  if (item.confidence && std::isfinite(*item.confidence)) out.confidence = item.confidence;
  // Comes last because the effects above are looked up through the entry's action.
  out.entry = std::move(item.entry);
  return out;
}

}  // namespace

// Reads the text that list writes: "1700:4:12" gives ts 1700, rank 4 and key 12. All three parts
// must parse, or the result is nullopt, which list reports as a bad cursor.
std::optional<Cursor> parse_cursor(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto ts = base::parse_decimal_i64(text.substr(0, first));
  const auto rank = parse_rank(text.substr(first + 1, second - first - 1));
  // A fourth field fails here: ':' is not a digit.
  const auto key = base::parse_decimal_i64(text.substr(second + 1));
  if (!ts || !rank || !key) return std::nullopt;
  return Cursor{*ts, *rank, *key};
}

Result<contract::wire::Page<AuditEntry>> list(const store::Connection& conn,
                                              const store::AccountFilter& caller,
                                              const contract::actions::AuditListInput& input,
                                              std::int64_t now) {
  Query q;
  const std::uint32_t limit = history::page_limit(input.limit);
  // An empty list of kinds is a choice too: no source then has a kind to give, and the page is
  // empty.
  if (input.kinds) {
    q.kinds.insert(input.kinds->begin(), input.kinds->end());
  } else {
    for (std::size_t i = 0; i < kKindText.size(); ++i) q.kinds.insert(static_cast<AuditKind>(i));
  }
  if (input.cursor) {
    q.cursor = parse_cursor(*input.cursor);
    if (!q.cursor) {
      return std::unexpected(ApiError(contract::error::ErrorCode::kValidationFailed, "bad cursor"));
    }
  }
  if (input.since) q.since = input.since->value();
  if (input.until) q.until = input.until->value();
  q.caller = caller;
  if (input.account_ids) {
    std::set<std::int64_t> ids;
    for (const auto& a : *input.account_ids) ids.insert(a.value());
    q.request = store::AccountFilter::only(std::move(ids));
  }
  q.now = now;
  // The extra row is not shown; its presence tells that another page follows.
  q.fetch = limit + 1;
  ORVEL_TRY(q.tables, tables_of(conn));

  std::vector<Item> items;
  for (Reader read : kReaders) {
    ORVEL_TRY(auto got, read(conn, q));

    std::ranges::move(got, std::back_inserter(items));
  }
  // The same descending order that cursor_clause continues from; the two must agree or pages would
  // skip or repeat rows. At equal times an action of rank 6 stands before a draft of rank 4.
  std::ranges::stable_sort(items, [](const Item& a, const Item& b) {
    return std::tie(a.ts, a.rank, a.key) > std::tie(b.ts, b.rank, b.key);
  });
  // Every source gave its first rows; only those the page keeps are read further.
  ORVEL_TRY(items, fill_first(std::move(items), static_cast<std::size_t>(limit) + 1));
  contract::wire::Page<AuditEntry> page;
  const bool cut = items.size() > limit;
  if (cut) items.resize(limit);
  if (cut && !items.empty()) {
    const auto& last = items.back();
    // Built from the last row shown, not from the extra one, so the extra row comes first on the
    // next page.
    page.next_cursor = fmt::format("{}:{}:{}", last.ts, last.rank, last.key);
  }
  for (auto& item : items) page.items.push_back(std::move(item.entry));
  // A revision that cannot be read becomes 0; it does not fail a page that is otherwise complete.
  auto rev = store::rev::current(conn);
  page.rev = rev ? *rev : contract::wire::Rev(0);
  return page;
}

Result<AuditDetail> get(const store::Connection& conn, const store::AccountFilter& caller,
                        std::string_view entry_id, std::int64_t now) {
  const auto colon = entry_id.find(':');
  // The colon must be the second character. That also covers a missing colon, and it ensures that
  // front() and substr(2) below have text to work on.
  if (colon != 1) return std::unexpected(not_found());
  const std::string_view rest = entry_id.substr(2);
  static constexpr std::string_view kPrefixes = "acdsml";
  // The position of the letter selects the source from the array below, so both must keep the same
  // order: "s:42" is at position 3, the suggestion source, with id 42.
  const auto at = kPrefixes.find(entry_id.front());
  if (at == std::string_view::npos) return std::unexpected(not_found());
  const auto which =
      std::array{AuditSource::kAction,     AuditSource::kClassification, AuditSource::kDraft,
                 AuditSource::kSuggestion, AuditSource::kMcpCall,        AuditSource::kLlmCall}[at];
  Query q;
  // Actions and drafts are named by UUID, the rest by integer. Text of the wrong form cannot name
  // an entry, so it is answered as not found without a query.
  if (which == AuditSource::kAction || which == AuditSource::kDraft) {
    if (!contract::Uuid::parse(rest)) return std::unexpected(not_found());
    q.id = std::string(rest);
  } else {
    auto n = base::parse_decimal_i64(rest);
    if (!n) return std::unexpected(not_found());
    q.id = *n;
  }
  q.caller = caller;
  // All kinds are let through, since the id alone decides here. Cursor, time window and request
  // stay unset and exclude nothing.
  for (std::size_t i = 0; i < kKindText.size(); ++i) q.kinds.insert(static_cast<AuditKind>(i));
  q.now = now;
  q.fetch = 1;
  ORVEL_TRY(q.tables, tables_of(conn));
  ORVEL_TRY(auto found, kReaders[static_cast<std::size_t>(which)](conn, q));
  ORVEL_TRY(auto items, fill_first(std::move(found), 1));
  // An unknown id and an entry outside the caller's mailboxes end in the same error.
  if (items.empty()) return std::unexpected(not_found());
  auto& item = items.front();
  // Tests the accounts of the action as the journal returned it, on top of the statement's own
  // filter. Each one must be allowed, and an action without accounts is given just to a caller of
  // every mailbox.
  if (const auto& action = item.entry.action) {
    if (action->account_ids.empty() && !caller.is_all()) return std::unexpected(not_found());
    for (const auto& a : action->account_ids) {
      if (!caller.allows(a.value())) return std::unexpected(not_found());
    }
  }
  return detail_of(conn, q, std::move(item));
}

}  // namespace orvel::actions::audit
