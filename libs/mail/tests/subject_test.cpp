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
  };
  for (const Case& c : cases) EXPECT_EQ(answer(c.subject, c.forward), c.expected) << c.subject;
}

TEST(SubjectPrefix, LeadingPrefixAndExactMatching) {
  EXPECT_EQ(leading_prefix("  Re : x"), "Re");
  EXPECT_EQ(leading_prefix("no colon"), std::nullopt);
  EXPECT_EQ(leading_prefix(std::string(40, 'a') + ": x"), std::string(40, 'a'));
  EXPECT_EQ(leading_prefix(std::string(41, 'a') + ": x"), std::nullopt);
  EXPECT_EQ(leading_prefix("[tag]: x"), std::nullopt);
  EXPECT_TRUE(is_reply_prefix("RÉF"));
  EXPECT_FALSE(
      is_reply_prefix("re\xCC\x81"
                      "f"));  // e with a combining accent
  EXPECT_TRUE(is_forward_prefix("\xC4\xB0letilen"));
  EXPECT_FALSE(is_forward_prefix("reply"));
  EXPECT_FALSE(is_reply_prefix(""));
}

}  // namespace
}  // namespace orvel::mail::subject
