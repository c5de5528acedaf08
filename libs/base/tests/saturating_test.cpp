#include "orvel/base/saturating.h"
#include "orvel/base/saturating_time.h"

#include <gtest/gtest.h>

#include <chrono>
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

// A timer's next tick after missed ones: one step past now on its grid, also when the clock
// jumped far ahead or sits at its end (a step at a time, that took years or wrapped).
TEST(Saturating, TheNextTickOnAGridIsFoundAtOnce) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t due, period, now, next;
  };
  for (const auto& c :
       {Case{100, 10, 50, 100}, Case{100, 10, 100, 110}, Case{100, 10, 109, 110},
        Case{100, 10, 110, 120}, Case{0, 3'600'000, 3'600'000'000'000'000, 3'600'000'003'600'000},
        Case{0, 60'000, kMax - 1000, kMax}, Case{kMax - 5, 10, kMax - 1, kMax},
        Case{kMin, 86'400'000, kMax, kMax}, Case{kMax, 10, kMax, kMax}}) {
    EXPECT_EQ(sat_next_on_grid(c.due, c.period, c.now), c.next)
        << c.due << " " << c.period << " " << c.now;
  }
}

// A deadline after a far wait stops at the clock's last moment instead of overflowing its
// ticks; a near one is exact, and a wait of nothing or less ends at once.
TEST(Saturating, DeadlinesStopAtTheClocksLastMoment) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  const Clock::time_point now = Clock::now();
  const Clock::time_point last = Clock::time_point::max();
  struct Case {
    milliseconds wait;
    Clock::time_point deadline;
  };
  for (const auto& c :
       {Case{milliseconds(1500), now + milliseconds(1500)}, Case{milliseconds::zero(), now},
        Case{milliseconds(-5), now}, Case{milliseconds::max(), last},
        Case{std::chrono::duration_cast<milliseconds>(last - now), last}}) {
    EXPECT_EQ(sat_after(now, c.wait), c.deadline) << c.wait.count();
  }
  EXPECT_EQ(sat_after(now, std::chrono::hours::max()), last);
  EXPECT_EQ(sat_after(now, std::chrono::nanoseconds::max()), last);
  EXPECT_EQ(sat_after(last, milliseconds(1)), last);
}

}  // namespace
}  // namespace orvel::base
