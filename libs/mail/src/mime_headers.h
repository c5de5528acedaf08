// Header extraction for mime: the fields of one message (root or nested) as ParsedHeaders.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "mime_tree.h"
#include "orvel/mail/parsed_headers.h"

namespace orvel::mail::mime::detail {

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int zone_hours = 0, zone_minutes = 0;
  bool west = false;
};

// Reads an RFC 5322 date-time leniently (obsolete zone names and two-digit years included).
std::optional<DateTime> parse_date_time(std::string_view value);

// The instant of a Date field value as UTC epoch milliseconds, by the validation and
// military-zone rules of the reader.
std::optional<std::int64_t> date_ms(std::string_view raw_value);

ParsedHeaders extract_headers(const Tree& tree, const Message& message);
// Only `from` and `subject`, read as extract_headers reads them; every other field empty.
ParsedHeaders extract_sender_and_subject(const Tree& tree, const Message& message);

}  // namespace orvel::mail::mime::detail
