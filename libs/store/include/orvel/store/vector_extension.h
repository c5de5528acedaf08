// The vector-search extension (vec0 virtual tables) made available to every database
// connection of the process. Call once before opening connections; later calls only
// report the first outcome.
//
//   if (auto r = orvel::store::register_vector_extension(); !r) log(r.error());
#pragma once

#include <expected>
#include <string>

namespace orvel::store {

// Loads the sqlite-vec shared object and registers it as an automatic extension, so
// each connection opened afterwards has vec0. The error text names the file or symbol
// that failed.
[[nodiscard]] std::expected<void, std::string> register_vector_extension();

// Path of the extension's shared object: $ORVEL_SQLITE_VEC, else next to the
// executable (vec0.so), else the build's pinned copy.
std::string vector_extension_path();

}  // namespace orvel::store
