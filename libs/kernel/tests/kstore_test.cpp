// Row kind texts and the digest text form of the kernel's stored rows.
#include "orvel/kernel/kstore.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

TEST(KindText, EveryKindRoundTripsAndNearMissesParseToNone) {
  // Walking the indices below the count works only while the enumerators run from zero without
  // gaps.
  for (std::size_t i = 0; i < kJobKindCount; ++i) {
    auto kind = static_cast<JobKind>(i);
    EXPECT_EQ(kstore::job_kind_from(to_text(kind)), kind);
  }
  for (std::size_t i = 0; i < kDueKindCount; ++i) {
    auto kind = static_cast<DueKind>(i);
    EXPECT_EQ(kstore::due_kind_from(to_text(kind)), kind);
  }
  // Parsing is exact: another case, a trailing blank, a missing last letter and the empty text are
  // each refused, not trimmed or folded.
  for (const char* text : {"Classify", "classify ", "classif", "", "CLASSIFY"}) {
    EXPECT_EQ(kstore::job_kind_from(text), std::nullopt) << text;
  }
  EXPECT_EQ(kstore::due_kind_from("snooze_end "), std::nullopt);
  // A valid job kind is still no due kind, so a text from one set cannot pass for the other.
  EXPECT_EQ(kstore::due_kind_from("classify"), std::nullopt);
  // The round trip above would still hold if a text were renamed, so these lines pin two of them
  // literally.
  EXPECT_EQ(to_text(JobKind::kAutoTrack), "auto_track");
  EXPECT_EQ(to_text(DueKind::kFlowDaily), "flow_daily");
}

TEST(KindText, LiteralListKeepsOrderAndQuotes) {
  EXPECT_THAT(kstore::kind_list_literals({}), ::testing::IsEmpty());
  std::vector<DueKind> all;
  all.reserve(kDueKindCount);
  for (std::size_t i = 0; i < kDueKindCount; ++i) all.push_back(static_cast<DueKind>(i));
  // Built by index, so this also fixes the order of the enumerators. A kind that is added, moved
  // or renamed has to be changed here too.
  EXPECT_THAT(kstore::kind_list_literals(all),
              ::testing::ElementsAre("'snooze_end'", "'track_expire'", "'otp_auto_archive'",
                                     "'digest_build'", "'outbox_dispatch'", "'send_verify'",
                                     "'todo_reminder'", "'draft_remote_delete'", "'flow_daily'"));
  // Given against the enum's order, to show that the result follows the argument and is not
  // sorted.
  std::vector<DueKind> two{DueKind::kFlowDaily, DueKind::kSnoozeEnd};
  EXPECT_THAT(kstore::kind_list_literals(two),
              ::testing::ElementsAre("'flow_daily'", "'snooze_end'"));
}

TEST(Hex32, LowercaseHighNibbleFirst) {
  std::array<std::uint8_t, 32> zeros{};
  EXPECT_EQ(kstore::hex32(zeros), std::string(64, '0'));
  // Byte i holds i, so the text starts 00 01 02 and ends with 29, 30 and 31 as 1d 1e 1f. Small
  // bytes keep their leading zero, which holds the length at 64.
  std::array<std::uint8_t, 32> counting{};
  for (std::size_t i = 0; i < 32; ++i) counting[i] = static_cast<std::uint8_t>(i);
  auto text = kstore::hex32(counting);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_TRUE(text.starts_with("000102"));
  EXPECT_TRUE(text.ends_with("1d1e1f"));
  std::array<std::uint8_t, 32> high{};
  // Both halves of 0xAB are letters and they differ, so a swapped order would give "baba" and
  // upper case would give "ABAB".
  high.fill(0xAB);
  EXPECT_EQ(kstore::hex32(high).substr(0, 4), "abab");
}

}  // namespace
}  // namespace orvel::kernel
