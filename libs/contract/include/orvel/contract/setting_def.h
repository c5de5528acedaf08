#pragma once
// One row of the settings catalogue and the shapes of its values: what the rows, written
// as data, and the lookup over them share.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace orvel::contract::settings {

// The shape of a valid value.
enum class SettingKind : std::uint8_t {
  kBool,        // a JSON boolean
  kString,      // a JSON string
  kNumber,      // a finite number within min..max (whole unless the key takes fractions)
  kChoice,      // a JSON string equal to one of `allowed`
  kStringList,  // an array of non-empty strings
  kNumberList,  // a non-empty array of numbers, each 1..365
  kMap,         // a JSON object
  kRecord,      // a JSON object of one record type
  kRecordList,  // a JSON array of records of one type
};

// One row of the catalogue. All fields are constants that live for the whole run.
struct SettingDef {
  std::string_view key;           // dotted lower camel case, unique, case-sensitive
  std::string_view default_json;  // the default as JSON text
  SettingKind kind;
  // Choice rows: the values the key may take, in catalogue order. String rows: the
  // built-in values (only shortcuts.preset has any). Empty otherwise.
  std::span<const std::string_view> allowed;
  std::optional<double> min;   // inclusive; Number rows only (and every Number row)
  std::optional<double> max;   // inclusive; Number rows only (and every Number row)
  bool global;                 // may be set globally (every row)
  bool account;                // may be overridden per account
  bool contact;                // may be overridden per contact (no row)
  std::string_view consumers;  // ", "-separated readers, e.g. "UI, triage"
  std::uint8_t editor;         // presentation hint 0..11
  std::uint8_t section;        // presentation group 0..15

  // The default parsed as JSON. Never fails: a text that does not parse gives null.
  [[nodiscard]] nlohmann::json default_value() const;

  // Whether `value` has this row's kind and lies within its bounds and allowed values.
  // Per-key checks beyond that (address syntax, list lengths, map keys) are the settings
  // service's.
  [[nodiscard]] bool accepts(const nlohmann::json& value) const;

  // Whether a Number row takes fractions (only the two AI budget keys do).
  [[nodiscard]] bool takes_fractions() const;
};

}  // namespace orvel::contract::settings
