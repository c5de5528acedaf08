// The kernel's row store on a real database: leasable and ready rows, decoding of odd
// stored values, upserts, approval change records and the per-account erase.
#include "test_support.h"

#include "orvel/kernel/sql_store.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <limits>
#include <set>

namespace orvel::kernel {
namespace {

using kstore::DueRow;
using kstore::JobRow;
using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing_support::ApiErrorIs;

// Each helper opens its own transaction, so a test's steps reach one another through the database
// and not through state kept in the fixture.
struct RowStoreTest : testing_support::KernelFixture {
  SqlKernelStore rows;

  // Raw SQL inside one kernel transaction, for rows the store itself would never write.
  void exec(const std::string& sql) {
    // The SQL text doubles as the error message, so a failed assertion prints the statement that
    // broke.
    auto done = tx<void>([&](store::WriteTx& t) -> std::expected<void, ApiError> {
      if (!t.conn().exec(sql)) return std::unexpected(ApiError(ErrorCode::kInternal, sql));
      return {};
    });
    ASSERT_THAT(done, IsOk());
  }

  // Inserts a row that has no id yet and updates one that has. Returns the row's id, or 0 after
  // recording a failure.
  std::int64_t put(JobRow row) {
    auto id = tx<std::int64_t>([&](store::WriteTx& t) { return rows.job_put(t, row); });
    EXPECT_THAT(id, IsOk());
    return id.value_or(0);
  }

  // Returns ids in the order the store gave them, so callers can check sorting as well as
  // membership. Priority min itself is included.
  std::vector<std::int64_t> leasable(TimeMs now, std::vector<JobKind> kinds, std::uint8_t min,
                                     std::size_t limit) {
    auto found = tx<std::vector<JobRow>>(
        [&](store::WriteTx& t) { return rows.job_leasable(t, now, kinds, min, limit); });
    EXPECT_THAT(found, IsOk());
    std::vector<std::int64_t> ids;
    for (const auto& row : found.value_or(std::vector<JobRow>{})) ids.push_back(row.id);
    return ids;
  }

