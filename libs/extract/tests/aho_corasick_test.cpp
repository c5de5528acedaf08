#include "aho_corasick.h"

#include <gtest/gtest.h>

#include <array>

namespace orvel::extract {
namespace {

std::vector<std::string> found(const AhoCorasick& ac, std::string_view text) {
  std::vector<std::string> out;
  for (auto m : ac.find_all(text)) out.emplace_back(text.substr(m.start, m.end - m.start));
  return out;
}

TEST(AhoCorasickTest, StandardReportsFirstEndingThenLongestAndNeverOverlaps) {
  constexpr std::array<std::string_view, 4> kWords = {"code", "your code", "de", "otp"};
  AhoCorasick ac(kWords, MatchKind::kStandard);
  // "de" ends before "code" does, so it wins; "your code" is the longest ending at its end.
  EXPECT_EQ(found(ac, "code"), (std::vector<std::string>{"code"}));
  EXPECT_EQ(found(ac, "your code otp"), (std::vector<std::string>{"your code", "otp"}));
  EXPECT_EQ(found(ac, "decode"), (std::vector<std::string>{"de", "code"}));
}

TEST(AhoCorasickTest, LeftmostLongestPrefersTheEarliestStartThenTheLongest) {
  constexpr std::array<std::string_view, 3> kWords = {"sign in", "sign into", "in"};
  AhoCorasick ac(kWords, MatchKind::kLeftmostLongest);
  EXPECT_EQ(found(ac, "sign into it"), (std::vector<std::string>{"sign into"}));
  EXPECT_EQ(found(ac, "log in"), (std::vector<std::string>{"in"}));
}

TEST(AhoCorasickTest, MultiByteEntriesMatchAtCharacterBoundaries) {
  constexpr std::array<std::string_view, 2> kWords = {"ваш код", "код"};
  AhoCorasick ac(kWords, MatchKind::kStandard);
  EXPECT_EQ(found(ac, "это ваш код: 1234"), (std::vector<std::string>{"ваш код"}));
  EXPECT_TRUE(ac.contains_any("новый код"));
  EXPECT_FALSE(ac.contains_any("ко д"));
}

}  // namespace
}  // namespace orvel::extract
