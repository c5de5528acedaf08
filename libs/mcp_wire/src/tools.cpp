/*
 * Builds the tools/list and tools/call requests and reads their answers. In a listing,
 * next_request and add_page take turns: add_page collects one page's tools and returns true while
 * the server names a further cursor, which next_request then sends. False means the listing is
 * complete, and a malformed page, too many pages or a repeated cursor is an error. The tool call
 * functions keep no state.
 */
#include "orvel/mcp_wire/tools.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace orvel::mcp_wire {

namespace {

using nlohmann::json;

std::expected<ListedTool, WireError> read_tool(const json& entry) {
  if (!entry.is_object()) return invalid_message("tool entry is not an object");
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return invalid_message("tool without a name");
  const auto schema = entry.find("inputSchema");
  if (schema == entry.end() || !schema->is_object())
    return invalid_message("tool without an input schema");
  ListedTool out{
      .name = name->get<std::string>(), .description = {}, .input_schema = AnyValue(*schema)};
  // A missing or null description leaves the text empty, unlike a missing name or schema, which
  // refuses the entry.
  if (const auto d = entry.find("description"); d != entry.end() && !d->is_null()) {
    if (!d->is_string()) return invalid_message("tool description is not a text");
    out.description = d->get<std::string>();
  }
  return out;
}

}  // namespace

Request ToolListing::next_request(RequestId id) const {
  Request out{.id = std::move(id), .method = std::string(kToolsListMethod), .params = std::nullopt};
  if (cursor_) out.params = AnyValue(json{{"cursor", *cursor_}});
  return out;
}

std::expected<bool, WireError> ToolListing::add_page(const AnyValue& result) {
  const json& r = result.json();
  if (!r.is_object()) return invalid_message("tools/list result is not an object");
  const auto tools = r.find("tools");
  if (tools == r.end() || !tools->is_array())
    return invalid_message("tools/list result without tools");
  // Held apart until the entries are read, so a page that fails leaves cursor_ as it was.
  std::optional<std::string> next;
  if (const auto c = r.find("nextCursor"); c != r.end() && !c->is_null()) {
    if (!c->is_string()) return invalid_message("next cursor is not a text");
    next = c->get<std::string>();
  }
  // One bad entry fails the page, but the tools read before it stay in tools_.
  for (const auto& entry : *tools) {
    auto tool = read_tool(entry);
    if (!tool) return std::unexpected(std::move(tool.error()));
    tools_.push_back(std::move(*tool));
  }
  ++pages_;
  cursor_ = std::move(next);
  if (!cursor_) return false;
  // Tested after the return for a last page, so a listing that ends exactly on page kMaxListPages
  // still succeeds.
  if (pages_ >= kMaxListPages) {
    return std::unexpected(WireError{WireErrorKind::kEndlessListing, "too many pages"});
  }
  // Cursors a, b, a fail on the third page, where insert finds the first one already held.
  if (!seen_cursors_.insert(*cursor_).second) {
    return std::unexpected(WireError{WireErrorKind::kEndlessListing, "cursor repeated"});
  }
  return true;
}

Request tools_call_request(RequestId id, std::string_view name, const AnyValue& arguments) {
  json params = {{"name", std::string(name)}, {"arguments", arguments.json()}};
  return Request{
      .id = std::move(id), .method = std::string(kToolsCallMethod), .params = AnyValue(params)};
}

ToolCallResult read_call_answer(const Response& answer) {
  const auto* result = std::get_if<AnyValue>(&answer.answer);
  // An error answer is still a definite outcome: the call failed, and outcome_unknown stays false.
  if (result == nullptr) return {.outcome_unknown = false, .is_error = true, .content = {}};
  const json& r = result->json();
  if (!r.is_object()) return ToolCallResult::lost();
  ToolCallResult out;
  if (const auto e = r.find("isError"); e != r.end() && !e->is_null()) {
    if (!e->is_boolean()) return ToolCallResult::lost();
    out.is_error = e->get<bool>();
  }
  // Structured content wins when both are present; if it is missing or null, the content array is
  // taken.
  if (const auto s = r.find("structuredContent"); s != r.end() && !s->is_null()) {
    out.content = AnyValue(*s);
  } else if (const auto c = r.find("content"); c != r.end() && c->is_array()) {
    out.content = AnyValue(*c);
  }
  return out;
}

}  // namespace orvel::mcp_wire
