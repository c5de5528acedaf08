/*
 * Keeps a table of tool calls: it inserts rows, reads them back in pages from newest to oldest,
 * and lets concurrent callers share write jobs. A caller appends a row to a queue and waits on a
 * channel of its own; a write job takes a batch of queued rows, inserts them and sends each caller
 * its result. One mutex guards the pending rows together with the flags that tell whether a job is
 * waiting for the writer and whether the last one to start had seen the writer run others first.
 */
#include "orvel/mcp/journal.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "orvel/base/ascii.h"
#include "orvel/contract/type_info.h"
#include "orvel/kernel/op_frame.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"

namespace orvel::mcp {

using contract::Presence;
using contract::RecordBuilder;
using contract::TypeInfo;

ORVEL_CONTRACT_TYPE(McpCall) {
  static const TypeInfo info = RecordBuilder<McpCall>("McpCall")
                                   .field("mcpCallId", &McpCall::mcp_call_id)
                                   .field("mcpClientId", &McpCall::mcp_client_id)
                                   .field("tool", &McpCall::tool)
                                   .field("accountIds", &McpCall::account_ids)
                                   .field("argsDigest", &McpCall::args_digest)
                                   .field("ok", &McpCall::ok)
                                   .field("resultCode", &McpCall::result_code, Presence::kOptional)
                                   .field("actionId", &McpCall::action_id, Presence::kOptional)
                                   .field("durationMs", &McpCall::duration_ms)
                                   .field("at", &McpCall::at)
                                   .build();
  return info;
}

namespace journal {
namespace {

using sqlx = store::Sqlx<&db::sql>;

// Upper bound of the scan in known_code, which counts up from 0: a code numbered above this one
// would read back as INTERNAL.
constexpr ErrorCode kLastCode = ErrorCode::kLlmCreditsExhausted;

// The stored code text read back: "ok" is success; a text naming no code is INTERNAL.
std::string known_code(const std::string& text) {
  for (int i = 0; i <= static_cast<int>(kLastCode); ++i) {
    const char* name = contract::error::wire_name(static_cast<ErrorCode>(i));
    if (name != nullptr && text == name) return text;
  }
  return contract::error::wire_name(ErrorCode::kInternal);
}

// Text that does not parse gives an empty list, so one bad row does not fail a whole page.
std::vector<AccountId> stored_accounts(const std::string& text) {
  auto read = contract::from_text<std::vector<AccountId>>(text);
  if (!read) return {};
  return std::move(*read);
}

// The column numbers follow the SELECT in page, so the two must change together. Odd stored values
// are softened, not refused: an unreadable action id is left unset and a negative duration becomes
// 0.
McpCall call_of(const store::Statement& st) {
  McpCall out;
  out.mcp_call_id = st.column_int64(0);
  out.mcp_client_id = McpClientId(st.column_int64(1));
  out.tool = st.column_text(2);
  out.account_ids = stored_accounts(st.column_text(3));
  const auto blob = st.column_blob(4);
  out.args_digest =
      tokens::hex(std::string_view(reinterpret_cast<const char*>(blob.data()), blob.size()));
  const std::string code = st.column_text(5);
  out.ok = code == kOk;
  if (!out.ok) out.result_code = known_code(code);
  if (auto action = sqlx::opt_text(st, 6)) {
    if (auto uuid = contract::Uuid::parse(*action)) out.action_id = uuid->to_string();
  }
  out.duration_ms = std::max<std::int64_t>(st.column_int64(7), 0);
  out.at = Ts(st.column_int64(8));
  return out;
}

}  // namespace

// Stores one call and returns its row id. Account ids are sorted, stripped of duplicates and
// looked up in v_account one by one: 3, 1, 3, 2 with no account 2 is kept as [1,3].
Result<std::int64_t> insert(const store::Connection& conn, const McpCallRecord& row) {
  std::vector<std::int64_t> ids;
  ids.reserve(row.account_ids.size());
  for (const auto id : row.account_ids) ids.push_back(id.value());
  std::sort(ids.begin(), ids.end());
  // std::unique drops equal neighbours only, so it depends on the sort before it.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  nlohmann::json kept = nlohmann::json::array();
  for (const auto id : ids) {
    ORVEL_TRY(auto exists,
              sqlx::one_int(conn, "SELECT EXISTS(SELECT 1 FROM v_account WHERE id=?1)", id));
    if (exists && *exists != 0) kept.push_back(id);
  }
  const std::string accounts = kept.dump();
  // The record's duration is unsigned and the bound value signed; the cap before the cast keeps a
  // huge duration from turning negative.
  const auto duration = static_cast<std::int64_t>(
      std::min<std::uint64_t>(row.duration_ms, std::numeric_limits<std::int64_t>::max()));
  std::optional<std::string> action;
  if (row.action_id) action = row.action_id->to_string();
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "INSERT INTO mcp_call(client_id, tool, account_ids_json, "
                                 "args_digest, result_code, action_id, duration_ms, created_at) "
                                 "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
                                 row.client.value(), row.tool, accounts));
  // The query call filled parameters 1 to 3; the digest goes in as raw bytes and the rest follow
  // by number, in the order of the column list.
  ORVEL_TRY_VOID_MAP(st.bind(4, std::span<const std::uint8_t>(row.digest)), db::sql);
  ORVEL_TRY_VOID_MAP(sqlx::bind_one(st, 5, row.result_code), db::sql);
  ORVEL_TRY_VOID_MAP(sqlx::bind_one(st, 6, action), db::sql);
  ORVEL_TRY_VOID_MAP(sqlx::bind_one(st, 7, duration), db::sql);
  ORVEL_TRY_VOID_MAP(sqlx::bind_one(st, 8, row.created_at), db::sql);
  ORVEL_TRY_VOID(sqlx::step(st));
  return conn.last_insert_rowid();
}

