// The kernel's tables in SQL. Columns are read with their declared types; a column that
// cannot be read that way fails the whole call, while a row that reads but names no known
// kind (or holds a bad approval id, hash or summary) is skipped.
#include "orvel/kernel/sql_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>

#include "orvel/base/expected.h"
#include "orvel/store/connection.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/write_tx.h"
#include "refusal.h"
#include "text_rules.h"

namespace orvel::kernel {

namespace {

using kstore::DueRow;
using kstore::JobRow;
using store::Statement;

// T may be void, for calls that report only success or failure.
template <class T>
using Result = std::expected<T, ApiError>;

// Stands for SQL failures in general: the store's own error is dropped, so callers see kInternal
// and this one message whether preparing, binding, stepping or decoding failed.
ApiError table_error() {
  return detail::refusal(ErrorCode::kInternal, "kernel table access failed");
}

// The order is a contract with decode_job, which reads by position: id is column 0 and created_at
// column 10. A column added in the middle shifts each later index there.
constexpr std::string_view kJobCols =
    "id, kind, subject_key, account_id, priority, input_version, state, lease_until, attempts, "
    "next_at, created_at";
// Read by position in decode_due, from kind at 0 to lease_until at 5.
constexpr std::string_view kDueCols = "kind, target, due_at, generation, state, lease_until";
// Serves both as the SELECT list for decode_approval (columns 0 to 9) and as the column list of
// the INSERT, where column n takes ?n+1 from bind_approval. A change of order has to reach all
// three.
constexpr std::string_view kApprovalCols =
    "id, kind, caller, account_id, payload_hash, summary_json, state, expires_at, decided_at, "
    "created_at";

// ---- statements ------------------------------------------------------------------------------

// Through the connection's statement cache: sync's ingest hooks queue a job per stored
// message inside the writer's hold.
Result<Statement> prepare(const store::WriteTx& tx, std::string_view sql) {
  auto st = tx.conn().prepare_cached(sql);
  if (!st) return std::unexpected(table_error());
  return std::move(*st);
}

// Gives SQL NULL an alternative of its own in Param, so it is never confused with 0 or empty text.
// The text and blob alternatives are views: what they point at must outlive the binding.
struct Null {};
using Param = std::variant<Null, std::int64_t, std::string_view, std::span<const std::uint8_t>>;

// An empty optional becomes NULL. AccountId is not a plain number and is unwrapped through
// value(); other types are widened to the 64-bit integer that Param holds.
template <class T>
Param opt(const std::optional<T>& value) {
  if (!value) return Null{};
  if constexpr (std::is_same_v<T, AccountId>) {
    return value->value();
  } else {
    return static_cast<std::int64_t>(*value);
  }
}

// SQLite numbers parameters from 1, so the first entry of the list fills ?1, the second ?2, and so
// on. The first failure ends the loop and leaves later slots as they were.
Result<void> bind(Statement& st, std::initializer_list<Param> params) {
  int index = 1;
  for (const auto& param : params) {
    auto bound = std::visit(
        [&](const auto& value) -> std::expected<void, store::StoreError> {
          if constexpr (std::is_same_v<std::decay_t<decltype(value)>, Null>) {
            return st.bind_null(index);
          } else {
            return st.bind(index, value);
          }
        },
        param);
    if (!bound) return std::unexpected(table_error());
    ++index;
  }
  return {};
}

// Returns the statement bound but not yet stepped; the caller reads the rows or runs it.
Result<Statement> statement(const store::WriteTx& tx, std::string_view sql,
                            std::initializer_list<Param> params) {
  ORVEL_TRY(auto st, prepare(tx, sql));
  ORVEL_TRY_VOID(bind(st, params));
  return st;
}

// For statements whose rows nobody reads. Matching no row is still success here; a caller that
// cares reads tx.conn().changes() before it writes anything else.
Result<void> run(const store::WriteTx& tx, std::string_view sql,
                 std::initializer_list<Param> params) {
  ORVEL_TRY(auto st, statement(tx, sql, params));
  if (!st.run()) return std::unexpected(table_error());
  return {};
}

// Steps the statement and decodes each row; a row that decodes to none is skipped.
template <class Row, class Decode>
Result<std::vector<Row>> collect(Statement& st, Decode decode, std::size_t limit = SIZE_MAX) {
  std::vector<Row> out;
  // The limit counts decoded rows, not rows read. With a limit of 2 and the rows good, unknown,
  // good, the loop steps three times and returns both good ones.
  while (out.size() < limit) {
    auto more = st.step();
    if (!more) return std::unexpected(table_error());
    if (!*more) break;
    // An error from the decoder leaves at once and discards the rows gathered so far, so a caller
    // never gets a partial list.
    ORVEL_TRY(std::optional<Row> row, decode(st));
    if (row) out.push_back(std::move(*row));
  }
  return out;
}

// Takes the vector by value so that its front row can be moved out instead of copied. Any further
// rows are dropped.
template <class Row>
std::optional<Row> first(std::vector<Row> rows) {
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// Whether a column holds exactly the value a write would bind to it.
bool holds(const Statement& st, int col, const Param& value) {
  return std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Null>) {
          return sqlite3_column_type(st.handle(), col) == SQLITE_NULL;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          // The type is tested before the value because SQLite converts on reading: a NULL would
          // read as 0 and the text '5' as 5, and a column that needs rewriting would pass as
          // unchanged.
          return sqlite3_column_type(st.handle(), col) == SQLITE_INTEGER &&
                 st.column_int64(col) == v;
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return sqlite3_column_type(st.handle(), col) == SQLITE_TEXT && st.column_text(col) == v;
        } else {
          // A blob is never taken as equal, which at worst costs a needless write. The job values
          // compared through this function contain none.
          return false;
        }
      },
      value);
}

