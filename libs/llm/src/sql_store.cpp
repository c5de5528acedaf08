// SqlLlmStore: one store job per operation. Amounts are unsigned in memory and signed in the
// database: written capped at the largest signed value, read as 0 when below 0.
#include "orvel/base/expected.h"

#include <limits>

#include "orvel/base/saturating.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/erase.h"
#include "orvel/llm/ledger.h"
#include "orvel/store/api_error.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"

namespace orvel::llm {
namespace {

using store::Connection;
using store::StoreError;
using store::WriteTx;
// Error type of the code that runs on a connection; mapped turns it into the API error where a job
// ends.
template <class T>
using SqlResult = std::expected<T, StoreError>;

constexpr std::uint64_t kMaxStored = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kMaxMicros = std::numeric_limits<std::uint64_t>::max();

// The cap comes before the cast: 2^63 is stored as 2^63-1, while a plain cast would give a
// negative number that from_db reads back as 0.
std::int64_t to_db(std::uint64_t value) {
  return static_cast<std::int64_t>(std::min(value, kMaxStored));
}
std::uint64_t from_db(std::int64_t value) {
  return value < 0 ? 0 : static_cast<std::uint64_t>(value);
}
using base::sat_add;
using base::sat_sub;

// The placeholders follow the column list, and record passes its arguments in this same order, so
// a new column has to be added in both places.
constexpr std::string_view kLedgerInsert =
    "INSERT INTO llm_call(task, provider, model, account_id, context_group_id, input_tokens, "
    "output_tokens, cache_read, cache_write, cost_micro_usd, status, lane, created_at) VALUES "
    "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
constexpr std::string_view kLogInsert =
    "INSERT INTO llm_call_log(call_id, account_id, task, prompt_text, response_text, "
    "created_at, expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// OR IGNORE lets a pair that is already present pass without failing the call's whole record.
constexpr std::string_view kRefInsert =
    "INSERT OR IGNORE INTO llm_call_ref(message_id, call_id) VALUES (?1, ?2)";
// Expiry drops the expiry with the texts, so a row is rewritten once, and "holds a text"
// is exactly "expires_at IS NOT NULL", which the expiry index serves for the clear too.
constexpr std::string_view kLogExpiry =
    "UPDATE llm_call_log SET prompt_text = NULL, response_text = NULL, expires_at = NULL "
    "WHERE expires_at IS NOT NULL AND expires_at <= ?1";
// The same rewrite as the expiry, but without a time bound, so texts that are not yet due go too.
constexpr std::string_view kLogClear =
    "UPDATE llm_call_log SET prompt_text = NULL, response_text = NULL, expires_at = NULL "
    "WHERE expires_at IS NOT NULL";
// The range is half open, so adjoining ranges share no row. A NULL ?3 selects all accounts; with
// an id, rows whose account was erased don't match, since NULL equals nothing. The id orders rows
// of the same created_at. ledger_range reads the columns by their position here.
constexpr std::string_view kLedgerRange =
    "SELECT task, provider, model, account_id, context_group_id, input_tokens, output_tokens, "
    "cache_read, cache_write, cost_micro_usd, status, lane, created_at FROM llm_call WHERE "
    "created_at >= ?1 AND created_at < ?2 AND (?3 IS NULL OR account_id = ?3) ORDER BY "
    "created_at, id";
constexpr std::string_view kLedgerProbe =
    "SELECT created_at FROM llm_call WHERE created_at >= ?1 AND created_at < ?2 ORDER BY "
    "created_at LIMIT 1";
constexpr std::string_view kBudgetRead =
    "SELECT limit_micro_usd, reserved_micro_usd, spent_micro_usd, override_micro_usd FROM "
    "budget_day WHERE scope = ?1 AND day = ?2";
// The conflict branch stores the given amounts as they are and adds nothing to the old ones. A
// caller therefore has to read the row and write it back inside one write transaction, or an
// update made in between is lost.
constexpr std::string_view kBudgetWrite =
    "INSERT INTO budget_day(scope, day, limit_micro_usd, reserved_micro_usd, spent_micro_usd, "
    "override_micro_usd) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(scope, day) DO UPDATE SET "
    "limit_micro_usd = excluded.limit_micro_usd, reserved_micro_usd = "
    "excluded.reserved_micro_usd, spent_micro_usd = excluded.spent_micro_usd, "
    "override_micro_usd = excluded.override_micro_usd";
// The condition keeps rows without a reservation out of the change count, which clear_reservations
// returns and uses to decide whether anything changed.
constexpr std::string_view kReservationClear =
    "UPDATE budget_day SET reserved_micro_usd = 0 WHERE reserved_micro_usd <> 0";
// An entry is readable while expires_at is later than now, and one without an expiry stays
// readable. The sweep's "<= now" is the exact opposite, so it can't remove an entry that a read at
// the same time would return. The group has to match as well as the key.
constexpr std::string_view kCacheRead =
    "SELECT output_json FROM llm_cache WHERE cache_key = ?1 AND context_group_id = ?2 AND "
    "(expires_at IS NULL OR expires_at > ?3)";
// OR REPLACE removes a row that conflicts on a unique key before it inserts, so a repeated put
// leaves the newest text and expiry.
constexpr std::string_view kCacheWrite =
    "INSERT OR REPLACE INTO llm_cache(cache_key, context_group_id, output_json, expires_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kCachePurge = "DELETE FROM llm_cache WHERE context_group_id = ?1";
constexpr std::string_view kCacheSweep =
    "DELETE FROM llm_cache WHERE expires_at IS NOT NULL AND expires_at <= ?1";
constexpr std::string_view kEraseLedger =
    "UPDATE llm_call SET account_id = NULL WHERE account_id = ?1";
constexpr std::string_view kEraseBudget = "DELETE FROM budget_day WHERE scope LIKE ?1";
// The references are matched through the log rows' account, so this finds nothing once those rows
// are deleted.
constexpr std::string_view kEraseRefs =
    "DELETE FROM llm_call_ref WHERE call_id IN (SELECT call_id FROM llm_call_log WHERE "
    "account_id = ?1)";
constexpr std::string_view kEraseLog = "DELETE FROM llm_call_log WHERE account_id = ?1";
constexpr std::string_view kAccountGroup = "SELECT context_group_id FROM v_account WHERE id = ?1";

// An empty optional is bound as SQL NULL, which is how run and the range query pass a missing
// account, group or expiry.
SqlResult<void> bind_opt(store::Statement& st, int index, std::optional<std::int64_t> value) {
  return value ? st.bind(index, *value) : st.bind_null(index);
}
SqlResult<void> bind_opt(store::Statement& st, int index, const std::optional<std::string>& value) {
  return value ? st.bind(index, std::string_view(*value)) : st.bind_null(index);
}

// One statement with its parameters, run to the end; the number of rows it changed.
template <class... A>
SqlResult<std::uint64_t> run(const Connection& conn, std::string_view sql, const A&... args) {
  ORVEL_TRY(auto st, conn.prepare_cached(sql));
  int index = 0;
  // Starts out as success. The fold binds the arguments from left to right at 1, 2, 3 and so on;
  // after the first failure the rest are skipped and that error is kept. With no arguments nothing
  // is bound and the statement runs as it is.
  SqlResult<void> bound;
  ((bound = bound ? bind_opt(st, ++index, args) : bound), ...);
  ORVEL_TRY_VOID(bound);
  ORVEL_TRY_VOID(st.run());
  // Read directly after the statement, because the connection keeps only the count of its latest
  // change.
  return from_db(conn.changes());
}

// The four erase statements in their order: the ledger rows lose their account (they stay
// for cost accounting); the "/" after the id keeps account 1's budget pattern from matching
// account 12; the references go before the log rows they are found through.
SqlResult<void> erase_rows(const Connection& conn, AccountId account) {
  // No transaction is opened here. An error returns at once with the earlier statements already
  // run, so it is the caller's transaction that has to hold the four together.
  const std::optional<std::int64_t> bound(account.value());
  ORVEL_TRY_VOID(run(conn, kEraseLedger, bound));
  ORVEL_TRY_VOID(
      run(conn, kEraseBudget,
          std::optional<std::string>("account:" + std::to_string(account.value()) + "/%")));
  ORVEL_TRY_VOID(run(conn, kEraseRefs, bound));
  ORVEL_TRY_VOID(run(conn, kEraseLog, bound));
  return {};
}

// A lane other than kCompose is written as "classify", and ledger_range reads the text back by the
// same rule.
std::string_view lane_text(Lane lane) { return lane == Lane::kCompose ? "compose" : "classify"; }

// The amounts of one budget_day row in memory; extra is the override column. The zero defaults
// stand for a scope that has no row for the day yet.
struct Amounts {
  std::uint64_t limit = 0;
  std::uint64_t reserved = 0;
  std::uint64_t spent = 0;
  std::uint64_t extra = 0;
};

// An absent row is an empty optional and not an error, so budget_row can report it and load_row
// can start from zeros.
SqlResult<std::optional<Amounts>> read_row(const Connection& conn, std::string_view scope,
                                           std::string_view day) {
  ORVEL_TRY(auto st, conn.prepare_cached(kBudgetRead));
  ORVEL_TRY_VOID(st.bind(1, scope));
  ORVEL_TRY_VOID(st.bind(2, day));
  ORVEL_TRY(bool found, st.step());
  if (!found) return std::nullopt;
  return Amounts{from_db(st.column_int64(0)), from_db(st.column_int64(1)),
                 from_db(st.column_int64(2)), from_db(st.column_int64(3))};
}

// The row of a scope for an update: the stored amounts under the caller's limit, or a new row.
SqlResult<Amounts> load_row(const Connection& conn, std::string_view scope, std::string_view day,
                            std::uint64_t limit) {
  ORVEL_TRY(auto row, read_row(conn, scope, day));
  Amounts out = row.value_or(Amounts{});
  // The stored limit is only a copy from the last write. If the row says 300 and the caller now
  // passes 500, the check and the next write use 500, while reserved, spent and extra keep their
  // stored values.
  out.limit = limit;
  return out;
}

// Writes all four amounts, so the row passed in has to come from load_row in the same transaction
// with just the wanted field changed.
SqlResult<void> write_row(const Connection& conn, const std::string& scope, const std::string& day,
                          const Amounts& row) {
  ORVEL_TRY(auto st, conn.prepare_cached(kBudgetWrite));
  ORVEL_TRY_VOID(st.bind(1, std::string_view(scope)));
  ORVEL_TRY_VOID(st.bind(2, std::string_view(day)));
  ORVEL_TRY_VOID(st.bind(3, to_db(row.limit)));
  ORVEL_TRY_VOID(st.bind(4, to_db(row.reserved)));
  ORVEL_TRY_VOID(st.bind(5, to_db(row.spent)));
  ORVEL_TRY_VOID(st.bind(6, to_db(row.extra)));
  return st.run();
}

// Writes the ledger row first, then, for a call with a task and a log, the log row, its message
// references and the clean-up of old texts. The log row is tied to the ledger row by its row id,
// so the order of the inserts is fixed.
SqlResult<void> record(WriteTx& tx, const CallRecord& r) {
  const Connection& conn = tx.conn();
  // A call without a task is stored as "embedding", and ledger_range turns that text back into an
  // empty task.
  const auto task = r.task ? std::string(catalog::task_name(*r.task)) : std::string("embedding");
  const auto account =
      r.account_id ? std::optional<std::int64_t>(r.account_id->value()) : std::nullopt;
  ORVEL_TRY_VOID(run(conn, kLedgerInsert, std::optional<std::string>(task),
                     std::optional<std::string>(std::string(provider_name(r.provider))),
                     std::optional<std::string>(r.model), account, r.context_group_id,
                     std::optional<std::int64_t>(to_db(r.input_tokens)),
                     std::optional<std::int64_t>(to_db(r.output_tokens)),
                     std::optional<std::int64_t>(to_db(r.cache_read)),
                     std::optional<std::int64_t>(to_db(r.cache_write)),
                     std::optional<std::int64_t>(to_db(r.cost_micro_usd)),
                     std::optional<std::string>(std::string(r.status.text())),
                     std::optional<std::string>(std::string(lane_text(r.lane))),
                     std::optional<std::int64_t>(r.created_at)));
  // An embedding call gets no log row even if a log is supplied, and then the text clean-up below
  // doesn't run either.
  if (r.task && r.log) {
    // Has to be read before the next insert, since the log and reference inserts replace the
    // connection's last row id.
    const std::int64_t call_id = conn.last_insert_rowid();
    ORVEL_TRY_VOID(run(conn, kLogInsert, std::optional<std::int64_t>(call_id), account,
                       std::optional<std::string>(task), r.log->prompt_text, r.log->response_text,
                       std::optional<std::int64_t>(r.created_at), r.log->expires_at));
    // A message id that is listed twice goes through the ignoring insert both times, so the repeat
    // doesn't stop the loop.
    for (std::int64_t message : r.log->message_ids) {
      ORVEL_TRY_VOID(run(conn, kRefInsert, std::optional<std::int64_t>(message),
                         std::optional<std::int64_t>(call_id)));
    }
    // The call's own created_at serves as the current time for the expiry. With the prompt log
    // off, all rows that have an expiry lose their texts, including the one just inserted if it
    // has one; the rows themselves and their references stay.
    if (r.log->prompt_log_on) {
      ORVEL_TRY_VOID(run(conn, kLogExpiry, std::optional<std::int64_t>(r.created_at)));
    } else {
      ORVEL_TRY_VOID(run(conn, kLogClear));
    }
  }
  tx.changed(contract::enums::Topic::kLlm);
  return {};
}

// Reverses CallStatus::text. The result holds a value on all paths, which is why ledger_range can
// dereference it without a check.
std::optional<CallStatus> parse_status(std::string_view text) {
  if (text == "ok") return CallStatus::ok();
  if (text == "cached") return CallStatus::cached();
  // A failure reason missing from this list still reads back as a failure, but as "unavailable",
  // so a new reason has to be added here to survive the round trip.
  static constexpr std::string_view kKinds[] = {
      "not_configured", "budget_exceeded", "refused", "invalid_output",   "rate_limited",
      "unavailable",    "cancelled",       "offline", "credits_exhausted"};
  for (auto kind : kKinds) {
    if (text == kind) return CallStatus{CallStatus::Kind::kFailed, std::string(kind)};
  }
  return CallStatus{CallStatus::Kind::kFailed, "unavailable"};
}

// Loads the rows of the half-open range [from, to) in time order. A NULL in a required text column
// fails the whole read, while a task or provider name that can't be parsed drops just that row, so
// the list can be shorter than the number of matching rows.
SqlResult<std::vector<CallRecord>> ledger_range(const Connection& conn, std::int64_t from,
                                                std::int64_t to,
                                                std::optional<std::int64_t> account) {
  ORVEL_TRY(auto st, conn.prepare_cached(kLedgerRange));
  ORVEL_TRY_VOID(st.bind(1, from));
  ORVEL_TRY_VOID(st.bind(2, to));
  ORVEL_TRY_VOID(bind_opt(st, 3, account));
  std::vector<CallRecord> out;
  // A NULL amount counts as 0, as does a negative one through from_db.
  auto count = [&](int column) {
    return st.is_null(column) ? 0 : from_db(st.column_int64(column));
  };
  while (true) {
    ORVEL_TRY(bool more, st.step());
    if (!more) break;
    // Task, provider, model, status and lane, by their place in kLedgerRange. They are checked
    // before the text reads below.
    for (int column : {0, 1, 2, 10, 11}) {
      if (st.is_null(column)) return std::unexpected(StoreError::invalid("llm_call column type"));
    }
    CallRecord r;
    const std::string task = st.column_text(0);
    if (task != "embedding") {
      r.task = catalog::parse_task(task);
      // The empty task is reserved for embeddings, so a row with an unknown name is skipped;
      // keeping it would make it look like an embedding call.
      if (!r.task) continue;
    }
    const auto provider = parse_provider(st.column_text(1));
    if (!provider) continue;
    r.provider = *provider;
    r.model = st.column_text(2);
    // The account is NULL after an erase; the row is still returned, without an account.
    if (!st.is_null(3)) r.account_id = AccountId(st.column_int64(3));
    if (!st.is_null(4)) r.context_group_id = st.column_int64(4);
    r.input_tokens = count(5);
    r.output_tokens = count(6);
    r.cache_read = count(7);
    r.cache_write = count(8);
    r.cost_micro_usd = count(9);
    r.status = *parse_status(st.column_text(10));
    r.lane = st.column_text(11) == "compose" ? Lane::kCompose : Lane::kClassify;
    // Needs no NULL check, because the range condition already leaves out rows without a
    // created_at.
    r.created_at = st.column_int64(12);
    out.push_back(std::move(r));
  }
  return out;
}

// The single step from StoreError to the API error for jobs that go through reading and writing; a
// good value is moved out, not copied.
template <class T>
StoreResult<T> mapped(SqlResult<T> r) {
  if (!r) return std::unexpected(store::to_api_error(r.error()));
  return std::move(*r);
}

// Callers name T and F is deduced. The function object is taken by value and moved into the job,
// but db is held by reference across the wait, so the store has to outlive the returned awaitable.
template <class T, class F>
asio::awaitable<StoreResult<T>> reading(const store::Db& db, F f) {
  kernel::frame::ReadFn<T> job = [f = std::move(f)](const Connection& conn) -> StoreResult<T> {
    return mapped<T>(f(conn));
  };
  auto done = kernel::frame::read<T>(db, std::move(job));
  co_return co_await std::move(done);
}

// The counterpart of reading for jobs that change rows: f gets the write transaction, so its reads
// and writes belong together.
template <class T, class F>
asio::awaitable<StoreResult<T>> writing(const store::Db& db, F f) {
  kernel::frame::WriteFn<T> job = [f = std::move(f)](WriteTx& tx) -> StoreResult<T> {
    return mapped<T>(f(tx));
  };
  auto done = kernel::frame::write<T>(db, std::move(job));
  co_return co_await std::move(done);
}

// kernel::frame::read/write keep a value; a void job keeps a placeholder.
struct Done {};

// Runs a job without a result by returning Done on success and dropping it after the wait; an
// error passes through unchanged. The std::function needs a copyable callable, so f can't capture
// a move-only object.
asio::awaitable<StoreResult<void>> writing_void(const store::Db& db,
                                                std::function<SqlResult<void>(WriteTx&)> f) {
  auto done = writing<Done>(db, [f = std::move(f)](WriteTx& tx) -> SqlResult<Done> {
    ORVEL_TRY_VOID(f(tx));
    return Done{};
  });
  ORVEL_CO_TRY_VOID(co_await std::move(done));
  co_return StoreResult<void>{};
}

}  // namespace

// Gives the text stored in the status column. A failure leaves the switch and returns its own
// reason, which parse_status has to know in order to read it back.
std::string_view CallStatus::text() const {
  switch (kind) {
    case Kind::kOk:
      return "ok";
    case Kind::kCached:
      return "cached";
    case Kind::kFailed:
      break;
  }
  return failure;
}

// The store keeps its own copy of the Db object, so the caller's object may go away after
// construction.
SqlLlmStore::SqlLlmStore(const store::Db& db) : db_(std::make_unique<const store::Db>(db)) {}
// Defined here because deleting through the unique_ptr needs the complete type of store::Db.
SqlLlmStore::~SqlLlmStore() = default;

// The record is moved into the job, so it stays alive until the write has run, whatever the caller
// does with its own data.
asio::awaitable<StoreResult<void>> SqlLlmStore::record_call(CallRecord record_in) {
  auto done = writing_void(*db_, [r = std::move(record_in)](WriteTx& tx) { return record(tx, r); });
  co_return co_await std::move(done);
}

// Takes from as inclusive and to as exclusive; equal bounds give an empty list. Without an account
// the calls of all accounts are returned, including those that have none.
asio::awaitable<StoreResult<std::vector<CallRecord>>> SqlLlmStore::calls(
    std::int64_t from, std::int64_t to, std::optional<AccountId> account) {
  const auto id = account ? std::optional<std::int64_t>(account->value()) : std::nullopt;
  auto done = reading<std::vector<CallRecord>>(
      *db_, [from, to, id](const Connection& conn) { return ledger_range(conn, from, to, id); });
  co_return co_await std::move(done);
}

// Tests whether the ledger can be queried for a range without loading it: at most one row is
// stepped to and its content isn't looked at. An empty range is a success too, since the found
// flag is dropped and just an error is passed on.
asio::awaitable<StoreResult<void>> SqlLlmStore::calls_readable(std::int64_t from, std::int64_t to) {
  auto done = reading<bool>(*db_, [from, to](const Connection& conn) -> SqlResult<bool> {
    ORVEL_TRY(auto st, conn.prepare_cached(kLedgerProbe));
    ORVEL_TRY_VOID(st.bind(1, from));
    ORVEL_TRY_VOID(st.bind(2, to));
    return st.step();
  });
  auto read = co_await std::move(done);
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return StoreResult<void>{};
}

// Reserves the amount in all scopes or in none. The first loop loads and checks each scope, the
// second writes. A refusal is the value false, not an error. With no scopes there is nothing to
// exceed, so the answer is true.
asio::awaitable<StoreResult<bool>> SqlLlmStore::reserve(std::string day, ScopeList scopes,
                                                        std::uint64_t amount, bool interactive) {
  auto done = writing<bool>(
      *db_,
      [day = std::move(day), scopes = std::move(scopes), amount,
       interactive](WriteTx& tx) -> SqlResult<bool> {
        std::vector<Amounts> rows;
        rows.reserve(scopes.size());
        for (const auto& [scope, limit] : scopes) {
          ORVEL_TRY(auto row, load_row(tx.conn(), scope, day, limit));
          // With 30 reserved, 50 spent and a limit of 100, an amount of 20 needs exactly 100 and
          // passes, while 21 needs 101 and is refused. Saturation keeps a huge amount from
          // wrapping round to a small sum that would pass.
          const std::uint64_t needed = sat_add(sat_add(row.reserved, row.spent), amount);
          // The override counts for interactive calls only: a limit of 100 with 10 extra allows
          // them 110 and other calls still 100.
          const std::uint64_t allowed = interactive ? sat_add(row.limit, row.extra) : row.limit;
          // Returns before the first write, so scopes that passed earlier in the list are left
          // without a reservation.
          if (needed > allowed) return false;
          rows.push_back(row);
        }
        // Each scope added exactly one row in order, so index i means the same scope in both
        // lists.
        for (std::size_t i = 0; i < rows.size(); ++i) {
          rows[i].reserved = sat_add(rows[i].reserved, amount);
          ORVEL_TRY_VOID(write_row(tx.conn(), scopes[i].first, day, rows[i]));
        }
        tx.changed(contract::enums::Topic::kLlm);
        return true;
      });
  co_return co_await std::move(done);
}

// Sets the reservations of all scopes and days to 0 and returns how many rows held one; limits,
// spending and overrides stay. A call still under way loses its reservation too, which settle
// tolerates.
asio::awaitable<StoreResult<std::uint64_t>> SqlLlmStore::clear_reservations() {
  auto done = writing<std::uint64_t>(*db_, [](WriteTx& tx) -> SqlResult<std::uint64_t> {
    ORVEL_TRY(auto changed, run(tx.conn(), kReservationClear));
    if (changed > 0) tx.changed(contract::enums::Topic::kLlm);
    return changed;
  });
  co_return co_await std::move(done);
}

// Replaces a reservation by the real charge. The day and scopes have to be those given to reserve,
// or the reservation stays behind in its old row. No limit is checked, so spending can end above
// it: 20 reserved and 50 spent, settled with a charge of 13, become 0 and 63.
asio::awaitable<StoreResult<void>> SqlLlmStore::settle(std::string day, ScopeList scopes,
                                                       std::uint64_t reserved,
                                                       std::uint64_t charged) {
  auto done = writing_void(*db_,
                           [day = std::move(day), scopes = std::move(scopes), reserved,
                            charged](WriteTx& tx) -> SqlResult<void> {
                             for (const auto& [scope, limit] : scopes) {
                               ORVEL_TRY(auto row, load_row(tx.conn(), scope, day, limit));
                               // Stops at 0 if the reservation was already cleared. Wrapping would
                               // leave a huge reserved amount that makes reserve refuse later
                               // calls.
                               row.reserved = sat_sub(row.reserved, reserved);
                               row.spent = sat_add(row.spent, charged);
                               ORVEL_TRY_VOID(write_row(tx.conn(), scope, day, row));
                             }
                             tx.changed(contract::enums::Topic::kLlm);
                             return {};
                           });
  co_return co_await std::move(done);
}

// Raises the day's override for one scope, which reserve grants to interactive calls. Repeated
// calls add up, so 10 and then 5 give 15, and a scope without a row gets one.
asio::awaitable<StoreResult<void>> SqlLlmStore::add_override(std::string day, std::string scope,
                                                             std::uint64_t limit,
                                                             std::uint64_t amount) {
  auto done = writing_void(*db_,
                           [day = std::move(day), scope = std::move(scope), limit,
                            amount](WriteTx& tx) -> SqlResult<void> {
                             ORVEL_TRY(auto row, load_row(tx.conn(), scope, day, limit));
                             row.extra = sat_add(row.extra, amount);
                             ORVEL_TRY_VOID(write_row(tx.conn(), scope, day, row));
                             tx.changed(contract::enums::Topic::kLlm);
                             return {};
                           });
  co_return co_await std::move(done);
}

// Empty when nothing was written for the scope on that day. The limit is the one stored by the
// last write, which may differ from the limit a caller would pass to reserve now.
asio::awaitable<StoreResult<std::optional<BudgetRow>>> SqlLlmStore::budget_row(std::string scope,
                                                                               std::string day) {
  auto done = reading<std::optional<BudgetRow>>(
      *db_,
      [scope = std::move(scope),
       day = std::move(day)](const Connection& conn) -> SqlResult<std::optional<BudgetRow>> {
        ORVEL_TRY(auto row, read_row(conn, scope, day));
        if (!row) return std::nullopt;
        return BudgetRow{scope, day, row->limit, row->reserved, row->spent, row->extra};
      });
  co_return co_await std::move(done);
}

asio::awaitable<StoreResult<std::optional<std::string>>> SqlLlmStore::cache_get(
    CacheKey key, std::int64_t context_group, std::int64_t now) {
  auto done = reading<std::optional<std::string>>(
      *db_,
      [key, context_group, now](const Connection& conn) -> SqlResult<std::optional<std::string>> {
        ORVEL_TRY(auto st, conn.prepare_cached(kCacheRead));
        ORVEL_TRY_VOID(st.bind(1, std::span<const std::uint8_t>(key)));
        ORVEL_TRY_VOID(st.bind(2, context_group));
        ORVEL_TRY_VOID(st.bind(3, now));
        ORVEL_TRY(bool found, st.step());
        // A missing entry, an expired one and one of another group all look the same to the
        // caller: no value.
        if (!found) return std::nullopt;
        // A NULL text is reported as an error, so it isn't mistaken for a miss.
        if (st.is_null(0)) return std::unexpected(StoreError::invalid("llm_cache column type"));
        return st.column_text(0);
      });
  co_return co_await std::move(done);
}

// Without an expiry the sweep doesn't touch the entry; it stays until it is replaced or its group
// is purged. The expiry isn't compared with the current time here, so a past one gives an entry
// that cache_get won't return.
asio::awaitable<StoreResult<void>> SqlLlmStore::cache_put(CacheKey key, std::int64_t context_group,
                                                          std::string text,
                                                          std::optional<std::int64_t> expires_at) {
  auto done = writing_void(
      *db_,
      [key, context_group, text = std::move(text), expires_at](WriteTx& tx) -> SqlResult<void> {
        ORVEL_TRY(auto st, tx.conn().prepare_cached(kCacheWrite));
        ORVEL_TRY_VOID(st.bind(1, std::span<const std::uint8_t>(key)));
        ORVEL_TRY_VOID(st.bind(2, context_group));
        ORVEL_TRY_VOID(st.bind(3, std::string_view(text)));
        ORVEL_TRY_VOID(bind_opt(st, 4, expires_at));
        return st.run();
      });
  co_return co_await std::move(done);
}

// Removes the group's entries whether or not they have expired and returns their number, 0 for a
// group without any.
asio::awaitable<StoreResult<std::uint64_t>> SqlLlmStore::cache_purge_group(
    std::int64_t context_group) {
  auto done = writing<std::uint64_t>(*db_, [context_group](WriteTx& tx) {
    return run(tx.conn(), kCachePurge, std::optional<std::int64_t>(context_group));
  });
  co_return co_await std::move(done);
}

// An entry that expires exactly at now is removed; entries without an expiry are kept.
asio::awaitable<StoreResult<std::uint64_t>> SqlLlmStore::cache_sweep(std::int64_t now) {
  auto done = writing<std::uint64_t>(*db_, [now](WriteTx& tx) {
    return run(tx.conn(), kCacheSweep, std::optional<std::int64_t>(now));
  });
  co_return co_await std::move(done);
}

// Erases in a write job of its own and leaves the cached answers alone, unlike
// LlmErase::erase_account, which also purges the account's group.
asio::awaitable<StoreResult<void>> SqlLlmStore::erase_account(AccountId account) {
  auto done = writing_void(*db_, [account](WriteTx& tx) -> SqlResult<void> {
    ORVEL_TRY_VOID(erase_rows(tx.conn(), account));
    tx.changed(contract::enums::Topic::kLlm);
    return {};
  });
  co_return co_await std::move(done);
}

// Runs the same statements on the caller's connection, for use inside work that is already under
// way. It reports no changed topic, so that is left to the caller.
StoreResult<void> erase_account_rows(const store::Connection& conn, AccountId account) {
  auto erased = erase_rows(conn, account);
  if (!erased) return std::unexpected(store::to_api_error(erased.error()));
  return {};
}

// Erases inside the caller's transaction, together with the cache of the account's group. The
// group is looked up through v_account, so the account has to be still visible there when this
// runs.
std::expected<void, kernel::ApiError> LlmErase::erase_account(store::WriteTx& tx,
                                                              AccountId account) {
  // The lambda is called on the spot, so its steps can return a StoreError early and the
  // conversion to the API error happens once below.
  auto erased = [&]() -> SqlResult<void> {
    const Connection& conn = tx.conn();
    ORVEL_TRY_VOID(erase_rows(conn, account));
    // Cached answers belong to context groups; the account's group loses them with it.
    ORVEL_TRY(auto st, conn.prepare_cached(kAccountGroup));
    ORVEL_TRY_VOID(st.bind(1, account.value()));
    ORVEL_TRY(bool found, st.step());
    // An account that isn't found or has no group leaves the cache untouched and still counts as
    // success.
    if (found && !st.is_null(0)) {
      const std::optional<std::int64_t> group(st.column_int64(0));
      // The group id is copied out first, because a reset statement has no current row to read
      // from. The reset ends the lookup before the delete starts.
      st.reset();
      ORVEL_TRY_VOID(run(conn, kCachePurge, group));
    }
    return {};
  }();
  if (!erased) return std::unexpected(store::to_api_error(erased.error()));
  tx.changed(contract::enums::Topic::kLlm);
  return {};
}

}  // namespace orvel::llm
