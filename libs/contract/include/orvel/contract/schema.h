// schema.h: JSON Schema (draft 2020-12) of contract types. Named types go once under
// "$defs" and are referred to as {"$ref": "#/$defs/Name"}; a second type with a name
// already taken gets the name followed by 2, 3, ... (Patch, Patch2, ...).
//
//   auto schema = contract::root_schema<DraftCreateInput>();   // "$schema", "title", "$defs"
//   contract::SchemaGenerator gen;                              // several types, shared defs
//   auto ref = gen.subschema(contract::type_of<wire::Ts>());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/codec.h"

namespace orvel::contract {

inline constexpr const char* kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

class SchemaGenerator {
 public:
  SchemaGenerator();
  ~SchemaGenerator();
  SchemaGenerator(const SchemaGenerator&) = delete;
  SchemaGenerator& operator=(const SchemaGenerator&) = delete;

  // The schema of one use of the type: a reference for named types, else inline.
  nlohmann::ordered_json subschema(const TypeInfo& type);
  // The type's own schema, never a reference (the body of a root schema).
  nlohmann::ordered_json inline_schema(const TypeInfo& type);
  // Every named definition met so far.
  const nlohmann::ordered_json& defs() const;
  // Definition names and their types, in the order met.
  const std::vector<std::pair<std::string, const TypeInfo*>>& named() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

namespace detail {
nlohmann::ordered_json root_schema(const TypeInfo& type);
}

// The root schema of an operation input (or any type): "$schema", "title", the type's own
// keywords and "$defs". Needs <nlohmann/json.hpp> where it is instantiated.
template <class T, class Json = nlohmann::ordered_json>
Json root_schema() {
  return detail::root_schema(type_of<T>());
}

}  // namespace orvel::contract
