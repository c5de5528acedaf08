// Phase helpers: history positions, stale authentication summaries, one error per batch
// and the generation read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/phases.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using kernel::provider::FetchedMessage;
using kernel::provider::FetchFailure;
using kernel::provider::RemoteMessage;

// Accepts one optional plus sign followed by ASCII digits that fit an unsigned 64-bit number, and
// gives 0 for the rest. A caller therefore can't tell unreadable text from a real position 0.
TEST(PhaseCursor, DecimalPositionsOrZero) {
  struct Case {
    std::string text;
    std::uint64_t want;
  };
  // 18446744073709551615 is 2^64 - 1, the largest value that fits. One more has to give 0, neither
  // wrapping nor stopping at the maximum.
  const std::vector<Case> cases = {
      {"12345", 12345},
      {"+7", 7},
      {"-7", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {"12a", 0},
      {"++7", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", 0},
      // Only ASCII digits: no blank on either side, no other script's digits.
      {" 7", 0},
      {"7\u00a0", 0},
      {"\u0661\u0662", 0},
      {"\uff17", 0},
      // Past 16 digits the value still counts, leading zeros and all.
      {"0000000000000000000000012345", 12345},
      {"+00018446744073709551615", 18446744073709551615ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(phases::parse_cursor(c.text), c.want) << c.text;
}

// A refresh needs readable JSON whose ok is the boolean false, and an authV that is not an integer
// of at least 2 within signed 64 bits. Text that can't be read gives false, so broken JSON does
// not ask for a refresh.
TEST(PhaseAuth, OnlyFailedSummariesOfOlderForms) {
  struct Case {
    std::string json;
    bool want;
  };
  // 9223372036854775807 is the largest signed 64-bit integer and counts as a version above 2. One
  // more no longer fits and is treated like a missing version, so the answer turns to true.
  const std::vector<Case> cases = {
      {R"({"ok":false,"authV":1})", true},
      {R"({"ok":false,"authV":2})", false},
      {R"({"ok":false,"authV":-3})", true},
      {R"({"ok":false,"authV":1.5})", true},
      {R"({"ok":false,"authV":"2"})", true},
      {R"({"ok":false,"authV":18446744073709551615})", true},
      {R"({"ok":false,"authV":123456789012345678901234567890})", true},
      {R"({"ok":false,"authV":9223372036854775807})", false},
      {R"({"ok":false,"authV":9223372036854775808})", true},
      {R"({"ok":false,"authV":-9223372036854775808})", true},
      {R"({"ok":false,"authV":null})", true},
      {R"({"ok":false})", true},
      {R"({"ok":true})", false},
      {R"({"ok":"false"})", false},
      {R"({"authV":1})", false},
      {R"([false,1])", false},
      {"not json", false},
      {R"({"ok":false,"authV":1} x)", false},
      // JSON's own blanks around the document are JSON; other white space is not.
      {" \t\r\n{\"ok\":false,\"authV\":1}\n", true},
      {"\u00a0{\"ok\":false,\"authV\":1}", false},
      {"{\"ok\":false,\"authV\":1}\u3000", false},
      // A repeated key at any depth leaves the summary unread, whichever copy would win.
      {R"({"ok":true,"ok":false,"authV":1})", false},
      {R"({"ok":false,"authV":1,"spf":{"a":1,"a":2}})", false},
  };
  for (const Case& c : cases) EXPECT_EQ(phases::auth_needs_refresh(c.json), c.want) << c.json;
}

// With true as the second argument, the transient 503 is passed over and the later offline error
// is raised. With false, the 503 is raised, as it comes before the offline error.
TEST(PhaseBatch, AccountWideErrorsStopTheStep) {
  auto failed = [](PError e) { return FetchedMessage(FetchFailure{"x", std::move(e)}); };
  const std::vector<FetchedMessage> mixed = {
      failed(PError::not_found()), failed(PError::transient("503")), failed(PError::offline())};
  EXPECT_THAT(phases::raise_unless_struck(mixed, true),
              ErrorIs(SyncError::provider(PError::offline())));
  EXPECT_THAT(phases::raise_unless_struck(mixed, false),
              ErrorIs(SyncError::provider(PError::transient("503"))));
  // Failures that concern one message, even an expired cursor, let the step go on with either
  // flag. The fetched message shows that a batch may mix successes and failures.
  const std::vector<FetchedMessage> items_only = {failed(PError::permanent("gone")),
                                                  failed(PError::cursor_expired()),
                                                  FetchedMessage(RemoteMessage{})};
  EXPECT_THAT(phases::raise_unless_struck(items_only, true), IsOk());
  EXPECT_THAT(phases::raise_unless_struck(items_only, false), IsOk());
  // A rate limit is raised with the same flag that lets a transient error through.
  const std::vector<FetchedMessage> limited = {failed(PError::rate_limited(1500))};
  EXPECT_THAT(phases::raise_unless_struck(limited, true),
              ErrorIs(SyncError::provider(PError::rate_limited(1500))));
}

class PhaseGeneration : public SyncStoreTest {
 protected:
  // The value leaves the read callback through the captured variable. It starts at -1, so a
  // callback that failed to set it could not pass for generation 0.
  Result<std::int64_t> generation() {
    std::int64_t out = -1;
    ORVEL_TRY_VOID(store().read_dyn([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, phases::read_generation(tx, AccountId(1)));
      return {};
    }));
    return out;
  }
};

// The first read finds an account but no cursor row and must succeed with 0 rather than report not
// found. The second read shows that 0 was a default, as the stored 4 comes back.
TEST_F(PhaseGeneration, ZeroWithoutACursor) {
  seed_account(1);
  EXPECT_THAT(generation(), IsOkAndHolds(0));
  CursorRow cursor;
  cursor.account_id = AccountId(1);
  cursor.reconcile_generation = 4;
  ASSERT_THAT(store().write_dyn({}, [&](SyncTx& tx) { return tx.put_cursor(cursor); }), IsOk());
  EXPECT_THAT(generation(), IsOkAndHolds(4));
}

}  // namespace
}  // namespace orvel::sync::testing
