// build: outgoing messages as RFC 5322 bytes with MIME structure, and the checks that
// decide whether the texts of an outgoing mail may go into a message.
//
// build() validates first, then writes a fixed header order, the multipart structure for
// text, HTML, inline images, calendar data and attachments, boundaries derived from the
// Message-ID and the Date from the record: the same record always gives the same bytes.
//
//   OutgoingMessage out{.from = {"me@example.com", "Me"}, .to = {{"you@example.org"}}, ...};
//   if (auto ok = build::validate_for_send(out); !ok) return ok.error();
//   auto bytes = build::build(out);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvel/mail/error.h"
#include "orvel/mail/mailbox.h"

namespace orvel::mail::build {

// A file or inline image: `name` is the file name of an attachment, or the content id
// (without angle brackets) of an inline image.
struct OutAttachment {
  std::string name;
  std::string content_type;  // type/subtype, no parameters
  std::string data;          // raw bytes, unencoded
};

struct OutCalendar {
  std::string method;
  std::string ics;
};

struct OutgoingMessage {
  Mailbox from;
  std::optional<Mailbox> sender;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::vector<Mailbox> bcc;
  std::vector<Mailbox> reply_to;
  std::string subject;
  std::string message_id;  // without angle brackets
  std::optional<std::string> in_reply_to;
  std::vector<std::string> references;
  std::vector<std::pair<std::string, std::string>> headers;  // extra fields, in order
  std::optional<std::string> text;
  std::optional<std::string> html;
  std::vector<OutAttachment> inline_images;
  std::optional<OutCalendar> calendar;
  std::vector<OutAttachment> attachments;
  std::int64_t date_ms = 0;
  std::int32_t utc_offset_secs = 0;  // east of UTC
};

// The message bytes (CRLF line ends), or the first failing validation rule, or
// kSerialisation. Runs validate(), not validate_for_send().
[[nodiscard]] std::expected<std::string, MailError> build(const OutgoingMessage& message);

// "<unique text, letters digits - . _ only>.orvel@<sender domain, lower case>".
[[nodiscard]] std::string message_id(std::string_view unique, std::string_view sender_address);

// "Fri, 1 Mar 2024 05:00:00 -0500"; nothing when the instant or the offset is out of range or
// the offset is not a whole number of minutes.
[[nodiscard]] std::optional<std::string> rfc5322_date(std::int64_t epoch_ms,
                                                      std::int64_t offset_secs);
// The UTC form of the whole seconds, "Fri, 31 Dec 9999 23:59:59 +0000", for every instant
// whose year has four digits (rfc5322_date keeps a day's margin for the offset); nothing
// for any other, which no Date header can carry.
[[nodiscard]] std::optional<std::string> utc_date(std::int64_t epoch_ms);

// The system time zone's offset from UTC at that instant, in seconds; 0 when unknown.
[[nodiscard]] std::int32_t system_offset_secs(std::int64_t epoch_ms);

// Quoted-printable (RFC 2045) with CRLF line ends and lines of at most 76 characters.
[[nodiscard]] std::string quoted_printable(std::string_view text);

// Header text a reader takes back unchanged: the text itself when it is ASCII and holds no
// "=?" (which a reader takes for the start of an encoded word), else RFC 2047 base64 words
// of UTF-8, each within 75 characters, on folded lines.
[[nodiscard]] std::string header_text(std::string_view text);

// Validation: each returns the first failing rule's error.
using Validation = std::expected<void, MailError>;
[[nodiscard]] Validation validate(const OutgoingMessage& message);
// validate(), then kNoRecipients when To, Cc and Bcc are all empty.
[[nodiscard]] Validation validate_for_send(const OutgoingMessage& message);
[[nodiscard]] Validation validate_address(std::string_view address);
// A message id written without angle brackets.
[[nodiscard]] Validation validate_message_id(std::string_view id);
[[nodiscard]] Validation validate_header_name(std::string_view name);
[[nodiscard]] Validation validate_header_value(std::string_view value);

}  // namespace orvel::mail::build
