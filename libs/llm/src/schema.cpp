// The two rewrites of a task's output schema into what providers accept. Both share the
// reference inlining with answer validation; they differ only in how optional and nullable
// properties are expressed.
#include <nlohmann/json.hpp>

#include <algorithm>

#include "orvel/llm/schema.h"

namespace orvel::llm::schema {
namespace {

using nlohmann::json;

std::unexpected<SchemaError> fail(SchemaErrorKind kind, std::string keyword = {}) {
  return std::unexpected(SchemaError{kind, std::move(keyword)});
}

std::string unescape_segment(std::string segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    if (segment[i] == '~' && i + 1 < segment.size() && segment[i + 1] == '1') {
      out += '/';
      ++i;
    } else {
      out += segment[i];
    }
  }
  std::string final;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '~' && i + 1 < out.size() && out[i + 1] == '0') {
      final += '~';
      ++i;
    } else {
      final += out[i];
    }
  }
  return final;
}

std::expected<const json*, SchemaError> resolve(const json& root, std::string_view ref) {
  if (ref.size() < 2 || !ref.starts_with("#/")) return fail(SchemaErrorKind::kBadRef);
  std::string_view rest = ref.substr(2);
  const json* node = &root;
  while (true) {
    const auto slash = rest.find('/');
    const std::string name = unescape_segment(std::string(rest.substr(0, slash)));
    if (!node->is_object()) return fail(SchemaErrorKind::kBadRef);
    const auto it = node->find(name);
    if (it == node->end()) return fail(SchemaErrorKind::kBadRef);
    node = &*it;
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return node;
}

bool is_map_of_schemas(std::string_view key) {
  return key == "properties" || key == "patternProperties" || key == "$defs" ||
         key == "definitions";
}

bool dropped_keyword(std::string_view key) {
  static constexpr std::string_view kDropped[] = {"$id",
                                                  "$schema",
                                                  "$defs",
                                                  "definitions",
                                                  "title",
                                                  "default",
                                                  "examples",
                                                  "format",
                                                  "pattern",
                                                  "minimum",
                                                  "maximum",
                                                  "exclusiveMinimum",
                                                  "exclusiveMaximum",
                                                  "multipleOf",
                                                  "minLength",
                                                  "maxLength",
                                                  "minItems",
                                                  "maxItems",
                                                  "uniqueItems",
                                                  "minProperties",
                                                  "maxProperties",
                                                  "readOnly",
                                                  "writeOnly",
                                                  "deprecated"};
  return std::find(std::begin(kDropped), std::end(kDropped), key) != std::end(kDropped);
}

// Removes null from a copy of a property's schema; tells whether a rule applied.
bool strip_null(json& copy) {
  if (!copy.is_object()) return false;
  if (auto type = copy.find("type"); type != copy.end() && type->is_array()) {
    const bool has_null =
        std::any_of(type->begin(), type->end(), [](const json& t) { return t == "null"; });
    if (has_null) {
      json rest = json::array();
      for (const auto& t : *type) {
        if (!(t.is_string() && t == "null")) rest.push_back(t);
      }
      copy["type"] = rest.size() == 1 ? rest[0] : rest;
      if (auto en = copy.find("enum"); en != copy.end() && en->is_array()) {
        json kept = json::array();
        for (const auto& v : *en) {
          if (!v.is_null()) kept.push_back(v);
        }
        *en = std::move(kept);
      }
      return true;
    }
  }
  for (const char* key : {"anyOf", "oneOf"}) {
    const auto list = copy.find(key);
    if (list == copy.end() || !list->is_array()) continue;
    if (!std::any_of(list->begin(), list->end(), is_null_schema)) continue;
    json rest = json::array();
    for (const auto& member : *list) {
      if (!is_null_schema(member)) rest.push_back(member);
    }
    if (rest.size() == 1) {
      json single = rest[0];
      if (single.is_object()) {
        for (const auto& [name, value] : copy.items()) {
          if (name != key && !single.contains(name)) single[name] = value;
        }
      }
      copy = std::move(single);
    } else {
      (*list) = std::move(rest);
    }
    return true;
  }
  return false;
}

json reshape_each(const json& value, bool all_required) {
  if (value.is_boolean()) return value;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(reshape(e, all_required));
    return out;
  }
  return reshape(value, all_required);
}

