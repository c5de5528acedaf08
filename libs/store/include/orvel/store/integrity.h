// The integrity pass's reads: every page of the database read through the engine (so each is
// decrypted and its authentication code checked) in short slices, each slice one read
// transaction on a reader connection, and the tables and indexes that hold a damaged page
// named by walking their b-trees. The pass itself (when, how fast) is the runtime's.
//
//   std::optional<std::int64_t> damaged;
//   auto next = integrity::read_pages(conn, 1, integrity::kSlicePages, damaged);
//   if (!next && damaged) name(integrity::holds_pages(conn, object, {*damaged}));
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "orvel/store/connection.h"
#include "orvel/store/error.h"

namespace orvel::store::detail {

// True for an engine result code that says a page could not be read or decoded:
// corruption, "not a database", or the out-of-memory answer the cipher layer gives every
// later page once one failed to decode.
bool damage_code(int code);

}  // namespace orvel::store::detail

namespace orvel::store::integrity {

// Pages one slice reads: 1 MiB at the default page size, a few milliseconds of decryption.
inline constexpr std::int64_t kSlicePages = 256;

// The pages of the main database as the connection's transaction sees them.
[[nodiscard]] std::expected<std::int64_t, StoreError> page_count(const Connection& conn);

// Reads the pages from `first` up to `first + count - 1`, none past the last page; gives the
// number of the page after the last one read (past the last page: the pass is done). A page
// the engine cannot read fails the call with the engine's error after `damaged` was set to
// its number; the connection that met it may be spoilt for later reads.
[[nodiscard]] std::expected<std::int64_t, StoreError> read_pages(
    const Connection& conn, std::int64_t first, std::int64_t count,
    std::optional<std::int64_t>& damaged);

// True for an error by which the engine says that a page could not be read or decoded.
[[nodiscard]] bool is_damage(const StoreError& error);

// One b-tree of the schema: the schema table itself, a table or an index.
struct BtreeObject {
  std::string name;
  std::string type;   // "table" or "index"
  std::string table;  // the table an index belongs to; the table's own name for a table
  bool operator==(const BtreeObject&) const = default;
};

// Every b-tree of the schema, the schema table first, then in the schema's order.
[[nodiscard]] std::expected<std::vector<BtreeObject>, StoreError> btree_objects(
    const Connection& conn);

// Walks every page of the b-tree `name` (overflow pages included): true when one of `pages`
// is among them. A walk that meets a page it cannot read fails with the engine's error,
// which says that this b-tree is damaged too.
[[nodiscard]] std::expected<bool, StoreError> holds_pages(const Connection& conn,
                                                          const std::string& name,
                                                          std::span<const std::int64_t> pages);

}  // namespace orvel::store::integrity
