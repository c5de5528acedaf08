#include "orvel/base/saturating.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace orvel::base {
namespace {

constexpr auto kMaxI = std::numeric_limits<std::int64_t>::max();
constexpr auto kMinI = std::numeric_limits<std::int64_t>::min();
constexpr auto kMaxU = std::numeric_limits<std::uint64_t>::max();

// Each sum stops at the end its operands head for, one step past the edge and far past it;
// right at the edge it is exact.
TEST(Saturating, SumsStopAtTheEndOfTheRange) {
  struct Signed {
    std::int64_t a, b, sum, difference;
  };
  for (const auto& c : {Signed{kMaxI - 1, 1, kMaxI, kMaxI - 2}, Signed{kMaxI, 1, kMaxI, kMaxI - 1},
                        Signed{kMaxI, kMaxI, kMaxI, 0}, Signed{kMinI + 1, -1, kMinI, kMinI + 2},
                        Signed{kMinI, -1, kMinI, kMinI + 1}, Signed{kMinI, kMinI, kMinI, 0},
                        Signed{kMaxI, kMinI, -1, kMaxI}, Signed{kMinI, kMaxI, -1, kMinI},
                        Signed{kMaxI, -1, kMaxI - 1, kMaxI}, Signed{kMinI, 1, kMinI + 1, kMinI},
                        Signed{-1, kMaxI, kMaxI - 1, kMinI}, Signed{0, kMinI, kMinI, kMaxI},
                        Signed{-5, 3, -2, -8}}) {
    EXPECT_EQ(sat_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sat_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
  struct Unsigned {
    std::uint64_t a, b, sum, difference, product;
  };
  for (const auto& c :
       {Unsigned{kMaxU - 1, 1, kMaxU, kMaxU - 2, kMaxU - 1},
        Unsigned{kMaxU, 1, kMaxU, kMaxU - 1, kMaxU}, Unsigned{1, 2, 3, 0, 2},
        Unsigned{0, kMaxU, kMaxU, 0, 0},
        Unsigned{std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, 0, kMaxU},
        Unsigned{(std::uint64_t{1} << 32) - 1, (std::uint64_t{1} << 32) + 1, std::uint64_t{1} << 33,
                 0, kMaxU}}) {
    EXPECT_EQ(sat_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(sat_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ(sat_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
  }
}

}  // namespace
}  // namespace orvel::base