  // Builds a complete pending approval with a fresh id, so two calls give two distinct rows. It
  // expires 1000 ms after kStart and belongs to no account unless one is passed.
  static ApprovalRow approval(std::optional<AccountId> account = std::nullopt) {
    return ApprovalRow{.id = ApprovalId::generate(),
                       .kind = ApprovalKind::kExternalWrite,
                       .caller = "system",
                       .account_id = account,
                       .payload_hash = approval::sha256("payload"),
                       .summary = ExternalWriteSummary{"server", "tool", "{}"},
                       .state = ApprovalState::kPending,
                       .expires_at = kStart + 1000,
                       .decided_at = std::nullopt,
                       .created_at = kStart};
  }
};

// Leaves the id unset, so the first put of the result is an insert. created_at follows next_at,
// and a running job has no lease unless one is given.
JobRow job(JobKind kind, std::string subject, std::uint8_t priority, TimeMs next_at,
           JobRowState state = JobRowState::kQueued, std::optional<TimeMs> lease = std::nullopt) {
  JobRow row;
  row.kind = kind;
  row.subject_key = std::move(subject);
  row.priority = priority;
  row.state = state;
  row.lease_until = lease;
  row.next_at = next_at;
  row.created_at = next_at;
  return row;
}

// A queued job is leasable once next_at has come, and a running one once its lease has passed.
// Each row below sits on one side of one of these limits.
TEST_F(RowStoreTest, LeasableOrderAndEdges) {
  const TimeMs now = kStart;
  const auto kinds = std::vector<JobKind>{JobKind::kClassify, JobKind::kEmbed};
  auto low = put(job(JobKind::kClassify, "a", 0, now - 10));
  auto high = put(job(JobKind::kClassify, "b", 3, now));
  auto mid_early = put(job(JobKind::kEmbed, "c", 2, now - 50));
  auto mid_late = put(job(JobKind::kEmbed, "d", 2, now - 5));
  // Due one millisecond too late for now; it turns up in the last check, at now + 1.
  put(job(JobKind::kClassify, "future", 3, now + 1));
  put(job(JobKind::kDraftReply, "other kind", 3, now - 100));
  // Its lease ends at now itself, which still counts as held.
  put(job(JobKind::kClassify, "lease now", 3, now - 100, JobRowState::kRunning, now));
  // A running job whose lease ended a millisecond ago is offered again, so work whose holder
  // vanished is not lost.
  auto expired =
      put(job(JobKind::kClassify, "lease gone", 1, now - 100, JobRowState::kRunning, now - 1));
  // Without a lease end there is no moment at which a running job could be offered again, so it
  // stays out of each list below, as the failed one does.
  put(job(JobKind::kClassify, "no lease", 3, now - 100, JobRowState::kRunning));
  put(job(JobKind::kClassify, "failed", 3, now - 100, JobRowState::kFailed));

  // Priority falls first, then next_at rises: 3, then 2 at now - 50, 2 at now - 5, 1, 0. The
  // expired job's early next_at does not lift it over a higher priority.
  EXPECT_EQ(leasable(now, kinds, 0, 10),
            (std::vector<std::int64_t>{high, mid_early, mid_late, expired, low}));
  // Minimum priority 2 admits high, mid_early and mid_late; the limit of 2 then cuts the last.
  EXPECT_EQ(leasable(now, kinds, 2, 2), (std::vector<std::int64_t>{high, mid_early}));
  EXPECT_EQ(leasable(now, kinds, 3, 10), (std::vector<std::int64_t>{high}));
  // An empty list of kinds means none, not all, and a limit of zero likewise yields nothing.
  EXPECT_TRUE(leasable(now, {}, 0, 10).empty());
  EXPECT_TRUE(leasable(now, kinds, 0, 0).empty());
  // A lease that ends exactly now still holds; one millisecond later it has passed.
  EXPECT_EQ(leasable(now + 1, {JobKind::kClassify}, 3, 10).size(), 3u);
}

// The earliest moment a job comes due is the first moment the lease statement finds one:
// before it nothing is leasable, at it something is.
TEST_F(RowStoreTest, NextDueIsTheFirstMomentAJobIsLeasable) {
  // The largest time the type can hold, used to show that lease end plus one does not overflow.
  constexpr TimeMs kLast = std::numeric_limits<TimeMs>::max();
  const auto kinds = std::vector<JobKind>{JobKind::kClassify};
  struct Case {
    const char* name;
    std::vector<JobRow> rows;
    std::optional<TimeMs> due;
  };
  // A queued job is due at next_at, a running one a millisecond after its lease end: a lease to
  // kStart + 9 gives kStart + 10. In the mixed case the running job's own next_at, kStart - 50,
  // plays no part. A lease to kLast has no later moment to name, so the answer stays at kLast.
  const Case cases[] = {
      {"none", {}, std::nullopt},
      {"queued", {job(JobKind::kClassify, "q", 3, kStart + 7)}, kStart + 7},
      {"running",
       {job(JobKind::kClassify, "r", 3, kStart, JobRowState::kRunning, kStart + 9)},
       kStart + 10},
      {"the earlier of both",
       {job(JobKind::kClassify, "q", 3, kStart + 20),
        job(JobKind::kClassify, "r", 3, kStart - 50, JobRowState::kRunning, kStart + 9)},
       kStart + 10},
      {"below the priority, another kind, failed, running without a lease",
       {job(JobKind::kClassify, "low", 2, kStart), job(JobKind::kEmbed, "kind", 3, kStart),
        job(JobKind::kClassify, "failed", 3, kStart, JobRowState::kFailed),
        job(JobKind::kClassify, "no lease", 3, kStart, JobRowState::kRunning)},
       std::nullopt},
      {"a lease to the last moment",
       {job(JobKind::kClassify, "r", 3, kStart, JobRowState::kRunning, kLast)},
       kLast},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's rows, which would otherwise decide the earliest moment.
    exec("DELETE FROM ai_job");
    for (const auto& row : c.rows) put(row);
    // The minimum priority of 3 is what rules out the "low" row, which has priority 2.
    auto due = tx<std::optional<TimeMs>>(
        [&](store::WriteTx& t) { return rows.job_next_due(t, kinds, 3); });
    ASSERT_THAT(due, IsOk());
    EXPECT_EQ(*due, c.due);
    // Left out when nothing is due, and for kLast, where a lease ending at that very moment is
    // still held and the job would not be found.
    if (c.due && *c.due < kLast) {
      EXPECT_TRUE(leasable(*c.due - 1, kinds, 3, 10).empty());
      EXPECT_EQ(leasable(*c.due, kinds, 3, 10).size(), 1u);
    }
  }
}

// Runs of several kinds interleave by priority, due time and id however the limit cuts
// them; a backlog of a kind nobody asked for never shows, and naming a kind twice does not
// double its rows.
TEST_F(RowStoreTest, LeasableInterleavesKindsUnderALimit) {
  const TimeMs now = kStart;
  std::vector<std::int64_t> order;
  // These 200 rows have the highest priority and the earliest due time. If the limit were applied
  // before the filter on kind, they would use it up and hide the wanted rows.
  for (int i = 0; i < 200; ++i)
    put(job(JobKind::kClassify, "backlog " + std::to_string(i), 3, now - 1000));
  // The rows are stored in the order they should come back. f1 and e2 tie on priority 2 and now -
  // 30, so the lower id, f1, goes first.
  order.push_back(put(job(JobKind::kEmbed, "e1", 2, now - 40)));
  order.push_back(put(job(JobKind::kFactRefresh, "f1", 2, now - 30)));
  order.push_back(put(job(JobKind::kEmbed, "e2", 2, now - 30)));
  // An expired lease takes its place by next_at among the queued rows of priority 2, with no
  // separate group for running jobs.
  order.push_back(
      put(job(JobKind::kFactRefresh, "f2 expired", 2, now - 20, JobRowState::kRunning, now - 1)));
  // The earliest due time of the six, yet priority 1 puts it after the four rows of priority 2.
  order.push_back(put(job(JobKind::kEmbed, "e3", 1, now - 90)));
  order.push_back(put(job(JobKind::kFactRefresh, "f3", 0, now)));
  // The kinds are named in another order than they appear in the result, and one twice; neither
  // may change the outcome.
  const std::vector<JobKind> kinds = {JobKind::kFactRefresh, JobKind::kEmbed, JobKind::kEmbed};
  // Goes to 7, one more than the six expected rows, so that a row returned twice would show up as
  // a seventh.
  for (std::size_t limit = 1; limit <= order.size() + 1; ++limit) {
    const auto want = std::vector<std::int64_t>(
        order.begin(), order.begin() + static_cast<std::ptrdiff_t>(std::min(limit, order.size())));
    EXPECT_EQ(leasable(now, kinds, 0, limit), want) << limit;
  }
  // Minimum priority 1 drops f3 alone, leaving the first five.
  EXPECT_EQ(leasable(now, kinds, 1, 10),
            std::vector<std::int64_t>(order.begin(), order.begin() + 5));
  // The backlog is itself leasable: asked for by kind, it fills the limit of 10 from its 200 rows.
  EXPECT_EQ(leasable(now, {JobKind::kClassify}, 0, 10).size(), 10u);
}

// The record holds priorities 0 to 3 and an unsigned count of attempts, while SQLite stores
// whatever integer it is given, so reading has to bring values into range.
TEST_F(RowStoreTest, OddStoredValuesReadBackClamped) {
  // Row 1 has an unknown state, priority 7 and attempts -1, read as queued, 3 and 0. Row 2 has
  // priority -2 and attempts 2^32, one more than 32 bits can hold, both read as 0. Row 3 differs
  // from a known kind by its capital letter.
  exec(
      "INSERT INTO ai_job(id, kind, subject_key, priority, input_version, state, attempts, "
      "next_at, created_at) VALUES (1, 'embed', 's1', 7, 1, 'done', -1, 0, 0), "
      "(2, 'embed', 's2', -2, 1, 'running', 4294967296, 0, 0), "
      "(3, 'Embed', 's3', 1, 1, 'queued', 0, 0, 0)");
  auto listed = tx<std::vector<JobRow>>([&](store::WriteTx& t) { return rows.job_list(t); });
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ(listed->size(), 2u) << "the row of an unknown kind is invisible";
  EXPECT_EQ((*listed)[0].priority, 3);
  EXPECT_EQ((*listed)[0].state, JobRowState::kQueued);
  EXPECT_EQ((*listed)[0].attempts, 0u);
  EXPECT_EQ((*listed)[1].priority, 0);
  EXPECT_EQ((*listed)[1].state, JobRowState::kRunning);
  EXPECT_EQ((*listed)[1].attempts, 0u);
  // Asking for the row by id gives the same answer as a missing row, not an error.
  EXPECT_THAT(
      tx<std::optional<JobRow>>([&](store::WriteTx& t) { return rows.job_get_by_id(t, 3); }),
      IsOkAndHolds(std::nullopt));
  // Only deleting by id, by subject or by account removes it.
  auto forgotten =
      tx<std::int64_t>([&](store::WriteTx& t) { return kstore::job_forget_subject(t, "s3"); });
  // The delete matches the subject text without reading the kind, so it counts the row that the
  // reads leave out.
  EXPECT_THAT(forgotten, IsOkAndHolds(1));
}

// A text column that is not UTF-8 fails the whole call: it is not skipped as a row of an
// unknown kind is.
TEST_F(RowStoreTest, ATextThatDoesNotReadFailsTheCall) {
  // A readable job and a readable timer are stored as well, so the calls below fail although part
  // of their result could be read.
  put(job(JobKind::kEmbed, "good", 1, kStart));
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) {
                return rows.due_put(t, {DueKind::kSnoozeEnd, "good", kStart, 1, false, {}});
              }),
              IsOk());
  // 64 hex digits make 32 bytes, the length of a SHA-256 hash, so the approval's hash column is
  // well formed and its caller text is what fails.
  const std::string hash = "x'" + std::string(64, 'a') + "'";
  // CAST of a blob to TEXT keeps the bytes as they are. 0xff and 0xfe never occur in UTF-8, 0xc3
  // lacks its second byte, and 0x80 is a continuation byte with no start. The second job has the
  // bad text in its kind column.
  exec(
      "INSERT INTO ai_job(kind, subject_key, priority, input_version, state, attempts, next_at, "
      "created_at) VALUES ('embed', CAST(x'ff' AS TEXT), 1, 1, 'queued', 0, 0, 0), "
      "(CAST(x'c3' AS TEXT), 'odd kind', 1, 1, 'queued', 0, 0, 0);"
      "INSERT INTO scheduled_job(kind, target, due_at, generation, state) VALUES "
      "('snooze_end', CAST(x'80' AS TEXT), 0, 1, 'pending');"
      "INSERT INTO approval VALUES ('00000000-0000-7000-8000-000000000001', 'external_write', "
      "CAST(x'fe' AS TEXT), NULL, " +
      hash +
      ", '{\"type\":\"externalWrite\",\"serverName\":\"s\",\"tool\":\"t\",\"argsPreview\":\"a\"}'"
      ", 'pending', 0, NULL, 5)");
  const auto failed = ErrorIs(ApiErrorIs(ErrorCode::kInternal, "kernel table access failed"));
  EXPECT_THAT(tx<std::vector<JobRow>>([&](store::WriteTx& t) { return rows.job_list(t); }), failed);
  // The bad job is of the requested kind, due and queued, so it belongs to the result and cannot
  // be passed over by the filter.
  EXPECT_THAT(tx<std::vector<JobRow>>([&](store::WriteTx& t) {
                return rows.job_leasable(t, kStart, std::vector<JobKind>{JobKind::kEmbed}, 0, 10);
              }),
              failed);
  EXPECT_THAT(tx<std::vector<DueRow>>([&](store::WriteTx& t) {
                return rows.due_ready(t, kStart, std::vector<DueKind>{DueKind::kSnoozeEnd}, 10);
              }),
              failed);
  EXPECT_THAT(
      tx<std::vector<ApprovalRow>>([&](store::WriteTx& t) { return rows.approval_list(t, true); }),
      failed);
}

