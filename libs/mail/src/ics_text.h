// Small readers shared by the calendar reader and the zone rules: splitting, trimming and
// the fixed-width date and clock fields of iCalendar values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/base/ascii.h"
#include "orvel/base/unicode_space.h"
#include "orvel/mail/civil_time.h"

namespace orvel::mail::ics_text {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Pieces between separators, empty pieces included.
std::vector<std::string_view> split(std::string_view text, char separator);

// Exactly 8 ASCII digits forming a valid date.
std::optional<tzrule::CivilDate> read_date(std::string_view text);

// At least 6 ASCII digits: hour 0..23, minute 0..59, second with 60..99 read as 59;
// anything after the sixth character is ignored.
std::optional<tzrule::CivilDateTime> read_clock(std::string_view text);

}  // namespace orvel::mail::ics_text