void reshape_properties(const json& schema, json& out, bool all_required) {
  const json& properties = schema["properties"];
  std::vector<std::string> required_names;
  if (const auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& name : *req) {
      if (name.is_string()) required_names.push_back(name.get<std::string>());
    }
  }
  auto is_required = [&](const std::string& name) {
    return std::find(required_names.begin(), required_names.end(), name) != required_names.end();
  };
  json new_properties = json::object();
  json new_required = json::array();
  for (const auto& [name, subschema] : properties.items()) {
    json copy = subschema;
    const bool was_nullable = strip_null(copy);
    json result = reshape(copy, all_required);
    const bool required = is_required(name);
    if (all_required) {
      new_required.push_back(name);
      if (was_nullable || !required) result = make_nullable(result);
    } else if (was_nullable && required) {
      result = make_nullable(result);
    }
    new_properties[name] = std::move(result);
  }
  if (!all_required) {
    for (const auto& name : required_names) {
      if (properties.contains(name)) new_required.push_back(name);
    }
  }
  out["properties"] = std::move(new_properties);
  out["required"] = std::move(new_required);
  out["additionalProperties"] = false;
}

std::expected<json, SchemaError> rewrite(const json& schema, bool all_required) {
  auto inlined = inline_refs(schema, schema, 0);
  if (!inlined) return std::unexpected(inlined.error());
  if (auto checked = check_root(*inlined); !checked) return std::unexpected(checked.error());
  return reshape(*inlined, all_required);
}

}  // namespace

std::expected<json, SchemaError> inline_refs(const json& root, const json& node, unsigned depth) {
  if (depth > kMaxDepth) return fail(SchemaErrorKind::kTooDeep);
  if (node.is_array()) {
    json out = json::array();
    for (const auto& e : node) {
      auto inlined = inline_refs(root, e, depth + 1);
      if (!inlined) return inlined;
      out.push_back(std::move(*inlined));
    }
    return out;
  }
  if (!node.is_object()) return node;
  if (const auto ref = node.find("$ref"); ref != node.end() && ref->is_string()) {
    auto target = resolve(root, ref->get_ref<const std::string&>());
    if (!target) return std::unexpected(target.error());
    auto inlined = inline_refs(root, **target, depth + 1);
    if (!inlined) return inlined;
    if (!inlined->is_object()) return inlined;
    for (const auto& [name, value] : node.items()) {
      if (name == "$ref") continue;
      auto member = inline_refs(root, value, depth + 1);
      if (!member) return member;
      (*inlined)[name] = std::move(*member);
    }
    return inlined;
  }
  json out = json::object();
  for (const auto& [name, value] : node.items()) {
    if (name == "$defs" || name == "definitions") continue;
    auto member = inline_refs(root, value, depth + 1);
    if (!member) return member;
    out[name] = std::move(*member);
  }
  return out;
}

bool uses_pattern(const json& schema) {
  if (schema.is_array()) {
    return std::any_of(schema.begin(), schema.end(), [](const json& e) { return uses_pattern(e); });
  }
  if (!schema.is_object()) return false;
  for (const auto& [name, value] : schema.items()) {
    if (name == "pattern" && value.is_string()) return true;
    if (is_map_of_schemas(name) && value.is_object()) {
      for (const auto& [_, sub] : value.items()) {
        if (uses_pattern(sub)) return true;
      }
    } else if (uses_pattern(value)) {
      return true;
    }
  }
  return false;
}

std::expected<void, SchemaError> check_root(const json& schema) {
  if (uses_pattern(schema)) return fail(SchemaErrorKind::kUnsupported, "pattern");
  if (!schema.is_object()) return fail(SchemaErrorKind::kNotObjectSchema);
  const auto type = schema.find("type");
  const bool object_type = type != schema.end() && type->is_string() && *type == "object";
  if (!object_type && !schema.contains("properties")) {
    return fail(SchemaErrorKind::kNotObjectSchema);
  }
  return {};
}

json reshape(const json& schema, bool all_required) {
  if (!schema.is_object()) return schema;
  json out = json::object();
  for (const auto& [name, value] : schema.items()) {
    if (dropped_keyword(name) || name == "properties") continue;
    if (name == "anyOf" || name == "oneOf") {
      json list = json::array();
      if (value.is_array()) {
        for (const auto& e : value) list.push_back(reshape(e, all_required));
      }
      out["anyOf"] = std::move(list);
    } else if (name == "allOf" || name == "items" || name == "not" ||
               name == "additionalProperties") {
      out[name] = reshape_each(value, all_required);
    } else {
      out[name] = value;
    }
  }
  if (const auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    reshape_properties(schema, out, all_required);
  } else if (const auto type = out.find("type"); type != out.end() && type->is_string() &&
                                                 *type == "object" &&
                                                 !out.contains("additionalProperties")) {
    out["additionalProperties"] = false;
    out["properties"] = json::object();
  }
  return out;
}

json make_nullable(const json& schema) {
  return json{{"anyOf", json::array({schema, json{{"type", "null"}}})}};
}

std::expected<json, SchemaError> for_openai(const json& schema) { return rewrite(schema, true); }

std::expected<json, SchemaError> for_anthropic(const json& schema) {
  return rewrite(schema, false);
}

}  // namespace orvel::llm::schema
