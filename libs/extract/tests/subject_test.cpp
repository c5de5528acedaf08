/*
 * These tests check how a subject line is reduced to its base: reply and forward prefixes in many
 * languages, a trailing forward marker and brackets around a whole prefixed subject are removed,
 * while list tags stay in front. Two tables of cases feed one parameterised test, and a separate
 * test guards the running time on a very long input.
 */
#include "orvel/extract/subject.h"

#include <gtest/gtest.h>

#include <ostream>

namespace orvel::extract::subject {
namespace {

// Both fields are views, so whatever they point at must live until the tests run. Literals do, and
// so do the strings at namespace scope below.
struct Case {
  std::string_view in;
  std::string_view want;
};
// GoogleTest finds this function through the namespace of Case and uses it to show the parameter.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.in << '"'; }

class BaseSubjectTest : public ::testing::TestWithParam<Case> {};

TEST_P(BaseSubjectTest, ReducesToTheBaseSubject) {
  EXPECT_EQ(base_subject(GetParam().in), GetParam().want) << GetParam().in;
}

// A counter must hold digits, so "Re[x]:" is left alone, and a dot may stand before the counter
// but not after it. Brackets are removed when they enclose the whole subject and it begins with a
// prefix, as in "[Re: Hello]"; empty brackets are not a tag.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseSubjectTest,
    ::testing::Values(Case{"Re: Re: Fwd: Hello", "Hello"}, Case{"AW: WG: Hello", "Hello"},
                      Case{"RE[2]: Hello", "Hello"}, Case{"Re(3): Hello", "Hello"},
                      Case{"Re^4: Hello", "Hello"}, Case{"Fwd.: Hello", "Hello"},
                      Case{"回复：你好", "你好"}, Case{"[list] Re: Hello", "[list] Hello"},
                      Case{"Re: [list] Hello", "[list] Hello"}, Case{"[a] [b] Re: x", "[a] [b] x"},
                      Case{"[Re: Hello]", "Hello"}, Case{"[] Hello", "[] Hello"},
                      Case{"  [a[b]] x ", "[a[b]] x"}, Case{"Meeting: agenda", "Meeting: agenda"},
                      Case{"Re : x", "x"},
                      Case{"This is a rather long subject line re: nothing",
                           "This is a rather long subject line re: nothing"},
                      Case{"Hello (fwd)", "Hello"}, Case{"Hello (FWD)", "Hello"},
                      Case{"Hello (fyi)", "Hello (fyi)"}, Case{"Re:", ""}, Case{"Re: ", ""},
                      Case{"", ""}, Case{"İLT: Merhaba", "Merhaba"},
                      Case{"Rex: Hello", "Rex: Hello"}, Case{"ОТВ: Привет", "Привет"},
                      Case{"Trả lời: Chào", "Chào"}, Case{"[team] (fwd)", "[team]"},
                      Case{"Re: [Re: Hello]", "Hello"}, Case{"RE [2]: x", "x"},
                      Case{"Re[x]: Hello", "Re[x]: Hello"}, Case{"Re.(2): x", "x"},
                      Case{"Re(2).: x", "Re(2).: x"}));

// White space beyond ASCII, Greek capitals, and the colon and list-tag windows counted in
// characters at their last character and one past it.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}
// Two letters and 29 wide spaces put the colon at character index 31, the last place where it is
// still accepted; one more space moves it to 32. In bytes it already stands at 89, so the window
// must count characters.
const std::string kColonAt31 = "Re" + repeat("\u3000", 29) + ": x";
const std::string kColonAt32 = "Re" + repeat("\u3000", 30) + ": x";
const std::string kTag80 = "[" + repeat("\u00e9", 80) + "] Re: x";
const std::string kTag80Base = "[" + repeat("\u00e9", 80) + "] x";
// With 81 characters inside, the brackets are no longer a list tag, so the "Re:" behind them is
// not reached and the subject stays whole.
const std::string kTag81 = "[" + repeat("\u00e9", 81) + "] Re: x";

// Only one forward marker is removed from the end, and a prefix may have only one counter. In "[a]
// [Re: x] (FW)" the marker goes first, which leaves "[Re: x]" as everything after the tag, so its
// brackets can be removed too.
INSTANTIATE_TEST_SUITE_P(
    Edges, BaseSubjectTest,
    ::testing::Values(Case{"\u00a0Re:\u3000Hello", "Hello"},
                      Case{"Hello\u2003(fwd)\u3000", "Hello"},
                      Case{"\u0391\u03a0: \u0393\u03b5\u03b9\u03b1", "\u0393\u03b5\u03b9\u03b1"},
                      Case{"Re ^4 : x", "x"}, Case{"[\u3000] Hello", "[\u3000] Hello"},
                      Case{"\u03a3\u03a7\u0395\u03a4: x", "x"}, Case{"\u0130letilen: x", "x"},
                      Case{"Re\u00a0[2]\u2007: x", "x"}, Case{"Hello (\u00a0FWD\u3000)", "Hello"},
                      Case{kColonAt31, "x"}, Case{kColonAt32, kColonAt32}, Case{kTag80, kTag80Base},
                      Case{kTag81, kTag81}, Case{"Re:\u0085\u2028x", "x"}, Case{"Re^: x", "Re^: x"},
                      Case{"Hello (fwd) (fwd)", "Hello (fwd)"}, Case{"Re[2](3): x", "Re[2](3): x"},
                      Case{"[Re: a] b", "[Re: a] b"}, Case{"[a] [Re: x] (FW)", "[a] x"}));

// A hostile subject of many list tags ending in ")" (or in white space): each tag must not
// rescan the rest of the subject looking for a forward marker.
TEST(BaseSubject, ManyTagsBeforeAClosingBracketStayLinear) {
  // The input is six million bytes. Rescanning the rest for each tag would take trillions of
  // steps, so a quadratic version shows up as a test that does not finish; no time is measured.
  constexpr int kTags = 2'000'000;
  std::string subject;
  std::string want;
  for (int i = 0; i < kTags; ++i) {
    subject += "[a]";
    want += i == 0 ? "[a]" : " [a]";
  }
  EXPECT_EQ(base_subject(subject + ")"), want + " )");
  EXPECT_EQ(base_subject(subject + std::string(100'000, ' ')), want);
  // The trailing space and the marker must go before the brackets are seen to enclose the whole
  // subject.
  EXPECT_EQ(base_subject("[Re: Hello]  (fwd) "), "Hello");
}

}  // namespace
}  // namespace orvel::extract::subject
