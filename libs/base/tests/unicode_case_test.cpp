#include "orvel/base/unicode_case.h"

#include <gtest/gtest.h>

#include "orvel/base/unicode_class.h"

#include <string_view>

namespace orvel::base {
namespace {

// The two ways with damaged bytes differ only there: kept as they stand, or one U+FFFD for
// each maximal ill-formed subsequence; well-formed text lower-cases the same either way.
TEST(UnicodeLowerTest, IllFormedBytesAreKeptOrReplacedAsAsked) {
  struct Case {
    std::string_view input;
    std::string_view kept;
    std::string_view replaced;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Invoice PDF", "invoice pdf", "invoice pdf"},
      {"ΟΔΟΣ Straße", "οδος straße", "οδος straße"},
      {"A\xFF"
       "B",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3\x89\xE2\x82"
       "X",
       "\xC3\xA9\xE2\x82"
       "x",
       "\xC3\xA9\xEF\xBF\xBD"
       "x"},
      {"\xC3\x89\xED\xA0\x80", "\xC3\xA9\xED\xA0\x80",
       "\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unicode_lower(c.input, IllFormedUtf8::kKeep), c.kept)
        << ::testing::PrintToString(c.input);
    EXPECT_EQ(unicode_lower(c.input, IllFormedUtf8::kReplace), c.replaced)
        << ::testing::PrintToString(c.input);
  }
}

// Letters and numbers of several scripts; an ideograph that stands for a number has a
// numeric type but is a letter, not a number, by its general category.
TEST(UnicodeClassTest, LettersNumbersAndCase) {
  struct Case {
    char32_t cp;
    bool alphabetic;
    bool number;
    bool numeric_type;
    bool upper;
    bool lower;
  };
  const Case cases[] = {
      {U'a', true, false, false, false, true},        {U'Z', true, false, false, true, false},
      {U'7', false, true, true, false, false},        {U'_', false, false, false, false, false},
      {U'\u00C9', true, false, false, true, false},   {U'\u03C2', true, false, false, false, true},
      {U'\u0663', false, true, true, false, false},   {U'\u2167', true, true, true, true, false},
      {U'\u00BD', false, true, true, false, false},   {U'\u4E00', true, false, true, false, false},
      {U'\u3000', false, false, false, false, false},
  };
  for (const Case& c : cases) {
    const auto name = static_cast<unsigned>(c.cp);
    EXPECT_EQ(is_unicode_alphabetic(c.cp), c.alphabetic) << name;
    EXPECT_EQ(is_unicode_number(c.cp), c.number) << name;
    EXPECT_EQ(is_unicode_alphanumeric(c.cp), c.alphabetic || c.number) << name;
    EXPECT_EQ(has_unicode_numeric_type(c.cp), c.numeric_type) << name;
    EXPECT_EQ(is_unicode_uppercase(c.cp), c.upper) << name;
    EXPECT_EQ(is_unicode_lowercase(c.cp), c.lower) << name;
  }
}

}  // namespace
}  // namespace orvel::base