// ---- columns ---------------------------------------------------------------------------------

int type_of(const Statement& st, int col) { return sqlite3_column_type(st.handle(), col); }

// SQLite types each value, not just each column, and would turn a NULL or text into a number
// without complaint; this check makes such a value an error.
Result<std::int64_t> int_col(const Statement& st, int col) {
  if (type_of(st, col) != SQLITE_INTEGER) return std::unexpected(table_error());
  return st.column_int64(col);
}

// NULL is the one extra case allowed. Text or a real number still fails in int_col.
Result<std::optional<std::int64_t>> opt_int_col(const Statement& st, int col) {
  if (type_of(st, col) == SQLITE_NULL) return std::nullopt;
  ORVEL_TRY(auto value, int_col(st, col));
  return value;
}

// SQLite does not verify the encoding of the text it stores, so it is checked here. Bad bytes fail
// the call; they do not merely skip the row.
Result<std::string> text_col(const Statement& st, int col) {
  if (type_of(st, col) != SQLITE_TEXT) return std::unexpected(table_error());
  std::string text = st.column_text(col);
  if (!text_rules::valid_utf8(text)) return std::unexpected(table_error());
  return text;
}

Result<std::vector<std::uint8_t>> blob_col(const Statement& st, int col) {
  if (type_of(st, col) != SQLITE_BLOB) return std::unexpected(table_error());
  // For a zero-length blob SQLite returns a null pointer. The size is then 0, and the range built
  // below is empty.
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.handle(), col));
  const int size = sqlite3_column_bytes(st.handle(), col);
  // Copied because SQLite's pointer is valid only until the statement is stepped, reset or
  // finalized.
  return std::vector<std::uint8_t>(data, data + size);
}

// ---- row decoding ----------------------------------------------------------------------------

std::string_view state_text(JobRowState state) {
  switch (state) {
    case JobRowState::kRunning:
      return "running";
    case JobRowState::kFailed:
      return "failed";
    // Leaves the switch for the shared return below, which also answers for a value outside the
    // enumerators. These texts must match the ones decode_job compares and the state literals in
    // the job queries.
    case JobRowState::kQueued:
      break;
  }
  return "queued";
}

