// One live message of a thread detail: people, labels, body facts, authentication,
// attachments, extractions, classification, AI bar, security flags and badges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db.h"
#include "orvel/query/threads.h"

namespace orvel::query::message_view {

// The message columns the detail reads.
struct MessageRow {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::optional<std::int64_t> from_participant;
  std::optional<std::string> from_name;
  std::int64_t sent_at = 0;
  std::optional<std::string> subject;
  std::optional<std::string> snippet;
  bool is_outgoing = false;
  std::optional<std::string> list_id;
  std::optional<std::string> list_unsubscribe;
  std::optional<std::string> list_unsubscribe_post;
  std::optional<std::string> auth_json;
  std::optional<std::string> lang;
  std::string body_state;
  std::optional<std::string> rfc_message_id;
  std::optional<std::string> in_reply_to;
  bool has_attachments = false;
};

struct Context {
  const ThreadRow& thread;
  const core::time::TimeZone& tz;
  std::int64_t now = 0;
};

// The view of one message; `anchor` marks the message the thread's AI chip belongs to.
[[nodiscard]] db::StoreResult<MessageView> build(const store::Connection& conn,
                                                 const MessageRow& row, bool anchor,
                                                 const Context& context);

}  // namespace orvel::query::message_view
