// The cursor jobs of the phase machine on a real store: fresh cursors, accounts that are
// gone, the Sent-scan window and its due test, the repair clock and the missing bodies of a
// fetched batch.
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/log_capture.h"
#include "steps/cursor_jobs.h"
#include "steps/sent_window.h"

namespace orvel::sync::testing {
namespace {

using ::orvel::testing::LogCapture;
using ::testing::ElementsAre;

// Runs the cursor jobs in two ways: as plain functions inside a write transaction, and through a
// built engine that takes its months from settings and its time from a test clock. A test usually
// stores a whole CursorRow, runs one job and reads the row back in a transaction of its own. Where
// whole rows are compared, a change to an unrelated field fails the test too. Several cases sit at
// the smallest and largest Ts, where plain subtraction would overflow.
constexpr Ts kJobDay = 86'400'000;

class CursorJobsTest : public EngineTest {
 protected:
  // The window's log entry is expected to carry this id as the text "3".
  static constexpr AccountId kOwner{3};

  CursorJobsTest() { seed_account(kOwner.value()); }

  // The transaction callback can only return Result<void>, so the job's bool leaves it through
  // written_. The status is checked before written_ is read, because written_ may still hold the
  // answer of an earlier job.
  template <class Job>
  Result<bool> write(Job job) {
    auto status = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(written_, job(tx));
      return {};
    });
    if (!status) return std::unexpected(status.error());
    return written_;
  }
  // Empty when the account has no cursor. A failed read also gives an empty value, but fails the
  // test through the expectation.
  std::optional<CursorRow> cursor(AccountId account = kOwner) {
    std::optional<CursorRow> out;
    auto r = store().read_dyn([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, tx.cursor(account));
      return {};
    });
    EXPECT_THAT(r, IsOk());
    return out;
  }
  // A message of the owner in the given body state.
  void put_message(const std::string& remote_id, BodyState state, std::optional<Ts> deleted) {
    auto r = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
      // Each message gets a conversation of its own, "t-a" for the message "a".
      ORVEL_TRY(auto thread, tx.conversation(kOwner, "t-" + remote_id));
      MessageRow row;
      row.account_id = kOwner;
      row.conversation_id = thread;
      row.remote_id = remote_id;
      row.body_state = state;
      row.deleted_at = deleted;
      ORVEL_TRY(ids_[remote_id], tx.insert_message(row));
      return {};
    });
    ASSERT_THAT(r, IsOk());
  }
  Result<std::vector<MessageId>> missing(bool fence, std::vector<std::string> remote_ids) {
    std::vector<MessageId> out;
    auto r = store().read_dyn([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, phases::missing_bodies(tx, fence, kOwner, remote_ids));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return out;
  }

  bool written_ = false;
  // Local ids by remote id. Looking up a name that was not stored adds a default id instead of
  // failing, so put_message has to come first.
  std::map<std::string, MessageId> ids_;
};

