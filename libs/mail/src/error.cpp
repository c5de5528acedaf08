/*
 * Maps an error code to fixed static text by using its numeric value as a table index.
 */
#include "orvel/mail/error.h"

#include <array>

namespace orvel::mail {

std::string_view message(MailError error) {
  // Order is the contract: value 4 yields "invalid address", so entries must follow the
  // enumerators' values.
  static constexpr std::array<std::string_view, 12> kTexts = {
      "input exceeds size limit",
      "not a parseable message",
      "header injection refused",
      "invalid header name",
      "invalid address",
      "invalid message id",
      "no recipients",
      "message serialisation failed",
      "invalid calendar data",
      "no event to reply to",
      "attendee not invited",
      "unsupported package",
  };
  const auto index = static_cast<std::size_t>(error);
  // Values of 12 or more get the fallback instead of reading past the table.
  return index < kTexts.size() ? kTexts[index] : std::string_view("unknown mail error");
}

}  // namespace orvel::mail
