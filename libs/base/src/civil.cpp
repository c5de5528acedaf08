#include "orvel/base/civil.h"

#include <cstdio>

namespace orvel::base {

std::string iso_date_text(std::int64_t year, unsigned month, unsigned day) {
  // A width of four would count the minus sign, so the sign is written apart.
  char buf[48];
  const auto magnitude =
      year < 0 ? 0 - static_cast<unsigned long long>(year) : static_cast<unsigned long long>(year);
  std::snprintf(buf, sizeof buf, "%s%04llu-%02u-%02u", year < 0 ? "-" : "", magnitude, month, day);
  return buf;
}

}  // namespace orvel::base