Result<contract::wire::Page<McpCall>> page(const store::Connection& conn,
                                           std::optional<McpClientId> client,
                                           std::optional<std::int64_t> cursor, std::uint32_t limit,
                                           contract::wire::Rev rev) {
  // A limit of 0 becomes 1. One row more than this is fetched to learn whether another page
  // follows: with limit 2 and ids 9, 8, 7, the third row is dropped and the cursor becomes "8", so
  // the next page begins at 7.
  const std::int64_t size = std::clamp<std::uint32_t>(limit, 1, kMaxPage);
  std::optional<std::int64_t> client_id;
  if (client) client_id = client->value();
  ORVEL_TRY(auto st, sqlx::query(conn,
                                 "SELECT id, client_id, tool, account_ids_json, args_digest, "
                                 "result_code, action_id, duration_ms, created_at FROM mcp_call "
                                 "WHERE (?1 IS NULL OR client_id=?1) AND (?2 IS NULL OR id < ?2) "
                                 "ORDER BY id DESC LIMIT ?3",
                                 client_id, cursor, size + 1));
  contract::wire::Page<McpCall> out;
  for (;;) {
    ORVEL_TRY(bool row, sqlx::step(st));
    if (!row) break;
    out.items.push_back(call_of(st));
  }
  if (static_cast<std::int64_t>(out.items.size()) > size) {
    out.items.resize(static_cast<std::size_t>(size));
    out.next_cursor = std::to_string(out.items.back().mcp_call_id);
  }
  out.rev = rev;
  return out;
}