// All eleven columns are read before the kind is looked up, so a malformed column fails the call
// even in a row whose kind is unknown and would otherwise be skipped.
Result<std::optional<JobRow>> decode_job(const Statement& st) {
  JobRow row;
  ORVEL_TRY(row.id, int_col(st, 0));
  ORVEL_TRY(auto kind, text_col(st, 1));
  ORVEL_TRY(row.subject_key, text_col(st, 2));
  ORVEL_TRY(auto account, opt_int_col(st, 3));
  ORVEL_TRY(auto priority, int_col(st, 4));
  ORVEL_TRY(row.input_version, int_col(st, 5));
  ORVEL_TRY(auto state, text_col(st, 6));
  ORVEL_TRY(row.lease_until, opt_int_col(st, 7));
  ORVEL_TRY(auto attempts, int_col(st, 8));
  ORVEL_TRY(row.next_at, int_col(st, 9));
  ORVEL_TRY(row.created_at, int_col(st, 10));
  auto parsed = kstore::job_kind_from(kind);
  if (!parsed) return std::nullopt;
  row.kind = *parsed;
  if (account) row.account_id = AccountId(*account);
  // Clamped before narrowing: a stored 7 becomes 3 and -1 becomes 0. Without the clamp, 256 would
  // wrap to 0 in eight bits.
  row.priority = static_cast<std::uint8_t>(std::clamp<std::int64_t>(priority, 0, 3));
  // Any text other than the two named states reads as queued, the same fallback that state_text
  // has in the other direction.
  row.state = state == "running"  ? JobRowState::kRunning
              : state == "failed" ? JobRowState::kFailed
                                  : JobRowState::kQueued;
  // A count that does not fit 32 bits starts again at 0 instead of being clamped to the nearest
  // bound: both -1 and 4294967296 read as 0.
  row.attempts = attempts >= 0 && attempts <= std::numeric_limits<std::uint32_t>::max()
                     ? static_cast<std::uint32_t>(attempts)
                     : 0;
  return row;
}

// As in decode_job, every column must read with its declared type before an unknown kind may skip
// the row.
Result<std::optional<DueRow>> decode_due(const Statement& st) {
  DueRow row;
  ORVEL_TRY(auto kind, text_col(st, 0));
  ORVEL_TRY(row.target, text_col(st, 1));
  ORVEL_TRY(row.due_at, int_col(st, 2));
  ORVEL_TRY(row.generation, int_col(st, 3));
  ORVEL_TRY(auto state, text_col(st, 4));
  ORVEL_TRY(row.lease_until, opt_int_col(st, 5));
  auto parsed = kstore::due_kind_from(kind);
  if (!parsed) return std::nullopt;
  row.kind = *parsed;
  // Just two states are told apart: text other than "claimed" counts as unclaimed. due_put writes
  // back either "claimed" or "pending".
  row.claimed = state == "claimed";
  return row;
}

// Compares against to_text, so the spelling is defined in one place. A new ApprovalKind must be
// added to this list, or decode_approval will skip its rows.
std::optional<ApprovalKind> approval_kind_from(std::string_view text) {
  for (auto kind : {ApprovalKind::kMcpSend, ApprovalKind::kWorkflowStep,
                    ApprovalKind::kResearchQueries, ApprovalKind::kExternalWrite}) {
    if (to_text(kind) == text) return kind;
  }
  return std::nullopt;
}

// kPending is not in the list because it is the answer for every text that matches none of the
// others.
ApprovalState approval_state_from(std::string_view text) {
  for (auto state : {ApprovalState::kApproved, ApprovalState::kRejected, ApprovalState::kExpired,
                     ApprovalState::kConsumed}) {
    if (to_text(state) == text) return state;
  }
  return ApprovalState::kPending;
}

// Works in two stages: a column of the wrong type fails the call, then a value that reads but does
// not parse skips the row. Nothing parsed is dereferenced until all four checks below have passed.
Result<std::optional<ApprovalRow>> decode_approval(const Statement& st) {
  ApprovalRow row;
  ORVEL_TRY(auto id, text_col(st, 0));
  ORVEL_TRY(auto kind, text_col(st, 1));
  ORVEL_TRY(row.caller, text_col(st, 2));
  ORVEL_TRY(auto account, opt_int_col(st, 3));
  ORVEL_TRY(auto hash, blob_col(st, 4));
  ORVEL_TRY(auto summary, text_col(st, 5));
  ORVEL_TRY(auto state, text_col(st, 6));
  ORVEL_TRY(row.expires_at, int_col(st, 7));
  ORVEL_TRY(row.decided_at, opt_int_col(st, 8));
  ORVEL_TRY(row.created_at, int_col(st, 9));
  auto uuid = contract::Uuid::parse(id);
  auto parsed_kind = approval_kind_from(kind);
  auto parsed_summary = contract::from_text<ApprovalSummary>(summary);
  // The hash length must be checked before the copy below: payload_hash has a fixed size and
  // std::copy does not check the bounds of its target.
  if (hash.size() != row.payload_hash.size() || !uuid || !parsed_kind || !parsed_summary)
    return std::nullopt;
  row.id = ApprovalId(*uuid);
  row.kind = *parsed_kind;
  if (account) row.account_id = AccountId(*account);
  std::copy(hash.begin(), hash.end(), row.payload_hash.begin());
  row.summary = std::move(*parsed_summary);
  row.state = approval_state_from(state);
  return row;
}

