// The columns that hold a local message id and follow a message through a clean resync:
// the clean parks them, re-attachment re-points them, in this order.
#pragma once

#include <string_view>

namespace orvel::runtime::resync {

struct MessageRef {
  std::string_view table;
  std::string_view column;
};

inline constexpr MessageRef kMessageRefs[] = {
    {"conversation_state", "track_message_id"},
    {"draft", "reply_to_message_id"},
    {"draft", "quote_ref_message_id"},
    {"assist_draft", "reply_to_message_id"},
    {"assist_draft_attempt", "message_id"},
    {"todo", "message_id"},
    {"knowledge_item", "source_message_id"},
    {"knowledge_source", "message_id"},
    {"language_feedback", "message_id"},
    {"track_label", "message_id"},
    {"view_decision", "message_id"},
    {"feedback", "message_id"},
    {"suggestion", "message_id"},
    {"flow_run", "message_id"},
};

}  // namespace orvel::runtime::resync
