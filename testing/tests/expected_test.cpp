// The std::expected matchers: what they accept and what a failure says.
#include "orvel/testing/expected.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using ::testing::Field;
using ::testing::Gt;
using ::testing::HasSubstr;
using ::testing::Not;

// The two error shapes the matchers are tried with: Failure defines no ==, so tests reach into it
// through Field, while a bare Kind can be compared directly.
enum class Kind { kMissing, kBroken };
struct Failure {
  Kind kind;
  std::string message;
};

std::expected<int, Failure> answer(bool ok) {
  if (ok) return 42;
  return std::unexpected(Failure{Kind::kBroken, "bad"});
}
std::expected<void, Kind> done(bool ok) {
  if (ok) return {};
  return std::unexpected(Kind::kMissing);
}

TEST(ExpectedMatchers, MatchValuesAndErrors) {
  EXPECT_THAT(answer(true), IsOkAndHolds(42));
  EXPECT_THAT(answer(true), IsOkAndHolds(Gt(40)));
  EXPECT_THAT(answer(true), Not(IsOkAndHolds(41)));
  // A wrong value (41 against 42) and a missing value must both fail to match. Here there is only
  // an error, so the inner matcher has no value to look at.
  EXPECT_THAT(answer(false), Not(IsOkAndHolds(42)));
  EXPECT_THAT(answer(false), ErrorIs(Field(&Failure::kind, Kind::kBroken)));
  EXPECT_THAT(answer(false), Not(ErrorIs(Field(&Failure::kind, Kind::kMissing))));
  EXPECT_THAT(answer(true), Not(ErrorIs(Field(&Failure::kind, Kind::kBroken))));
  EXPECT_THAT(answer(false), Not(IsOk()));
  // With a void value type there is nothing to hold, so IsOk checks success alone.
  EXPECT_THAT(done(true), IsOk());
  EXPECT_THAT(done(false), ErrorIs(Kind::kMissing));
}

// Calls MatchAndExplain directly, since EXPECT_THAT on a mismatch would fail the test instead of
// exposing the listener's text.
TEST(ExpectedMatchers, ExplainWhatWasFound) {
  ::testing::StringMatchResultListener listener;
  ::testing::Matcher<std::expected<int, Failure>> holds = IsOkAndHolds(42);
  EXPECT_FALSE(holds.MatchAndExplain(answer(false), &listener));
  EXPECT_THAT(listener.str(), HasSubstr("which holds an error"));

  ::testing::StringMatchResultListener other;
  ::testing::Matcher<std::expected<int, Failure>> fails =
      ErrorIs(Field(&Failure::kind, Kind::kBroken));
  EXPECT_FALSE(fails.MatchAndExplain(answer(true), &other));
  EXPECT_THAT(other.str(), HasSubstr("which holds a value"));
}

}  // namespace
