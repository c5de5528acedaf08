#include "orvel/extract/translit_sr.h"

#include <gtest/gtest.h>

namespace orvel::extract::stem::translit_sr {
namespace {

TEST(TranslitSrTest, ToLatinKeepsCaseAndOnlyTheFirstLetterOfDigraphsCapital) {
  EXPECT_EQ(to_latin(""), "");
  EXPECT_EQ(to_latin("љубав"), "ljubav");
  EXPECT_EQ(to_latin("Љубав"), "Ljubav");
  EXPECT_EQ(to_latin("ЂУРЂЕВДАН"), "ĐURĐEVDAN");
  EXPECT_EQ(to_latin("ЉУБАВ"), "LjUBAV");
  EXPECT_EQ(to_latin("Џеп"), "Džep");
  EXPECT_EQ(to_latin("Њива"), "Njiva");
  EXPECT_EQ(to_latin("Москва"), "Moskva");
  EXPECT_EQ(to_latin("йюя ё"), "йюя ё");  // letters Serbian lacks stay Cyrillic
  EXPECT_EQ(to_latin("ЙЩЫЭЮЯЁЄІЇЃЌЎЅЍЀ"), "ЙЩЫЭЮЯЁЄІЇЃЌЎЅЍЀ");  // and so do their capitals
  EXPECT_EQ(to_latin("\xD0\xD0\x91\xff"),
            "\xD0"
            "B"
            "\xff");  // bytes that are no letter pass
  EXPECT_EQ(to_latin("abc 123, Čačak"), "abc 123, Čačak");
}

TEST(TranslitSrTest, FoldTakesDiacriticsOffSerbianLatin) {
  EXPECT_EQ(fold(""), "");
  EXPECT_EQ(fold("Đorđe"), "Djordje");
  EXPECT_EQ(fold("Čačak"), "Cacak");
  EXPECT_EQ(fold("ŠŽĆšžć"), "SZCszc");
  EXPECT_EQ(fold("ĐURĐEVDAN"), "DjURDjEVDAN");
  EXPECT_EQ(fold("љубав"), "љубав");
  EXPECT_EQ(fold(to_latin("Џеп")), "Dzep");
}

}  // namespace
}  // namespace orvel::extract::stem::translit_sr
