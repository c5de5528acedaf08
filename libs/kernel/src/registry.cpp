/*
 * Keeps operations by name, each with its handler, spec and input type. A duplicate name ends the
 * process on plain insertion, while the conditional form keeps the first entry and returns false.
 */
#include "orvel/kernel/registry.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace orvel::kernel {

void Registry::insert(OpSpec spec, OpHandler handler, const contract::TypeInfo* input) {
  if (entries_.contains(spec.name)) {
    // Only start-up wiring can get here, never user input.
    std::fprintf(stderr, "op %s registered twice\n", spec.name.c_str());
    std::abort();
  }
  // Copied first, since spec itself is moved into the entry in the same call.
  auto name = spec.name;
  entries_.emplace(std::move(name), OpEntry{std::move(handler), std::move(spec), input});
}

bool Registry::insert_if_absent(OpSpec spec, OpHandler handler, const contract::TypeInfo* input) {
  if (entries_.contains(spec.name)) return false;
  insert(std::move(spec), std::move(handler), input);
  return true;
}

const OpEntry* Registry::find(std::string_view name) const {
  auto found = entries_.find(name);
  return found == entries_.end() ? nullptr : &found->second;
}

}  // namespace orvel::kernel
