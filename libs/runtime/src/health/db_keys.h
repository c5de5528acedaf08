// Where this installation keeps its database keys, shared by the opening of the store and
// the restore of a copy.
#pragma once

#include <expected>
#include <memory>

#include "orvel/runtime/paths.h"
#include "orvel/runtime/start_error.h"
#include "orvel/store/key.h"

namespace orvel::runtime {

// The desktop Secret Service, else the owner-only key folder (release); the development
// secrets folder's "db" (development).
[[nodiscard]] std::expected<std::unique_ptr<store::KeyStore>, StartError> database_keys(
    const Paths& paths);

}  // namespace orvel::runtime
