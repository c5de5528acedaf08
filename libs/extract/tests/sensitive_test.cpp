#include "orvel/extract/sensitive.h"

#include <gtest/gtest.h>

#include "orvel/testing/strings.h"

#include <string>

namespace orvel::extract::sensitive {
namespace {

using K = SensitiveKind;

struct Found {
  std::string text;
  SensitiveKind kind;
  friend bool operator==(const Found&, const Found&) = default;
};
void PrintTo(const Found& f, std::ostream* os) {
  *os << "{" << f.text << ", " << static_cast<int>(f.kind) << "}";
}

std::vector<Found> found(std::string_view text) {
  std::vector<Found> out;
  for (const auto& f : scan(text))
    out.push_back({std::string(text.substr(f.start, f.end - f.start)), f.kind});
  return out;
}

TEST(SensitiveScanTest, NothingInPlainText) {
  EXPECT_TRUE(scan("").empty());
  EXPECT_TRUE(scan("Hi Ana, see you at 10:30 in room 4. Thanks!").empty());
}

TEST(SensitiveScanTest, IbansInGroupsOrCompactPassTheirCheck) {
  EXPECT_EQ(found("Račun: RS35 2600 0560 1001 6113 79."),
            (std::vector<Found>{{"RS35 2600 0560 1001 6113 79", K::kIban}}));
  EXPECT_EQ(found("GB82WEST12345698765432"),
            (std::vector<Found>{{"GB82WEST12345698765432", K::kIban}}));
  EXPECT_TRUE(found("RS35 2600 0560 1001 6113 78").empty());  // one digit changed
  // An unlisted country counts with a compact length of 15 to 34 and a good check.
  EXPECT_EQ(found("XQ071234567890123456"),
            (std::vector<Found>{{"XQ071234567890123456", K::kIban}}));
}

// An unlisted country's compact length must lie in 15 to 34; each of these passes its check.
TEST(SensitiveScanTest, UnlistedCountryLengthBounds) {
  struct Case {
    std::string_view text;
    bool found;
  };
  const Case cases[] = {
      {"XQ571234567890", false},
      {"XQ2912345678901", true},
      {"XQ65123456789012345678901234567890", true},
      {"XQ121234567890123456789012345678901", false},
  };
  for (const auto& c : cases) EXPECT_EQ(iban(c.text).size(), c.found ? 1U : 0U) << c.text;
}

TEST(SensitiveScanTest, IbanWithExtraGroupsIsCutToItsCountryLengthButNotInsideAWord) {
  // Cut at the country length, the rest of the group is still a letter or digit: rejected.
  EXPECT_TRUE(iban("RS35260005601001611379AB").empty());
  EXPECT_EQ(iban("RS35 2600 0560 1001 6113 79 1234").size(), 1U);
}

TEST(SensitiveScanTest, IbanValidAndJmbgValid) {
  EXPECT_TRUE(iban_valid("DE89370400440532013000"));
  EXPECT_FALSE(iban_valid("DE89"));
  EXPECT_FALSE(iban_valid("DE8937040044053201300x"));
  EXPECT_TRUE(jmbg_valid("0101990710008"));
  EXPECT_FALSE(jmbg_valid("0101990710009"));  // control digit
  EXPECT_FALSE(jmbg_valid("3102990710005"));  // 31 February
  EXPECT_FALSE(jmbg_valid("010199071000"));   // twelve digits
}

TEST(SensitiveScanTest, JmbgWinsOverCardAndAnImpossibleDateMayStillBeACard) {
  // Valid identity number that also passes the Luhn check.
  EXPECT_EQ(found("JMBG 0101990000230"), (std::vector<Found>{{"0101990000230", K::kJmbg}}));
  EXPECT_EQ(found("3102990710007"), (std::vector<Found>{{"3102990710007", K::kCard}}));
}

TEST(SensitiveScanTest, CardsByLuhn) {
  EXPECT_EQ(found("card 4111 1111 1111 1111 exp"),
            (std::vector<Found>{{"4111 1111 1111 1111", K::kCard}}));
  EXPECT_EQ(found("5555-5555-5555-4444"), (std::vector<Found>{{"5555-5555-5555-4444", K::kCard}}));
  EXPECT_TRUE(found("0000 0000 0000 0000").empty());  // all digits equal
  EXPECT_TRUE(found("4111 1111 1111 1112").empty());  // check fails
}

TEST(SensitiveScanTest, PassportNumberWithinFortyCharactersOfItsContextWord) {
  EXPECT_EQ(found("Passport No. AB1234567"), (std::vector<Found>{{"AB1234567", K::kPassport}}));
  EXPECT_EQ(found("broj pasoša: 012345678"), (std::vector<Found>{{"012345678", K::kPassport}}));
  EXPECT_TRUE(found("passport, as we discussed yesterday at the long meeting AB1234567").empty());
  EXPECT_TRUE(found("passport ABCDE1234").empty());  // fewer than six digits
}

// Context words match in any case, Cyrillic and Latin with diacritics alike, and the gap in
// "pass no" may be any white space.
TEST(SensitiveScanTest, PassportContextWordsFoldCaseAndSpaceInUnicode) {
  struct Case {
    const char* text;
    const char* number;
  };
  const Case cases[] = {
      {"\u041F\u0410\u0421\u041F\u041E\u0420\u0422 123456789", "123456789"},  // ПАСПОРТ
      {"PASO\u0160: 012345678", "012345678"},                                 // PASOŠ
      {"Pass.\u00A0Nr AB1234567", "AB1234567"},
      {"pass\u3000no 12 34 567890", "12 34 567890"},
      {"REISEPASS C01X00T47", "C01X00T47"},
      {"Pass \u2116 AB1234567", "AB1234567"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(found(c.text), (std::vector<Found>{{c.number, K::kPassport}})) << c.text;
  }
}

TEST(SensitiveScanTest, PrivateKeyHeaderLineOnly) {
  const std::string pem =
      "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n";
  EXPECT_EQ(found(pem), (std::vector<Found>{{"-----BEGIN RSA PRIVATE KEY-----", K::kPrivateKey}}));
  EXPECT_EQ(private_keys("-----BEGIN PRIVATE KEY-----").size(), 1U);
  EXPECT_TRUE(private_keys("-----BEGIN PUBLIC KEY-----").empty());
}

TEST(SensitiveScanTest, ServiceKeysAndNoNumberInsideThemReportedSeparately) {
  const std::string tokens[] = {
      "sk-ant-" + std::string(24, 'a'),
      "sk-proj-" + std::string(40, 'b'),
      "AKIA" + std::string(16, 'Z'),
      "ghp_" + std::string(36, 'c'),
      "github_pat_" + std::string(42, 'd'),
      "xoxb-" + std::string(12, '1'),
      "AIza" + std::string(35, 'e'),
      "ya29." + std::string(22, 'f'),
      "GOCSPX-" + std::string(22, 'g'),
      "rk_live_" + std::string(24, 'h'),
      "glpat-" + std::string(20, 'i'),
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.abcdefghijklmnop",
  };
  for (const auto& t : tokens)
    EXPECT_EQ(found("token " + t + " end"), (std::vector<Found>{{t, K::kApiKey}})) << t;
  const std::string with_digits = "sk-ant-4111111111111111abcdefgh";
  EXPECT_EQ(found(with_digits), (std::vector<Found>{{with_digits, K::kApiKey}}));
}

TEST(SensitiveScanTest, FindingsSortedByStartAcrossKinds) {
  const auto got = scan("4111111111111111 then GB82WEST12345698765432");
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].kind, K::kCard);
  EXPECT_EQ(got[1].kind, K::kIban);
}

// The number must stand within 40 characters (not bytes) after the context word.
TEST(SensitiveScanTest, PassportWindowCountsCharacters) {
  auto text = [](int filler) {
    return "passport" + orvel::testing::repeated("é", filler) + " 123456789";  // 10 characters
  };
  EXPECT_EQ(found(text(30)), (std::vector<Found>{{"123456789", K::kPassport}}));
  EXPECT_TRUE(found(text(31)).empty());
  EXPECT_EQ(found("pass\u0085no 123456789"), (std::vector<Found>{{"123456789", K::kPassport}}));
}

// Word characters and white space are Unicode's own classes: a superscript digit is no word
// character, a combining mark is one, and U+180E is no white space.
TEST(SensitiveScanTest, WordBoundariesAndSpacesFollowUnicodesClasses) {
  struct Case {
    std::string text;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"card 4111 1111 1111 1111\u00B2 (see note)", {{"4111 1111 1111 1111", K::kCard}}},
      {"IBAN RS35 2600 0560 1001 6113 79\u00B9", {{"RS35 2600 0560 1001 6113 79", K::kIban}}},
      {"0101990710008\u0903", {}},
      {"\u24B60101990710008", {}},
      {"0101990710008\u200D", {}},
      {"pass\u180Eno AB1234567", {}},
      {"pass\u2028no AB1234567", {{"AB1234567", K::kPassport}}},
  };
  for (const auto& c : cases) EXPECT_EQ(found(c.text), c.want) << c.text;
}

TEST(SensitiveScanTest, JmbgCenturyAndLeapDays) {
  // Year digits 800 and above are the 1800s and 1900s, below are the 2000s.
  EXPECT_TRUE(jmbg_valid("2902000710009"));   // 29 Feb 2000
  EXPECT_FALSE(jmbg_valid("2902900710004"));  // 29 Feb 1900 does not exist
}

// A long gap after "pass." that no number word follows must not use up the matcher's work
// limit and hide a passport number further on.
TEST(SensitiveScanTest, LongWhiteSpaceAfterAContextWordThatFails) {
  for (const std::string& run :
       {orvel::testing::repeated(" ", 1'000'000), orvel::testing::repeated("\t", 1'000'000),
        orvel::testing::repeated("\u3000", 1'000'000)}) {
    EXPECT_EQ(found("pass." + run + "x; passport 123456789"),
              (std::vector<Found>{{"123456789", K::kPassport}}))
        << run.size();
  }
}

}  // namespace
}  // namespace orvel::extract::sensitive