// The kind filter of the timer statements; the texts come only from the kind table.
std::string kind_filter(std::span<const DueKind> kinds) {
  // A comparison with NULL is never true, so an empty list of kinds selects no timer at all.
  // Leaving the filter out would select all of them.
  if (kinds.empty()) return "kind IN (NULL)";
  std::string out = "kind IN (";
  // The literals go into the statement as they are, so kind_list_literals has to supply text that
  // is ready for SQL. Callers place the result straight after WHERE.
  auto literals = kstore::kind_list_literals(kinds);
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) out += ", ";
    out += literals[i];
  }
  return out + ")";
}

// Announces the approval by id and, when the row belongs to an account, the account too. Callers
// use it only after their write has succeeded, so a refused write announces nothing.
void record_approval_change(store::WriteTx& tx, std::string id,
                            const std::optional<AccountId>& account) {
  tx.changed_id(Topic::kApproval, std::move(id));
  if (account) tx.changed_account(account->value());
}

// Binds every column of an approval row after its id (?1): kind, caller, account,
// hash, summary, state, expiry, decision, creation.
Result<void> bind_approval(Statement& st, const ApprovalRow& row, const std::string& id,
                           const std::string& summary) {
  // The id is ?1 in both the INSERT and the UPDATE, which lets one binding order serve both.
  // Several entries are views into row, id and summary, so the caller keeps those alive while the
  // statement is in use.
  return bind(st, {std::string_view(id), to_text(row.kind), std::string_view(row.caller),
                   opt(row.account_id), std::span<const std::uint8_t>(row.payload_hash),
                   std::string_view(summary), to_text(row.state), row.expires_at,
                   opt(row.decided_at), row.created_at});
}

}  // namespace

// ---- jobs ------------------------------------------------------------------------------------

Result<std::optional<JobRow>> SqlKernelStore::job_get(store::WriteTx& tx, JobKind kind,
                                                      std::string_view subject_key) {
  ORVEL_TRY(auto st, statement(tx,
                               "SELECT " + std::string(kJobCols) +
                                   " FROM ai_job WHERE kind = ?1 AND subject_key = ?2",
                               {to_text(kind), subject_key}));
  // The pair of kind and subject key is unique in ai_job, so at most one row comes back and
  // first() loses nothing.
  ORVEL_TRY(auto rows, collect<JobRow>(st, decode_job));
  return first(std::move(rows));
}

Result<std::optional<JobRow>> SqlKernelStore::job_get_by_id(store::WriteTx& tx, std::int64_t id) {
  ORVEL_TRY(auto st,
            statement(tx, "SELECT " + std::string(kJobCols) + " FROM ai_job WHERE id = ?1", {id}));
  // A row with a kind unknown to job_kind_from is skipped here, so it looks the same to the caller
  // as an id that does not exist.
  ORVEL_TRY(auto rows, collect<JobRow>(st, decode_job));
  return first(std::move(rows));
}

