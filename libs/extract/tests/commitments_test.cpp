#include "orvel/extract/commitments.h"

#include <gtest/gtest.h>

#include "orvel/testing/strings.h"

#include <algorithm>
#include <string>

namespace orvel::extract::commitments {
namespace {

struct Found {
  std::string text;
  Kind kind;
  friend bool operator==(const Found&, const Found&) = default;
};
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.text << ", " << static_cast<int>(f.kind) << "}";
}

std::vector<Found> found(std::string_view text) {
  std::vector<Found> out;
  for (const auto& c : detect(text))
    out.push_back({std::string(text.substr(c.start, c.end - c.start)), c.kind});
  return out;
}

TEST(CommitmentsTest, KindsInTheirOrderWithoutOverlap) {
  EXPECT_EQ(found("We'll send the contract by Friday"),
            (std::vector<Found>{{"We'll send", Kind::kAgreement}, {"by Friday", Kind::kDate}}));
  EXPECT_EQ(found("It costs €500."), (std::vector<Found>{{"€500", Kind::kMoney}}));
  EXPECT_EQ(found("Starts 10:30"), (std::vector<Found>{{"10:30", Kind::kDate}}));
  EXPECT_EQ(found("Let's meet on 5 March"),
            (std::vector<Found>{{"Let's meet", Kind::kMeeting}, {"5 March", Kind::kDate}}));
  EXPECT_EQ(found("Dogovoreno, vidimo se sutra"),
            (std::vector<Found>{{"Dogovoreno", Kind::kAgreement},
                                {"vidimo se", Kind::kMeeting},
                                {"sutra", Kind::kDate}}));
  EXPECT_TRUE(found("Nothing of note here").empty());
}

TEST(CommitmentsTest, AgreementOfSomeoneElseIsNotTheWritersOwn) {
  EXPECT_EQ(found("Agreed."), (std::vector<Found>{{"Agreed", Kind::kAgreement}}));
  EXPECT_TRUE(found("Marko agreed to the terms").empty());
  EXPECT_EQ(found("Hi, so we agreed"), (std::vector<Found>{{"we agree", Kind::kAgreement}}));
}

TEST(CommitmentsTest, EachClauseDecidesForAllItsAgreements) {
  EXPECT_EQ(found("Marko agreed and agreed. Agreed"),
            (std::vector<Found>{{"Agreed", Kind::kAgreement}}));
  EXPECT_EQ(found("Agreed; Marko agreed"), (std::vector<Found>{{"Agreed", Kind::kAgreement}}));

  // Hostile mail: one long clause of the same word costs one pass, not one per match.
  constexpr int kWords = 100'000;
  std::string own;
  std::string others = "Marko ";
  for (int i = 0; i < kWords; ++i) own += "so ";
  for (int i = 0; i < kWords; ++i) {
    own += "deal ";
    others += "deal ";
  }
  EXPECT_EQ(detect(own).size(), static_cast<std::size_t>(kWords));
  EXPECT_TRUE(detect(others).empty());
}

TEST(CommitmentsTest, SaidOfOthersAndAgreementOfOthers) {
  const std::string_view t = "Thanks. They confirmed the date; I confirm the booking";
  const auto they = t.find("They");
  EXPECT_TRUE(agreement_of_others(t, they, they + 14));
  const auto i = t.find("I confirm");
  EXPECT_FALSE(agreement_of_others(t, i, i + 9));
  EXPECT_FALSE(said_of_others(t, i, i + 9));
  EXPECT_TRUE(said_of_others(t, they, they + 4));
  EXPECT_FALSE(said_of_others("ш", 1, 2));    // not a character boundary
  EXPECT_FALSE(said_of_others("...", 0, 3));  // no word decides
}

// Words are cut at any Unicode white space; the clause delimiters are the listed characters
// only, so a closing guillemet or a figure dash leaves the name in the clause.
TEST(CommitmentsTest, ClausesAndWordsInUnicode) {
  struct Row {
    std::string text;
    bool kept;
  };
  std::vector<Row> rows;
  for (std::string_view sp : orvel::testing::kWhiteSpaceSamples)
    rows.push_back({"Marko" + std::string(sp) + "agreed", false});
  for (std::string_view d : {"\u2013", "\u2014", "\u00AB", "!", "?", ":", "(", "\""})
    rows.push_back({"Marko " + std::string(d) + " agreed", true});
  for (std::string_view d : {"\u00BB", "\u2012", "/", "-"})
    rows.push_back({"Marko " + std::string(d) + " agreed", false});
  rows.push_back({"Hello so, well and agreed", true});
  rows.push_back({"Hello well also now agreed", true});
  rows.push_back({"They\u2019re agreed", false});
  rows.push_back({"\u0130 agreed", false});  // İ lower-cases to i and a combining dot
  rows.push_back({"OK agreed", true});
  for (const auto& r : rows) EXPECT_EQ(found(r.text).size(), r.kept ? 1U : 0U) << r.text;
}

// A long run that an amount could start with and then not end in a currency must not use up
// the matcher's work limit: the amount further on is still found.
TEST(CommitmentsTest, LongRunsBeforeAnAmount) {
  const std::string leads[] = {
      "1" + orvel::testing::repeated(" ", 400'000),
      "1" + orvel::testing::repeated("\u3000", 400'000),
      orvel::testing::repeated("1", 1'000'000),
  };
  for (const auto& lead : leads) {
    const auto got = found(lead + "x, price 100 eur");
    EXPECT_NE(std::find(got.begin(), got.end(), Found{"100 eur", Kind::kMoney}), got.end())
        << lead.substr(0, 4);
  }
  // A sign-first amount followed by a long run of separators still ends at its last digit.
  const auto sign_first =
      found("$1" + orvel::testing::repeated(" ", 1'000'000) + "x, price 100 eur");
  EXPECT_NE(std::find(sign_first.begin(), sign_first.end(), Found{"100 eur", Kind::kMoney}),
            sign_first.end());
  for (const std::string_view text : {"$1 200,50 more", "€ 12.5", "$12", "$1 2 3 x"}) {
    const auto got = found(text);
    ASSERT_FALSE(got.empty()) << text;
    EXPECT_EQ(got.front().kind, Kind::kMoney) << text;
  }
  EXPECT_EQ(found("$1 200,50 more").front().text, "$1 200,50");
  EXPECT_EQ(found("$1 2 3 x").front().text, "$1 2 3");
}

}  // namespace
}  // namespace orvel::extract::commitments
