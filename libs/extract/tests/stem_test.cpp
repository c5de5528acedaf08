#include "orvel/extract/stem.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace orvel::extract::stem {
namespace {

using Terms = std::vector<std::string>;

TEST(StemTest, NoTermsFromPunctuationAndSingleLetters) {
  EXPECT_TRUE(index_terms("", "en").empty());
  EXPECT_EQ(stems_column("... a ! b ?", "en"), "");
}

TEST(StemTest, SnowballStemsInTheMessageLanguage) {
  EXPECT_EQ(index_terms("The Running dogs", "en"), (Terms{"the", "run", "dog"}));
  EXPECT_EQ(stems_column("The Running dogs", "en"), "the run dog");
  EXPECT_EQ(index_terms("Häuser häuser", "de"), (Terms{"haus", "haus"}));
  EXPECT_EQ(index_terms("книгами", "ru"), (Terms{"книг"}));
}

TEST(StemTest, UnknownLanguagesKeepWordsAsFormed) {
  for (const char* code : {"xx", "unknown", "eng", ""})
    EXPECT_EQ(index_terms("Running dogs", code), (Terms{"running", "dogs"})) << code;
}

TEST(StemTest, WordsAreNfkcAndLowerCase) {
  // "e" + combining acute and the precomposed letter; full-width Latin letters.
  EXPECT_EQ(index_terms("cafe\xCC\x81 café", "xx"), (Terms{"café", "café"}));
  EXPECT_EQ(index_terms("ＡＢＣ", "xx"), (Terms{"abc"}));
  EXPECT_EQ(index_terms("e-mail 3.14", "xx"), (Terms{"mail", "3.14"}));
}

TEST(StemTest, EachTextIsSegmentedOnItsOwn) {
  // One thread reads a long text, then a short one, then the long one again; another
  // thread reads them at the same time: every answer is that text's own.
  const std::string long_text = "The running dogs chased " + std::string(300, 'x') + " cats";
  const Terms long_terms{"the", "run", "dog", "chase", std::string(300, 'x'), "cat"};
  const auto read_all = [&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(index_terms(long_text, "en"), long_terms);
      EXPECT_EQ(index_terms("dogs", "en"), (Terms{"dog"}));
      EXPECT_TRUE(index_terms("", "en").empty());
    }
  };
  std::thread other(read_all);
  read_all();
  other.join();
}

TEST(StemTest, SerboCroatianLightStemmerOverBothScripts) {
  EXPECT_EQ(index_terms("књигама knjigama", "sr"), (Terms{"knjig", "knjig"}));
  EXPECT_EQ(index_terms("čaša", "sr"), (Terms{"casa"}));
  EXPECT_EQ(index_terms("gradovi", "hr"), (Terms{"grad"}));
  EXPECT_EQ(index_terms("kuće", "bs"), (Terms{"kuce"}));
}

TEST(StemTest, QueryGroupsHoldTheWordThenEachLanguageThenSerboCroatian) {
  EXPECT_EQ(query_terms("računima", {}), (std::vector<Terms>{{"računima", "racun"}}));
  EXPECT_EQ(query_terms("running", {"en"}), (std::vector<Terms>{{"running", "run"}}));
  EXPECT_EQ(query_terms("studios", {"en"}), (std::vector<Terms>{{"studios", "studio"}}));
  EXPECT_EQ(query_terms("dog", {"en", "de"}), (std::vector<Terms>{{"dog"}}));
}

}  // namespace
}  // namespace orvel::extract::stem
