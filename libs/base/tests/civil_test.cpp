/*
 * Checks that a year is padded to four digits with its sign not counted, and that a longer one is
 * written in full.
 */
#include "orvel/base/civil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace orvel::base {
namespace {

TEST(IsoDateText, KeepsFourYearDigitsAfterTheSign) {
  struct Case {
    std::int64_t year;
    unsigned month;
    unsigned day;
    std::string want;
  };
  // The smallest int64 has no positive counterpart in the type, so a plain negation to drop the
  // sign would overflow.
  const Case cases[] = {
      {2027, 3, 5, "2027-03-05"},
      {5, 12, 31, "0005-12-31"},
      {0, 1, 1, "0000-01-01"},
      {-5, 3, 5, "-0005-03-05"},
      {-9999, 1, 1, "-9999-01-01"},
      {12345, 1, 1, "12345-01-01"},
      {std::numeric_limits<std::int64_t>::min(), 1, 1, "-9223372036854775808-01-01"},
  };
  for (const Case& c : cases) EXPECT_EQ(iso_date_text(c.year, c.month, c.day), c.want) << c.year;
}

}  // namespace
}  // namespace orvel::base
