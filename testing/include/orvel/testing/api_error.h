// A GoogleMock matcher for an operation's error by its code and message, for ErrorIs:
//
//   EXPECT_THAT(result, ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "thread not found")));
//   EXPECT_THAT(result, ErrorIs(SchemaRefusal()));
#pragma once

#include <gmock/gmock.h>

#include <optional>
#include <string>
#include <utility>

#include "orvel/contract/error.h"

namespace orvel::testing {

// A plain Matcher, not gmock's AllOf type: that one cannot be moved, so ErrorIs would copy it.
inline ::testing::Matcher<const contract::error::ApiError&> ApiErrorIs(
    contract::error::ErrorCode code, std::string message) {
  return ::testing::AllOf(
      ::testing::Field(&contract::error::ApiError::code, code),
      ::testing::Field(&contract::error::ApiError::message, std::move(message)));
}

// The refusal of an input that does not read as its operation's input record: the one
// message, nothing of the reader's own account of why, not retryable.
inline ::testing::Matcher<const contract::error::ApiError&> SchemaRefusal() {
  namespace error = contract::error;
  return ::testing::AllOf(
      ApiErrorIs(error::ErrorCode::kValidationFailed, "input does not match the operation schema"),
      ::testing::Field(&error::ApiError::details, ::testing::Eq(std::nullopt)),
      ::testing::Field(&error::ApiError::retryable, false));
}

}  // namespace orvel::testing