// A stored value outside the record's range reads back clamped; writing that row back
// stores the clamped value, so a job the queue put back is leasable again.
TEST_F(RowStoreTest, WritingBackAClampedRowStoresWhatWasRead) {
  // "stored" is a SQL literal, hence the quotes inside 'done'; "written" is the plain text
  // expected in the column afterwards.
  struct Case {
    const char* name;
    const char* column;
    const char* stored;
    const char* written;
  };
  const Case cases[] = {
      {"state off the table", "state", "'done'", "queued"},
      {"priority below the range", "priority", "-2", "0"},
      {"priority above the range", "priority", "7", "3"},
      {"attempts below the range", "attempts", "-1", "0"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM ai_job");
    // Starts from a row that is valid throughout and then spoils a single column, so a failure
    // points at that column.
    exec(
        std::string("INSERT INTO ai_job(id, kind, subject_key, priority, input_version, state, "
                    "attempts, next_at, created_at) VALUES (1, 'embed', 's', 1, 1, 'queued', "
                    "0, 0, 0)"));
    exec(std::string("UPDATE ai_job SET ") + c.column + " = " + c.stored + " WHERE id = 1");
    auto read =
        tx<std::optional<JobRow>>([&](store::WriteTx& t) { return rows.job_get_by_id(t, 1); });
    ASSERT_THAT(read, IsOk()) << c.name;
    ASSERT_TRUE(read->has_value()) << c.name;
    // The row read back carries id 1, so put updates it in place and returns the same id.
    EXPECT_EQ(put(**read), 1) << c.name;
    // Reads the column with plain SQL, because the store's own read would clamp the value and hide
    // what is really stored. The cast to text lets the integer columns and the state share one
    // string comparison.
    auto raw = tx<std::string>([&](store::WriteTx& t) -> std::expected<std::string, ApiError> {
      auto st = t.conn().prepare(std::string("SELECT CAST(") + c.column +
                                 " AS TEXT) FROM ai_job WHERE id = 1");
      if (!st) return std::unexpected(ApiError(ErrorCode::kInternal, "prepare"));
      auto row = st->step();
      // The step can fail or can find no row; both end the check with an error before the column
      // is read.
      if (!row || !*row) return std::unexpected(ApiError(ErrorCode::kInternal, "step"));
      return st->column_text(0);
    });
    EXPECT_THAT(raw, IsOkAndHolds(std::string(c.written))) << c.name;
    EXPECT_EQ(leasable(kStart, {JobKind::kEmbed}, 0, 10), std::vector<std::int64_t>{1}) << c.name;
  }
}

// Storing a row by id takes every field of the record, whichever of them changed; an update
// that moves only the lease and due fields leaves the subject and account indexes unwritten.
TEST_F(RowStoreTest, AnUpdateTakesEveryFieldAndWritesOnlyTheIndexesItChanges) {
  // The lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*change)(JobRow&);
  };
  // The first two cases differ in the account alone, so any difference in pages written comes from
  // setting it. The third moves the columns that identify the job, together with its input
  // version, priority and times.
  const Case cases[] = {
      {"lease",
       [](JobRow& r) {
         r.state = JobRowState::kRunning;
         r.attempts = 1;
         r.lease_until = kStart + 120'000;
       }},
      {"lease and account",
       [](JobRow& r) {
         r.state = JobRowState::kRunning;
         r.attempts = 1;
         r.lease_until = kStart + 120'000;
         r.account_id = AccountId(4);
       }},
      {"kind and subject",
       [](JobRow& r) {
         r.kind = JobKind::kEmbed;
         r.subject_key = "m:renamed";
         r.priority = 3;
         r.input_version = 5;
         r.next_at = kStart + 9;
         r.created_at = kStart - 9;
       }},
  };
  std::vector<std::uint64_t> frames;
  for (const auto& c : cases) {
    exec("DELETE FROM ai_job");
    JobRow row = job(JobKind::kClassify, "m:1", 1, kStart);
    row.id = put(row);
    c.change(row);
    // Taken after the insert, so the difference counts the update by itself.
    const auto before = db->log_frames_written();
    EXPECT_EQ(put(row), row.id) << c.name;
    frames.push_back(db->log_frames_written() - before);
    auto stored =
        tx<std::optional<JobRow>>([&](store::WriteTx& t) { return rows.job_get_by_id(t, row.id); });
    ASSERT_THAT(stored, IsOk()) << c.name;
    // Compares the whole record, so a column the update statement left out would show as a
    // mismatch.
    EXPECT_EQ(*stored, row) << c.name;
  }
  // Compares the first two cases by position; the order of the table matters here.
  EXPECT_LT(frames[0], frames[1]) << "a lease leaves the account index as it is";
}

