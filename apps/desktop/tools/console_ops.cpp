// Build tool: writes the operation console's table as a script the page loads. It lists every
// operation of the runtime's registry that the main window may call, with the JSON Schema of
// the contract type its input is read as (the schema builder orvel-schemas prints with) and a
// small input that the type's reader accepts.
//   orvel-console-ops OUT.js
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "orvel/contract/schema.h"
#include "orvel/kernel/caller.h"
#include "orvel/kernel/registry.h"
#include "orvel/runtime/wiring.h"

namespace {

using Json = nlohmann::ordered_json;
using namespace orvel;

constexpr std::string_view kRefPrefix = "#/$defs/";
constexpr const char* kUuid = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

// How an example fills the values its schema leaves open.
struct Fill {
  bool words = true;  // strings "example" rather than empty
};

Json example(const Json& schema, const Json& defs, const Fill& fill, int depth);

Json example_of_type(const std::string& type, const Json& schema, const Json& defs,
                     const Fill& fill, int depth) {
  if (type == "null") return nullptr;
  if (type == "boolean") return false;
  if (type == "integer" || type == "number") {
    if (schema.contains("minimum")) return schema["minimum"];
    return 0;
  }
  if (type == "string") {
    if (schema.value("format", "") == "uuid") return kUuid;
    return fill.words ? "example" : "";
  }
  if (type == "array") {
    Json out = Json::array();
    const std::size_t n = schema.value("minItems", std::size_t{0});
    for (std::size_t i = 0; i < n && schema.contains("items"); ++i) {
      out.push_back(example(schema["items"], defs, fill, depth + 1));
    }
    return out;
  }
  Json out = Json::object();
  if (schema.contains("required") && schema.contains("properties")) {
    for (const auto& key : schema["required"]) {
      const auto name = key.get<std::string>();
      if (schema["properties"].contains(name)) {
        out[name] = example(schema["properties"][name], defs, fill, depth + 1);
      }
    }
  }
  return out;
}

// The smallest value the schema describes: required members only, the first of every choice.
Json example(const Json& schema, const Json& defs, const Fill& fill, int depth) {
  if (depth > 32 || !schema.is_object()) return nullptr;
  if (schema.contains("const")) return schema["const"];
  if (schema.contains("enum") && !schema["enum"].empty()) return schema["enum"][0];
  if (schema.contains("$ref")) {
    const auto ref = schema["$ref"].get<std::string>();
    if (!ref.starts_with(kRefPrefix)) return nullptr;
    const auto name = ref.substr(kRefPrefix.size());
    if (!defs.contains(name)) return nullptr;
    return example(defs[name], defs, fill, depth + 1);
  }
  for (const char* choice : {"oneOf", "anyOf"}) {
    if (schema.contains(choice) && !schema[choice].empty()) {
      // A branch that is only null says nothing to try; the next one does.
      for (const auto& branch : schema[choice]) {
        if (branch.value("type", "") != "null") return example(branch, defs, fill, depth + 1);
      }
      return nullptr;
    }
  }
  if (!schema.contains("type")) return Json::object();
  const Json& type = schema["type"];
  if (type.is_string()) return example_of_type(type.get<std::string>(), schema, defs, fill, depth);
  if (type.is_array()) {
    for (const auto& t : type) {
      if (t != "null") return example_of_type(t.get<std::string>(), schema, defs, fill, depth);
    }
  }
  return nullptr;
}

// Whether the contract reader of the type accepts the value.
bool reads(const contract::TypeInfo& type, const Json& value) {
  contract::DynamicValue out(type);
  return !contract::detail::read_value(type, nlohmann::json::parse(value.dump()), out.get());
}

// The value the reader writes for a value of the type as it is first made.
std::optional<Json> made(const contract::TypeInfo& type) {
  contract::DynamicValue value(type);
  nlohmann::json out;
  if (contract::detail::write_value(type, value.get(), out)) return std::nullopt;
  return Json::parse(out.dump());
}

const char* kind_text(kernel::OpKind kind) {
  switch (kind) {
    case kernel::OpKind::kQuery:
      return "query";
    case kernel::OpKind::kCommand:
      return "command";
    case kernel::OpKind::kStream:
      return "stream";
  }
  return "query";
}

const char* scope_text(kernel::Scope scope) {
  static constexpr const char* kNames[] = {"read", "draft", "organize", "send", "admin"};
  const auto at = static_cast<std::size_t>(scope);
  return at < std::size(kNames) ? kNames[at] : "read";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvel-console-ops OUT.js\n");
    return 2;
  }
  kernel::Registry registry;
  runtime::wiring::register_all(registry);
  const kernel::Caller main_window = kernel::Caller::ui("main");

  Json ops = Json::array();
  int failures = 0;
  for (const auto& [name, entry] : registry.entries()) {
    if (!main_window.authorize(entry.spec)) continue;
    if (!entry.input) {
      std::fprintf(stderr, "orvel-console-ops: %s: no contract type for its input\n", name.c_str());
      ++failures;
      continue;
    }
    Json schema = contract::detail::root_schema(*entry.input);
    const Json defs = schema.value("$defs", Json::object());
    std::optional<Json> chosen;
    for (const Fill fill : {Fill{true}, Fill{false}}) {
      Json candidate = example(schema, defs, fill, 0);
      if (reads(*entry.input, candidate)) {
        chosen = std::move(candidate);
        break;
      }
    }
    if (!chosen) {
      if (auto first = made(*entry.input); first && reads(*entry.input, *first)) chosen = first;
    }
    if (!chosen) {
      std::fprintf(stderr, "orvel-console-ops: %s: no example the reader accepts\n", name.c_str());
      ++failures;
      continue;
    }
    Json op = {{"name", name},
               {"kind", kind_text(entry.spec.kind)},
               {"scope", scope_text(entry.spec.scope)},
               {"description", entry.spec.description},
               {"input", entry.input->name},
               {"schema", std::move(schema)},
               {"example", std::move(*chosen)}};
    if (entry.spec.mcp) op["mcpTool"] = entry.spec.mcp->tool;
    ops.push_back(std::move(op));
  }
  std::ofstream out(argv[1], std::ios::binary);
  out << "// Generated by orvel-console-ops: the operations the main window may call.\n"
         "globalThis.orvelOps = "
      << ops.dump() << ";\n";
  if (!out) return 1;
  return failures == 0 ? 0 : 1;
}
