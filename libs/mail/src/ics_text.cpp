/*
 * Cuts text at a separator and reads the fixed-width date and clock fields of calendar values,
 * refusing a field when one of its characters is not a digit.
 */
#include "ics_text.h"

namespace orvel::mail::ics_text {
namespace {

// Has no overflow check, as callers pass two or four characters, so at most 9999.
std::optional<int> digits(std::string_view text) {
  int value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

// The pieces are views, so the text must outlive them. There is always at least one: "a,,b" gives
// three pieces and an empty text gives one empty piece.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = text.find(separator, begin);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(begin));
      return out;
    }
    out.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

std::optional<tzrule::CivilDate> read_date(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const auto year = digits(text.substr(0, 4));
  const auto month = digits(text.substr(4, 2));
  const auto day = digits(text.substr(6, 2));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1) return std::nullopt;
  const tzrule::CivilDate date{*year, static_cast<std::uint8_t>(*month),
                               static_cast<std::uint8_t>(*day)};
  // Settles what the range test above leaves open, such as the 31st of a shorter month.
  if (!core::time::is_valid(date)) return std::nullopt;
  return date;
}

std::optional<tzrule::CivilDateTime> read_clock(std::string_view text) {
  if (text.size() < 6) return std::nullopt;
  const auto hour = digits(text.substr(0, 2));
  const auto minute = digits(text.substr(2, 2));
  const auto second = digits(text.substr(4, 2));
  if (!hour || !minute || !second || *hour > 23 || *minute > 59) return std::nullopt;
  // The date keeps its default and is for the caller to fill in.
  tzrule::CivilDateTime out;
  out.hour = static_cast<std::uint8_t>(*hour);
  out.minute = static_cast<std::uint8_t>(*minute);
  // "235960" becomes 23:59:59.
  out.second = static_cast<std::uint8_t>(*second > 59 ? 59 : *second);
  return out;
}

}  // namespace orvel::mail::ics_text
