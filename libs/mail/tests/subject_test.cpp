// Reply and forward subject prefixes in many languages.
#include "orvel/mail/subject.h"

#include <gtest/gtest.h>

namespace orvel::mail::subject {
namespace {

// What compose makes of a subject (already trimmed) for a reply or a forward.
std::string answer(const std::string& s, bool forward) {
  const auto word = leading_prefix(s);
  const bool has = word && (forward ? is_forward_prefix(*word) : is_reply_prefix(*word));
  return has ? s : (forward ? "Fwd: " : "Re: ") + s;
}

TEST(SubjectPrefix, ReplyAndForward) {
  struct Case {
    std::string subject;
    bool forward;
    std::string expected;
  };
  const Case cases[] = {
      {"RE: Invoice", false, "RE: Invoice"},
      {"Invoice", false, "Re: Invoice"},
      {"Fwd: Invoice", false, "Re: Fwd: Invoice"},
      {"AW[2]: Angebot", false, "AW[2]: Angebot"},
      {"Re (3): x", false, "Re (3): x"},
      {"回复：会议", false, "回复：会议"},
      {"Sv: Møte", false, "Sv: Møte"},
      {"Odp: x", false, "Odp: x"},
      {"ΑΠ: x", false, "ΑΠ: x"},
      {"Meeting notes for the quarterly planning review: agenda", false,
       "Re: Meeting notes for the quarterly planning review: agenda"},
      {": hello", false, "Re: : hello"},
      {"Fwd: x", true, "Fwd: x"},
      {"WG: x", true, "WG: x"},
      {"TR: x", true, "TR: x"},
      {"Doorst: x", true, "Doorst: x"},
      {"転送: x", true, "転送: x"},
      {"Re: x", true, "Fwd: Re: x"},
      {" \xC4\xB0LT: x", true, " \xC4\xB0LT: x"},
      {"Podaj dalej: x", true, "Podaj dalej: x"},
      {"TRẢ LỜI: x", false, "TRẢ LỜI: x"},
      {"CHUYỂN TIẾP: x", true, "CHUYỂN TIẾP: x"},
      {"إعادة توجيه：x", true, "إعادة توجيه：x"},
      {"Re　[2] : x", false, "Re　[2] : x"},
      {"Re:x", true, "Fwd: Re:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.subject, c.forward), c.expected) << c.subject;
}

TEST(SubjectPrefix, LeadingPrefixAndExactMatching) {
  EXPECT_EQ(leading_prefix("  Re : x"), "Re");
  EXPECT_EQ(leading_prefix("no colon"), std::nullopt);
  EXPECT_EQ(leading_prefix(std::string(40, 'a') + ": x"), std::string(40, 'a'));
  EXPECT_EQ(leading_prefix(std::string(41, 'a') + ": x"), std::nullopt);
  EXPECT_EQ(leading_prefix("[tag]: x"), std::nullopt);
  // Unicode white space is trimmed everywhere a prefix word is cut out, and leading white
  // space does not count towards the 40 bytes.
  EXPECT_EQ(leading_prefix("\u3000\u00A0Re: x"), "Re");
  EXPECT_EQ(leading_prefix("Re\u00A0: x"), "Re");
  EXPECT_EQ(leading_prefix("AW\u2028[2]: x"), "AW");
  EXPECT_EQ(leading_prefix("\u2007\u2007" + std::string(40, 'a') + ": x"), std::string(40, 'a'));
  // The 40 counts bytes, for the full-width colon and for the text before it.
  EXPECT_EQ(leading_prefix(std::string(40, 'a') + "\uFF1Ax"), std::string(40, 'a'));
  EXPECT_EQ(leading_prefix(std::string(41, 'a') + "\uFF1Ax"), std::nullopt);
  std::string thirteen;
  for (int i = 0; i < 13; ++i) thirteen += "\u56DE";  // 39 bytes
  EXPECT_EQ(leading_prefix(thirteen + ":x"), thirteen);
  EXPECT_EQ(leading_prefix(thirteen + "\u56DE:x"), std::nullopt);
  // The first colon of either kind ends the word.
  EXPECT_EQ(leading_prefix("\u56DE\u590D\uFF1A" + std::string(40, 'a') + ": x"), "\u56DE\u590D");
  EXPECT_EQ(leading_prefix("Re: a\uFF1Ab"), "Re");
  EXPECT_TRUE(is_reply_prefix("RÉF"));
  EXPECT_FALSE(
      is_reply_prefix("re\xCC\x81"
                      "f"));  // e with a combining accent
  EXPECT_TRUE(is_forward_prefix("\xC4\xB0letilen"));
  // Full Unicode lower-casing beyond ASCII: a capital sigma, Cyrillic and a precomposed
  // capital letter.
  EXPECT_TRUE(is_reply_prefix("\u03A3\u03A7\u0395\u03A4"));
  EXPECT_TRUE(is_reply_prefix("\u041E\u0422\u0412\u0415\u0422"));
  EXPECT_TRUE(is_reply_prefix("V\u00C1LASZ"));
  EXPECT_TRUE(is_reply_prefix("YAN\u0131T"));
  EXPECT_FALSE(is_forward_prefix("\u0130LET\u0130LEN"));  // both capitals keep their dot
  EXPECT_FALSE(is_forward_prefix("reply"));
  EXPECT_FALSE(is_reply_prefix(""));
}

}  // namespace
}  // namespace orvel::mail::subject
