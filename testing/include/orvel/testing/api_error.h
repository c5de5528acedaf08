// A GoogleMock matcher for an operation's error by its code and message, for ErrorIs:
//
//   EXPECT_THAT(result, ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "thread not found")));
#pragma once

#include <gmock/gmock.h>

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

}  // namespace orvel::testing
