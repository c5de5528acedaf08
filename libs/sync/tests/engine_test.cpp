// The engine's bookkeeping: stored phase, progress events, activities and their rate
// window, the status activities and the throttled diagnostics.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fixture.h"
#include "orvel/kernel/event.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

using engine::Activity;
using engine::ActivityKind;
using engine::ActivitySample;
using engine::SyncActivity;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The same id appears as a bare 3 in the fixture's seed, in the cursor_in(3, ...) calls and in the
// expected job key "sync:3", so a new value has to be changed in all of them together.
constexpr AccountId kBookAccount(3);

// Fixture for one engine that publishes on a bus the tests can subscribe to. Members are
// initialised in the order they are declared, and the constructor hands bus_ to the builder, so
// bus_ must stay above engine_. The reverse order of destruction also releases this reference to
// the engine before the bus goes away.
class EngineBook : public EngineTest {
 protected:
  EngineBook() : engine_(builder().bus(bus_).build()) { seed_account(3); }

  // Picks captured records whose message equals the text exactly, in the order they were captured.
  // It returns copies, so a result taken earlier does not grow when the engine logs more, and
  // tests call it again for a fresh count.
  std::vector<log::Record> logged(std::string_view message) const {
    std::vector<log::Record> out;
    for (auto& r : logs_.records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

  orvel::testing::LogCapture logs_{log::Level::kInfo};
  kernel::EventBus bus_;
  std::shared_ptr<engine::SyncEngine> engine_;
};

TEST_F(EngineBook, PhaseIsReadFromTheCursorAndIsProfileWithoutOne) {
  EXPECT_THAT(engine_->phase(kBookAccount), IsOkAndHolds(SyncPhase::kProfile));
  // The cursor is written after the first read on purpose: the second read has to notice the new
  // row, so the earlier kProfile answer may not be remembered.
  put_cursor(cursor_in(3, SyncPhase::kBodies));
  EXPECT_THAT(engine_->phase(kBookAccount), IsOkAndHolds(SyncPhase::kBodies));
}

TEST_F(EngineBook, ProgressIsRecordedAndSentAsAnEvent) {
  // Subscribing comes before the first progress call, so that both events are there to be drained
  // below.
  auto rx = bus_.subscribe();
  EXPECT_EQ(engine_->progress_of(kBookAccount), std::nullopt);
  engine_->progress(kBookAccount, SyncPhase::kMetadata, 40, 300);
  engine_->progress(kBookAccount, engine::kProgressError, -1, 0);
  // The stored record keeps the raw -1 of the error call and replaces the 40 of 300 noted before
  // it. Only the event turns the negative count into zero, because its done field is compared as
  // unsigned.
  EXPECT_EQ(engine_->progress_of(kBookAccount), (engine::PhaseProgress{-1, 0, 8}));

  std::vector<kernel::ProgressEvent> sent;
  // Drains the bus until nothing is waiting. std::get throws on any other event type, so an
  // unexpected kind of event fails the test as well.
  for (auto read = rx.try_recv(); read.has_value(); read = rx.try_recv()) {
    sent.push_back(std::get<kernel::ProgressEvent>(*read));
  }
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].job_key, "sync:3");
  EXPECT_EQ(sent[0].phase, "Metadata");
  EXPECT_EQ(sent[0].account_id, kBookAccount);
  EXPECT_EQ(sent[0].done, 40u);
  EXPECT_EQ(sent[0].total, 300u);
  EXPECT_EQ(sent[1].phase, "Error");
  EXPECT_EQ(sent[1].done, 0u) << "a negative count is sent as zero";
}

