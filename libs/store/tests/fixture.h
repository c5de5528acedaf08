// Shared pieces of the store tests: a fixed key, open options for a temporary file, and
// small helpers that read a database directly.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"

namespace orvel::store::testing {

inline DbKey test_key(std::uint8_t seed = 0x11) {
  std::array<std::uint8_t, DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return DbKey(bytes);
}

inline DbOptions test_options(const std::filesystem::path& path, std::uint8_t seed = 0x11) {
  DbOptions options(path, test_key(seed));
  options.vector = false;
  options.readers = 2;
  return options;
}

inline std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A writer connection opened directly, for tests that shape a file before Db::open.
inline Connection raw_writer(const std::filesystem::path& path, std::uint8_t seed = 0x11) {
  auto conn = open_connection(path, test_key(seed), ConnectionRole::kWriter);
  EXPECT_TRUE(conn.has_value()) << conn.error().display();
  return std::move(*conn);
}

inline std::int64_t count(const Connection& conn, const std::string& sql) {
  auto n = conn.query_int64(sql);
  EXPECT_TRUE(n.has_value()) << n.error().display();
  return n && *n ? **n : -1;
}

}  // namespace orvel::store::testing
