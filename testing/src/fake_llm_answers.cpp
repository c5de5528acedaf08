// The answers of the fake provider computed from each request, for the orvel-fake-llm
// program and the tests that run the real paths through it.
#include "orvel/testing/fake_llm_answers.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "orvel/base/ascii.h"
#include "orvel/contract/codec.h"
#include "orvel/contract/types/triage.h"

namespace orvel::testing {
namespace {

using nlohmann::json;

struct Tool {
  std::string name;
  json schema;
};

// The tool the request asks for (the forced one, else the first with a schema), in any of
// the three providers' shapes.
std::optional<Tool> requested_tool(const json& body) {
  if (!body.is_object() || !body.contains("tools") || !body["tools"].is_array()) {
    return std::nullopt;
  }
  std::optional<std::string> forced;
  if (const auto choice = body.find("tool_choice"); choice != body.end() && choice->is_object()) {
    if (choice->contains("name") && (*choice)["name"].is_string()) {
      forced = (*choice)["name"].get<std::string>();
    } else if (choice->contains("function") && (*choice)["function"].is_object()) {
      forced = (*choice)["function"].value("name", std::string());
    }
  }
  std::optional<Tool> first;
  for (const auto& entry : body["tools"]) {
    if (!entry.is_object()) continue;
    const json& function =
        entry.contains("function") && entry["function"].is_object() ? entry["function"] : entry;
    const std::string name = function.value("name", std::string());
    json schema;
    for (const char* key : {"input_schema", "parameters"}) {
      if (function.contains(key)) schema = function[key];
    }
    if (name.empty() || !schema.is_object()) continue;  // a server tool such as web search
    if (forced && name == *forced) return Tool{name, schema};
    if (!first) first = Tool{name, schema};
  }
  return first;
}

// The smallest value `schema` admits: the first of an enum, null where null is allowed, the
// required items and properties only, the lowest number, a short text.
json smallest(const json& schema, const json& root, int depth = 0) {
  if (!schema.is_object() || depth > 32) return nullptr;
  if (schema.contains("$ref") && schema["$ref"].is_string()) {
    std::string ref = schema["$ref"].get<std::string>();
    if (ref.starts_with("#/")) {
      const json::json_pointer at(ref.substr(1));
      if (root.contains(at)) return smallest(root[at], root, depth + 1);
    }
    return nullptr;
  }
  if (schema.contains("const")) return schema["const"];
  if (schema.contains("enum") && schema["enum"].is_array() && !schema["enum"].empty()) {
    return schema["enum"][0];
  }
  for (const char* any : {"anyOf", "oneOf"}) {
    if (schema.contains(any) && schema[any].is_array() && !schema[any].empty()) {
      for (const auto& option : schema[any]) {
        if (option.is_object() && option.value("type", json()) == "null") return nullptr;
      }
      return smallest(schema[any][0], root, depth + 1);
    }
  }
  json type = schema.value("type", json());
  if (type.is_array()) {
    if (std::ranges::find(type, json("null")) != type.end()) return nullptr;
    type = type.empty() ? json() : type[0];
  }
  if (type == "object" || (type.is_null() && schema.contains("properties"))) {
    json out = json::object();
    const json properties = schema.value("properties", json::object());
    for (const auto& name : schema.value("required", json::array())) {
      if (!name.is_string()) continue;
      const auto key = name.get<std::string>();
      out[key] = smallest(properties.value(key, json::object()), root, depth + 1);
    }
    return out;
  }
  if (type == "array") {
    json out = json::array();
    const auto count = schema.value("minItems", 0);
    for (int i = 0; i < count; ++i) {
      out.push_back(smallest(schema.value("items", json::object()), root, depth + 1));
    }
    return out;
  }
  if (type == "integer" || type == "number") return schema.value("minimum", 0);
  if (type == "boolean") return false;
  if (type == "string") {
    std::string text = "orvel-fake-llm";
    const auto most = schema.value("maxLength", text.size());
    text.resize(std::min(text.size(), most), ' ');
    if (const auto least = schema.value("minLength", std::size_t{0}); text.size() < least) {
      text.resize(least, '.');
    }
    return text;
  }
  return nullptr;
}

// Whether the mail in the request (its user turns, not the instructions) holds `word`.
bool mentions(const json& body, std::string_view word) {
  std::string text;
  for (const char* turns : {"messages", "input"}) {
    if (!body.contains(turns) || !body[turns].is_array()) continue;
    for (const auto& turn : body[turns]) {
      const std::string role = turn.is_object() ? turn.value("role", std::string()) : "";
      if (role != "system" && role != "developer") text += turn.dump();
    }
  }
  return base::ascii_lower(text).find(word) != std::string::npos;
}

json sorting_verdict(const json& body) {
  namespace triage = orvel::contract::types::triage;
  triage::LlmVerdict verdict;
  if (mentions(body, "unsubscribe") || mentions(body, "newsletter")) {
    verdict.categories.bullshit = {true, 0.9F, "A mailing"};
    verdict.suggested_action = {triage::SuggestedActionKind::kArchive, std::nullopt,
                                "Nothing to keep"};
    verdict.one_liner = std::string(kPromotionLine);
  } else {
    verdict.categories.primary = {true, 0.8F, "Written to the owner"};
    verdict.one_liner = "A message for you (sorted by orvel-fake-llm).";
  }
  auto value = orvel::contract::to_value(verdict);
  return value ? *value : json::object();
}

}  // namespace

FakeAnswer computed_answer(const nlohmann::json& body) {
  const auto tool = requested_tool(body);
  if (!tool) return FakeAnswer{.text = {"This answer ", "comes from ", "orvel-fake-llm."}};
  const json input =
      tool->name == kSortingTool ? sorting_verdict(body) : smallest(tool->schema, tool->schema);
  return FakeAnswer{.tool = tool->name, .tool_input = {input.dump()}};
}

}  // namespace orvel::testing
