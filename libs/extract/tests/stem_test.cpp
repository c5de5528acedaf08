/*
 * The tests check how text becomes search terms: it is split into words, normalised and
 * lower-cased, and each word is then stemmed for the given language code. index_terms returns the
 * terms as a list and stems_column joins the same terms with spaces. query_terms works from the
 * other side and returns one group for each query word, holding the forms under which that word
 * may have been indexed.
 */
#include "orvel/extract/stem.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvel::extract::stem {
namespace {

using Terms = std::vector<std::string>;

TEST(StemTest, NoTermsFromPunctuationAndSingleLetters) {
  EXPECT_TRUE(index_terms("", "en").empty());
  // The letters count as words but are too short to keep, so the column is an empty string and not
  // a row of spaces.
  EXPECT_EQ(stems_column("... a ! b ?", "en"), "");
}

// Common words such as "the" are kept, and a repeated word gives a repeated term: "Häuser häuser"
// yields "haus" twice. The terms follow the order of the text.
TEST(StemTest, SnowballStemsInTheMessageLanguage) {
  EXPECT_EQ(index_terms("The Running dogs", "en"), (Terms{"the", "run", "dog"}));
  EXPECT_EQ(stems_column("The Running dogs", "en"), "the run dog");
  EXPECT_EQ(index_terms("Häuser häuser", "de"), (Terms{"haus", "haus"}));
  EXPECT_EQ(index_terms("книгами", "ru"), (Terms{"книг"}));
}

// Every language code with a stemmer reaches its own Snowball algorithm; codes are exact.
TEST(StemTest, EachSnowballLanguageStems) {
  struct Case {
    const char* language;
    const char* word;
    const char* term;
  };
  // The codes "nb" and "no" must lead to the same Norwegian stem. The last row has a code in
  // capitals, which is not recognised, so "running" comes back unstemmed.
  const Case cases[] = {
      {"en", "running", "run"},         {"ru", "книгами", "книг"},
      {"de", "häuser", "haus"},         {"fr", "continuation", "continu"},
      {"es", "corriendo", "corr"},      {"it", "abbandonata", "abbandon"},
      {"pt", "correndo", "corr"},       {"nl", "lichamelijk", "licham"},
      {"da", "bestemmelser", "bestem"}, {"sv", "klockorna", "klock"},
      {"nb", "hundene", "hund"},        {"no", "hundene", "hund"},
      {"fi", "talossa", "talo"},        {"hu", "házakban", "ház"},
      {"ro", "copiilor", "cop"},        {"tr", "kitaplar", "kitap"},
      {"el", "ανθρωποσ", "ανθρωπ"},     {"ar", "الكتاب", "كتاب"},
      {"EN", "running", "running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_terms(c.word, c.language), (Terms{c.term})) << c.language;
  }
}

// Without a stemmer the words are still split and lower-cased. "eng" is treated as unknown and is
// not shortened to "en".
TEST(StemTest, UnknownLanguagesKeepWordsAsFormed) {
  for (const char* code : {"xx", "unknown", "eng", ""})
    EXPECT_EQ(index_terms("Running dogs", code), (Terms{"running", "dogs"})) << code;
}

TEST(StemTest, WordsAreNfkcAndLowerCase) {
  // "e" + combining acute and the precomposed letter; full-width Latin letters.
  EXPECT_EQ(index_terms("cafe\xCC\x81 café", "xx"), (Terms{"café", "café"}));
  EXPECT_EQ(index_terms("ＡＢＣ", "xx"), (Terms{"abc"}));
  // The hyphen splits "e-mail" and the single "e" is then dropped, while the point between digits
  // keeps "3.14" in one piece.
  EXPECT_EQ(index_terms("e-mail 3.14", "xx"), (Terms{"mail", "3.14"}));
}

TEST(StemTest, EachTextIsSegmentedOnItsOwn) {
  // One thread reads a long text, then a short one, then the long one again; another
  // thread reads them at the same time: every answer is that text's own.
  const std::string long_text = "The running dogs chased " + std::string(300, 'x') + " cats";
  // The run of 300 letters must come back whole, so a long word is neither cut nor skipped.
  const Terms long_terms{"the", "run", "dog", "chase", std::string(300, 'x'), "cat"};
  const auto read_all = [&] {
    // Going from long to short to empty, three times over, would expose words or offsets left
    // behind by the previous text.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(index_terms(long_text, "en"), long_terms);
      EXPECT_EQ(index_terms("dogs", "en"), (Terms{"dog"}));
      EXPECT_TRUE(index_terms("", "en").empty());
    }
  };
  std::thread other(read_all);
  read_all();
  // The lambda holds the text and the expected terms by reference, so the other thread must finish
  // before they go out of scope.
  other.join();
}

// Every script and every kind of damage a message can carry: words are read in place when the
// text is well-formed, and damaged bytes read as U+FFFD (never a letter) wherever they stand,
// long lines included.
TEST(StemTest, TermsOfEveryScriptAndOfDamagedText) {
  // The text is a string and not a view because the NUL case is built with an explicit length of
  // 12; a plain literal would end at its first zero byte.
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view language;
    std::string want;
  };
  // Some expectations look wrong but are intended. "Hello" becomes "hell" under "sr", whose
  // stemmer takes off a final vowel. Lower-casing leaves the "ß" in "straße", so it does not meet
  // "strass" from "STRASSE". In the damaged rows the letters Z, D and E stand alone beside bad
  // bytes and are dropped as single letters, leaving only "abc".
  std::vector<Case> cases = {
      {"ascii", "  Hello\n\tWORLD  ", "en", "hello world"},
      {"ascii in Serbo-Croatian", "  Hello\n\tWORLD  ", "sr", "hell world"},
      {"addresses, links, numbers",
       "don't WON'T e-mail a.b@c.com https://x.org/A?B=1 2025-03-15 10:30 3.14", "en",
       "don't won't mail a.b@c.com https x.org 2025 03 15 10 30 3.14"},
      {"every space, single letters dropped",
       "a\u00A0b\u2028c\u3000d\u0085e\u1680f\u202Fg\u2009h\u205Fi", "en", "f g"},
      {"greek final sigma", "\u03A3\u0391\u03A3 \u039F\u0394\u039F\u03A3\u00A0\u0391 \u03A3", "en",
       "\u03C3\u03B1\u03C2 \u03BF\u03B4\u03BF\u03C2"},
      {"special casing", "\u0130stanbul Stra\u00DFe STRASSE I\u0307", "en",
       "i\u0307stanbul stra\u00DFe strass i\u0307"},
      {"compatibility forms", "\uFB01le \uFF21\uFF22\uFF23 \u2460 x\u00B2 cafe\u0301 Caf\u00E9",
       "en", "file abc caf\u00E9 caf\u00E9"},
      {"russian",
       "\u041F\u0440\u0438\u0432\u0435\u0442, \u043C\u0438\u0440! "
       "\u0420\u0430\u0431\u043E\u0442\u0430\u044E\u0449\u0438\u0445",
       "ru",
       "\u043F\u0440\u0438\u0432\u0435\u0442 \u043C\u0438\u0440 "
       "\u0440\u0430\u0431\u043E\u0442\u0430"},
      {"serbian both scripts",
       "\u0459\u0443\u0431\u0430\u0432 \u0459\u0443\u0431\u0430\u0432\u0438 "
       "Ljubavi \u0447\u0430\u0441\u043E\u043F\u0438\u0441\u0438\u043C\u0430",
       "sr", "ljubav ljubav ljubav casopis"},
      {"dictionary scripts",
       "\u6771\u4EAC\u90FD\u306B\u4F4F\u3093\u3067\u3044\u307E\u3059 "
       "\uD55C\uAD6D\uC5B4 \u0E20\u0E32\u0E29\u0E32\u0E44\u0E17\u0E22",
       "xx",
       "\u6771\u4EAC \u3093\u3067 \u307E\u3059 \uD55C\uAD6D\uC5B4 "
       "\u0E20\u0E32\u0E29\u0E32 \u0E44\u0E17\u0E22"},
      {"emoji", "emoji \U0001F600\U0001F44D\U0001F3FD ok \u200D\u2764", "en", "emoji ok"},
      {"nul bytes", std::string("nul\0byte A\0B", 12), "en", "nul byte"},
      {"surrogate, bad lead, overlong, past U+10FFFF",
       "\xED\xA0\x80Z \xFF\xFE"
       "ABC \xC0\xA0"
       "D \xF4\x90\x80\x80"
       "E",
       "en", "abc"},
      {"cut sequences", "\xE1\x9A \xE3\x80 tail\xC2", "en", "tail"},
      {"damaged cyrillic", "\xD0\x9F\xD1\x80\xD0\xB8\xD0 \xD0\xBC\xD0\xB8\xD1\x80\xC3", "ru",
       "\u043F\u0440\u0438 \u043C\u0438\u0440"},
  };
  const auto times = [](std::string_view piece, int n) {
    std::string out;
    while (n-- > 0) out += piece;
    return out;
  };
  // One line of a megabyte: every word still its own term.
  std::string terms = times("the run dog caf\u00E9 ", 40'000);
  // The column has spaces between terms but none at the end, so the one left by the last
  // repetition is removed.
  terms.pop_back();
  cases.push_back(
      {"long line", times("The Running\u00A0dogs\tCAF\u00C9 ", 40'000), "en", std::move(terms)});
  // Each "A" stands between cut sequences and is a single letter, so 20,000 repetitions must still
  // give no term.
  cases.push_back({"long damaged line", times("\xE2\x80 A\xC3", 20'000), "en", ""});
  for (const Case& c : cases) EXPECT_EQ(stems_column(c.text, c.language), c.want) << c.name;
}

TEST(StemTest, SerboCroatianLightStemmerOverBothScripts) {
  // Cyrillic is folded to Latin before stemming, so a word gives the same term in either script.
  EXPECT_EQ(index_terms("књигама knjigama", "sr"), (Terms{"knjig", "knjig"}));
  EXPECT_EQ(index_terms("čaša", "sr"), (Terms{"casa"}));
  EXPECT_EQ(index_terms("gradovi", "hr"), (Terms{"grad"}));
  EXPECT_EQ(index_terms("kuće", "bs"), (Terms{"kuce"}));
  // The five-character floor and the three-character stem count characters of the folded
  // word: "đaka" has four letters but folds to five.
  struct Case {
    const char* word;
    const char* language;
    const char* term;
  };
  // "đ" folds to "dj", so "đaka" becomes "djaka", reaches five characters and loses its "a".
  // Taking "ama" from "xxama" would leave two characters, so only the final "a" goes; from
  // "abcama" it leaves three and is allowed. "üüama" behaves like "xxama", although its first two
  // letters take four bytes.
  const Case cases[] = {
      {"đak", "sr", "djak"},     {"đaka", "sh", "djak"},       {"ђаком", "me", "djak"},
      {"xxama", "sr", "xxam"},   {"üüama", "hr", "üüam"},      {"abcama", "sr", "abc"},
      {"abcd", "sr", "abcd"},    {"abcdu", "sr", "abcd"},      {"abcdx", "sr", "abcdx"},
      {"ГРАДОВИ", "sr", "grad"}, {"gradovi", "xx", "gradovi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index_terms(c.word, c.language), (Terms{c.term})) << c.word << " " << c.language;
  }
}

// Each group starts with the word in lower case and its own script. The Serbo-Croatian stem is
// added even when no language is given, as "racun" shows. Equal forms appear once, so "dog" has a
// group of one, and the unknown code "xx" adds nothing.
TEST(StemTest, QueryGroupsHoldTheWordThenEachLanguageThenSerboCroatian) {
  EXPECT_EQ(query_terms("računima", {}), (std::vector<Terms>{{"računima", "racun"}}));
  EXPECT_EQ(query_terms("running", {"en"}), (std::vector<Terms>{{"running", "run"}}));
  EXPECT_EQ(query_terms("studios", {"en"}), (std::vector<Terms>{{"studios", "studio"}}));
  EXPECT_EQ(query_terms("dog", {"en", "de"}), (std::vector<Terms>{{"dog"}}));
  EXPECT_EQ(query_terms("Књигама dogs", {"en", "sr", "xx"}),
            (std::vector<Terms>{{"књигама", "knjig"}, {"dogs", "dog"}}));
}

}  // namespace
}  // namespace orvel::extract::stem
