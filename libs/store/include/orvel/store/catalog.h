// The schema catalogue: one entry per table, virtual table and view, with the script
// that creates it, its owner (the only writer), its kind, export class and the rule by
// which an account erase removes its rows.
//
//   const TableEntry* e = catalog::find("message");
//   if (e && e->kind == TableKind::Table && e->export_class == 0) export_table(e->name);
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvel::store {

enum class TableKind : std::uint8_t {
  Table = 0,         // declarative schema
  FullText = 1,      // message_fts
  Vector = 2,        // embedding_vec
  RuntimeTable = 3,  // created at open outside the declarative schema
  View = 4,
};

enum class EraseKind : std::uint8_t {
  Account = 0,       // the account's own row
  WithParent = 1,    // removed with its parent row (text: the parent table)
  AccountRows = 2,   // the account's rows, selected as the text says
  Swept = 3,         // swept when no longer referenced (text: when)
  Kept = 4,          // not account data
  EraseJournal = 5,  // the erase journal itself
  NoData = 6,        // views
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

namespace catalog {

// Every entry, in the order of the scripts.
std::span<const TableEntry> entries();
// The entry of `name`, or nullptr.
const TableEntry* find(std::string_view name);

}  // namespace catalog

}  // namespace orvel::store
