// Grouping claimed label intents into provider calls, and confirming delivered writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/actions/batching.h"

namespace orvel::actions::batching {
namespace {

using ::testing::ElementsAre;
using ::testing::SizeIs;

DueIntent wish(std::int64_t message, std::int64_t label, std::string label_remote, bool desired,
               std::int64_t version = 1) {
  return {message, label, "m" + std::to_string(message), std::move(label_remote), desired, version};
}

std::string n3(int i) {
  std::string s = std::to_string(i);
  return std::string(3 - s.size(), '0') + s;
}

TEST(BatchingGroup, NoIntentsNoCalls) { EXPECT_THAT(group({}), SizeIs(0)); }

TEST(BatchingGroup, OneMessageSortsItsLabelsAndKeepsEveryKey) {
  auto b = group({wish(1, 2, "B", true), wish(1, 1, "A", true), wish(1, 3, "C", false)});
  ASSERT_THAT(b, SizeIs(1));
  EXPECT_EQ(b[0], (Batch{{"m1"}, {"A", "B"}, {"C"}, {{1, 2, 1}, {1, 1, 1}, {1, 3, 1}}}));
}

TEST(BatchingGroup, MessagesWithEqualLabelListsShareACall) {
  // Claim order does not decide the id order; the local message id does.
  auto b = group({wish(3, 9, "INBOX", false), wish(2, 9, "INBOX", false),
                  wish(5, 9, "INBOX", false), wish(5, 8, "UNREAD", false)});
  ASSERT_THAT(b, SizeIs(2));
  EXPECT_EQ(b[0].ids, (std::vector<std::string>{"m2", "m3"}));
  EXPECT_THAT(b[0].remove, ElementsAre("INBOX"));
  EXPECT_EQ(b[1].ids, (std::vector<std::string>{"m5"}));
  EXPECT_THAT(b[1].remove, ElementsAre("INBOX", "UNREAD"));
}

// Labels sort by their bytes, and calls follow their label lists: the additions first, a
// shorter list before its extensions, then the removals.
TEST(BatchingGroup, CallsFollowTheLabelListsInByteOrder) {
  auto b = group({wish(1, 1, "\u00e9", true), wish(2, 2, "a", true), wish(2, 3, "b", true),
                  wish(3, 2, "a", true), wish(4, 4, "x", false), wish(5, 5, "Z", true),
                  wish(6, 6, "z", true), wish(6, 5, "Z", true), wish(6, 1, "\u00e9", true),
                  wish(7, 2, "a", true), wish(7, 4, "x", false)});
  std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lists;
  for (const auto& batch : b) lists.emplace_back(batch.add, batch.remove);
  using L = std::vector<std::string>;
  EXPECT_EQ(lists, (std::vector<std::pair<L, L>>{{{}, {"x"}},
                                                 {{"Z"}, {}},
                                                 {{"Z", "z", "\u00e9"}, {}},
                                                 {{"a"}, {}},
                                                 {{"a"}, {"x"}},
                                                 {{"a", "b"}, {}},
                                                 {{"\u00e9"}, {}}}));
}

TEST(BatchingGroup, AtMostAThousandMessagesPerCall) {
  std::vector<DueIntent> due;
  for (int i = 2500; i >= 1; --i) due.push_back(wish(i, 7, "L", true));
  auto b = group(due);
  ASSERT_THAT(b, SizeIs(3));
  EXPECT_THAT(b[0].ids, SizeIs(1000));
  EXPECT_THAT(b[1].ids, SizeIs(1000));
  EXPECT_THAT(b[2].ids, SizeIs(500));
  EXPECT_EQ(b[0].ids.front(), "m1");
  EXPECT_EQ(b[2].ids.back(), "m2500");
  EXPECT_THAT(b[2].keys, SizeIs(500));
}

TEST(BatchingGroup, LongLabelListsAreCutAndEachCallSettlesOnlyItsLabels) {
  std::vector<DueIntent> due;
  for (int i = 0; i < 150; ++i) due.push_back(wish(1, 1000 + i, "A" + n3(i), true));
  for (int i = 0; i < 20; ++i) due.push_back(wish(1, 2000 + i, "R" + n3(i), false));
  auto b = group(due);
  ASSERT_THAT(b, SizeIs(2));
  EXPECT_THAT(b[0].add, SizeIs(100));
  EXPECT_THAT(b[0].remove, SizeIs(20));
  EXPECT_THAT(b[0].keys, SizeIs(120));
  EXPECT_THAT(b[1].add, SizeIs(50));
  EXPECT_THAT(b[1].remove, SizeIs(0));
  EXPECT_THAT(b[1].keys, SizeIs(50));
  EXPECT_EQ(b[1].add.front(), "A100");
  EXPECT_EQ(b[1].keys.front().label_id, 1100);
}

TEST(BatchingGroup, ARepeatedLabelIsNamedOnceAndSettlesBothKeys) {
  auto b = group({wish(1, 1, "X", true, 4), wish(1, 2, "X", true, 5)});
  ASSERT_THAT(b, SizeIs(1));
  EXPECT_THAT(b[0].add, ElementsAre("X"));
  EXPECT_THAT(b[0].keys, SizeIs(2));
}

TEST(BatchingConfirm, Table) {
  constexpr std::int64_t kNow = 10'000'000;
  struct Case {
    std::optional<std::string_view> observed, baseline;
    bool desired, present;
    std::int64_t delivered_at;
    std::uint32_t waits;
    Confirmation want;
  };
  const Case cases[] = {
      // The observed id is newer: the flags decide, leading zeros and lengths compared.
      {"000123", "122", true, true, kNow, 0, Confirmation::kConfirmed},
      {"000123", "122", true, false, kNow, 0, Confirmation::kOverridden},
      {"1000", "999", false, false, kNow, 0, Confirmation::kConfirmed},
      // Not newer: wait while young and few passes counted, then give up.
      {"99", "100", true, true, kNow - 1, 0, Confirmation::kWait},
      {"99", "100", true, true, kNow - 600'000, 0, Confirmation::kUnconfirmed},
      {"100", "100", true, true, kNow, 1, Confirmation::kWait},
      {"100", "100", true, true, kNow, 2, Confirmation::kUnconfirmed},
      // No baseline: any observed id decides.
      {"5", std::nullopt, true, false, kNow, 0, Confirmation::kOverridden},
      // Nothing observed yet.
      {std::nullopt, std::nullopt, true, true, kNow - 599'999, 1, Confirmation::kWait},
      {std::nullopt, "7", true, true, kNow - 600'000, 0, Confirmation::kUnconfirmed},
      {std::nullopt, std::nullopt, true, true, 0, 0, Confirmation::kUnconfirmed},
      // A delivery time at the clock's far past is long gone, not a difference that wraps.
      {std::nullopt, std::nullopt, true, true, INT64_MIN, 0, Confirmation::kUnconfirmed},
      {"99", "100", true, true, INT64_MIN + 1, 1, Confirmation::kUnconfirmed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(confirm(c.observed, c.baseline, c.desired, c.present, c.delivered_at, c.waits, kNow),
              c.want)
        << c.observed.value_or("-") << " vs " << c.baseline.value_or("-") << " waits " << c.waits;
  }
}

}  // namespace
}  // namespace orvel::actions::batching
