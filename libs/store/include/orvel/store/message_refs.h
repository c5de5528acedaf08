// Every column outside a message's own rows that holds a local message id, in one list.
// Trimming an account keeps the messages these columns name; a clean resync parks the
// columns marked to follow it and re-points them at the re-fetched copies, in this order.
// A store test compares the list with the schema, so a new column cannot be missed.
#pragma once

#include <string_view>

namespace orvel::store {

struct MessageRef {
  std::string_view table;
  std::string_view column;
  bool follows_resync;  // re-pointed at the same message once a clean resync fetches it again
};

inline constexpr MessageRef kMessageRefs[] = {
    {"conversation_state", "track_message_id", true},
    {"draft", "reply_to_message_id", true},
    {"draft", "quote_ref_message_id", true},
    {"assist_draft", "reply_to_message_id", true},
    {"assist_draft_attempt", "message_id", true},
    {"todo", "message_id", true},
    {"knowledge_item", "source_message_id", true},
    {"knowledge_source", "message_id", true},
    {"language_feedback", "message_id", true},
    {"track_label", "message_id", true},
    {"view_decision", "message_id", true},
    {"feedback", "message_id", true},
    {"suggestion", "message_id", true},
    {"flow_run", "message_id", true},
    {"label_intent", "message_id", false},
    {"translation", "message_id", false},
    {"digest_item", "message_id", false},
    {"llm_call_ref", "message_id", false},
    {"calendar_ai_event_source", "message_id", false},
};

}  // namespace orvel::store
