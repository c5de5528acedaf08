// Small records, unions and enumerations that exercise each rule of the codec engine,
// plus helpers that read a JSON text through each of the three paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/contract/codec.h"
#include "orvel/contract/enums.h"
#include "orvel/contract/ids.h"
#include "orvel/contract/wire.h"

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

namespace orvel::contract::testing {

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