// An id of 0 means a new job, which is inserted and gets its id from SQLite. Any other id updates
// that row. Either way the id is returned, and the caller needs it after an insert.
Result<std::int64_t> SqlKernelStore::job_put(store::WriteTx& tx, JobRow row) {
  // Position i here belongs to slot ?i+1, to kAssign[i] and to column i of the SELECT below, so
  // the four lists change together. The text entries are views into row, which must therefore not
  // be moved from or altered before the statement has run.
  const std::initializer_list<Param> values = {
      to_text(row.kind),    std::string_view(row.subject_key),
      opt(row.account_id),  static_cast<std::int64_t>(row.priority),
      row.input_version,    state_text(row.state),
      opt(row.lease_until), static_cast<std::int64_t>(row.attempts),
      row.next_at,          row.created_at};
  if (row.id == 0) {
    auto inserted = statement(tx,
                              "INSERT INTO ai_job(kind, subject_key, account_id, priority, "
                              "input_version, state, lease_until, attempts, next_at, created_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                              values);
    // A failure at any stage of the insert is reported as kConflict, not as table_error(); the
    // usual cause is a second job for the same kind and subject.
    if (!inserted || !inserted->run())
      return std::unexpected(detail::refusal(ErrorCode::kConflict, "ai_job insert failed"));
    // Has to be read before anything else is inserted on this connection, since a later insert
    // replaces the value.
    return tx.conn().last_insert_rowid();
  }
  // SQLite rewrites the entry of every index whose columns an UPDATE names, changed or not,
  // and each such page is logged again at the commit: only the columns whose stored value
  // differs from the one given are named, and a row stored as it already is writes nothing.
  // The stored columns are compared as stored, not as decoded: a priority, state or attempt
  // count that reads back clamped is still written as given.
  ORVEL_TRY(auto stored,
            statement(tx,
                      "SELECT kind, subject_key, account_id, priority, input_version, state, "
                      "lease_until, attempts, next_at, created_at FROM ai_job WHERE id = ?1",
                      {row.id}));
  auto found = stored.step();
  if (!found) return std::unexpected(table_error());
  constexpr std::array<std::string_view, 10> kAssign = {
      "kind=?1",  "subject_key=?2", "account_id=?3", "priority=?4", "input_version=?5",
      "state=?6", "lease_until=?7", "attempts=?8",   "next_at=?9",  "created_at=?10"};
  std::string set;
  for (std::size_t i = 0; i < kAssign.size(); ++i) {
    // Without a stored row there is nothing to compare, so all ten columns are named and the
    // UPDATE matches no row. With one, leasing a queued job for the first time, where only state,
    // lease and attempts change, gives "state=?6, lease_until=?7, attempts=?8".
    if (*found && holds(stored, static_cast<int>(i), values.begin()[i])) continue;
    if (!set.empty()) set += ", ";
    set += kAssign[i];
  }
  const bool present = *found;
  // Ends the read before the same row is written, so no open cursor on ai_job is left behind, on
  // the early return either. The comparisons above needed the row and had to come first.
  stored.reset();
  // An empty set must not go further: "SET" with no assignment is not valid SQL.
  if (present && set.empty()) return row.id;
  // Every value is bound, named or not: the statement's numbered slots reach ?11 either way.
  const std::string sql = "UPDATE ai_job SET " + set + " WHERE id=?11";
  ORVEL_TRY(auto st, prepare(tx, sql));
  ORVEL_TRY_VOID(bind(st, values));
  // The row id is bound on its own because the list of values is shared with the INSERT, which has
  // only ten slots.
  if (!st.bind(11, row.id) || !st.run()) return std::unexpected(table_error());
  return row.id;
}

// Deleting an id that is not there succeeds as well, since run() does not look at the number of
// changed rows.
Result<void> SqlKernelStore::job_delete(store::WriteTx& tx, std::int64_t id) {
  return run(tx, "DELETE FROM ai_job WHERE id = ?1", {id});
}

Result<std::vector<JobRow>> SqlKernelStore::job_leasable(store::WriteTx& tx, TimeMs now,
                                                         std::span<const JobKind> kinds,
                                                         std::uint8_t min_priority,
                                                         std::size_t limit) {
  // With no kinds the union below would have no branch and the statement would not parse, so this
  // case is answered without SQL.
  if (kinds.empty() || limit == 0) return std::vector<JobRow>{};
  std::vector<JobKind> served(kinds.begin(), kinds.end());
  // A kind given twice would add its branches twice, and UNION ALL keeps duplicates, so one job
  // could be handed out two times. The sort comes first because std::unique removes only
  // neighbours.
  std::sort(served.begin(), served.end());
  served.erase(std::unique(served.begin(), served.end()), served.end());
  // Only the served kinds are read, each kind and state from its own stretch of the
  // ai_job_kind_due index, already in lease order and cut at the limit; the merge of those
  // short runs is the only sort. Jobs of kinds no worker serves (a backlog of thousands
  // during a first sync) are never touched. The limit is written into the text: SQLite
  // plans with the value bound to a LIMIT and so compiles the statement again after every
  // bind of it, which made this union the writer's costliest statement.
  const auto bound = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
  const std::string cut = " LIMIT " + std::to_string(bound);
  std::string sql = "SELECT " + std::string(kJobCols) + " FROM (";
  for (std::size_t i = 0; i < served.size(); ++i) {
    const std::string kind = "'" + std::string(to_text(served[i])) + "'";
    // A queued job is ready from next_at on, inclusive; a running one is taken over only strictly
    // after its lease. A lease until 1000 is still held at 1000 and is free at 1001. A NULL lease
    // never satisfies the comparison.
    for (std::string_view due : {std::string_view("state = 'queued' AND next_at <= ?2"),
                                 std::string_view("state = 'running' AND lease_until < ?2")}) {
      // The text ends in '(' only before the first branch; afterwards it ends in the ')' of the
      // branch before, so the separator falls only between branches.
      if (sql.back() != '(') sql += " UNION ALL ";
      // SQLite does not accept ORDER BY or LIMIT directly on a member of a UNION, hence the SELECT
      // around each one. Two kinds give four branches, so with a limit of 10 at most 40 rows reach
      // the merge.
      sql += "SELECT * FROM (SELECT " + std::string(kJobCols) +
             " FROM ai_job WHERE kind = " + kind + " AND " + std::string(due) +
             " AND priority >= ?1 ORDER BY priority DESC, next_at, id" + cut + ")";
    }
  }
  // UNION ALL promises no order, so the result is sorted again with the same keys. Cutting each
  // branch first loses nothing: a job among the overall first ten is also among the first ten of
  // its own branch.
  sql += ") ORDER BY priority DESC, next_at, id" + cut;
  // Every branch refers to the same ?1 and ?2, so two values are enough however many kinds are
  // served.
  ORVEL_TRY(auto st, statement(tx, sql, {static_cast<std::int64_t>(min_priority), now}));
  return collect<JobRow>(st, decode_job, limit);
}

Result<std::optional<TimeMs>> SqlKernelStore::job_next_due(store::WriteTx& tx,
                                                           std::span<const JobKind> kinds,
                                                           std::uint8_t min_priority) {
  if (kinds.empty()) return std::nullopt;
  // Duplicate kinds do no harm in an IN list, so they are not removed as job_leasable must do.
  std::string in = "kind IN (";
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (i > 0) in += ", ";
    in += "'" + std::string(to_text(kinds[i])) + "'";
  }
  in += ")";
  // A running row is leasable once its lease has passed (lease_until < now); one whose lease
  // ends at the last moment never is.
  ORVEL_TRY(auto st,
            statement(tx,
                      "SELECT MIN(CASE WHEN state = 'queued' THEN next_at WHEN lease_until < "
                      "9223372036854775807 THEN lease_until + 1 ELSE lease_until END) FROM ai_job "
                      "WHERE " +
                          in +
                          " AND priority >= ?1 AND (state = 'queued' OR (state = 'running' AND "
                          "lease_until IS NOT NULL))",
                      {static_cast<std::int64_t>(min_priority)}));
  // MIN without GROUP BY yields one row even when no job matches, and its value is then NULL,
  // which opt_int_col turns into no time. A running job leased until 1000 contributes 1001, the
  // first moment at which job_leasable would return it.
  auto more = st.step();
  if (!more) return std::unexpected(table_error());
  if (!*more) return std::nullopt;
  return opt_int_col(st, 0);
}

