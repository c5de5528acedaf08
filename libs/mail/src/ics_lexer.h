// The iCalendar reader under the invitation model: line unfolding, the nesting pre-check
// and content lines read into components.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orvel/mail/error.h"
#include "orvel/mail/ics_raw.h"

namespace orvel::mail::ics_lexer {

// Removes every line break (CRLF or LF) followed by one space or tab, then turns CRLF
// into LF.
std::string unfold(std::string_view text);

// Counts BEGIN lines and their depth; false when deeper than 8 or more than 2000.
bool nesting_ok(std::string_view unfolded);

// Reads unfolded text into its first VCALENDAR component; values are kept untrimmed.
std::expected<ics::RawComponent, MailError> read(std::string_view unfolded);

}  // namespace orvel::mail::ics_lexer
