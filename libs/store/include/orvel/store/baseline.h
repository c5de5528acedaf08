// The schema: one declarative text (every area's top-level script joined in file-name
// order) that creates a new database at the latest version, a numbered migration chain
// that brings older databases forward, and the lineage hash that ties a file to this
// schema's history. Files too new, too old or of another lineage are refused unchanged.
//
//   auto status = baseline::status_with(conn, baseline::builtin_migrations());
//   auto applied = baseline::apply_with(conn, std::nullopt, migrations, schema_text);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orvel/store/error.h"

namespace orvel::store {

class Connection;

namespace baseline {

// Version 10 is the squashed baseline; chain entry i brings a database to 10 + i.
inline constexpr std::uint32_t kBaselineVersion = 10;

// The lineage hash stored as meta 'schema_hash' when a database is created.
inline constexpr std::string_view kLineageHash =
    "7d3f1c9a0b8e46d2a5c4f08e91b7d6a3c2e5f4a1908b7c6d5e4f3a2b1c0d9e8f";

struct Migration {
  std::string name;
  std::string sql;
};

struct Fresh {
  friend bool operator==(const Fresh&, const Fresh&) = default;
};
struct Current {
  friend bool operator==(const Current&, const Current&) = default;
};
struct Behind {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  friend bool operator==(const Behind&, const Behind&) = default;
};
struct Ahead {
  std::uint32_t db = 0;
  std::uint32_t app = 0;
  friend bool operator==(const Ahead&, const Ahead&) = default;
};
struct TooOld {
  std::uint32_t db = 0;
  std::uint32_t min = 0;
  friend bool operator==(const TooOld&, const TooOld&) = default;
};
struct Foreign {
  std::string stored;
  friend bool operator==(const Foreign&, const Foreign&) = default;
};

using SchemaStatus = std::variant<Fresh, Current, Behind, Ahead, TooOld, Foreign>;

// The built-in chain ("0010_baseline", "0011_calendar_order", "0012_ai_event_details").
const std::vector<Migration>& builtin_migrations();
// The built-in declarative text: every registered top-level script, each preceded by
// "-- >>> <file name>", joined in file-name order.
std::string_view declarative_schema();
// Joins (file name, text) scripts the same way; used to build the built-in text.
std::string join_scripts(std::span<const std::pair<std::string, std::string>> scripts);

// The latest version a chain reaches: 9 + its length (saturating).
std::uint32_t latest_version(std::span<const Migration> migrations);

// Reads the schema status; never changes the database.
[[nodiscard]] std::expected<SchemaStatus, StoreError> status_with(
    const Connection& conn, std::span<const Migration> migrations);

// Creates, leaves, or migrates the schema (to the latest version) and returns the status
// found first; refuses too new, too old and foreign files without changing them.
[[nodiscard]] std::expected<SchemaStatus, StoreError> apply_with(
    const Connection& conn, std::optional<std::string_view> device_id,
    std::span<const Migration> migrations, std::string_view schema);

// Whether the vector extension answers on this connection; when it does, the vector
// table script (if one is registered) is run. False means semantic search is unavailable.
[[nodiscard]] std::expected<bool, StoreError> ensure_runtime_vec(const Connection& conn);

}  // namespace baseline

namespace runtime_tables {

// Runs the registered scripts of tables created at every open, outside the declarative
// schema, in their fixed order. Every statement in them is conditional.
[[nodiscard]] std::expected<void, StoreError> ensure(const Connection& conn);

// The scripts ensure() runs, in order (file name under "runtime/", text).
std::span<const std::pair<std::string_view, std::string_view>> scripts();

}  // namespace runtime_tables

}  // namespace orvel::store
