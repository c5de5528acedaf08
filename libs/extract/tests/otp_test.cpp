#include "orvel/extract/otp.h"

#include <gtest/gtest.h>

#include "orvel/testing/strings.h"

#include <ostream>

namespace orvel::extract::otp {
namespace {

using V = OtpVerdict;

struct Case {
  std::string_view subject;
  std::string_view body;
  OtpVerdict verdict;
  std::string_view code;  // expected code when found, else ""
  int score = -1000;      // expected best score when known
};
void PrintTo(const Case& c, std::ostream* os) {
  *os << '"' << c.subject << "\" / \"" << c.body << '"';
}

class OtpAnalyseTest : public ::testing::TestWithParam<Case> {};

TEST_P(OtpAnalyseTest, Verdict) {
  const auto& c = GetParam();
  const auto got = analyse({.subject = c.subject, .body = c.body, .emphasized = {}});
  EXPECT_EQ(got.verdict, c.verdict);
  if (c.verdict == V::kFound) {
    ASSERT_TRUE(got.code.has_value());
    EXPECT_EQ(got.code->code, c.code);
    if (c.score != -1000) {
      EXPECT_EQ(got.code->score, c.score);
    }
  } else {
    EXPECT_FALSE(got.code.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OtpAnalyseTest,
    ::testing::Values(Case{"", "Your verification code is 482913", V::kFound, "482913", 40},
                      Case{"", "Your verification code is: 482913", V::kFound, "482913", 60},
                      Case{"", "Your verification code is 482-913", V::kFound, "482913"},
                      Case{"", "Your verification code is 4829-1312-77", V::kNoCandidates, ""},
                      Case{"", "otp bank statement 123456", V::kNoTrigger, ""},
                      Case{"OTP: 5521", "", V::kFound, "5521"},
                      Case{"", "Your code: ABCDEFG", V::kFound, "ABCDEFG", 75},
                      Case{"", "YOUR CODE: EXPIRED", V::kNoCandidates, ""},
                      // Lower case in the phrase is any Unicode lower-case letter.
                      Case{"", "Ваш код: ABCDEFG", V::kFound, "ABCDEFG", 75},
                      Case{"", "ВАШ КОД: ABCDEFG", V::kNoCandidates, ""},
                      Case{"", "Your security code: 2024", V::kNoCandidates, ""},
                      Case{"", "Your security code: 3024", V::kFound, "3024"},
                      Case{"", "Your security code: Total 1250 RSD", V::kNoCandidates, ""},
                      Case{"", "Your security code: € 1250", V::kNoCandidates, ""},
                      Case{"", "Your security code is for Knez Mihailova 12, 11000 Beograd",
                           V::kNoCandidates, ""},
                      Case{"", "Your security code: 8:123456", V::kNoCandidates, ""},
                      Case{"", "Your security code:123456", V::kFound, "123456"},
                      Case{"", "Your security code. Call (011) 3334455", V::kNoCandidates, ""},
                      Case{"", "Your security code. Call +381 64 1234567", V::kNoCandidates, ""},
                      Case{"", "Hello, nothing here", V::kNoTrigger, ""},
                      Case{"", "Your code: G-482913", V::kFound, "482913"},
                      // One digit among letters only as a line's whole value.
                      Case{"", "Your verification code:\nA1BCDEF", V::kFound, "A1BCDEF", 55},
                      Case{"", "Your verification code is A1BCDEF", V::kNoCandidates, ""},
                      // An area code with no "(" runs from the text start.
                      Case{"", "12) 482913 is your verification code", V::kNoCandidates, ""},
                      Case{"", "Your verification code is AB12-CD34", V::kFound, "AB12CD34"},
                      Case{"", "Your verification code is AB12-CDEF", V::kNoCandidates, ""},
                      Case{"Your verification code is 123456", "Your verification code is 123456",
                           V::kFound, "123456"}));

TEST(OtpAnalyseTest, OrderWordsNearTheCodeLowerItsScore) {
  const auto got =
      analyse({.subject = "", .body = "Order #123456 - your code: 4821", .emphasized = {}});
  EXPECT_EQ(got.verdict, V::kLowScore);
  EXPECT_TRUE(got.near_order_words);
  EXPECT_EQ(got.candidates, 1U);
}

TEST(OtpAnalyseTest, TwoCloseCodesAreAmbiguous) {
  const auto got = analyse(
      {.subject = "", .body = "Your verification code is 482913 or 739164", .emphasized = {}});
  EXPECT_EQ(got.verdict, V::kAmbiguous);
  EXPECT_EQ(got.candidates, 2U);
}

TEST(OtpAnalyseTest, EmphasisRaisesAFarCode) {
  std::string body = "Your verification code is below.";
  body += std::string(300, ' ') + "filler words here\n";
  body += "Use 482913 now";
  const auto plain = analyse({.subject = "", .body = body, .emphasized = {}});
  EXPECT_EQ(plain.verdict, V::kLowScore);
  const auto bold = analyse({.subject = "", .body = body, .emphasized = {"482913"}});
  EXPECT_EQ(bold.verdict, V::kFound);
  EXPECT_EQ(bold.code->score, 10 + 30 + 5);
}

TEST(OtpAnalyseTest, ConferenceInvitationsAreNotCodeMail) {
  const std::string_view zoom =
      "Join Zoom Meeting\nhttps://zoom.us/j/9876543210\nMeeting ID: 987 654 3210\n"
      "Passcode: 482913\n";
  EXPECT_TRUE(is_conference_invite("Team sync", zoom));
  EXPECT_EQ(analyse({.subject = "Team sync", .body = zoom, .emphasized = {}}).verdict,
            V::kConferenceInvite);
  const auto strong =
      analyse({.subject = "Your verification code is 123456", .body = zoom, .emphasized = {}});
  EXPECT_NE(strong.verdict, V::kConferenceInvite);
  EXPECT_TRUE(strong.triggered);
}

TEST(OtpTriggerTest, WordBoundsAndExclusions) {
  EXPECT_TRUE(has_trigger("Your 2FA code", ""));
  EXPECT_FALSE(has_trigger("x2fa", ""));
  EXPECT_FALSE(has_trigger("", "Your access code postal 11000"));
  EXPECT_FALSE(has_trigger("", "Security codes for all"));
  EXPECT_TRUE(has_trigger("", "Ваш код: 1234"));
  // Only the first 300 characters of the body are read.
  EXPECT_FALSE(has_trigger("", std::string(300, 'x') + " verification code"));
}

TEST(OtpEmphasisTest, BoldAndLargeTextsAndCodeShapedCells) {
  const auto got = emphasized_texts(
      "<p>Your code: <b>483920</b></p><div>code</div>"
      "<span style=\"font-size: 24px\">Hello</span><span style=\"font-size:10px\">small</span>");
  EXPECT_EQ(got, (std::vector<std::string>{"483920", "Hello"}));
  EXPECT_EQ(emphasized_texts("<table><tr><td> 771204 </td></tr></table><h1>" +
                             std::string(41, 'a') + "</h1>"),
            (std::vector<std::string>{"771204"}));
  EXPECT_EQ(
      emphasized_texts("<p style=\"font-size:1.5em\">Big</p><p style=\"font-size:14pt\">Pt</p>"),
      (std::vector<std::string>{"Big", "Pt"}));
  // Any element with a style attribute, even an empty one, is looked at; others only by tag.
  EXPECT_EQ(emphasized_texts("<i style=\"\">482913</i><i>771204</i><a style=x>G-5521</a>"),
            (std::vector<std::string>{"482913", "G-5521"}));
}

// A long gap after a font size's colon that no number follows must not use up the matcher's
// work limit and hide the size given after it.
TEST(OtpEmphasisTest, LongWhiteSpaceInAStyleBeforeTheSize) {
  for (const std::string& run :
       {orvel::testing::repeated(" ", 1'000'000), orvel::testing::repeated("\u3000", 1'000'000)}) {
    EXPECT_EQ(
        emphasized_texts("<span style=\"font-size:" + run + "x;font-size:24px\">Hello</span>"),
        (std::vector<std::string>{"Hello"}))
        << run.size();
  }
}

// The body's first 300 characters are read for triggers: characters, not bytes.
TEST(OtpTriggerTest, BodyHeadCountsCharacters) {
  auto body = [](int filler) {
    return orvel::testing::repeated("é", filler) + "verification code";  // 17 characters
  };
  EXPECT_TRUE(has_trigger("", body(283)));   // ends at character 300
  EXPECT_FALSE(has_trigger("", body(284)));  // one character past
}

// The words after a code word are read past any Unicode white space.
TEST(OtpTriggerTest, ExclusionsSkipUnicodeWhiteSpace) {
  for (std::string_view sp : orvel::testing::kWhiteSpaceSamples) {
    SCOPED_TRACE(::testing::Message() << "space bytes " << sp.size());
    EXPECT_FALSE(has_trigger("", std::string("security code") + std::string(sp) + "postal 11000"));
    EXPECT_FALSE(has_trigger("", std::string("OTP") + std::string(sp) + "Bank"));
    EXPECT_TRUE(has_trigger("", std::string("security code") + std::string(sp) + "482913"));
  }
}

// A "," or "." after a code must be followed by white space (any Unicode white space) or end.
TEST(OtpAnalyseTest, PunctuationAfterTheCode) {
  struct Row {
    std::string body;
    OtpVerdict verdict;
  };
  const Row rows[] = {
      {"Your verification code is 482913.", V::kFound},
      {"Your verification code is 482913.\u2028Thanks", V::kFound},
      {"Your verification code is 482913,\u3000thanks", V::kFound},
      {"Your verification code is 482913.x", V::kNoCandidates},
      {"Your verification code is 482913!x", V::kFound},
      // Only U+0020 joins a number written in groups.
      {"Your verification code is 12\u00A0482913", V::kFound},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(analyse({.subject = "", .body = r.body, .emphasized = {}}).verdict, r.verdict);
  }
}

// A currency sign counts only right before the code (one white space at most): a sign at the
// end of an earlier line, with a blank line or a trailing space after it, does not.
TEST(OtpAnalyseTest, CurrencyBeforeMustEndAtTheCode) {
  struct Row {
    std::string body;
    OtpVerdict verdict;
  };
  const Row rows[] = {
      {"Your verification code is: \u20AC 482913", V::kNoCandidates},
      {"Your verification code is: \u20AC\n482913", V::kNoCandidates},
      {"Your verification code is: \u20AC\n\n482913", V::kFound},
      {"Your verification code is: \u20AC \n482913", V::kFound},
      {"Your verification code is: EUR\n\n482913", V::kFound},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    EXPECT_EQ(analyse({.subject = "", .body = r.body, .emphasized = {}}).verdict, r.verdict);
  }
}

// At most 64 candidates of a source are kept; an order word counts up to 40 characters away.
TEST(OtpAnalyseTest, CandidateCapAndOrderWordDistance) {
  std::string lines = "Your verification code is:\n";
  for (int i = 0; i < 70; ++i) lines += std::to_string(3001 + i) + "\n";
  EXPECT_EQ(analyse({.subject = "", .body = lines, .emphasized = {}}).candidates, 64U);
  struct Row {
    int filler;  // two-byte characters between the code and the order word
    bool near;
  };
  for (const Row r : {Row{32, true}, Row{33, false}}) {
    SCOPED_TRACE(r.filler);
    const auto body =
        "Your code: 482913 " + orvel::testing::repeated("\u00E9", r.filler) + " order";
    EXPECT_EQ(analyse({.subject = "", .body = body, .emphasized = {}}).near_order_words, r.near);
  }
}

TEST(OtpEmphasisTest, FontSizeThresholdsAndByteLimit) {
  struct Row {
    std::string style;
    bool kept;
  };
  const Row rows[] = {{"font-size:17.9px", false}, {"font-size:18px", true},
                      {"FONT-SIZE : 14PT", true},  {"font-size:13.9pt", false},
                      {"font-size:1.3em", true},   {"font-size:1.29rem", false},
                      {"font-size:1.3rem", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.style);
    const auto got = emphasized_texts("<span style=\"" + r.style + "\">Hello</span>");
    EXPECT_EQ(got.size(), r.kept ? 1U : 0U);
  }
  const auto forty = orvel::testing::repeated("é", 20);  // 40 bytes, 20 characters
  EXPECT_EQ(emphasized_texts("<b>\u00A0" + forty + "\u3000</b>"), std::vector<std::string>{forty});
  EXPECT_TRUE(emphasized_texts("<b>" + forty + "a</b>").empty());
}

// Letter codes: a code phrase after the code, a stop word, and what may follow the code on
// its line after a code phrase.
TEST(OtpAnalyseTest, LetterCodesAndWhatFollowsThem) {
  struct Row {
    std::string body;
    OtpVerdict verdict;
    std::string_view code;
  };
  const Row rows[] = {
      {"ABCDEFG is your verification code", V::kFound, "ABCDEFG"},
      {"EXPIRED is your verification code", V::kNoCandidates, ""},
      {"Your code: ABCDEFG (valid for ten minutes)", V::kFound, "ABCDEFG"},
      {"Your code: ABCDEFG\u3000\u2014 thanks", V::kFound, "ABCDEFG"},
      {"Your code: ABCDEFG please", V::kNoCandidates, ""},
      {"Your code: ABCDEFG\r\nThanks", V::kFound, "ABCDEFG"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    const auto got = analyse({.subject = "", .body = r.body, .emphasized = {}});
    EXPECT_EQ(got.verdict, r.verdict);
    EXPECT_EQ(got.code ? got.code->code : "", r.code);
  }
}

// A source is scanned up to its first 16384 bytes; the conference test reads the body only
// as far.
TEST(OtpAnalyseTest, SourcesAreCutAt16384Bytes) {
  const std::string head = "Your verification code is:\n";
  auto body_with = [&](std::size_t fill, std::string_view tail) {
    return head + std::string(fill - head.size(), 'x') + "\n" + std::string(tail);
  };
  // 482913 ends at byte 16384: kept whole; one byte later its last digit is cut off.
  const auto at = body_with(16384 - 7, "482913");
  ASSERT_EQ(at.size(), 16384U);
  const auto whole = analyse({.subject = "", .body = at, .emphasized = {}});
  ASSERT_TRUE(whole.code.has_value());
  EXPECT_EQ(whole.code->code, "482913");
  const auto cut =
      analyse({.subject = "", .body = body_with(16384 - 6, "482913"), .emphasized = {}});
  ASSERT_TRUE(cut.code.has_value());
  EXPECT_EQ(cut.code->code, "48291");
  EXPECT_TRUE(is_conference_invite("", std::string(16374, 'x') + "meeting id"));
  EXPECT_FALSE(is_conference_invite("", std::string(16375, 'x') + "meeting id"));
}

}  // namespace
}  // namespace orvel::extract::otp
