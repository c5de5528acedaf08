// ics_raw.h: iCalendar content lines as read, before the invitation model: components with
// their properties and parameters, names in upper case; and the caps every reading keeps to.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvel::mail::ics {

inline constexpr std::size_t kMaxCalendarBytes = 1'048'576;
inline constexpr std::size_t kMaxNesting = 8;
inline constexpr std::size_t kMaxBeginLines = 2000;
inline constexpr std::size_t kMaxAttendees = 1000;
inline constexpr std::size_t kMaxObservances = 64;
inline constexpr std::size_t kMaxRuleDates = 1000;

struct RawParameter {
  std::string name;   // upper case
  std::string value;  // surrounding double quotes removed; empty without value
  bool operator==(const RawParameter&) const = default;
};

struct RawProperty {
  std::string name;  // upper case
  std::vector<RawParameter> parameters;
  std::string value;  // trimmed
  bool operator==(const RawProperty&) const = default;

  // The value of the first parameter of that name (upper case), if any.
  [[nodiscard]] const std::string* parameter(std::string_view name) const;
};

struct RawComponent {
  std::string name;  // upper case
  std::vector<RawProperty> properties;
  std::vector<RawComponent> children;
  bool operator==(const RawComponent&) const = default;

  // The first property of that name (upper case), or null.
  [[nodiscard]] const RawProperty* property(std::string_view name) const;
};

}  // namespace orvel::mail::ics