// Each commit logs every page it dirtied, and a job is queued, leased and ended thousands of
// times in a first sync: each step writes a page only of the b-trees whose entries move (the
// table, its unique index, the due index, and the account index for a job with an account),
// and storing a row as it is writes nothing.
TEST_F(RowStoreTest, EachStepOfAJobWritesOnlyThePagesWhoseEntriesMove) {
  // Committed before the first count is taken, so its own pages are not part of any case.
  put(job(JobKind::kEmbed, "neighbour", 1, kStart));
  // One row goes through all the steps. Each case builds on the one before, so they cannot be
  // reordered or run alone.
  JobRow row = job(JobKind::kClassify, "m:1", 1, kStart);
  struct Case {
    const char* name;
    std::uint64_t pages;
    void (*step)(JobRow&);
  };
  // Three pages to queue are the table, the unique index and the due index. A new input version
  // touches the table alone, a lease adds the due index, and an account adds the account index
  // instead.
  const Case cases[] = {
      {"queue a job without an account", 3, [](JobRow&) {}},
      {"store it as it is", 0, [](JobRow&) {}},
      {"raise its input version", 1, [](JobRow& r) { r.input_version = 2; }},
      {"lease it", 2,
       [](JobRow& r) {
         r.state = JobRowState::kRunning;
         r.attempts = 1;
         r.lease_until = kStart + 120'000;
       }},
      {"give it an account", 2, [](JobRow& r) { r.account_id = AccountId(4); }},
  };
  for (const auto& c : cases) {
    c.step(row);
    const auto before = db->log_frames_written();
    // The first put inserts and supplies the id; with it set, the later puts update the same row.
    row.id = put(row);
    EXPECT_EQ(db->log_frames_written() - before, c.pages) << c.name;
  }
  const auto before = db->log_frames_written();
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.job_delete(t, row.id); }), IsOk());
  // By now the job has an account, so deleting it removes an entry from all four: the table, the
  // unique index, the due index and the account index.
  EXPECT_EQ(db->log_frames_written() - before, 4u) << "end it";
}

