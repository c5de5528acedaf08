// The list of published contract types: one registration function per family.
#include "orvel/contract/catalogue.h"

#include <nlohmann/json.hpp>

#include "orvel/contract/schema.h"

namespace orvel::contract {

// Each family defines its function beside its types and adds its call below.
void register_engine_types(Catalogue& catalogue);
void register_settings_types(Catalogue& catalogue);
void register_triage_flow_types(Catalogue& catalogue);
void register_records_a_types(Catalogue& catalogue);
void register_action_compose_types(Catalogue& catalogue);

const Catalogue& catalogue() {
  static const Catalogue instance = [] {
    Catalogue c;
    register_engine_types(c);
    register_settings_types(c);
    register_triage_flow_types(c);
    register_records_a_types(c);
    register_action_compose_types(c);
    return c;
  }();
  return instance;
}

// ---------------------------------------------------------------------------------------------

void Catalogue::add(const TypeInfo& type) {
  for (const TypeInfo* t : types_) {
    if (t == &type) return;
  }
  types_.push_back(&type);
}

const TypeInfo* Catalogue::find(std::string_view name) const {
  for (const TypeInfo* t : types_) {
    if (t->name == name) return t;
  }
  // Definition names that the schema document gave (Patch2, a renamed clash, ...).
  SchemaGenerator gen;
  for (const TypeInfo* t : types_) {
    if (t->published) gen.subschema(*t);
  }
  for (const auto& [def, t] : gen.named()) {
    if (def == name) return t;
  }
  return nullptr;
}

nlohmann::ordered_json Catalogue::schema_document() const {
  SchemaGenerator gen;
  for (const TypeInfo* t : types_) {
    if (t->published) gen.subschema(*t);
  }
  return nlohmann::ordered_json{{"$schema", kSchemaDialect},
                                {"title", "orvel contract"},
                                {"$defs", gen.defs()}};
}

}  // namespace orvel::contract
