// parsed_headers.h: the header fields of one message (the message itself or a nested one) as
// the reader gives them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvel/mail/mailbox.h"

namespace orvel::mail::mime {

struct ParsedHeaders {
  std::optional<std::int64_t> date_ms;
  std::vector<Mailbox> from;
  std::vector<Mailbox> sender;
  std::vector<Mailbox> to;
  std::vector<Mailbox> cc;
  std::vector<Mailbox> bcc;
  std::vector<Mailbox> reply_to;
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;
  std::vector<std::string> authentication_results;
  std::vector<std::string> dkim_signatures;
  std::optional<std::string> subject;
  std::optional<std::string> message_id;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::optional<std::string> auto_submitted;
  std::optional<std::string> precedence;
  std::optional<std::string> content_language;
  std::optional<std::string> send_id;

  friend bool operator==(const ParsedHeaders&, const ParsedHeaders&) = default;
};

}  // namespace orvel::mail::mime