// The job statements search an index, whatever indexes the queue keeps: a backlog of
// thousands is never walked to queue, lease, end or forget one job.
TEST_F(RowStoreTest, EveryJobStatementSearchesAnIndex) {
  // Every third job is an embed job, so msg:1 and msg:7, used below, are classify jobs. Even
  // numbers belong to account 1, and all of them are due by kStart.
  for (int i = 0; i < 300; ++i) {
    JobRow r = job(i % 3 == 0 ? JobKind::kEmbed : JobKind::kClassify, "msg:" + std::to_string(i), 1,
                   kStart - i);
    if (i % 2 == 0) r.account_id = AccountId(1);
    put(r);
  }
  // Gathers statistics from the filled table, so the planner chooses its plans knowing how the
  // rows are spread.
  exec("ANALYZE");
  // Collects the SQL of each statement as it starts to run, so the plans checked are those of the
  // statements the store really issues and not of copies kept in the test.
  struct Trace {
    std::vector<std::string> sql;
  } trace;
  auto traced = tx<void>([&](store::WriteTx& t) -> std::expected<void, ApiError> {
    sqlite3_trace_v2(
        t.conn().handle(), SQLITE_TRACE_STMT,
        [](unsigned, void* ctx, void* stmt, void*) -> int {
          // Gives the text as it was prepared, with its parameters still as placeholders, so it
          // can be prepared again below.
          const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
          if (text != nullptr) static_cast<Trace*>(ctx)->sql.emplace_back(text);
          return 0;
        },
        &trace);
    ORVEL_TRY(auto found, rows.job_get(t, JobKind::kClassify, "msg:1"));
    if (!found) return std::unexpected(ApiError(ErrorCode::kInternal, "no msg:1"));
    ORVEL_TRY_VOID(rows.job_get_by_id(t, found->id));
    // The row has to differ from what is stored, since storing it unchanged writes nothing; this
    // way the lease update goes through its usual path.
    found->state = JobRowState::kRunning;
    found->lease_until = kStart + 1;
    ORVEL_TRY_VOID(rows.job_put(t, *found));
    const std::vector<JobKind> kinds = {JobKind::kEmbed, JobKind::kClassify};
    ORVEL_TRY_VOID(rows.job_leasable(t, kStart, kinds, 0, 1));
    ORVEL_TRY_VOID(rows.job_delete(t, found->id));
    ORVEL_TRY_VOID(kstore::job_forget_subject(t, "msg:7"));
    const std::vector<std::int64_t> ids = {8, 9, 10};
    ORVEL_TRY_VOID(kstore::job_forget_subjects(t, "msg:", ids));
    // No job belongs to account 2. The statement's plan is the same whether or not it finds rows.
    ORVEL_TRY_VOID(rows.erase_account(t, AccountId(2)));
    // Turns tracing off before the transaction returns, so the EXPLAIN statements further down do
    // not add themselves to the list.
    sqlite3_trace_v2(t.conn().handle(), 0, nullptr, nullptr);
    return {};
  });
  ASSERT_THAT(traced, IsOk());
  // Guards against a trace that recorded too little: with an empty list the loop over the plans
  // would pass without checking anything.
  ASSERT_GE(trace.sql.size(), 9u);
  auto plans = tx<std::vector<std::pair<std::string, std::string>>>(
      [&](store::WriteTx& t)
          -> std::expected<std::vector<std::pair<std::string, std::string>>, ApiError> {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& sql : trace.sql) {
          // EXPLAIN QUERY PLAN describes the plan without running the statement, so the deletes do
          // no harm here and the parameters can stay unbound. Column 3 holds the readable
          // description of each plan step.
          auto st = t.conn().prepare("EXPLAIN QUERY PLAN " + sql);
          if (!st) return std::unexpected(ApiError(ErrorCode::kInternal, sql));
          while (st->step().value_or(false)) out.emplace_back(sql, st->column_text(3));
        }
        return out;
      });
  ASSERT_THAT(plans, IsOk());
  for (const auto& [sql, detail] : *plans) {
    // "SCAN ai_job" or "SCAN j ...": a pass over the queue; the kinds' list and a list of
    // subjects may be walked.
    EXPECT_FALSE(detail.starts_with("SCAN ai_job") || detail.starts_with("SCAN j ") ||
                 detail == "SCAN j")
        << detail << "\n  in: " << sql;
  }
}