// Traces three calls. At the start, done 10 creates the entry and its first sample. One second
// later done is still 10, so the total becomes 500 but no sample is added. At two seconds the add
// brings done to 15, which gives the second sample and leaves total and start time alone.
TEST_F(EngineBook, ActivitiesStartWithOneSampleAndSetAddsOnlyChanges) {
  engine_->activity_set(kBookAccount, ActivityKind::kIds, 10, std::nullopt);
  clock_->advance(1'000);
  engine_->activity_set(kBookAccount, ActivityKind::kIds, 10, 500);
  clock_->advance(1'000);
  engine_->activity_add(kBookAccount, ActivityKind::kIds, 5);
  const auto ids = engine_->activity_of(kBookAccount, ActivityKind::kIds);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->total, 500);
  EXPECT_EQ(ids->done, 15);
  EXPECT_EQ(ids->started_at, kEngineStart);
  EXPECT_EQ(ids->updated_at, kEngineStart + 2'000);
  EXPECT_THAT(ids->samples, ElementsAre(ActivitySample{kEngineStart, 10},
                                        ActivitySample{kEngineStart + 2'000, 15}));

  // Adding to an activity that has no entry creates one, here already at the largest value. One
  // more would overflow a signed 64-bit count, so the sum has to stop at the limit.
  engine_->activity_add(kBookAccount, ActivityKind::kBodies, std::numeric_limits<int64_t>::max());
  engine_->activity_add(kBookAccount, ActivityKind::kBodies, 1);
  EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kBodies)->done,
            std::numeric_limits<int64_t>::max())
      << "adding saturates";

  engine_->activity_clear(kBookAccount, ActivityKind::kIds);
  EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kIds), std::nullopt);
}

TEST_F(EngineBook, SampleWindowKeepsAtMost256AndNeverFewerThanTwoByAge) {
  // Three hundred adds 10 ms apart span about three seconds, far below the age limit, so only the
  // cap on the number of samples can drop any. The samples left are those for counts 45 to 300,
  // which is 256 of them.
  for (int i = 1; i <= 300; ++i) {
    clock_->advance(10);
    engine_->activity_add(kBookAccount, ActivityKind::kBodies, 1);
  }
  auto bodies = engine_->activity_of(kBookAccount, ActivityKind::kBodies);
  ASSERT_EQ(bodies->samples.size(), 256u);
  EXPECT_EQ(bodies->samples.back().done, 300);
  EXPECT_EQ(bodies->samples.front().done, 300 - 255);

  // Long gaps: every older sample is over five minutes old, but two always remain.
  engine_->activity_set(kBookAccount, ActivityKind::kMetadata, 0, std::nullopt);
  // Each step of 400 s puts the previous sample beyond the five minutes. The second add makes
  // three samples, 0, 1 and 2, and drops only the 0: age alone may not shrink the list below two,
  // since a rate needs two points.
  for (int i = 1; i <= 4; ++i) {
    clock_->advance(400'000);
    engine_->activity_add(kBookAccount, ActivityKind::kMetadata, 1);
    EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kMetadata)->samples.size(), 2u);
  }
  // Samples within five minutes of the newest all stay.
  clock_->advance(100'000);
  // If the last long step ended at T, the samples are now at T - 400 s, T and T + 100 s, and the
  // first is too old. The next add at T + 200 s drops nothing, which leaves three.
  engine_->activity_add(kBookAccount, ActivityKind::kMetadata, 1);
  clock_->advance(100'000);
  engine_->activity_add(kBookAccount, ActivityKind::kMetadata, 1);
  EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kMetadata)->samples.size(), 3u);
}

