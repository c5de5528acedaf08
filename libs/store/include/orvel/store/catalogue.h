// The schema catalogue: one entry per table, virtual table and view, with the script
// that creates it, its owner (the only writer), its kind, export class and the rule by
// which an account erase removes its rows.
//
//   const TableEntry* e = catalogue::find("message");
//   if (e && e->kind == TableKind::kTable && e->export_class == 0) export_table(e->name);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvel::store {

enum class TableKind : std::uint8_t {
  kTable = 0,         // declarative schema
  kFullText = 1,      // message_fts
  kVector = 2,        // embedding_vec
  kRuntimeTable = 3,  // created at open outside the declarative schema
  kView = 4,
};

enum class EraseKind : std::uint8_t {
  kAccount = 0,       // the account's own row
  kWithParent = 1,    // removed with its parent row (text: the parent table)
  kAccountRows = 2,   // the account's rows, selected as the text says
  kSwept = 3,         // swept when no longer referenced (text: when)
  kKept = 4,          // not account data
  kEraseJournal = 5,  // the erase journal itself
  kNoData = 6,        // views
};

struct EraseRule {
  EraseKind kind;
  std::string_view text;
};

struct TableEntry {
  std::string_view name;
  std::string_view script;    // "00_core.sql", ..., "runtime/llm_call_log.sql"
  std::string_view owner;     // work package, "WP-01"
  std::string_view library;   // "store", "sync", ...
  std::uint8_t kind;          // TableKind value
  std::uint8_t export_class;  // 0 to 4
  EraseRule erase;
};

namespace catalogue {

// Every entry, in the order of the scripts.
std::span<const TableEntry> entries();
// The entry of `name`, or nullptr.
const TableEntry* find(std::string_view name);

}  // namespace catalogue

}  // namespace orvel::store