// Lists jobs in every state and priority; rows with an unknown kind are left out by the decoder.
Result<std::vector<JobRow>> SqlKernelStore::job_list(store::WriteTx& tx) {
  ORVEL_TRY(auto st,
            statement(tx, "SELECT " + std::string(kJobCols) + " FROM ai_job ORDER BY id", {}));
  return collect<JobRow>(st, decode_job);
}

// ---- timers ----------------------------------------------------------------------------------

Result<std::optional<DueRow>> SqlKernelStore::due_get(store::WriteTx& tx, DueKind kind,
                                                      std::string_view target) {
  ORVEL_TRY(auto st, statement(tx,
                               "SELECT " + std::string(kDueCols) +
                                   " FROM scheduled_job WHERE kind = ?1 AND target = ?2",
                               {to_text(kind), target}));
  // No timer for this pair and a timer that decodes to nothing give the same empty answer.
  ORVEL_TRY(auto rows, collect<DueRow>(st, decode_due));
  return first(std::move(rows));
}

// One row per kind and target: a second put replaces due time, generation, state and lease
// together. The old generation is not compared here, so a caller that must not overwrite a newer
// timer has to look with due_get in the same transaction.
Result<void> SqlKernelStore::due_put(store::WriteTx& tx, DueRow row) {
  return run(tx,
             "INSERT INTO scheduled_job(kind, target, due_at, generation, state, lease_until) "
             "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(kind, target) DO UPDATE SET "
             "due_at=excluded.due_at, generation=excluded.generation, state=excluded.state, "
             "lease_until=excluded.lease_until",
             {to_text(row.kind), std::string_view(row.target), row.due_at, row.generation,
              std::string_view(row.claimed ? "claimed" : "pending"), opt(row.lease_until)});
}

