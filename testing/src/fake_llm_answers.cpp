// The answers of the fake provider computed from each request, for the orvel-fake-llm
// program and the tests that run the real paths through it.
#include "orvel/testing/fake_llm_answers.h"

#include <algorithm>
#include <initializer_list>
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

// The text of the request's user turns (not the instructions): every string in them.
std::string user_text(const json& body) {
  std::string text;
  const auto collect = [&text](const json& value, const auto& self) -> void {
    if (value.is_string()) {
      text += value.get<std::string>();
      text += '\n';
    } else if (value.is_structured()) {
      for (const auto& item : value) self(item, self);
    }
  };
  for (const char* turns : {"messages", "input"}) {
    if (!body.contains(turns) || !body[turns].is_array()) continue;
    for (const auto& turn : body[turns]) {
      const std::string role = turn.is_object() ? turn.value("role", std::string()) : "";
      if (role != "system" && role != "developer") collect(turn, collect);
    }
  }
  return text;
}

// What the sorting request tells of the mail: the header line of its email block, one JSON
// object on a line of its own with "from" and "unsubscribeAvailable" among its keys.
struct Mail {
  json header = json::object();

  std::string field(const char* key) const {
    const auto it = header.find(key);
    return it != header.end() && it->is_string() ? base::ascii_lower(it->get<std::string>())
                                                 : std::string();
  }
  bool flag(const char* key) const {
    const auto it = header.find(key);
    return it != header.end() && it->is_boolean() && it->get<bool>();
  }
  // The part of the sender's address before the "@".
  std::string mailbox() const {
    const std::string from = field("from");
    return from.substr(0, from.find('@'));
  }
};

Mail mail_of(const json& body) {
  Mail mail;
  const std::string text = user_text(body);
  constexpr std::string_view kKey = "\"unsubscribeAvailable\":";
  for (std::size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    const auto begin = text.rfind('\n', at);
    const auto from = begin == std::string::npos ? 0 : begin + 1;
    const auto end = text.find('\n', at);
    auto header = json::parse(text.substr(from, end - from), nullptr, false);
    if (header.is_object() && header.contains("from")) {
      mail.header = std::move(header);
      break;
    }
  }
  return mail;
}

bool any_of_words(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return text.find(w) != text.npos; });
}

// Sorted the way a person would: bulk mail that offers a list and a way out, or comes from a
// newsletter or marketing address, is a promotion; bills and statements from a service are the
// paper trail; other mail from a machine is a notification; what a person wrote is for the
// owner.
json sorting_verdict(const json& body) {
  namespace triage = orvel::contract::types::triage;
  const Mail mail = mail_of(body);
  const std::string box = mail.mailbox();
  const std::string name = mail.field("fromName");
  const bool machine =
      mail.flag("automated") ||
      any_of_words(box, {"noreply", "no-reply", "notification", "alert", "notify", "mailer"});
  const bool bulk = !mail.field("list").empty() || mail.flag("unsubscribeAvailable") ||
                    any_of_words(box, {"news", "marketing", "promo", "offers", "deals"}) ||
                    any_of_words(name, {"newsletter"});
  const bool bill = any_of_words(box + " " + name, {"statement", "billing", "invoice", "receipt"});
  triage::LlmVerdict verdict;
  if (bulk) {
    verdict.categories.bullshit = {true, 0.9F, "A mailing"};
    verdict.suggested_action = {triage::SuggestedActionKind::kArchive, std::nullopt,
                                "Nothing to keep"};
    verdict.one_liner = std::string(kPromotionLine);
  } else if (machine && bill) {
    verdict.categories.paper_trail = {true, 0.85F, "A statement or bill"};
    verdict.one_liner = std::string(kNotificationLine);
  } else if (machine) {
    verdict.categories.notifications = {true, 0.85F, "An automated update"};
    verdict.one_liner = std::string(kNotificationLine);
  } else {
    verdict.categories.primary = {true, 0.8F, "Written to the owner"};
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

std::string sorted_category(const FakeAnswer& answer) {
  std::string input;
  for (const auto& piece : answer.tool_input) input += piece;
  const auto verdict = json::parse(input, nullptr, false);
  if (!verdict.is_object() || !verdict.contains("categories")) return {};
  for (const auto& [name, category] : verdict["categories"].items()) {
    if (category.is_object() && category.value("yes", false)) return name;
  }
  return {};
}

}  // namespace orvel::testing
