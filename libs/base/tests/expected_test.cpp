// The propagation macros: values pass, errors return (converted where asked), each
// expression runs once, and the coroutine forms leave with co_return.
#include "orvel/base/expected.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <coroutine>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "orvel/testing/expected.h"

namespace orvel::base {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

enum class Fault { kNone, kParse, kRange };
// Fault does not convert to this type, so an error can get from one to the other only through a
// mapping function such as to_api.
struct ApiFault {
  std::string code;
  friend bool operator==(const ApiFault&, const ApiFault&) = default;
};

std::expected<int, Fault> parse(const std::string& text) {
  // Turning away empty texts and non-digits, signs included, means stoi always finds a number to
  // read; the number must still fit an int.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::unexpected(Fault::kParse);
  }
  return std::stoi(text);
}
std::expected<void, Fault> check_range(int value) {
  // The limit itself passes: 100 is in range, 101 is not.
  if (value > 100) return std::unexpected(Fault::kRange);
  return {};
}

// Uses the macro with a new variable, with an existing one, and without a value. The first failure
// decides, so `b` is not parsed when `a` is bad.
std::expected<int, Fault> sum(const std::string& a, const std::string& b) {
  ORVEL_TRY(auto x, parse(a));
  int y = 0;
  ORVEL_TRY(y, parse(b));
  ORVEL_TRY_VOID(check_range(x + y));
  return x + y;
}

// Every fault other than kParse becomes "range".
ApiFault to_api(Fault fault) { return ApiFault{fault == Fault::kParse ? "bad_input" : "range"}; }

std::expected<int, ApiFault> doubled(const std::string& a) {
  ORVEL_TRY_MAP(auto x, parse(a), to_api);
  // The doubled value is checked: 50 would pass as 100, while 51 gives 102 and fails.
  ORVEL_TRY_VOID_MAP(check_range(2 * x), to_api);
  return 2 * x;
}

// A move-only value passes through without a copy.
std::expected<std::unique_ptr<int>, Fault> boxed(int v) { return std::make_unique<int>(v); }
std::expected<int, Fault> unbox(int v) {
  // unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
  ORVEL_TRY(auto box, boxed(v));
  return *box;
}

template <class A, class B>
std::expected<std::pair<A, B>, Fault> paired(A a, B b) {
  return std::pair<A, B>(a, b);
}
// Commas inside the expression (template arguments) need no extra parentheses.
std::expected<int, Fault> pair_sum() {
  ORVEL_TRY(auto p, paired<int, int>(1, 2));
  // The void form also takes an expected that holds a value, and drops it.
  ORVEL_TRY_VOID(paired<int, char>(3, 'x'));
  return p.first + p.second;
}

TEST(ExpectedMacros, ValuesPassAndErrorsReturn) {
  EXPECT_THAT(pair_sum(), IsOkAndHolds(3));
  EXPECT_THAT(sum("2", "40"), IsOkAndHolds(42));
  EXPECT_THAT(sum("x", "40"), ErrorIs(Fault::kParse));
  EXPECT_THAT(sum("2", "y"), ErrorIs(Fault::kParse));
  EXPECT_THAT(sum("60", "41"), ErrorIs(Fault::kRange));
  EXPECT_THAT(unbox(7), IsOkAndHolds(7));
}

TEST(ExpectedMacros, MapFormsConvertTheError) {
  EXPECT_THAT(doubled("21"), IsOkAndHolds(42));
  EXPECT_THAT(doubled("z"), ErrorIs(ApiFault{"bad_input"}));
  EXPECT_THAT(doubled("51"), ErrorIs(ApiFault{"range"}));
}

TEST(ExpectedMacros, EachExpressionRunsOnce) {
  int calls = 0;
  auto counted = [&]() -> std::expected<int, Fault> {
    ++calls;
    return 1;
  };
  auto run = [&]() -> std::expected<int, Fault> {
    ORVEL_TRY(auto a, counted());
    ORVEL_TRY_VOID(counted());
    return a;
  };
  EXPECT_THAT(run(), IsOkAndHolds(1));
  // One run for each macro; one that evaluated its expression again to read the value would push
  // the count past 2.
  EXPECT_EQ(calls, 2);
}

// The smallest eager coroutine returning std::expected, enough to run the co_ forms.
template <class T>
struct Eager {
  struct promise_type {
    // Empty until the body reaches a co_return; get() relies on that having happened.
    std::optional<T> result;
    Eager get_return_object() { return Eager{this}; }
    // Not suspending here runs the body within the call itself, so the result is there once the
    // caller has the Eager.
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Suspending at the end keeps the frame, and the result inside it, alive until ~Eager destroys
    // it.
    std::suspend_always final_suspend() noexcept { return {}; }
    void return_value(T value) { result = std::move(value); }
    void unhandled_exception() { std::terminate(); }
  };
  explicit Eager(promise_type* p) : handle(std::coroutine_handle<promise_type>::from_promise(*p)) {}
  // Leaves the other handle null, so just one object destroys the frame.
  Eager(Eager&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Eager() {
    if (handle) handle.destroy();
  }
  T get() { return *handle.promise().result; }
  std::coroutine_handle<promise_type> handle;
};

Eager<std::expected<int, Fault>> co_sum(std::string a, std::string b) {
  // A coroutine may not contain a plain return, so these forms hand the error to return_value
  // through co_return.
  ORVEL_CO_TRY(auto x, parse(a));
  ORVEL_CO_TRY(auto y, parse(b));
  ORVEL_CO_TRY_VOID(check_range(x + y));
  co_return x + y;
}
Eager<std::expected<void, ApiFault>> co_check(std::string a) {
  ORVEL_CO_TRY_MAP(auto x, parse(a), to_api);
  ORVEL_CO_TRY_VOID_MAP(check_range(x), to_api);
  // The promise has return_value and no return_void, so success without a value still needs an
  // explicit expected here.
  co_return std::expected<void, ApiFault>{};
}

TEST(ExpectedMacros, CoroutineFormsLeaveWithCoReturn) {
  EXPECT_THAT(co_sum("1", "2").get(), IsOkAndHolds(3));
  EXPECT_THAT(co_sum("1", "q").get(), ErrorIs(Fault::kParse));
  // 99 + 2 is 101, one past the limit, so both parses succeed and the error comes from the range
  // check.
  EXPECT_THAT(co_sum("99", "2").get(), ErrorIs(Fault::kRange));
  EXPECT_THAT(co_check("5").get(), IsOk());
  EXPECT_THAT(co_check("").get(), ErrorIs(ApiFault{"bad_input"}));
  EXPECT_THAT(co_check("500").get(), ErrorIs(ApiFault{"range"}));
}

}  // namespace
}  // namespace orvel::base