// Removes the timer whatever its state or generation; a missing one is not an error.
Result<void> SqlKernelStore::due_delete(store::WriteTx& tx, DueKind kind, std::string_view target) {
  return run(tx, "DELETE FROM scheduled_job WHERE kind = ?1 AND target = ?2",
             {to_text(kind), target});
}

Result<std::vector<DueRow>> SqlKernelStore::due_ready(store::WriteTx& tx, TimeMs now,
                                                      std::span<const DueKind> kinds,
                                                      std::uint64_t limit) {
  // The limit in the text, as in job_leasable: a bound one recompiles after every bind.
  const auto bound = std::min<std::uint64_t>(limit, std::numeric_limits<std::int64_t>::max());
  // A pending timer is ready at its due time, a claimed one only after its lease has passed, so
  // work whose claimer never finished comes round again. The target breaks ties between equal due
  // times. A limit of 0 becomes LIMIT 0 and returns nothing.
  ORVEL_TRY(auto st, statement(tx,
                               "SELECT " + std::string(kDueCols) + " FROM scheduled_job WHERE " +
                                   kind_filter(kinds) +
                                   " AND ((state = 'pending' AND due_at <= ?1) OR (state = "
                                   "'claimed' AND lease_until < ?1)) ORDER BY due_at, target "
                                   "LIMIT " +
                                   std::to_string(bound),
                               {now}));
  return collect<DueRow>(st, decode_due);
}

Result<std::optional<TimeMs>> SqlKernelStore::due_next(store::WriteTx& tx,
                                                       std::span<const DueKind> kinds) {
  // Pending timers count by due_at and claimed ones by the end of their lease. MIN ignores NULL,
  // so a claimed row without a lease adds nothing.
  ORVEL_TRY(auto st, statement(tx,
                               "SELECT MIN(CASE WHEN state = 'claimed' THEN lease_until ELSE "
                               "due_at END) FROM scheduled_job WHERE " +
                                   kind_filter(kinds),
                               {}));
  auto more = st.step();
  if (!more) return std::unexpected(table_error());
  if (!*more) return std::nullopt;
  // With no timers the single aggregate row holds NULL, which comes back as no time rather than as
  // an error.
  return opt_int_col(st, 0);
}

// ---- approvals -------------------------------------------------------------------------------

