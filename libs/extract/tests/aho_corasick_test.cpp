#include "aho_corasick.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// The rule of each kind read straight off the text: for the standard kind, left to right the
// first end of a match starting after the last one, the longest entry ending there (the first
// listed of equal ones). Texts made of the entries' pieces, their bytes cut apart and bytes
// no entry holds; entries sharing prefixes, suffixes and bytes of one another.
TEST(AhoCorasickTest, StandardMatchesAreTheFirstToEndThenTheLongest) {
  constexpr std::array<std::string_view, 9> kWords = {
      "ab",   "b",  "abab", "\xD0\xBA\xD0\xBE", "\xD0\xBA\xD0\xBE\xD0\xB4", "\xD0\xBA",
      "ba b", "ab", "aab"};
  const AhoCorasick ac(kWords, MatchKind::kStandard);
  const auto by_rule = [&](std::string_view text) {
    std::vector<AcMatch> out;
    std::size_t from = 0;
    for (std::size_t end = 1; end <= text.size(); ++end) {
      std::optional<std::size_t> best;
      for (std::size_t p = 0; p < kWords.size(); ++p) {
        const auto& w = kWords[p];
        if (w.size() > end - from || text.substr(end - w.size(), w.size()) != w) continue;
        if (!best || w.size() > kWords[*best].size()) best = p;
      }
      if (!best) continue;
      out.push_back({end - kWords[*best].size(), end, *best});
      from = end;
    }
    return out;
  };
  constexpr std::array<std::string_view, 10> kPieces = {
      "a", "b", "ab", " ", "\xD0\xBA", "\xD0", "\xBE", "\xD0\xB4", "\xFF", "x"};
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const auto pieces = rng() % 24;
    for (std::uint32_t i = 0; i < pieces; ++i) text += kPieces[rng() % kPieces.size()];
    const auto got = ac.find_all(text);
    const auto want = by_rule(text);
    ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(text);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, want[i].start) << ::testing::PrintToString(text);
      EXPECT_EQ(got[i].end, want[i].end) << ::testing::PrintToString(text);
      EXPECT_EQ(got[i].pattern, want[i].pattern) << ::testing::PrintToString(text);
    }
    EXPECT_EQ(ac.contains_any(text), !want.empty()) << ::testing::PrintToString(text);
  }
  // A long line with its one match at the very end.
  const std::string line = std::string(1'000'000, 'a') + "\xD0\xBA\xD0\xBE\xD0\xB4";
  EXPECT_EQ(ac.find_all(line).size(), 1u);
  EXPECT_TRUE(ac.contains_any(line));
  EXPECT_FALSE(ac.contains_any(std::string(1'000'000, 'a')));
}

}  // namespace
}  // namespace orvel::extract
