// catalogue.h: the list of every published contract type, for the schema and codec tools
// and for tests that walk all types. Each file of records registers its own types.
//
//   for (const TypeInfo* t : contract::catalogue().types()) { ... }
//   const TypeInfo* t = contract::catalogue().find("ApiError");
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "orvel/contract/codec.h"

namespace orvel::contract {

class Catalogue {
 public:
  // Registers a type (record, enumeration, union, identifier, operation input, ...).
  void add(const TypeInfo& type);
  template <class T>
  void add() {
    add(type_of<T>());
  }

  const std::vector<const TypeInfo*>& types() const { return types_; }
  // By contract name, or by the definition name the schema document gave it ("Patch2").
  const TypeInfo* find(std::string_view name) const;
  // One document: "$schema", "title" and every published type under "$defs".
  nlohmann::ordered_json schema_document() const;

 private:
  std::vector<const TypeInfo*> types_;
};

const Catalogue& catalogue();

// The digest of the contract between front end and core: SHA-256 of the schema document,
// 64 lower-case hexadecimal digits and a line feed. Fixed for a build.
const std::string& contract_hash();

}  // namespace orvel::contract