// The rate is the change in done between the first and last sample, scaled to 60,000 ms and
// rounded. For 100 items in 5,000 ms that is 100 * 60,000 / 5,000 = 1,200. One millisecond less
// gives no rate at all, which differs from a rate of zero: a falling count yields 0. Results too
// large for 32 bits stop at the largest value.
TEST(EngineRate, PerMinuteRateNeedsFiveSecondsAndNeverFalls) {
  struct Case {
    std::vector<ActivitySample> samples;
    std::optional<std::uint32_t> rate;
  };
  // Also used as -big - 1, the smallest 64-bit value. The distance from there to big does not fit
  // in a signed 64-bit integer, so the span cannot be a plain signed subtraction.
  const std::int64_t big = std::numeric_limits<std::int64_t>::max();
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{0, 0}}, std::nullopt},
      {{{0, 0}, {4'999, 100}}, std::nullopt},
      {{{0, 0}, {5'000, 100}}, 1'200},
      {{{0, 0}, {2'000, 3}, {7'000, 1}}, 9},  // oldest and newest only: 1 per 7 s
      {{{0, 50}, {60'000, 10}}, 0},
      {{{0, 0}, {90'000, 1}}, 1},  // 0.67 rounds up
      {{{0, 0}, {180'000, 1}}, 0},
      {{{0, 0}, {120'000, 1}}, 1},  // a half rounds away from zero
      {{{0, 0}, {5'000, big}}, std::numeric_limits<std::uint32_t>::max()},
      {{{-big - 1, 0}, {big, 1}}, 0},  // a span across the whole clock does not wrap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::per_minute_rate(c.samples), c.rate) << c.samples.size();
  }
}

TEST_F(EngineBook, StatusShowsThePhaseActivityAndTheSentScan) {
  CursorRow cursor = cursor_in(3, SyncPhase::kMetadata);
  // Nothing is counting yet, and in this phase a Sent scan that has not started stays hidden, so
  // the list is empty although the scan is unfinished.
  EXPECT_THAT(engine_->status_activities(kBookAccount, cursor), IsEmpty());

  engine_->activity_set(kBookAccount, ActivityKind::kMetadata, 10, 5);
  clock_->advance(6'000);
  // Passing no total keeps the earlier 5, which done has now overtaken, so the status raises it to
  // 70. The rate comes from the two samples: 60 items in 6 s make 600 per minute.
  engine_->activity_set(kBookAccount, ActivityKind::kMetadata, 70, std::nullopt);
  EXPECT_THAT(engine_->status_activities(kBookAccount, cursor),
              ElementsAre(SyncActivity{.kind = ActivityKind::kMetadata,
                                       .total = 70,  // never below done
                                       .per_minute = 600,
                                       .done = 70,
                                       .started_at = kEngineStart,
                                       .updated_at = kEngineStart + 6'000,
                                       .stoppable = false,
                                       .stopped = false}));

  // Steady: no phase activity; the unfinished Sent scan shows from the cursor alone.
  cursor.phase = SyncPhase::kSteady;
  // The engine has no Sent scan entry at this point, so the count and the stopped flag come from
  // the cursor passed in. Without a recorded start, both times shown equal the clock's present
  // time, and with no samples there is no rate.
  cursor.sent_scan.scanned = 12;
  cursor.sent_scan.stopped = true;
  EXPECT_THAT(engine_->status_activities(kBookAccount, cursor),
              ElementsAre(SyncActivity{.kind = ActivityKind::kSentScan,
                                       .total = std::nullopt,
                                       .per_minute = std::nullopt,
                                       .done = 12,
                                       .started_at = kEngineStart + 6'000,
                                       .updated_at = kEngineStart + 6'000,
                                       .stoppable = true,
                                       .stopped = true}));

  // With its own entry: the larger count, the cursor's start time.
  cursor.sent_scan_started_at = 5;
  // The entry says 8 of 10 while the cursor says 12 scanned. The larger count wins, and the total
  // is then lifted from 10 to 12 to stay at or above done. The start comes from the cursor, the
  // update time from the entry.
  engine_->activity_set(kBookAccount, ActivityKind::kSentScan, 8, 10);
  auto shown = engine_->status_activities(kBookAccount, cursor);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].done, 12);
  EXPECT_EQ(shown[0].total, 12);
  EXPECT_EQ(shown[0].started_at, 5);
  EXPECT_EQ(shown[0].updated_at, kEngineStart + 6'000);

  // The complete flag outranks everything else: the scan disappears even though its entry and the
  // cursor's count are still there.
  cursor.sent_scan_complete = true;
  EXPECT_THAT(engine_->status_activities(kBookAccount, cursor), IsEmpty());
  cursor.sent_scan_complete = false;
  cursor.phase = SyncPhase::kIds;
  // Without this reset the scan would still count as started, and the last check could not tell
  // that case from an unstarted one.
  cursor.sent_scan_started_at.reset();
  // The listing phase shows the headers count too; only the Sent scan is in question here.
  engine_->activity_clear(kBookAccount, ActivityKind::kMetadata);
  EXPECT_THAT(engine_->status_activities(kBookAccount, cursor), IsEmpty())
      << "before bodies the Sent scan shows only once started";
}

// Each stored phase shows its own activity and no other, whatever else is counting, and the
// finished Sent scan none.
TEST_F(EngineBook, EachPhaseShowsOnlyItsOwnActivity) {
  // All five kinds are counting at once, so a phase that picked a wrong or additional kind would
  // show up in the comparison below.
  for (const ActivityKind kind :
       {ActivityKind::kIds, ActivityKind::kMetadata, ActivityKind::kBodies, ActivityKind::kSentScan,
        ActivityKind::kReconcile}) {
    engine_->activity_set(kBookAccount, kind, 5, std::nullopt);
  }
  const struct {
    SyncPhase phase;
    std::vector<ActivityKind> shown;
  } cases[] = {
      {SyncPhase::kProfile, {}},
      {SyncPhase::kIds, {ActivityKind::kIds}},
      {SyncPhase::kMetadata, {ActivityKind::kMetadata}},
      {SyncPhase::kSentScan, {}},
      {SyncPhase::kBodies, {ActivityKind::kBodies}},
      {SyncPhase::kSteady, {}},
      {SyncPhase::kReconcile, {ActivityKind::kReconcile}},
  };
  for (const auto& c : cases) {
    CursorRow cursor = cursor_in(3, c.phase);
    // An unfinished Sent scan is listed next to the phase's own activity from bodies on, as in the
    // steady case of the status test. Marking it complete keeps it out of these rows, and is also
    // why the kSentScan phase expects an empty list.
    cursor.sent_scan_complete = true;
    std::vector<ActivityKind> kinds;
    for (const auto& a : engine_->status_activities(kBookAccount, cursor)) kinds.push_back(a.kind);
    EXPECT_EQ(kinds, c.shown) << to_text(c.phase);
  }
}

TEST_F(EngineBook, ReconcileAndLaterPhasesShowTheReconcileActivity) {
  engine_->activity_set(kBookAccount, ActivityKind::kReconcile, 4, std::nullopt);
  auto shown = engine_->status_activities(kBookAccount, cursor_in(3, SyncPhase::kReconcile));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, ActivityKind::kReconcile);
  // No total was ever given and a single set leaves one sample, so both values are absent instead
  // of zero.
  EXPECT_EQ(shown[0].total, std::nullopt);
  EXPECT_EQ(shown[0].per_minute, std::nullopt);
}

// The number of ids listed becomes the total for the headers: 250 ids give a headers entry at 0 of
// 250, and progress is noted with the same numbers. Without an ids entry the call creates nothing
// and sends nothing.
TEST_F(EngineBook, HeadersTotalFollowsTheIdListing) {
  auto rx = bus_.subscribe();
  engine_->headers_total_from_listing(kBookAccount);
  EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kMetadata), std::nullopt);
  EXPECT_FALSE(rx.try_recv().has_value()) << "without an id listing nothing happens";

  engine_->activity_set(kBookAccount, ActivityKind::kIds, 250, std::nullopt);
  engine_->headers_total_from_listing(kBookAccount);
  auto meta = engine_->activity_of(kBookAccount, ActivityKind::kMetadata);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->total, 250);
  EXPECT_EQ(meta->done, 0);
  EXPECT_EQ(engine_->progress_of(kBookAccount), (engine::PhaseProgress{0, 250, 2}));

  // More headers are done than ids were listed. The total follows the larger number, so it becomes
  // 300 and does not fall back to 250, which would put it below done.
  engine_->activity_set(kBookAccount, ActivityKind::kMetadata, 300, std::nullopt);
  engine_->headers_total_from_listing(kBookAccount);
  EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kMetadata)->total, 300);
}

// Finishing an activity that never ran is silent. Otherwise the entry is logged and then removed,
// so items and duration must be taken from it first. Here it starts at 0 and gets 42 items 1.5 s
// later, which gives "42" and "1500"; the phase is logged as a number, not as a name.
TEST_F(EngineBook, PhaseDoneLogsARunActivityAndRemovesIt) {
  engine_->phase_done(kBookAccount, ActivityKind::kBodies);
  EXPECT_THAT(logged("sync phase finished"), IsEmpty());

  engine_->activity_set(kBookAccount, ActivityKind::kBodies, 0, std::nullopt);
  clock_->advance(1'500);
  engine_->activity_add(kBookAccount, ActivityKind::kBodies, 42);
  engine_->phase_done(kBookAccount, ActivityKind::kBodies);
  EXPECT_EQ(engine_->activity_of(kBookAccount, ActivityKind::kBodies), std::nullopt);
  auto done = logged("sync phase finished");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].target, "orvel_diag::sync");
  EXPECT_EQ(done[0].field("phase"), "2");
  EXPECT_EQ(done[0].field("items"), "42");
  EXPECT_EQ(done[0].field("ms"), "1500");
}

// The engine remembers the last phase it logged for the account. The call without a cursor leaves
// that memory empty, so the first real phase still reports "start" as its origin, and the repeated
// call for ids adds no record.
TEST_F(EngineBook, PhaseChangesAreLoggedOncePerChangeFromStart) {
  engine_->log_phase_change(kBookAccount);
  EXPECT_THAT(logged("sync phase changed"), IsEmpty()) << "no cursor, nothing logged";

  put_cursor(cursor_in(3, SyncPhase::kIds));
  engine_->log_phase_change(kBookAccount);
  engine_->log_phase_change(kBookAccount);
  put_cursor(cursor_in(3, SyncPhase::kMetadata));
  engine_->log_phase_change(kBookAccount);
  auto changes = logged("sync phase changed");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].field("from"), "start");
  EXPECT_EQ(changes[0].field("to"), "ids");
  EXPECT_EQ(changes[1].field("from"), "ids");
  EXPECT_EQ(changes[1].field("to"), "metadata");
}

TEST_F(EngineBook, QueueSummaryIsLoggedAtMostEveryTenMinutes) {
  CursorRow cursor = cursor_in(3, SyncPhase::kSteady);
  cursor.sent_scan.scanned = 9;
  cursor.consecutive_failures = 2;
  put_cursor(cursor);
  engine_->log_queues(kBookAccount);
  // One millisecond short of ten minutes, so the second call stays silent. It must not restart the
  // wait either: the single millisecond added further down completes 600,000 ms since the first
  // summary, and that is enough for the next one.
  clock_->advance(599'999);
  engine_->log_queues(kBookAccount);
  auto summaries = logged("sync queues");
  ASSERT_EQ(summaries.size(), 1u);
  const log::Record& q = summaries[0];
  EXPECT_EQ(q.field("phase"), "steady");
  EXPECT_EQ(q.field("stubs"), "0");
  EXPECT_EQ(q.field("intents"), "0");
  EXPECT_EQ(q.field("sent_scanned"), "9");
  EXPECT_EQ(q.field("sent_complete"), "false");
  EXPECT_EQ(q.field("failures"), "2");
  EXPECT_EQ(q.field("rate_limited_15m"), "0");

  clock_->advance(1);
  engine_->log_queues(kBookAccount);
  EXPECT_EQ(logged("sync queues").size(), 2u);
}

TEST_F(EngineBook, SentTurnsAlternateAndRerenderingIsExclusive) {
  // Asking is what moves the turn on: each call flips the answer for that account, starting with
  // false. The question for account 4 in between leaves account 3 where it was, so its third
  // answer is false again.
  EXPECT_FALSE(engine_->sent_yields(kBookAccount));
  EXPECT_TRUE(engine_->sent_yields(kBookAccount));
  EXPECT_FALSE(engine_->sent_yields(AccountId(4))) << "each account has its own turn";
  EXPECT_FALSE(engine_->sent_yields(kBookAccount));

  // A successful begin claims the message, and further begins are refused until end_rerender gives
  // it back. A caller that was told false holds no claim and so has nothing to end.
  EXPECT_TRUE(engine_->begin_rerender(MessageId(9)));
  EXPECT_FALSE(engine_->begin_rerender(MessageId(9)));
  engine_->end_rerender(MessageId(9));
  EXPECT_TRUE(engine_->begin_rerender(MessageId(9)));
}

// The ids listing's guard over the passes of one listing: a token read before stops it
// (also one read several pages back), the page cap stops it and then counts again, and a
// listing that starts over (no token, or another role) forgets the earlier one.
TEST_F(EngineBook, IdsPageGuardStopsRepeatedTokensAndPassesTheCap) {
  using Step = engine::SyncEngine::PageStep;
  using Token = std::optional<std::string>;
  // One call to the guard: the token of the page just read, the token offered for the following
  // page, and the verdict. No token means the first page, and no next token means the listing is
  // at its end.
  struct Page {
    std::uint32_t role;
    Token token;
    Token next;
    Step expected;
  };
  // The rows are one continuous run and depend on each other. In the third, "p1" is offered again
  // after the second row has read it. The fourth call reaches the cap, after which the count
  // begins again, but "p2" in the sixth row is still known from before. Role 1 may then offer "p1"
  // anew.
  const std::vector<Page> pages = {
      {0, std::nullopt, "p1", Step::kAdvances},
      {0, "p1", "p2", Step::kAdvances},
      {0, "p2", "p1", Step::kRepeats},
      {0, "p2", "p3", Step::kPastCap},  // the fourth page of a cap of 4
      {0, "p3", "p4", Step::kAdvances},
      {0, "p4", "p2", Step::kRepeats},  // the tokens outlive the cap
      {0, "p4", std::nullopt, Step::kAdvances},
      {1, std::nullopt, "p1", Step::kAdvances},  // the next listing starts afresh
      {1, "p1", "p2", Step::kAdvances},
  };
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE(i);
    const Page& page = pages[i];
    EXPECT_EQ(engine_->ids_page(kBookAccount, page.role, page.token, page.next, 4), page.expected);
  }
  EXPECT_EQ(engine_->ids_page(AccountId(4), 0, "p1", "p2", 4), Step::kAdvances)
      << "each account has its own listing";
}

TEST_F(EngineBook, DefaultsAreTheFixedSettingsAndThePlainProcessor) {
  const engine::SyncSettings s = engine_->settings(kBookAccount);
  EXPECT_EQ(s, engine::SyncSettings{});
  EXPECT_EQ(s.check_mode, engine::CheckMode::kInstant);
  EXPECT_EQ(s.calendar_days_back, 183u);
  EXPECT_EQ(s.calendar_days_ahead, 366u);
  EXPECT_EQ(s.raw_prefetch_days, 30u);
  EXPECT_EQ(s.auto_download, engine::AutoDownload::kNever);
  EXPECT_EQ(s.batch_size(), 50u);
  // A configured batch of zero is raised to one, so work that is split into batches still moves
  // forward.
  engine::SyncSettings none;
  none.fetch_batch = 0;
  EXPECT_EQ(none.batch_size(), 1u);
  EXPECT_EQ(engine_->body_processor().versions(),
            (std::pair<std::uint32_t, std::uint32_t>{14, 11}));
  EXPECT_TRUE(engine_->online());
  EXPECT_EQ(engine_->visibility(), engine::Visibility::kFocused);
}

}  // namespace
}  // namespace orvel::sync::testing
