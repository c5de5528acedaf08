// When an account's calendars are due: the pure decision over a poll record, the cadence by
// visibility, and which failures wait for the user.
#include "orvel/sync/calendar_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace orvel::sync::calendar_poll {
namespace {

using namespace std::chrono_literals;
using engine::Visibility;

// Far past the clock's zero, so that taking off the longest age used here, 900.5 s, still leaves a
// time after it.
const Mono kPollNow = Mono{} + 100'000s;

struct DueCase {
  std::string name;
  CalendarPoll poll;
  Duration cadence;
  // Empty when the account has no synced time yet; with an empty record as well, a full read is
  // due at once.
  std::optional<Duration> since_synced;
  CalendarDue expected;
};

CalendarPoll polled(Duration ago, std::optional<Duration> full_ago = std::nullopt) {
  CalendarPoll poll;
  poll.last_poll = kPollNow - ago;
  if (full_ago) poll.last_full = kPollNow - *full_ago;
  // Equal counters mean that the one poll that started has also ended, so none is under way in
  // these records.
  poll.started = poll.finished = 1;
  return poll;
}

CalendarPoll failed(Duration ago, bool needs_user) {
  // A full read 10 s ago keeps the quarter-hour full read out of the answer, so the failure's own
  // wait decides.
  CalendarPoll poll = polled(ago, 10s);
  poll.failed = true;
  poll.needs_user = needs_user;
  return poll;
}

TEST(CalendarDueTest, DecidesFromTheRecordTheCadenceAndTheSyncedAge) {
  // Polled 1 s ago at a cadence of 60 s, this record would wait 59 s without its request.
  CalendarPoll requested = polled(1s, 10s);
  requested.requested = true;
  CalendarPoll forced = requested;
  forced.force_full = true;
  // The wait is the cadence less the poll's age: 20 s - 5 s = 15 s. After a failure it starts from
  // the longer of the cadence and 120 s, so 300 s - 130 s = 170 s, and after a refusal 900 s - 600
  // s = 300 s. The age of the last full read counts in whole seconds (900.5 s is 900), while the
  // wait after a refusal keeps its fraction: at 899.9 s, 100 ms are left.
  const std::vector<DueCase> cases = {
      {"first question of a new account", CalendarPoll{}, 60s, std::nullopt,
       CalendarDue::due(true)},
      {"light poll 5 s ago, screen shown", polled(5s, 600s), 20s, 5s, CalendarDue::in(15s)},
      {"light poll 5 s ago, screen not shown", polled(5s, 600s), 60s, 5s, CalendarDue::in(55s)},
      {"light poll 5 s ago, app hidden", polled(5s, 600s), 120s, 5s, CalendarDue::in(115s)},
      {"no poll since start counts from the synced time", CalendarPoll{}, 60s, 20s,
       CalendarDue::in(40s)},
      {"synced 900 s ago is due in full at once", polled(1s, 10s), 60s, 900s,
       CalendarDue::due(true)},
      {"synced 899.9 s ago is not", polled(1s, 10s), 60s, 899'900ms, CalendarDue::in(59s)},
      {"full 899 s ago, light 60 s ago", polled(60s, 899s), 60s, 60s, CalendarDue::due(false)},
      {"full 900.5 s ago counts as 900 s", polled(60s, 900'500ms), 60s, 60s,
       CalendarDue::due(true)},
      {"a request is due at once", requested, 60s, 1s, CalendarDue::due(false)},
      {"a forced request is full", forced, 60s, 1s, CalendarDue::due(true)},
      {"failure waits at least 120 s", failed(119s, false), 20s, 1s, CalendarDue::in(1s)},
      {"failure due 120 s after its start", failed(120s, false), 20s, 1s, CalendarDue::due(false)},
      {"failure waits the longer cadence", failed(130s, false), 300s, 1s, CalendarDue::in(170s)},
      {"refusal waits 900 s", failed(600s, true), 20s, 1s, CalendarDue::in(300s)},
      {"refusal due after 900 s", failed(900s, true), 20s, 1s, CalendarDue::due(false)},
      {"refusal 899.9 s ago still waits", failed(899'900ms, true), 20s, 1s, CalendarDue::in(100ms)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(calendar_due(c.poll, kPollNow, c.cadence, c.since_synced), c.expected) << c.name;
  }
}

TEST(CalendarDueTest, APollInTheFutureCountsAsJustNow) {
  // A negative age counts as zero, so the wait is the whole 60 s and not 65 s. The synced time of
  // 30 s ago is not used, since the record holds a poll; it would give 30 s.
  CalendarPoll poll = polled(-5s, 10s);
  EXPECT_EQ(calendar_due(poll, kPollNow, 60s, 30s), CalendarDue::in(60s));
}

TEST(CalendarDueTest, CadenceFollowsVisibilityAndTheScreen) {
  EXPECT_EQ(cadence_of(Visibility::kFocused, true), Duration(20s));
  EXPECT_EQ(cadence_of(Visibility::kOnScreen, true), Duration(20s));
  EXPECT_EQ(cadence_of(Visibility::kFocused, false), Duration(60s));
  // A hidden app outweighs the shown screen, which would otherwise give 20 s.
  EXPECT_EQ(cadence_of(Visibility::kHidden, true), Duration(120s));
}

TEST(CalendarDueTest, OnlyRefusalsWaitForTheUser) {
  ApiError reauth;
  reauth.code = ErrorCode::kAuthReauthRequired;
  EXPECT_TRUE(needs_user(SyncError::provider(PError::insufficient_scope())));
  EXPECT_TRUE(needs_user(SyncError::provider(PError::reauth_required())));
  EXPECT_TRUE(needs_user(SyncError::provider(PError::permanent("gone"))));
  EXPECT_TRUE(needs_user(SyncError::api(reauth)));
  EXPECT_FALSE(needs_user(SyncError::provider(PError::rate_limited(1000))));
  EXPECT_FALSE(needs_user(SyncError::provider(PError::transient("503"))));
  EXPECT_FALSE(needs_user(SyncError::store(kStoreError)));
}

}  // namespace
}  // namespace orvel::sync::calendar_poll
