// mime: reading raw RFC 5322 messages into owned records within fixed limits.
//
// parse() gives the headers, bodies, attachments, inline images, calendar parts and nested
// messages; parse_headers() reads the header block only; part_bytes() gives the
// transfer-decoded body of one part, addressed by the flat part number parse() reported.
//
//   auto msg = mime::parse(raw, mime::MimeLimits{});
//   if (msg && !msg->body.htmls.empty()) render(msg->body.htmls.front());
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/mail/error.h"
#include "orvel/mail/mime_limits.h"
#include "orvel/mail/parsed_headers.h"

namespace orvel::mail::mime {

struct Attachment {
  std::string content_type;
  std::optional<std::string> filename;
  std::optional<std::string> content_id;
  std::uint64_t size = 0;
  std::uint32_t part = 0;
  bool is_inline = false;  // shown in the body flow rather than attached
  bool is_message = false;

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

struct InlinePart {
  std::string content_id;
  std::string content_type;
  std::uint64_t size = 0;
  std::uint32_t part = 0;

  friend bool operator==(const InlinePart&, const InlinePart&) = default;
};

struct CalendarPart {
  std::string text;
  std::optional<std::string> method;
  std::uint32_t part = 0;

  friend bool operator==(const CalendarPart&, const CalendarPart&) = default;
};

struct MessageBody {
  std::vector<std::string> texts;
  std::vector<std::string> htmls;
  std::vector<Attachment> attachments;
  std::vector<InlinePart> inline_images;  // referenced from the HTML by cid:
  std::vector<CalendarPart> calendars;

  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

struct NestedMessage {
  ParsedHeaders headers;
  MessageBody body;
  std::optional<std::uint32_t> part;  // the part that carries this message
};

struct ParsedMessage {
  ParsedHeaders headers;
  MessageBody body;
  std::vector<NestedMessage> nested;  // every message nested at any depth, in part order
  std::uint32_t part_count = 0;
  bool malformed = false;  // some part carries a problem mark
  bool truncated = false;  // a limit stopped the reading somewhere
};

// The whole message. kTooLarge above max_bytes (inclusive limit), kUnparseable when the
// bytes hold no message; everything inside degrades to empty or absent values instead.
[[nodiscard]] std::expected<ParsedMessage, MailError> parse(std::string_view raw,
                                                            const MimeLimits& limits);

// What parse() reads into the headers of the message itself (nested messages always get
// every field): all of them, or only `from` and `subject` for a caller that keeps its own
// reading of the rest.
enum class TopHeaders : std::uint8_t { kAll, kSenderAndSubject };
[[nodiscard]] std::expected<ParsedMessage, MailError> parse(std::string_view raw,
                                                            const MimeLimits& limits,
                                                            TopHeaders top);

// The header block only: no bodies, no nested messages.
[[nodiscard]] std::expected<ParsedHeaders, MailError> parse_headers(std::string_view raw,
                                                                    const MimeLimits& limits);

// The transfer-decoded body of part `part` (no charset conversion), a fresh copy; absent
// when the message is too large or unreadable, or the number is not below the part count.
[[nodiscard]] std::optional<std::string> part_bytes(std::string_view raw, std::uint32_t part,
                                                    const MimeLimits& limits);

}  // namespace orvel::mail::mime
