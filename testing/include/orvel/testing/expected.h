// GoogleMock matchers for std::expected results, so a failing check prints the value or
// the error it got instead of "false".
//
//   EXPECT_THAT(parse("42"), IsOkAndHolds(42));
//   EXPECT_THAT(parse("x"), ErrorIs(Field(&ParseError::kind, ParseErrorKind::kSyntax)));
//   ASSERT_THAT(open(path), IsOk());
//
// There is deliberately no "is some error" matcher: a test names the error it expects.
#pragma once

#include <gmock/gmock.h>

#include <expected>
#include <ostream>
#include <type_traits>

namespace orvel::testing {
namespace detail {

template <class E>
void describe_error(const E& error, std::ostream* os) {
  if (os != nullptr) *os << "which holds an error " << ::testing::PrintToString(error);
}

template <class Expected>
using ValueOf = typename std::remove_cvref_t<Expected>::value_type;
template <class Expected>
using ErrorOf = typename std::remove_cvref_t<Expected>::error_type;

// What a matcher factory keeps of its argument: a string literal as a pointer, anything
// else as a copy. Matchers and expected values are small; the factories take them by const
// reference, which also serves the types that can only be copied, and fill the matchers
// below by aggregate initialisation.
template <class Matcher>
using StoredMatcher = std::decay_t<const Matcher>;

template <class ValueMatcher>
class IsOkAndHoldsMatcher {
 public:
  template <class Expected>
  operator ::testing::Matcher<Expected>() const {  // NOLINT(google-explicit-constructor)
    return ::testing::Matcher<Expected>(new Impl<Expected>(matcher));
  }

  ValueMatcher matcher;

 private:
  template <class Expected>
  class Impl : public ::testing::MatcherInterface<Expected> {
   public:
    explicit Impl(const ValueMatcher& matcher)
        : inner_(::testing::SafeMatcherCast<const ValueOf<Expected>&>(matcher)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << "is a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or a value that ";
      inner_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(Expected actual, ::testing::MatchResultListener* listener) const override {
      if (!actual.has_value()) {
        describe_error(actual.error(), listener->stream());
        return false;
      }
      return inner_.MatchAndExplain(*actual, listener);
    }

   private:
    ::testing::Matcher<const ValueOf<Expected>&> inner_;
  };
};

template <class ErrorMatcher>
class ErrorIsMatcher {
 public:
  template <class Expected>
  operator ::testing::Matcher<Expected>() const {  // NOLINT(google-explicit-constructor)
    return ::testing::Matcher<Expected>(new Impl<Expected>(matcher));
  }

  ErrorMatcher matcher;

 private:
  template <class Expected>
  class Impl : public ::testing::MatcherInterface<Expected> {
   public:
    explicit Impl(const ErrorMatcher& matcher)
        : inner_(::testing::SafeMatcherCast<const ErrorOf<Expected>&>(matcher)) {}
    void DescribeTo(std::ostream* os) const override {
      *os << "is an error that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is a value or an error that ";
      inner_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(Expected actual, ::testing::MatchResultListener* listener) const override {
      if (actual.has_value()) {
        *listener << "which holds a value";
        return false;
      }
      return inner_.MatchAndExplain(actual.error(), listener);
    }

   private:
    ::testing::Matcher<const ErrorOf<Expected>&> inner_;
  };
};

}  // namespace detail

// Matches a result that holds a value matching `matcher` (a value or a matcher).
template <class ValueMatcher>
detail::IsOkAndHoldsMatcher<detail::StoredMatcher<ValueMatcher>> IsOkAndHolds(
    const ValueMatcher& matcher) {
  return detail::IsOkAndHoldsMatcher<detail::StoredMatcher<ValueMatcher>>{matcher};
}

// Matches a result that holds a value, whatever it is (also std::expected<void, E>).
MATCHER(IsOk, "holds a value") {
  if (arg.has_value()) return true;
  detail::describe_error(arg.error(), result_listener->stream());
  return false;
}

// Matches a result that holds an error matching `matcher` (an error value or a matcher,
// such as Field(&StoreError::kind, StoreErrorKind::kWrongKey)).
template <class ErrorMatcher>
detail::ErrorIsMatcher<detail::StoredMatcher<ErrorMatcher>> ErrorIs(const ErrorMatcher& matcher) {
  return detail::ErrorIsMatcher<detail::StoredMatcher<ErrorMatcher>>{matcher};
}

}  // namespace orvel::testing
