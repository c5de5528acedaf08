#include "provider_common.h"

#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/llm/schema.h"

namespace orvel::llm::detail {

json read_peer(std::string_view text) {
  auto read = contract::parse_json(text);
  if (!read) return json(json::value_t::discarded);
  return std::move(*read);
}

std::optional<json> parse_event_data(std::string_view data) {
  // White space of any kind may follow the value; the JSON reader itself allows only ASCII.
  json value = read_peer(base::trim_unicode_space_end(data));
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string event_kind(const json& data, const SseEvent& event) {
  if (auto type = text_of(data, "type")) return *type;
  return event.event;
}

const json* member(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::uint64_t count_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  return v != nullptr && v->is_number_unsigned() ? v->get<std::uint64_t>() : 0;
}

std::uint64_t usage_count(const json& object, std::string_view key, bool& unreadable) {
  const json* v = member(object, key);
  if (v == nullptr || v->is_null()) return 0;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // nlohmann reads a non-negative integer as unsigned, so what remains cannot be a count.
  unreadable = true;
  return 0;
}

std::optional<std::string> text_of(const json& object, std::string_view key) {
  const json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::expected<std::string, LlmError> encode(const json& body) {
  try {
    std::string out;
    out.reserve(128);
    out = body.dump();
    return out;
  } catch (const json::exception&) {
    return std::unexpected(LlmError::invalid_output("encode"));
  }
}

std::expected<void, LlmError> check_text(const std::string& text, bool truncated, Task task) {
  if (text.empty()) return std::unexpected(LlmError::invalid_output("empty response"));
  if (truncated && is_cacheable(task)) {
    return std::unexpected(LlmError::invalid_output("output truncated"));
  }
  return {};
}

std::expected<std::shared_ptr<const json>, LlmError> structured_answer(
    bool truncated, const std::optional<std::string>& tool_name, std::string_view arguments,
    const LlmRequest& request, bool empty_is_object, bool drop_nulls) {
  if (truncated) return std::unexpected(LlmError::invalid_output("output truncated"));
  if (!tool_name) return std::unexpected(LlmError::invalid_output("no tool call"));
  if (*tool_name != request.output->tool) {
    return std::unexpected(LlmError::invalid_output("wrong tool"));
  }
  std::string_view text = arguments;
  if (empty_is_object && base::trim_unicode_space(text).empty()) text = "{}";
  // The model's answer is text from outside: a key it repeats at any depth would leave the
  // readers one of two meanings, so the answer does not read.
  auto read = contract::from_outside_text<contract::AnyValue>(text);
  if (!read) return std::unexpected(LlmError::invalid_output("tool json"));
  json value = std::move(read->json());
  static const json kNoSchema = json::object();
  const json& schema = request.output->schema ? *request.output->schema : kNoSchema;
  if (drop_nulls) schema::drop_optional_nulls(schema, value);
  if (auto checked = check_structured(schema, value, request.task); !checked) {
    return std::unexpected(checked.error());
  }
  return std::make_shared<const json>(std::move(value));
}

}  // namespace orvel::llm::detail