TEST_F(RowStoreTest, SecondInsertOfOneSubjectConflicts) {
  put(job(JobKind::kEmbed, "m:1", 1, kStart));
  // A job is unique by kind and subject together. This one repeats both; other tests store one
  // subject under several kinds without conflict.
  auto again = tx<std::int64_t>(
      [&](store::WriteTx& t) { return rows.job_put(t, job(JobKind::kEmbed, "m:1", 1, kStart)); });
  EXPECT_THAT(again, ErrorIs(ApiErrorIs(ErrorCode::kConflict, "ai_job insert failed")));
  // By id, a row that is not there is no error and nothing is inserted in its place.
  JobRow gone = job(JobKind::kEmbed, "m:gone", 1, kStart);
  // Setting an id turns the put into an update, which here matches no row.
  gone.id = 4242;
  // The id comes back unchanged, so a returned id is no proof that the row exists.
  EXPECT_THAT(tx<std::int64_t>([&](store::WriteTx& t) { return rows.job_put(t, gone); }),
              IsOkAndHolds(4242));
  EXPECT_EQ(tx<std::vector<JobRow>>([&](store::WriteTx& t) { return rows.job_list(t); })->size(),
            1u);
}

TEST_F(RowStoreTest, ForgetSubjectKeepsTheRunningJob) {
  put(job(JobKind::kEmbed, "m:1", 1, kStart));
  put(job(JobKind::kClassify, "m:1", 1, kStart, JobRowState::kFailed));
  put(job(JobKind::kDraftReply, "m:1", 1, kStart, JobRowState::kRunning, kStart + 5));
  put(job(JobKind::kEmbed, "m:2", 1, kStart));
  auto forgotten =
      tx<std::int64_t>([&](store::WriteTx& t) { return kstore::job_forget_subject(t, "m:1"); });
  // The queued and the failed job of m:1 go, whatever their kind, which makes 2; the job of m:2 is
  // not touched.
  EXPECT_THAT(forgotten, IsOkAndHolds(2));
  auto left = tx<std::vector<JobRow>>([&](store::WriteTx& t) { return rows.job_list(t); });
  ASSERT_THAT(left, IsOk());
  ASSERT_EQ(left->size(), 2u);
  // The survivor of m:1 is the running job, which was stored before the one of m:2.
  EXPECT_EQ((*left)[0].kind, JobKind::kDraftReply);
}

// The set form: every listed subject in one statement, a running job kept, subjects that
// merely share a prefix or an id left alone.
TEST_F(RowStoreTest, ForgetSubjectsRemovesEveryListedSubjectButRunningJobs) {
  put(job(JobKind::kEmbed, "msg:1", 1, kStart));
  put(job(JobKind::kClassify, "msg:1", 1, kStart, JobRowState::kFailed));
  put(job(JobKind::kDraftReply, "msg:1", 1, kStart, JobRowState::kRunning, kStart + 5));
  put(job(JobKind::kEmbed, "msg:2", 1, kStart));
  put(job(JobKind::kEmbed, "msg:20", 1, kStart));
  put(job(JobKind::kEmbed, "conv:2", 1, kStart));
  put(job(JobKind::kEmbed, "msg:3", 1, kStart));
  struct Case {
    std::vector<std::int64_t> ids;
    std::int64_t removed;
  };
  // The cases run in order on the same rows. {1, 2, 99} removes two jobs of msg:1 and one of
  // msg:2, and 99 matches nothing. Repeating {1, 2} then finds only the running job and removes 0.
  // {3, 3} counts its one job once.
  for (const Case& c : {Case{{}, 0}, Case{{1, 2, 99}, 3}, Case{{1, 2}, 0}, Case{{3, 3}, 1}}) {
    auto forgotten = tx<std::int64_t>(
        [&](store::WriteTx& t) { return kstore::job_forget_subjects(t, "msg:", c.ids); });
    EXPECT_THAT(forgotten, IsOkAndHolds(c.removed)) << c.ids.size() << " ids";
  }
  auto left = tx<std::vector<JobRow>>([&](store::WriteTx& t) { return rows.job_list(t); });
  ASSERT_THAT(left, IsOk());
  std::set<std::string> subjects;
  for (const auto& row : *left) subjects.insert(row.subject_key);
  // msg:1 stays for its running job, msg:20 because it merely begins like msg:2, and conv:2
  // because it has the id 2 under another prefix.
  EXPECT_EQ(subjects, (std::set<std::string>{"msg:1", "msg:20", "conv:2"}));
}

