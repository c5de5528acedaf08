// The contract tests' fixtures: small records, unions and enumerations that exercise each
// rule of the codec engine, and the table helpers of the record tests (read a case and
// expect a record or one kind of failure, round-trip a record through both writers).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"
#include "orvel/testing/expected.h"

namespace orvel::contract::fixtures {

enum class Color : std::uint8_t { kRed, kDarkBlue };
ORVEL_CONTRACT_TYPE(Color);

// A strict operation input with one key of each presence rule.
struct Probe {
  std::int64_t id = 0;
  std::optional<std::string> note;
  std::vector<std::string> tags;   // omitted when empty
  bool flag = true;                // defaulted to true
  wire::Patch<std::string> title;  // patch, keep by default
};
ORVEL_CONTRACT_TYPE(Probe);

// The same keys in a lenient record.
struct LooseProbe {
  std::int64_t id = 0;
  std::optional<std::string> note;
};
ORVEL_CONTRACT_TYPE(LooseProbe);

struct Widths {
  std::uint16_t small = 0;
  std::uint32_t medium = 0;
  std::uint64_t big = 0;
  std::int32_t signed32 = 0;
  std::uint8_t tiny = 0;
};
ORVEL_CONTRACT_TYPE(Widths);

// A label reference: a union nested inside another union's body.
namespace ref {
struct Id {
  ids::LabelId label_id;
  friend bool operator==(const Id&, const Id&) = default;
};
struct Name {
  std::string name;
  friend bool operator==(const Name&, const Name&) = default;
};
}  // namespace ref
using LabelRef = std::variant<ref::Id, ref::Name>;

// An action-like union tagged by "kind".
namespace act {
struct Archive {
  friend bool operator==(const Archive&, const Archive&) = default;
};
struct Snooze {
  wire::Ts until;
  std::optional<std::string> why;
  friend bool operator==(const Snooze&, const Snooze&) = default;
};
struct Label {
  LabelRef label;
  Color color = Color::kRed;
  wire::Patch<std::string> note;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Strict {
  std::int64_t n = 0;
  friend bool operator==(const Strict&, const Strict&) = default;
};
}  // namespace act
using Kind = std::variant<act::Archive, act::Snooze, act::Label, act::Strict>;

// An externally tagged union and an untagged one.
namespace ext {
struct Off {
  friend bool operator==(const Off&, const Off&) = default;
};
struct Text {
  std::string text;
  friend bool operator==(const Text&, const Text&) = default;
};
struct Span {
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const Span&, const Span&) = default;
};
}  // namespace ext
using ExtValue = std::variant<ext::Off, ext::Text, ext::Span>;
using Loose = std::variant<ext::Span, ext::Text>;

// Holds the unions so they can be read from an operation input.
struct Request {
  Kind kind;
  std::optional<std::vector<ids::AccountId>> account_ids;
};
ORVEL_CONTRACT_TYPE(Request);

struct Free {
  AnyValue value;
  std::map<std::string, std::int64_t> counts;
  double ratio = 0;
  float score = 0;
};
ORVEL_CONTRACT_TYPE(Free);

}  // namespace orvel::contract::fixtures

namespace orvel::contract {
template <>
struct TypeOf<fixtures::LabelRef> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<fixtures::Kind> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<fixtures::ExtValue> {
  static const TypeInfo& get();
};
template <>
struct TypeOf<fixtures::Loose> {
  static const TypeInfo& get();
};
}  // namespace orvel::contract

namespace orvel::contract {

// Failed reads and writes print their message in test output.
inline void PrintTo(const DecodeError& error, std::ostream* os) { *os << error.message; }
inline void PrintTo(const EncodeError& error, std::ostream* os) { *os << error.message; }

}  // namespace orvel::contract

namespace orvel::contract::testing {

using ::orvel::testing::ErrorIs;
using ::orvel::testing::IsOk;
using ::orvel::testing::IsOkAndHolds;
using Kind = DecodeErrorKind;

// The kind of a failed read, for ErrorIs.
inline auto KindIs(Kind kind) { return ::testing::Field(&DecodeError::kind, kind); }

inline nlohmann::json parse(std::string_view text) { return nlohmann::json::parse(text); }

// One input and how it must read: no error means it reads; otherwise the failure's kind,
// and `mentions` must appear in the failure's message.
struct ReadCase {
  std::string input;
  std::optional<Kind> error;
  std::string mentions = "";
};

// Reads every case as T from a parsed value and checks success or the failure.
template <class T>
void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = from_value<T>(parse(c.input));
    if (!c.error) {
      EXPECT_TRUE(got.has_value()) << got.error().message;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "read, but should have failed";
    EXPECT_EQ(got.error().kind, *c.error) << got.error().message;
    EXPECT_NE(got.error().message.find(c.mentions), std::string::npos) << got.error().message;
  }
}

// A row of a table that mixes record types: each row names its case and the type it is
// read as (`read_as<T>`).
using Reader = std::optional<DecodeError> (*)(const nlohmann::json&);

template <class T>
std::optional<DecodeError> read_as(const nlohmann::json& value) {
  auto read = from_value<T>(value);
  if (read) return std::nullopt;
  return read.error();
}

// The same, read from the value's compact text, for a table whose cases hold each key once.
template <class T>
std::optional<DecodeError> read_text_as(const nlohmann::json& value) {
  auto read = from_text<T>(value.dump());
  if (read) return std::nullopt;
  return read.error();
}

struct NamedReadCase {
  const char* name;
  Reader read;
  const char* input;
  std::optional<Kind> error;
  const char* mentions = "";
};

inline void expect_read(const NamedReadCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.input);
  auto err = c.read(parse(c.input));
  if (!c.error) {
    EXPECT_FALSE(err.has_value()) << err->message;
    return;
  }
  ASSERT_TRUE(err.has_value()) << "read, but should have failed";
  EXPECT_EQ(err->kind, *c.error) << err->message;
  EXPECT_NE(err->message.find(c.mentions), std::string::npos) << err->message;
}

// `input` is read as a parsed JSON value; `text` is the compact text the writer must give
// (declaration order).
struct RoundTripCase {
  std::string_view input;
  std::string_view text;
};

// Reads `input`, writes it as compact text (which must equal `text`), and reads both that
// text and the value writer's output back into the same record.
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
  // The value writer carries the same keys and values; only the key order differs.
  auto value = to_value(*first);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, parse(text));
  auto from_written_value = from_value<T>(*value);
  ASSERT_TRUE(from_written_value.has_value()) << from_written_value.error().message;
  EXPECT_TRUE(*from_written_value == *first);
}

template <class T>
void expect_round_trip(const RoundTripCase& c) {
  expect_round_trip<T>(c.input, c.text);
}

// The record that `input` reads as; a failed read fails the test.
template <class T>
T read_ok(std::string_view input) {
  auto got = from_value<T>(parse(input));
  EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message);
  return got.value_or(T{});
}

// The two reading paths of the engine: a parsed value and JSON text.
enum class Path { kValue, kText };

// The message of a failed read, or "ok: <text writer output>".
template <class T>
std::string outcome(Path path, std::string_view json_text) {
  std::expected<T, DecodeError> read;
  if (path == Path::kValue) {
    read = from_value<T>(nlohmann::json::parse(json_text));
  } else {
    read = from_text<T>(json_text);
  }
  if (!read) return read.error().message;
  auto text = to_text(*read);
  return text ? "ok: " + *text : "write failed";
}

}  // namespace orvel::contract::testing