// The dump writes object keys in sorted order, so the order in which arguments arrived does not
// change the digest. Invalid UTF-8 is replaced, where the default handler would throw.
Digest digest(const nlohmann::json& value) {
  return tokens::hash(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string code_text(ErrorCode code) {
  const char* name = contract::error::wire_name(code);
  if (name == nullptr || *name == '\0') return contract::error::wire_name(ErrorCode::kInternal);
  return name;
}

std::optional<std::int64_t> read_cursor(std::string_view text) {
  return base::parse_decimal_i64(text);
}

// ---- shared write jobs ---------------------------------------------------------------------

namespace {

// At most this many rows in one job, so that a burst never holds the writer long.
constexpr std::size_t kRowsPerJob = 256;

using Outcome = asio::experimental::concurrent_channel<void(asio::error_code, Result<void>)>;

}  // namespace

// A queued row and the channel its caller waits on. The channel is shared because the caller may
// stop waiting before the job sends.
struct Queue::Entry {
  McpCallRecord row;
  std::shared_ptr<Outcome> outcome;
};

// Entry is a complete type from here on, which destroying the pending rows requires.
Queue::Queue() = default;
Queue::~Queue() = default;

std::shared_ptr<Queue> Queue::make() { return std::make_shared<Queue>(); }

// Call with the mutex held and only while no job is waiting. It notes the writer's job count,
// which the new job compares with the count at its own start.
template <class Executor>
void Queue::submit(const store::Db& db, const Executor& executor) {
  waiting_ = true;
  submitted_after_ = db.writer_jobs_run();
  asio::co_spawn(executor, shared_from_this()->write_job(db), asio::detached);
}

// Queues a job ahead of its rows when the last job to start found the writer busy with others.
// Rows appended before the new job starts ride along with it; if none come, it runs with an empty
// batch.
asio::awaitable<void> Queue::reserve(const store::Db& db) {
  auto executor = co_await asio::this_coro::executor;
  std::lock_guard lock(mutex_);
  if (!waiting_ && contended_) submit(db, executor);
}

asio::awaitable<Result<void>> Queue::append(const store::Db& db, McpCallRecord row) {
  auto executor = co_await asio::this_coro::executor;
  // Room for one result lets the job send without waiting, even if this coroutine is not yet
  // receiving.
  auto outcome = std::make_shared<Outcome>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    pending_.push_back(Entry{std::move(row), outcome});
    if (!waiting_) submit(db, executor);
  }
  auto [ec, result] =
      co_await outcome->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // The wait ended without a result. The row is not taken out of the queue, so it can still be
  // written.
  if (ec) co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  co_return std::move(result);
}

asio::awaitable<void> Queue::write_job(store::Db db) {
  // Keeps the queue while the job runs.
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  // These three are shared by the function that runs on the writer and this coroutine, which reads
  // them once the job has ended.
  auto batch = std::make_shared<std::vector<Entry>>();
  auto outcomes = std::make_shared<std::vector<Result<void>>>();
  auto started = std::make_shared<bool>(false);
  auto writing = kernel::frame::run_write(
      db, [self, db, batch, outcomes, started](store::WriteTx& tx) -> Result<void> {
        {
          // The rows ready now are this job's; a row that comes later starts the next job.
          std::lock_guard lock(self->mutex_);
          *started = true;
          // Cleared under the same lock that takes the rows: a later append finds no waiting job
          // and submits one, so its row is not stranded.
          self->waiting_ = false;
          // Counted in jobs, not time: on a loaded machine a free writer can start late.
          self->contended_ = db.writer_jobs_run() != self->submitted_after_;
          // With 300 rows pending, this job takes 256 and leaves 44, for which another job is
          // submitted below.
          const auto take = std::min(self->pending_.size(), kRowsPerJob);
          const auto end = self->pending_.begin() + static_cast<std::ptrdiff_t>(take);
          batch->assign(std::make_move_iterator(self->pending_.begin()),
                        std::make_move_iterator(end));
          self->pending_.erase(self->pending_.begin(), end);
        }
        outcomes->resize(batch->size());
        // A refused insert is undone by itself; the other rows of the job still go in.
        for (std::size_t i = 0; i < batch->size(); ++i) {
          if (auto written = insert(tx.conn(), (*batch)[i].row); !written) {
            (*outcomes)[i] = std::unexpected(std::move(written.error()));
          }
        }
        return {};
      });
  auto written = co_await std::move(writing);
  {
    std::lock_guard lock(mutex_);
    if (!*started) {
      // The job never reached the writer: the rows that waited for it share its error.
      waiting_ = false;
      // Takes the whole queue, not just one job's share, since no other job is waiting to pick up
      // the rest.
      batch->assign(std::make_move_iterator(pending_.begin()),
                    std::make_move_iterator(pending_.end()));
      pending_.clear();
      outcomes->resize(batch->size());
    } else if (!pending_.empty() && !waiting_) {
      // Rows beyond the job's share.
      submit(db, executor);
    }
  }
  for (std::size_t i = 0; i < batch->size(); ++i) {
    // An error of the job as a whole goes to each caller in the batch, even one whose own insert
    // went through.
    auto result =
        written ? std::move((*outcomes)[i]) : Result<void>(std::unexpected(written.error()));
    (void)(*batch)[i].outcome->try_send(asio::error_code{}, std::move(result));
  }
}

}  // namespace journal
}  // namespace orvel::mcp