TEST_F(RowStoreTest, TimerUpsertReadyAndNext) {
  auto put_due = [&](DueRow row) {
    ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.due_put(t, row); }), IsOk());
  };
  // "b" is stored before "a" with the same due time, so the order a, b in the results does not
  // come from the order of insertion.
  put_due({DueKind::kSnoozeEnd, "b", kStart - 10, 1, false, std::nullopt});
  put_due({DueKind::kSnoozeEnd, "a", kStart - 10, 1, false, std::nullopt});
  put_due({DueKind::kFlowDaily, "c", kStart - 20, 1, true, kStart});        // lease ends now
  put_due({DueKind::kFlowDaily, "d", kStart - 30, 1, true, std::nullopt});  // never ready
  // The earliest due time of all, but of a kind the queries below do not ask for.
  put_due({DueKind::kDigestBuild, "e", kStart - 40, 1, false, std::nullopt});
  put_due({DueKind::kSnoozeEnd, "later", kStart + 500, 1, false, std::nullopt});
  // The upsert replaces due time, generation, state and lease, keeping one row.
  put_due({DueKind::kSnoozeEnd, "later", kStart + 100, 2, false, std::nullopt});

  auto ready = [&](TimeMs now, std::vector<DueKind> kinds, std::uint64_t limit) {
    auto found = tx<std::vector<DueRow>>(
        [&](store::WriteTx& t) { return rows.due_ready(t, now, kinds, limit); });
    std::vector<std::string> targets;
    for (const auto& row : found.value()) targets.push_back(row.target);
    return targets;
  };
  // Covers the snooze and flow rows and leaves out the digest row "e".
  const std::vector<DueKind> both = {DueKind::kSnoozeEnd, DueKind::kFlowDaily};
  // At kStart the lease of "c" still holds, "d" has none that could end, and "later" is not due.
  // UINT64_MAX is larger than SQLite's signed integers can hold and has to act as no limit.
  EXPECT_EQ(ready(kStart, both, UINT64_MAX), (std::vector<std::string>{"a", "b"}));
  // A millisecond on, the lease of "c" has passed. Its due time, kStart - 20, puts it ahead of the
  // two at kStart - 10.
  EXPECT_EQ(ready(kStart + 1, both, UINT64_MAX), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ready(kStart + 1, both, 1), (std::vector<std::string>{"c"}));
  EXPECT_TRUE(ready(kStart + 1, {}, 10).empty());

  auto next = [&](std::vector<DueKind> kinds) {
    return tx<std::optional<TimeMs>>([&](store::WriteTx& t) { return rows.due_next(t, kinds); })
        .value();
  };
  // "d" is due earlier still but is claimed without a lease end, so it offers no moment to wait
  // for.
  EXPECT_EQ(next({DueKind::kFlowDaily}), kStart) << "a claimed row counts at its lease end";
  EXPECT_EQ(next({DueKind::kSnoozeEnd}), kStart - 10);
  EXPECT_EQ(next({}), std::nullopt);
  // A kind without rows gives the same answer as an empty list of kinds: no next moment.
  EXPECT_EQ(next({DueKind::kTodoReminder}), std::nullopt);
  auto later = tx<std::optional<DueRow>>(
      [&](store::WriteTx& t) { return rows.due_get(t, DueKind::kSnoozeEnd, "later"); });
  ASSERT_THAT(later, IsOk());
  ASSERT_TRUE(later->has_value());
  // The second put moved the due time from kStart + 500 to kStart + 100 and raised the generation,
  // under the same kind and target.
  EXPECT_EQ((*later)->due_at, kStart + 100);
  EXPECT_EQ((*later)->generation, 2);
}

TEST_F(RowStoreTest, ApprovalWritesRecordTheirTopicAndAccount) {
  // Subscribed before the insert, so its change is waiting in the channel when the test asks for
  // it.
  auto changes = db->subscribe();
  const auto before = db->current_rev();
  auto row = approval(AccountId(4));
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.approval_insert(t, row); }), IsOk());
  // One transaction that writes an approval raises the revision by exactly one.
  EXPECT_EQ(db->current_rev().value(), before.value() + 1);
  // Does not wait, so the change must already have been published when the transaction returned.
  auto change = changes.try_recv();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ((*change)->topics, (std::set<Topic>{Topic::kApproval}));
  EXPECT_EQ((*change)->accounts, (std::set<std::int64_t>{4}));
  EXPECT_EQ((*change)->ids.at(Topic::kApproval), (std::set<std::string>{row.id.to_string()}));

  // Never inserted. approval_put updates an existing row and does not create one.
  auto missing = approval();
  auto put = tx<void>([&](store::WriteTx& t) { return rows.approval_put(t, missing); });
  EXPECT_THAT(put, ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "approval not found")));
  EXPECT_EQ(db->current_rev().value(), before.value() + 1) << "a failed put records nothing";

  row.state = ApprovalState::kApproved;
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.approval_put(t, row); }), IsOk());
  auto read = tx<std::optional<ApprovalRow>>(
      [&](store::WriteTx& t) { return rows.approval_get(t, row.id); });
  // Reads the whole row back after the update, so the state has changed and the other fields have
  // survived the round trip.
  EXPECT_THAT(read, IsOkAndHolds(std::optional<ApprovalRow>(row)));
  // The id is already taken, and the insert is refused rather than treated as an update.
  EXPECT_THAT(tx<void>([&](store::WriteTx& t) { return rows.approval_insert(t, row); }),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "approval insert failed")));
}

// Rows with valid text but unusable content are skipped one by one, unlike text that is not UTF-8,
// which fails the whole list.
TEST_F(RowStoreTest, UnreadableApprovalsAreLeftOut) {
  auto good = approval();
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.approval_insert(t, good); }), IsOk());
  const std::string hash = "x'" + std::string(64, 'a') + "'";
  // The first three rows each have one flaw: a summary that does not read, a hash of one byte, and
  // an id that is not a UUID. The fourth is readable and differs in the order of its keys, an
  // additional key and the state 'expired'.
  exec(
      "INSERT INTO approval VALUES "
      "('00000000-0000-7000-8000-000000000001', 'mcp_send', 'system', NULL, " +
      hash +
      ", '{\"type\":\"mcp_send\"}', 'pending', 0, NULL, 5), "
      "('00000000-0000-7000-8000-000000000002', 'mcp_send', 'system', NULL, x'00', "
      "'{\"type\":\"externalWrite\",\"serverName\":\"s\",\"tool\":\"t\",\"argsPreview\":\"a\"}', "
      "'pending', 0, NULL, 5), "
      "('not a uuid', 'mcp_send', 'system', NULL, " +
      hash +
      ", "
      "'{\"type\":\"externalWrite\",\"serverName\":\"s\",\"tool\":\"t\",\"argsPreview\":\"a\"}', "
      "'pending', 0, NULL, 5), "
      "('00000000-0000-7000-8000-000000000003', 'mcp_send', 'system', NULL, " +
      hash +
      ", "
      "'{\"serverName\":\"s\",\"tool\":\"t\",\"argsPreview\":\"a\",\"type\":\"externalWrite\","
      "\"extra\":1}', 'expired', 0, NULL, 4)");
  auto all =
      tx<std::vector<ApprovalRow>>([&](store::WriteTx& t) { return rows.approval_list(t, false); });
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 2u);
  // The good row was created at kStart and the other readable one at 4, so the good one leads.
  EXPECT_EQ((*all)[0].id, good.id) << "newest first";
  EXPECT_EQ((*all)[1].summary, ApprovalSummary(ExternalWriteSummary{"s", "t", "a"}))
      << "tag last and an unknown key still read";
  auto pending =
      tx<std::vector<ApprovalRow>>([&](store::WriteTx& t) { return rows.approval_list(t, true); });
  // The other readable row is stored as 'expired' and drops out of the pending list, which leaves
  // the good one.
  ASSERT_EQ(pending.value().size(), 1u) << "an expired pending row is still listed as pending";
}

