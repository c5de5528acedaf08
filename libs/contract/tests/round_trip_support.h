// Table helpers for record tests: a round trip (read a JSON value, write compact text, read
// that text back) and a reader case that expects success or one error kind.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"

namespace orvel::contract::testing {

// `input` is read as a parsed JSON value; `text` is the compact text the writer must give.
struct RoundTripCase {
  const char* input;
  const char* text;
};

template <class T>
void expect_round_trip(const RoundTripCase& c) {
  SCOPED_TRACE(c.input);
  auto read = from_value<T>(nlohmann::json::parse(c.input));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  auto text = to_text(*read);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, c.text);
  auto again = from_text<T>(*text);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, *read);
  // The value writer carries the same keys and values; only the key order differs.
  auto value = to_value(*read);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(c.text));
}

using Reader = std::optional<DecodeError> (*)(const nlohmann::json&);

template <class T>
std::optional<DecodeError> read_as(const nlohmann::json& value) {
  auto read = from_value<T>(value);
  if (read) return std::nullopt;
  return read.error();
}

// A reader case: `error` empty means the input reads; `mentions` must appear in the message.
struct ReadCase {
  const char* name;
  Reader read;
  const char* input;
  std::optional<DecodeErrorKind> error;
  const char* mentions = "";
};

inline void expect_read(const ReadCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.input);
  auto err = c.read(nlohmann::json::parse(c.input));
  if (!c.error) {
    EXPECT_FALSE(err.has_value()) << err->message;
    return;
  }
  ASSERT_TRUE(err.has_value()) << "read, but should have failed";
  EXPECT_EQ(err->kind, *c.error) << err->message;
  EXPECT_NE(err->message.find(c.mentions), std::string::npos) << err->message;
}

}  // namespace orvel::contract::testing
