// Machine-written mail: the iTIP REPLY that answers an invitation by mail and the plain
// request to a list's unsubscribe address. Single part, base64 body, "Auto-Submitted:
// auto-replied"; every header value is checked so that nothing from a payload can add a
// header or an address.
//
//   auto raw = mime::itip_reply(headers, reply);   // VALIDATION_FAILED on an unsafe value
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/actions/result.h"
#include "orvel/contract/error.h"

namespace orvel::actions::mime {

struct ReplyHeaders {
  std::string from;
  std::string to;
  std::string subject;
  std::string message_id_local;
  std::optional<std::string> from_name;
  std::int64_t date = 0;
  std::optional<std::string> in_reply_to;
};

struct ItipReply {
  std::string uid;
  std::string summary;
  std::string organizer;  // without "mailto:"
  std::string attendee;
  std::string partstat;  // "ACCEPTED", "DECLINED" or "TENTATIVE"
  std::int64_t sequence = 0;
  std::optional<std::string> recurrence_id;
  std::int64_t dtstamp = 0;
};

[[nodiscard]] Result<std::string> itip_reply(const ReplyHeaders& headers, const ItipReply& reply);
// The header block with the two content lines of a base64 text/plain body.
[[nodiscard]] Result<std::string> plain(const ReplyHeaders& headers);
// The body in base64 lines of 76 characters, no line break after the last.
[[nodiscard]] std::string body_text(std::string_view text);

}  // namespace orvel::actions::mime