// A stored summary reads when only white space follows its one JSON value.
TEST_F(RowStoreTest, ApprovalSummaryReadsWithOnlyWhiteSpaceAfterIt) {
  // For a row that is not listed there is no state to compare, so its read_as value goes unused.
  struct Case {
    const char* name;
    const char* summary_tail;
    const char* state;
    bool listed;
    ApprovalState read_as;
  };
  // The tail is put inside the SQL literal, directly behind the closing brace of the JSON. The
  // last case has no tail and checks that a pending state reads as such.
  const Case cases[] = {
      {"white space after the summary", " \n\t", "approved", true, ApprovalState::kApproved},
      {"text after the summary", " x", "approved", false, ApprovalState::kPending},
      {"a second value after it", " {}", "approved", false, ApprovalState::kPending},
      {"pending", "", "pending", true, ApprovalState::kPending},
  };
  const std::string hash = "x'" + std::string(64, 'a') + "'";
  for (const auto& c : cases) {
    exec("DELETE FROM approval");
    exec(std::string("INSERT INTO approval VALUES ('00000000-0000-7000-8000-000000000001', "
                     "'external_write', 'system', NULL, ") +
         hash +
         ", '{\"type\":\"externalWrite\",\"serverName\":\"s\",\"tool\":\"t\","
         "\"argsPreview\":\"a\"}" +
         c.summary_tail + "', '" + c.state + "', 0, NULL, 5)");
    // Asks for all approvals, because a list of pending ones would leave out the approved rows
    // whether or not their summary reads.
    auto all = tx<std::vector<ApprovalRow>>(
        [&](store::WriteTx& t) { return rows.approval_list(t, false); });
    ASSERT_THAT(all, IsOk()) << c.name;
    // An assertion rather than an expectation, since the access to the first element below needs a
    // row to be there.
    ASSERT_EQ(all->size(), c.listed ? 1u : 0u) << c.name;
    if (c.listed) {
      EXPECT_EQ((*all)[0].state, c.read_as) << c.name;
    }
  }
}

// Two erases are compared: one that finds just a job, and one that finds an approval as well. The
// approval is what produces a change record.
TEST_F(RowStoreTest, EraseAccountRecordsApprovalsOnly) {
  auto with_account = job(JobKind::kEmbed, "m:1", 1, kStart);
  with_account.account_id = AccountId(7);
  put(with_account);
  put(job(JobKind::kEmbed, "m:2", 1, kStart));
  const auto before = db->current_rev();
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.erase_account(t, AccountId(7)); }),
              IsOk());
  // The revision is the same as before, so subscribers hear nothing of a job that was deleted.
  EXPECT_EQ(db->current_rev(), before) << "deleted jobs alone record nothing";
  // The job without an account is left, as it belongs to no one's erase.
  EXPECT_EQ(tx<std::vector<JobRow>>([&](store::WriteTx& t) { return rows.job_list(t); })->size(),
            1u);

  auto mine = approval(AccountId(7));
  auto other = approval(AccountId(8));
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.approval_insert(t, mine); }), IsOk());
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return rows.approval_insert(t, other); }), IsOk());
  // Subscribed after both inserts, so the first change received is the one from the erase.
  auto changes = db->subscribe();
  // Works through a second store object. The rows live in the database and not in the store, so it
  // finds the approvals that the fixture's store wrote.
  KernelErase erase(std::make_shared<SqlKernelStore>());
  ASSERT_THAT(tx<void>([&](store::WriteTx& t) { return erase.erase_account(t, AccountId(7)); }),
              IsOk());
  auto change = changes.try_recv();
  ASSERT_TRUE(change.has_value());
  EXPECT_EQ((*change)->accounts, (std::set<std::int64_t>{7}));
  // The erase names no single approval: "*" takes the place of the ids, where an insert records
  // the id of its row.
  EXPECT_EQ((*change)->ids.at(Topic::kApproval), (std::set<std::string>{"*"}));
  auto left =
      tx<std::vector<ApprovalRow>>([&](store::WriteTx& t) { return rows.approval_list(t, false); });
  ASSERT_EQ(left.value().size(), 1u);
  // The approval of account 8 remains, so the erase is limited to the account it was given.
  EXPECT_EQ(left.value()[0].id, other.id);
}

}  // namespace
}  // namespace orvel::kernel
