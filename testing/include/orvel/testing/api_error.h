// A GoogleMock matcher for an operation's error by its code and message, for ErrorIs:
//
//   EXPECT_THAT(result, ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "thread not found")));
//   EXPECT_THAT(result.error(), SchemaRefusal("changes[1].key", "missing field `key`"));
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

// The refusal of an input that breaks its operation's schema, naming the one field (its path
// from the top, "" for the whole value) and a rule whose text starts with `reason`.
inline ::testing::Matcher<const contract::error::ApiError&> SchemaRefusal(std::string field,
                                                                          std::string reason) {
  namespace error = contract::error;
  return ::testing::AllOf(
      ApiErrorIs(error::ErrorCode::kValidationFailed, "input does not match the operation schema"),
      ::testing::Field(&error::ApiError::retryable, false),
      ::testing::Field(
          &error::ApiError::details,
          ::testing::Optional(::testing::VariantWith<error::details::Fields>(::testing::Field(
              &error::details::Fields::fields,
              ::testing::ElementsAre(::testing::AllOf(
                  ::testing::Field(&error::FieldError::field, std::move(field)),
                  ::testing::Field(&error::FieldError::reason,
                                   ::testing::StartsWith(std::move(reason))))))))));
}

}  // namespace orvel::testing
