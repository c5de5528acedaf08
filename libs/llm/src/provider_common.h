// What the provider clients share: reading event data, counts and texts of JSON members,
// the request of a client, and the checks that turn a folded answer into the response.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "orvel/llm/records.h"
#include "orvel/llm/sse.h"
#include "orvel/llm/transport.h"

namespace orvel::llm::detail {

using nlohmann::json;

// A provider's answer as JSON (white space may trail); a discarded value when it does not
// read. It is the peer's own text, not an input of ours: a key given twice keeps its last
// value, as every reader of JSON here does.
json read_peer(std::string_view text);
// The event's data as read_peer reads it, or none.
std::optional<json> parse_event_data(std::string_view data);
// The data's "type" text when it has one, else the event name.
std::string event_kind(const json& data, const SseEvent& event);
// A member's unsigned integer, 0 when absent or of another kind.
std::uint64_t count_of(const json& object, std::string_view key);
// A token count of a usage report: 0 when absent or null. A value that does not read as an
// unsigned 64-bit integer (a fraction, a negative or overlarge number, text) gives 0 and sets
// `unreadable`: the call is then charged its reservation, never nothing.
std::uint64_t usage_count(const json& object, std::string_view key, bool& unreadable);
// A member's text, when it is one.
std::optional<std::string> text_of(const json& object, std::string_view key);
// The member when the value is an object that has it, else null.
const json* member(const json& object, std::string_view key);

// The JSON body text of a request; InvalidOutput("encode") when it cannot be written.
std::expected<std::string, LlmError> encode(const json& body);

// A free-text answer: empty fails; a truncated answer fails for the cacheable tasks.
std::expected<void, LlmError> check_text(const std::string& text, bool truncated, Task task);
// The structured answer of the output tool: truncation, tool presence and name, JSON, then
// the schema check (optional nulls dropped first for the OpenAI-style providers).
std::expected<std::shared_ptr<const json>, LlmError> structured_answer(
    bool truncated, const std::optional<std::string>& tool_name, std::string_view arguments,
    const LlmRequest& request, bool empty_is_object, bool drop_nulls);

}  // namespace orvel::llm::detail
