// The encrypted store of a benchmark. Any fixed key does; a store that does not open ends
// the run, as no measurement means anything without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "orvel/store/db.h"

namespace orvel::bench {

inline store::DbKey store_key() {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x5A ^ i);
  return store::DbKey(bytes);
}

// The store at `path` under store_key(), with the vector index only when asked.
inline store::DbOptions store_options(const std::filesystem::path& path, bool vector = false) {
  store::DbOptions options(path, store_key());
  options.vector = vector;
  return options;
}

inline store::Db open_store(store::DbOptions options) {
  auto opened = store::Db::open(std::move(options));
  if (!opened) throw std::runtime_error(opened.error().display());
  return std::move(*opened);
}

}  // namespace orvel::bench
