// MailError: the one error code of the mail formats library. Each variant has a fixed
// message text that callers show or map to their own errors; the declaration order is the
// variant's code (0 to 11).
//
//   if (!built) return compose_error(orvel::mail::message(built.error()));
#pragma once

#include <cstdint>
#include <string_view>

namespace orvel::mail {

enum class MailError : std::uint8_t {
  kTooLarge,
  kUnparseable,
  kHeaderInjection,
  kInvalidHeaderName,
  kInvalidAddress,
  kInvalidMessageId,
  kNoRecipients,
  kSerialisation,
  kInvalidCalendar,
  kNoEventToReply,
  kAttendeeNotInvited,
  kUnsupportedPackage,
};

// The fixed message text of the variant, e.g. "invalid address".
[[nodiscard]] std::string_view message(MailError error);

}  // namespace orvel::mail
