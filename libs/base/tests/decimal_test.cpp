/*
 * Runs accepted and refused texts through parse_decimal_double under a switched numeric locale,
 * gathers the results, and compares them once the former locale is back.
 */
#include "orvel/base/decimal.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvel::base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Read under a decimal-comma locale when one is installed, as the desktop shell may run, else
// under the C locale.
TEST(ParseDecimalDouble, FormsAndLimitsWhateverTheLocale) {
  // Copied into a string, because the next setlocale call may overwrite the text behind the
  // returned pointer.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  // Out of range is a result, not a refusal: too large gives infinity, too small gives zero. A
  // comma is refused even where the locale uses it as the decimal point.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5},
      {"+.25", 0.25},
      {"-3.", -3.0},
      {"2E3", 2000.0},
      {"-2.5e-1", -0.25},
      {"007", 7.0},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"0.0000000001e-400", 0.0},
      {"1" + std::string(400, '0'), kInf},
      {"0." + std::string(400, '0') + "1", 0.0},
      {"1e99999999999999999999", kInf},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1.2.3", std::nullopt},
  };
  std::vector<std::optional<double>> got;
  for (const auto& c : cases) got.push_back(parse_decimal_double(c.first));
  const auto negative_zero = parse_decimal_double("-1e-400");
  std::setlocale(LC_NUMERIC, before.c_str());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
  ASSERT_TRUE(negative_zero.has_value());
  // -0.0 compares equal to 0.0, so only signbit below shows that the minus survived.
  EXPECT_EQ(*negative_zero, 0.0);
  EXPECT_TRUE(std::signbit(*negative_zero));
}

}  // namespace
}  // namespace orvel::base
