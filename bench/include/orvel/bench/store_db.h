// The encrypted store of a benchmark. Any fixed key does; a store that does not open ends
// the run, as no measurement means anything without one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "orvel/store/connection.h"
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

// One read transaction running `body(connection)`; a false answer or a store error ends the
// run.
template <class F>
void read_or_throw(store::Db& db, F&& body) {
  auto r = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    if (!body(c)) throw std::runtime_error("read failed");
    return {};
  });
  if (!r) throw std::runtime_error(r.error().display());
}

}  // namespace orvel::bench