Result<void> SqlKernelStore::approval_insert(store::WriteTx& tx, ApprovalRow row) {
  // The summary is turned into text before any statement is prepared, so one that cannot be
  // written leaves the table untouched.
  auto summary = contract::to_text(row.summary);
  if (!summary) return std::unexpected(table_error());
  // Needs a name of its own: the binding takes a view of it, which a temporary would leave
  // dangling.
  const std::string id = row.id.to_string();
  auto st = prepare(tx, "INSERT INTO approval(" + std::string(kApprovalCols) +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  // Runs left to right and stops at the first failure, so a statement that was not prepared is
  // never bound or run. Each of the three failures is reported as kConflict.
  if (!st || !bind_approval(*st, row, id, *summary) || !st->run())
    return std::unexpected(detail::refusal(ErrorCode::kConflict, "approval insert failed"));
  record_approval_change(tx, id, row.account_id);
  return {};
}

Result<std::optional<ApprovalRow>> SqlKernelStore::approval_get(store::WriteTx& tx,
                                                                const ApprovalId& id) {
  const std::string text = id.to_string();
  ORVEL_TRY(auto st,
            statement(tx, "SELECT " + std::string(kApprovalCols) + " FROM approval WHERE id = ?1",
                      {std::string_view(text)}));
  // A stored approval that the decoder skips, for instance for a hash of the wrong length, appears
  // as not found.
  ORVEL_TRY(auto rows, collect<ApprovalRow>(st, decode_approval));
  return first(std::move(rows));
}

// Rewrites the whole row, created_at included, so the caller passes a complete ApprovalRow,
// normally one just read with its changes applied. No check is made that the new state may follow
// the old one.
Result<void> SqlKernelStore::approval_put(store::WriteTx& tx, ApprovalRow row) {
  auto summary = contract::to_text(row.summary);
  if (!summary) return std::unexpected(table_error());
  const std::string id = row.id.to_string();
  ORVEL_TRY(auto st, prepare(tx,
                             "UPDATE approval SET kind=?2, caller=?3, account_id=?4, "
                             "payload_hash=?5, summary_json=?6, state=?7, expires_at=?8, "
                             "decided_at=?9, created_at=?10 WHERE id=?1"));
  ORVEL_TRY_VOID(bind_approval(st, row, id, *summary));
  if (!st.run()) return std::unexpected(table_error());
  // SQLite counts the rows the WHERE matched, even if their values stayed the same, so 0 means
  // that the id does not exist. It must be read straight after the UPDATE, before another write
  // resets it.
  if (tx.conn().changes() == 0)
    return std::unexpected(detail::refusal(ErrorCode::kNotFound, "approval not found"));
  record_approval_change(tx, id, row.account_id);
  return {};
}

Result<std::vector<ApprovalRow>> SqlKernelStore::approval_list(store::WriteTx& tx,
                                                               bool pending_only) {
  std::string sql = "SELECT " + std::string(kApprovalCols) + " FROM approval";
  // Compares the stored text, before approval_state_from applies its fallback.
  if (pending_only) sql += " WHERE state = 'pending'";
  // Newest first; the id settles the order of approvals created in the same millisecond, so
  // repeated calls agree.
  sql += " ORDER BY created_at DESC, id DESC";
  ORVEL_TRY(auto st, statement(tx, sql, {}));
  return collect<ApprovalRow>(st, decode_approval);
}

// The approvals are deleted last on purpose of the count: changes() speaks of the latest statement
// only. The id "*" covers all removed approvals in one announcement. Removed jobs are not
// announced, and timers are not touched here.
Result<void> SqlKernelStore::erase_account(store::WriteTx& tx, AccountId account) {
  ORVEL_TRY_VOID(run(tx, "DELETE FROM ai_job WHERE account_id = ?1", {account.value()}));
  ORVEL_TRY_VOID(run(tx, "DELETE FROM approval WHERE account_id = ?1", {account.value()}));
  if (tx.conn().changes() > 0) record_approval_change(tx, "*", account);
  return {};
}

namespace kstore {

// The kinds present in the queue, one seek each along the unique (kind, subject_key) index:
// a subject's jobs are then found kind by kind there, with no index of subjects alone to
// write with every job (kinds the kernel does not know included).
constexpr std::string_view kQueuedKinds =
    "WITH RECURSIVE kinds(kind) AS (SELECT min(kind) FROM ai_job UNION ALL "
    "SELECT (SELECT min(kind) FROM ai_job WHERE kind > kinds.kind) FROM kinds "
    "WHERE kinds.kind IS NOT NULL) ";

std::expected<std::int64_t, ApiError> job_forget_subject(store::WriteTx& tx,
                                                         std::string_view subject_key) {
  // For the kinds a and b the recursion yields a, b and then NULL, which ends it and equals no
  // job's kind. In SQLite CROSS JOIN also fixes the order, so kinds drive the seeks into ai_job.
  // Running jobs stay, because a worker still holds them.
  ORVEL_TRY_VOID(run(tx,
                     std::string(kQueuedKinds) +
                         "DELETE FROM ai_job WHERE id IN (SELECT j.id FROM kinds k CROSS JOIN "
                         "ai_job j WHERE j.kind = k.kind AND j.subject_key = ?1) AND "
                         "state <> 'running'",
                     {subject_key}));
  // The number of jobs removed; running ones that were spared are not in it.
  return tx.conn().changes();
}

std::expected<std::int64_t, ApiError> job_forget_subjects(store::WriteTx& tx,
                                                          std::string_view prefix,
                                                          std::span<const std::int64_t> ids) {
  // Nothing to forget, so neither the list nor the statement is built.
  if (ids.empty()) return 0;
  const std::string list = store::id_array(ids);
  // Each id is appended to the prefix to form a subject key: with a prefix of "x:" and the ids 7
  // and 9, the jobs of x:7 and x:9 go. The ids travel as one bound JSON array, so the statement
  // text stays the same for any number of them.
  ORVEL_TRY_VOID(run(tx,
                     std::string(kQueuedKinds) +
                         "DELETE FROM ai_job WHERE id IN (SELECT j.id FROM kinds k CROSS JOIN "
                         "json_each(?2) s CROSS JOIN ai_job j WHERE j.kind = k.kind AND "
                         "j.subject_key = ?1 || s.value) AND state <> 'running'",
                     {prefix, std::string_view(list)}));
  return tx.conn().changes();
}

ApiError result_type_mismatch() {
  return detail::refusal(ErrorCode::kInternal, "transaction result type mismatch");
}

}  // namespace kstore
}  // namespace orvel::kernel
