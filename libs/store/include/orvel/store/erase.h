// The store's share of erasing one account, run inside the erase's write transaction
// after every subsystem's erase hook: delete_account_rows marks what other accounts will
// see differently, gives back the account's blob references, deletes its full-text and
// vector rows (no cascade reaches them) and the account row; sweep then deletes what the
// erase left without an owner.
//
//   db.write([&](WriteTx& tx) -> std::expected<void, StoreError> {
//     ORVEL_TRY(auto rows, erase::delete_account_rows(tx, account, tx.context().vector_ready));
//     ORVEL_TRY(auto swept, erase::sweep(tx));
//     ...
//   });
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "orvel/store/error.h"
#include "orvel/store/sql_value.h"

namespace orvel::store {

class Connection;
class WriteTx;

struct EraseCounts {
  // delete_account_rows
  std::uint64_t fts_rows = 0;
  std::uint64_t vectors = 0;
  std::uint64_t accounts = 0;
  // sweep
  std::uint64_t blobs = 0;
  std::uint64_t participants = 0;
  std::uint64_t logical_messages = 0;
  std::uint64_t context_groups = 0;
  std::uint64_t digests = 0;
  std::uint64_t knowledge_entities = 0;
  friend bool operator==(const EraseCounts&, const EraseCounts&) = default;
};

namespace erase {

using orvel::store::EraseCounts;

// `vectors`: whether embedding_vec exists (the store's vector_ready); without it the
// vector table is not touched.
[[nodiscard]] std::expected<EraseCounts, StoreError> delete_account_rows(WriteTx& tx,
                                                                         std::int64_t account_id,
                                                                         bool vectors);
// Unreferenced blobs, logical messages and participants, then the sweeps the areas
// register with their schema (empty digests, orphaned knowledge entities), then context
// groups, in that order. On the connection of the erase's write transaction.
[[nodiscard]] std::expected<EraseCounts, StoreError> sweep(const Connection& conn);
[[nodiscard]] std::expected<EraseCounts, StoreError> sweep(WriteTx& tx);

// An area's registered sweep: its script's name ("50_digests.sql"), its one DELETE, and
// the count its deleted rows go to (none for a name that names no count).
struct SweepPart {
  std::string_view script;
  std::string_view sql;
  std::uint64_t EraseCounts::*count = nullptr;
};
// Every registered sweep, in the order the sweep runs them.
[[nodiscard]] std::vector<SweepPart> sweep_parts();

// The conditions the areas set for a row of the shared `table` ("participant",
// "context_group") to be unused: each line of their scripts named "<NN>_<table>.sql", in
// file-name order. A row goes only when it meets the store's own conditions and these.
[[nodiscard]] std::vector<std::string_view> unused_conditions(std::string_view table);

// Deletes, children before parents and one statement per table, the rows that the
// schema's cascading foreign keys would delete with the rows of `table` matching `where`
// (an SQL condition over that table, its one parameter ?1 bound to `bound`); the matching
// rows themselves stay. Deleting them afterwards then finds no dependents left, which is
// far cheaper than the row-by-row cascade. Edges are read from the schema at each call, so
// tables created at run time are included.
[[nodiscard]] std::expected<std::uint64_t, StoreError> delete_dependents(const Connection& conn,
                                                                         std::string_view table,
                                                                         std::string_view where,
                                                                         const SqlValue& bound);

// Tables whose row ids must never be handed out twice. The database gives a new row one
// more than the largest id present, so erasing the account that held the largest ids
// would reuse them; the erase keeps the largest id it removes as the table's floor.
// Embedding records also raise their floor with every new record (a memory copy of the
// vectors tells new records by id), so no deletion ever frees an id.
enum class IdTable : std::uint8_t { kMessage, kConversation, kAttachment, kEmbeddingRecord };
// The meta key of the table's floor.
[[nodiscard]] std::string id_floor_key(IdTable table);
// The id for a new row of `table`: one more than the largest present or ever erased.
[[nodiscard]] std::expected<std::int64_t, StoreError> next_row_id(const Connection& conn,
                                                                  IdTable table);

}  // namespace erase
}  // namespace orvel::store
