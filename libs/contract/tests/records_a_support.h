// Table helpers shared by the record tests of the common, query, people and calendar
// families: read a case from JSON, expect a record or a given kind of read failure, and
// check that what a record writes reads back into the same record.
#pragma once

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/contract/codec.h"

namespace orvel::contract::testing {

using Kind = DecodeErrorKind;

// One input and how it must read: std::nullopt for success, else the failure's kind.
struct ReadCase {
  std::string json;
  std::optional<Kind> fails;
};

inline nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

// Reads every case from a parsed value and checks success or the failure's kind.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = from_value<T>(parse(c.json));
    if (!c.fails) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.fails) << got.error().message;
    }
  }
}

// Reads `input`, writes it as compact text (which must equal `text`, the declaration-order
// layout), and reads both that text and the value writer's output back into the same record.
template <class T>
void expect_round_trip(std::string_view input, std::string_view text) {
  SCOPED_TRACE(std::string(input));
  auto first = from_value<T>(parse(input));
  ASSERT_TRUE(first.has_value()) << first.error().message;
  auto written = to_text(*first);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, text);
  auto again = from_text<T>(*written);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(*again == *first);
  auto value = to_value(*first);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, parse(text));  // same keys and values, whatever their order
  auto from_written_value = from_value<T>(*value);
  ASSERT_TRUE(from_written_value.has_value()) << from_written_value.error().message;
  EXPECT_TRUE(*from_written_value == *first);
}

template <class T>
T read_ok(std::string_view input) {
  auto got = from_value<T>(parse(input));
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  return got.value_or(T{});
}

}  // namespace orvel::contract::testing
