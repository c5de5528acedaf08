// The list of published contract types, registered by the files that declare them.
#include "orvel/contract/catalogue.h"

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <array>
#include <string>

#include "orvel/contract/schema.h"
#include "type_registration.h"

namespace orvel::contract {

// Built once, on first use, and const afterwards; the language makes that first call thread-safe.
// The order of registration is the order in which find() and schema_document() walk the types.
const Catalogue& catalogue() {
  static const Catalogue instance = [] {
    Catalogue c;
    register_engine_types(c);
    register_settings_patch_types(c);
    register_settings_value_types(c);
    register_triage_types(c);
    register_triage_op_types(c);
    register_body_fact_types(c);
    register_knowledge_types(c);
    register_flow_types(c);
    register_view_edit_types(c);
    register_common_types(c);
    register_people_types(c);
    register_mcp_types(c);
    register_query_types(c);
    register_calendar_types(c);
    register_action_types(c);
    register_document_types(c);
    register_compose_types(c);
    register_shell_types(c);
    register_runtime_op_types(c);
    return c;
  }();
  return instance;
}

// ---------------------------------------------------------------------------------------------

void Catalogue::add(const TypeInfo& type) {
  // Types are told apart by address, not by name, so registering one again keeps its first place,
  // while two types sharing a name both stay.
  for (const TypeInfo* t : types_) {
    if (t == &type) return;
  }
  // Only the pointer is stored, so a registered type must outlive the catalogue.
  types_.push_back(&type);
}

// Declared names win over definition names, and the first registered match wins. Only a miss pays
// for generating the schemas; null means neither kind of name matched.
const TypeInfo* Catalogue::find(std::string_view name) const {
  for (const TypeInfo* t : types_) {
    if (t->name == name) return t;
  }
  // Definition names that the schema document gave (Patch2, a renamed clash, ...).
  SchemaGenerator gen;
  // The same walk as in schema_document(), so that the generator hands out the same names here;
  // keep the two in step.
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
  return nlohmann::ordered_json{
      {"$schema", kSchemaDialect}, {"title", "orvel contract"}, {"$defs", gen.defs()}};
}

// SHA-256 over the compact dump, worked out once: 64 lowercase hex digits and a line feed. Entry
// order is part of the dumped text, so reordering definitions changes the hash too.
const std::string& contract_hash() {
  static const std::string hash = [] {
    const std::string text = catalogue().schema_document().dump();
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
      // High half first, so the byte 0xA7 becomes "a7".
      out += kHex[digest[i] >> 4];
      out += kHex[digest[i] & 15];
    }
    out += '\n';
    return out;
  }();
  return hash;
}

}  // namespace orvel::contract