TEST_F(CursorJobsTest, WriteJobsStartFromAFreshCursorButNotForAnAccountThatIsGone) {
  EXPECT_FALSE(cursor().has_value());
  ASSERT_THAT(
      write([](SyncTx& tx) { return phases::advance_phase(tx, kOwner, SyncPhase::kSteady); }),
      IsOkAndHolds(true));
  // Comparing the whole row shows that the job created the cursor with fresh values and changed
  // only the phase.
  CursorRow expected = phases::fresh_cursor(kOwner);
  expected.phase = SyncPhase::kSteady;
  EXPECT_EQ(cursor(), expected);
  EXPECT_EQ(cursor()->engine_version, 2);

  // The account was erased while the phase ran: no cursor comes back for it.
  const AccountId gone{44};
  // Account 44 is never seeded. std::function lets the four different lambdas share one vector;
  // each must answer false, which is a success without a write and not an error.
  for (const auto& job : std::vector<std::function<Result<bool>(SyncTx&)>>{
           [&](SyncTx& tx) { return phases::advance_phase(tx, gone, SyncPhase::kMetadata); },
           [&](SyncTx& tx) { return phases::mark_sent_scan_started(tx, gone, kEngineStart); },
           [&](SyncTx& tx) { return phases::start_repair_clock(tx, gone, kEngineStart); },
           [&](SyncTx& tx) { return phases::store_sent_window(tx, gone, kEngineStart, 6); }}) {
    EXPECT_THAT(write(job), IsOkAndHolds(false));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_cursor WHERE account_id = 44"), 0);
}

TEST_F(CursorJobsTest, SentScanStartRestartsTheCountOnly) {
  CursorRow row = phases::fresh_cursor(kOwner);
  row.sent_scan = {
      .stopped = true, .scanned = 120, .frontier = 500, .window = true, .since = 100, .until = 900};
  row.sent_page_token = "p2";
  put_cursor(row);
  ASSERT_THAT(write([](SyncTx& tx) { return phases::mark_sent_scan_started(tx, kOwner, 777); }),
              IsOkAndHolds(true));
  // Only the start time, the count and the frontier differ from the stored row. The stop, the
  // window with its two ends and the page token "p2" have to survive a restart.
  row.sent_scan_started_at = 777;
  row.sent_scan.scanned = 0;
  row.sent_scan.frontier.reset();
  EXPECT_EQ(cursor(), row);
}

TEST_F(CursorJobsTest, SentWindowFollowsTheDepthAndLogsOnlyAMove) {
  const Ts now = kEngineStart;
  constexpr Ts kOldest = std::numeric_limits<Ts>::min();
  constexpr Ts kLatest = std::numeric_limits<Ts>::max();
  // This many months is about 1.13e19 ms, more than the signed 64-bit maximum of about 9.22e18.
  // The last case therefore subtracts it in two parts, 0x7FFFFFFF and 0x80000000 months, each
  // about 5.65e18 ms, and ends near -2.07e18, which fits.
  constexpr std::uint32_t kMostMonths = 0xFFFFFFFF;
  // An empty bound means all time, which zero months asks for. A bound that would fall below the
  // smallest Ts is held there, and one that lands exactly on it is kept.
  struct Bound {
    Ts now;
    std::uint32_t months;
    std::optional<Ts> bound;
  };
  for (const Bound& b : {
           Bound{now, 12, now - 12 * phases::kSentMonthMs},
           Bound{now, 0, std::nullopt},
           Bound{0, kMostMonths, kOldest},
           Bound{kOldest, 1, kOldest},
           Bound{kOldest + phases::kSentMonthMs, 1, kOldest},
           // The span is past the signed range, but the difference is not.
           Bound{kLatest, kMostMonths,
                 kLatest - Ts{2'629'800'000} * 0x7FFFFFFF - Ts{2'629'800'000} * 0x80000000},
       }) {
    SCOPED_TRACE(::testing::Message() << b.now << " less " << b.months << " months");
    EXPECT_EQ(phases::sent_window_bound(b.now, b.months), b.bound);
  }

  put_cursor(phases::fresh_cursor(kOwner));
  {
    // The capture has a block of its own, so it is gone before the second one starts.
    LogCapture logs;
    ASSERT_THAT(write([&](SyncTx& tx) { return phases::store_sent_window(tx, kOwner, now, 12); }),
                IsOkAndHolds(true));
    const auto set = logs.find("sent scan window set");
    ASSERT_TRUE(set.has_value());
    EXPECT_EQ(set->target, "orvel_diag::sync");
    EXPECT_EQ(set->field("account"), "3");
    EXPECT_EQ(set->field("months"), "12");
    EXPECT_EQ(set->field("complete"), "false");
  }
  EXPECT_TRUE(cursor()->sent_scan.window);
  EXPECT_EQ(cursor()->sent_scan.since, now - 12 * phases::kSentMonthMs);

  // A day later the bound moved by exactly one day: nothing changes, the cursor is stored.
  LogCapture quiet;
  const auto before = cursor();
  // The wanted start is now 86,400,000 ms later, which is still within the slack. The answer is
  // true all the same, so true does not mean that the window moved.
  ASSERT_THAT(
      write([&](SyncTx& tx) { return phases::store_sent_window(tx, kOwner, now + kJobDay, 12); }),
      IsOkAndHolds(true));
  EXPECT_EQ(cursor(), before);
  EXPECT_FALSE(quiet.find("sent scan window set").has_value());

  // Widened to all time, the window stays there.
  CursorRow all_time = *before;
  all_time.sent_scan.since.reset();
  put_cursor(all_time);
  ASSERT_THAT(write([&](SyncTx& tx) { return phases::store_sent_window(tx, kOwner, now, 1); }),
              IsOkAndHolds(true));
  EXPECT_EQ(cursor(), all_time);
  EXPECT_FALSE(quiet.find("sent scan window set").has_value());
}

// A cursor store that fails ends the job with its error and leaves the row as it was; the
// window's log entry was already written.
TEST_F(CursorJobsTest, AFailingCursorStoreLeavesTheRowAsItWasAfterTheLogEntry) {
  put_cursor(phases::fresh_cursor(kOwner));
  const auto before = cursor();
  // The trigger refuses updates only, so the cursor has to exist before it for the jobs to run
  // into it. A TEMP trigger belongs to one connection, so it works only if exec shares the
  // connection the jobs write on.
  exec(
      "CREATE TEMP TRIGGER refuse_cursor BEFORE UPDATE ON sync_cursor "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  LogCapture logs;
  EXPECT_THAT(
      write([&](SyncTx& tx) { return phases::store_sent_window(tx, kOwner, kEngineStart, 12); }),
      ::testing::Not(IsOk()));
  EXPECT_TRUE(logs.find("sent scan window set").has_value());
  EXPECT_THAT(
      write([&](SyncTx& tx) { return phases::start_repair_clock(tx, kOwner, kEngineStart); }),
      ::testing::Not(IsOk()));
  exec("DROP TRIGGER refuse_cursor");
  EXPECT_EQ(cursor(), before);
}

TEST_F(CursorJobsTest, SentScanDueMovesTheWindowAndAnswersForUnfinishedScans) {
  engine::SyncSettings settings;
  settings.sent_scan_months = 6;
  auto engine = builder().settings(std::make_shared<engine::FixedSyncSettings>(settings)).build();
  EXPECT_THAT(engine->sent_scan_due(kOwner), IsOkAndHolds(false));  // no cursor
  put_cursor(phases::fresh_cursor(kOwner));
  EXPECT_THAT(engine->sent_scan_due(kOwner), IsOkAndHolds(true));
  // Asking whether the scan is due also writes: the start now lies 6 * 2,629,800,000 =
  // 15,778,800,000 ms before the engine's time.
  EXPECT_EQ(cursor()->sent_scan.since, kEngineStart - 6 * phases::kSentMonthMs);

  CursorRow stopped = *cursor();
  stopped.sent_scan.stopped = true;
  put_cursor(stopped);
  EXPECT_THAT(engine->sent_scan_due(kOwner), IsOkAndHolds(false));
  // The stop is taken back before completion is set, so each of the two is shown to end the scan
  // by itself.
  CursorRow complete = stopped;
  complete.sent_scan.stopped = false;
  complete.sent_scan_complete = true;
  put_cursor(complete);
  EXPECT_THAT(engine->sent_scan_due(kOwner), IsOkAndHolds(false));
}

// A start held at the oldest time by the deepest setting: the day of slack around it must
// not wrap.
TEST_F(CursorJobsTest, SentScanDueKeepsAStartAtTheOldestTime) {
  constexpr Ts kOldest = std::numeric_limits<Ts>::min();
  engine::SyncSettings settings;
  settings.sent_scan_months = 0xFFFFFFFF;  // wants the oldest time
  auto engine = builder().settings(std::make_shared<engine::FixedSyncSettings>(settings)).build();
  // The settings want the oldest time in each case. A start 86,400,000 ms above it is close enough
  // to stay, and one millisecond more moves it down. Taking a day from a start at the oldest time
  // would leave the range of Ts.
  struct Case {
    const char* name;
    Ts since;
    bool complete;
    Ts since_after;
    bool moved;
  };
  for (const Case& c : {
           Case{"at the oldest time", kOldest, false, kOldest, false},
           Case{"a day above it", kOldest + kJobDay, false, kOldest + kJobDay, false},
           Case{"a day and a millisecond above it", kOldest + kJobDay + 1, false, kOldest, true},
           Case{"complete at the oldest time", kOldest, true, kOldest, false},
       }) {
    SCOPED_TRACE(c.name);
    CursorRow row = phases::fresh_cursor(kOwner);
    row.sent_scan = {.window = true, .since = c.since, .until = kEngineStart};
    row.sent_scan_complete = c.complete;
    put_cursor(row);
    LogCapture logs;
    // The answer depends on completion alone; a moved window does not change it.
    EXPECT_THAT(engine->sent_scan_due(kOwner), IsOkAndHolds(!c.complete));
    EXPECT_EQ(cursor()->sent_scan.since, c.since_after);
    EXPECT_EQ(cursor()->sent_scan.until, kEngineStart);
    EXPECT_EQ(logs.find("sent scan window set").has_value(), c.moved);
  }
}

TEST_F(CursorJobsTest, RepairClockStartsOnFirstAskAndFallsDueAfterSevenDays) {
  auto engine = builder().build();
  EXPECT_THAT(engine->repair_due(kOwner), IsOkAndHolds(false));  // no cursor: nothing
  put_cursor(phases::fresh_cursor(kOwner));
  EXPECT_THAT(engine->repair_due(kOwner), IsOkAndHolds(false));
  // The first question starts the clock and answers no, so a new account waits a full interval for
  // its first repair.
  EXPECT_EQ(cursor()->last_reconcile_at, kEngineStart);
  // One millisecond short of the interval is not due, and exactly the interval is. Being due does
  // not restart the clock: the stamp stays as it was.
  clock_->advance(phases::kRepairIntervalMs - 1);
  EXPECT_THAT(engine->repair_due(kOwner), IsOkAndHolds(false));
  clock_->advance(1);
  EXPECT_THAT(engine->repair_due(kOwner), IsOkAndHolds(true));
  EXPECT_EQ(cursor()->last_reconcile_at, kEngineStart);

  // Stamps far from now: the time since them must not wrap round.
  struct Stamp {
    Ts last_reconcile_at;
    bool due;
  };
  for (const Stamp& s : {Stamp{std::numeric_limits<Ts>::min(), true},
                         Stamp{std::numeric_limits<Ts>::max(), false}}) {
    SCOPED_TRACE(s.last_reconcile_at);
    CursorRow row = phases::fresh_cursor(kOwner);
    row.last_reconcile_at = s.last_reconcile_at;
    put_cursor(row);
    // Shows that the store keeps the extreme stamp, so a wrong answer below comes from the
    // arithmetic.
    EXPECT_EQ(cursor()->last_reconcile_at, s.last_reconcile_at);
    EXPECT_THAT(engine->repair_due(kOwner), IsOkAndHolds(s.due));
  }
}

TEST_F(CursorJobsTest, MissingBodiesListsLiveMessagesWithHeadersOnly) {
  put_message("a", BodyState::kMetadata, std::nullopt);
  put_message("gone", BodyState::kMetadata, kEngineStart);
  put_message("raw", BodyState::kRaw, std::nullopt);
  put_message("failed", BodyState::kFailed, std::nullopt);
  put_message("stub", BodyState::kStub, std::nullopt);
  // Only "a" qualifies, and it appears twice because it was asked for twice. The unknown "b" is
  // skipped without an error, as are the deleted message and the other three body states.
  EXPECT_THAT(missing(true, {"a", "b", "a", "gone", "raw", "failed", "stub"}),
              IsOkAndHolds(ElementsAre(ids_["a"], ids_["a"])));
  // Without the fence nothing is listed, not even "a", which was listed above.
  EXPECT_THAT(missing(false, {"a"}), IsOkAndHolds(::testing::IsEmpty()));
  EXPECT_THAT(missing(true, {}), IsOkAndHolds(::testing::IsEmpty()));
}

}  // namespace
}  // namespace orvel::sync::testing
