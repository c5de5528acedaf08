#include "orvel/extract/promised_attachment.h"

#include <gtest/gtest.h>

#include "orvel/testing/strings.h"

#include <string>

namespace orvel::extract::promised_attachment {
namespace {

struct Case {
  std::string_view text;
  std::string_view hit;  // "" when absent
  MatchKind kind = MatchKind::kPhrase;
};
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class PromisedAttachmentTest : public ::testing::TestWithParam<Case> {};

TEST_P(PromisedAttachmentTest, Detects) {
  const auto& c = GetParam();
  const auto got = detect(c.text);
  if (c.hit.empty()) {
    EXPECT_FALSE(got.has_value());
    return;
  }
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(c.text.substr(got->start, got->end - got->start), c.hit);
  EXPECT_EQ(got->match_kind, c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PromisedAttachmentTest,
    ::testing::Values(
        Case{"Please find attached the invoice", "Please find attached"},
        Case{"The report is in the attachment", "in the attachment"},
        Case{"see enclosed file", "enclosed", MatchKind::kWord},
        Case{"The attachment link: https://files.example.com/x", ""},
        Case{"Во вложении договор", "Во вложении"},
        Case{"Šaljem u prilogu ugovor", "Šaljem u prilogu"},
        Case{"Шаљем у прилогу уговор", "Шаљем у прилогу"}, Case{"Anbei die Rechnung", "Anbei"},
        Case{"Vous trouverez ci-joint le contrat", "Vous trouverez ci-joint"},
        Case{"Thanks for the call, talk soon", ""},
        // A promise phrase anywhere wins over an attachment word before it.
        Case{"The attachment is big, so I have attached a link", "I have attached"},
        // Blanks of the phrases are any Unicode white space; case is Unicode's.
        Case{"Please\u0085find\u00A0attached", "Please\u0085find\u00A0attached"},
        Case{"ВО\u3000ВЛОЖЕНИИ счёт", "ВО\u3000ВЛОЖЕНИИ"},
        Case{"ICH H\u00C4NGE die Datei an", "ICH H\u00C4NGE"}, Case{"\u0131ch h\u00e4nge x", ""},
        Case{"\u0130m anhang", "anhang", MatchKind::kWord},
        Case{"\u017feE THE ATTACHED", "\u017feE THE ATTACHED"},
        Case{"attachment\u00b2 ok", "attachment", MatchKind::kWord},
        Case{"attachment\u0301 ok", ""},
        Case{"\u0444\u0430\u0439\u043b\u044b ok", "\u0444\u0430\u0439\u043b\u044b",
             MatchKind::kWord},
        Case{"PRILOG: HTTPS://x, and an anlage", "anlage", MatchKind::kWord},
        Case{"the pi\u00e8ce\u2028jointe", "pi\u00e8ce\u2028jointe", MatchKind::kWord}));

// A link word counts within the 24 characters (not bytes) after the attachment word.
TEST(PromisedAttachmentLookaheadTest, CountsCharacters) {
  auto text = [](int filler) {
    return "the attachment " + orvel::testing::repeated("é", filler) + "http://x";
  };
  EXPECT_FALSE(detect(text(19)).has_value());  // " " + 19 + "http" = 24
  const auto past = detect(text(20));
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(past->match_kind, MatchKind::kWord);
  EXPECT_FALSE(detect("the attachment \u00A0СсЫлКа").has_value());
}

// The whole text is searched: a promise at the end of a long draft is still found.
TEST(PromisedAttachmentLookaheadTest, LongText) {
  const auto filler = orvel::testing::repeated("lorem ipsum dolor sit amet ", 40000);
  const auto phrase = detect(filler + "Please find attached");
  ASSERT_TRUE(phrase.has_value());
  EXPECT_EQ(phrase->start, filler.size());
  EXPECT_EQ(phrase->match_kind, MatchKind::kPhrase);
  const auto word = detect(filler + "the attachment");
  ASSERT_TRUE(word.has_value());
  EXPECT_EQ(word->match_kind, MatchKind::kWord);
}

// A very long run of letters or white space inside a phrase that then fails does not stop
// the search: the promise after it is still found.
TEST(PromisedAttachmentLookaheadTest, LongRunsBeforeThePromise) {
  const std::string promise = "\u0412 \u043f\u0440\u0438\u043b\u043e\u0436\u0435\u043d\u0438\u0438";
  const std::string leads[] = {
      "\u043f\u0440\u0438\u043a\u0440\u0435\u043f\u043b\u0451\u043d\u043d" +
          orvel::testing::repeated("a", 1'000'000) + "! ",
      "please" + orvel::testing::repeated(" ", 1'000'000) + "x ",
      "see" + orvel::testing::repeated("\u3000", 1'000'000) + "x ",
  };
  for (const auto& lead : leads) {
    const auto got = detect(lead + promise);
    ASSERT_TRUE(got.has_value()) << lead.substr(0, 12);
    EXPECT_EQ(got->start, lead.size());
    EXPECT_EQ(got->match_kind, MatchKind::kPhrase);
  }
}

}  // namespace
}  // namespace orvel::extract::promised_attachment
