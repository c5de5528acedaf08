// orvel/base/expected.h: one-line propagation of std::expected errors, so that a failed
// step returns its error to the caller instead of `if (!x) return std::unexpected(...)`.
//
//   ORVEL_TRY(auto rows, db.read(fetch));          // declares rows = the value, or returns
//   ORVEL_TRY(count, conn.changes_of(st));         // assigns to an existing variable
//   ORVEL_TRY_VOID(st.bind(1, id));                // expected<void, E> or a value to drop
//   ORVEL_TRY_MAP(auto key, keys.load(), to_api);  // returns std::unexpected(to_api(error))
//   ORVEL_CO_TRY(auto page, co_await fetch());     // the same with co_return in coroutines
//
// Each form evaluates its expression once; the _VOID forms bind a named result by
// reference, without a copy. The returned error converts to the enclosing function's error
// type as std::unexpected allows. The assigning forms expand to two statements, so they
// cannot stand as the single statement of an unbraced if or loop.
#pragma once

#include <expected>
#include <utility>

// The ORVEL_EXPECTED_ macros are the plumbing of the forms below, not for direct use.
#define ORVEL_EXPECTED_CONCAT_INNER(a, b) a##b
#define ORVEL_EXPECTED_CONCAT(a, b) ORVEL_EXPECTED_CONCAT_INNER(a, b)
#define ORVEL_EXPECTED_TMP ORVEL_EXPECTED_CONCAT(orvel_try_result, __LINE__)

// The expression comes last, so that the plain forms can take it as __VA_ARGS__ and it may
// hold commas (template arguments).
#define ORVEL_EXPECTED_ASSIGN(ret, tmp, lhs, convert, ...)                    \
  auto tmp = (__VA_ARGS__);                                                   \
  if (!tmp.has_value()) ret std::unexpected(convert(std::move(tmp).error())); \
  lhs = std::move(tmp).value()

#define ORVEL_EXPECTED_CHECK(ret, convert, ...)                          \
  do {                                                                   \
    auto&& orvel_try_result = (__VA_ARGS__);                             \
    if (!orvel_try_result.has_value())                                   \
      ret std::unexpected(convert(std::move(orvel_try_result).error())); \
  } while (false)

#define ORVEL_EXPECTED_KEEP \
  ::orvel::base::detail::KeepError {}

namespace orvel::base::detail {
// The identity conversion of the forms without one.
struct KeepError {
  template <class E>
  E&& operator()(E&& error) const {
    return std::forward<E>(error);
  }
};
}  // namespace orvel::base::detail

// Declares or assigns `lhs` (one name, no structured binding) from the value of the
// expression, or returns its error.
#define ORVEL_TRY(lhs, ...) \
  ORVEL_EXPECTED_ASSIGN(return, ORVEL_EXPECTED_TMP, lhs, ORVEL_EXPECTED_KEEP, __VA_ARGS__)
// Returns the error of the expression, if any; its value is dropped.
#define ORVEL_TRY_VOID(...) ORVEL_EXPECTED_CHECK(return, ORVEL_EXPECTED_KEEP, __VA_ARGS__)
// As ORVEL_TRY, returning `convert(error)` instead of the error itself.
#define ORVEL_TRY_MAP(lhs, expr, convert) \
  ORVEL_EXPECTED_ASSIGN(return, ORVEL_EXPECTED_TMP, lhs, convert, expr)
// As ORVEL_TRY_VOID, returning `convert(error)`.
#define ORVEL_TRY_VOID_MAP(expr, convert) ORVEL_EXPECTED_CHECK(return, convert, expr)

// The coroutine forms: the error leaves with co_return.
#define ORVEL_CO_TRY(lhs, ...) \
  ORVEL_EXPECTED_ASSIGN(co_return, ORVEL_EXPECTED_TMP, lhs, ORVEL_EXPECTED_KEEP, __VA_ARGS__)
#define ORVEL_CO_TRY_VOID(...) ORVEL_EXPECTED_CHECK(co_return, ORVEL_EXPECTED_KEEP, __VA_ARGS__)
#define ORVEL_CO_TRY_MAP(lhs, expr, convert) \
  ORVEL_EXPECTED_ASSIGN(co_return, ORVEL_EXPECTED_TMP, lhs, convert, expr)
#define ORVEL_CO_TRY_VOID_MAP(expr, convert) ORVEL_EXPECTED_CHECK(co_return, convert, expr)
