// The schema catalogue: complete, unique, and consistent with the declarative schema.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "../fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/catalogue.h"
#include "orvel/store/message_refs.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;

TEST(Catalogue, CountsByKindAndUniqueNames) {
  auto entries = catalogue::entries();
  EXPECT_EQ(entries.size(), 102u);
  std::set<std::string_view> names;
  std::map<std::uint8_t, int> by_kind;
  for (const auto& e : entries) {
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    ++by_kind[e.kind];
    EXPECT_LE(e.export_class, 4) << e.name;
    if (e.erase.kind == EraseKind::kWithParent) {
      EXPECT_NE(catalogue::find(e.erase.text), nullptr) << e.name;
    }
  }
  EXPECT_EQ(by_kind[1], 1);
  EXPECT_EQ(by_kind[2], 1);
  EXPECT_EQ(by_kind[3], 7);
  EXPECT_EQ(by_kind[4], 4);
}

TEST(Catalogue, SpotChecks) {
  struct Case {
    std::string_view name, script, owner, library;
    std::uint8_t kind, export_class;
    EraseKind erase;
    std::string_view erase_text;
  };
  const Case cases[] = {
      {"meta", "00_core.sql", "WP-01", "store", 0, 3, EraseKind::kKept, ""},
      {"message_fts", "10_sync.sql", "WP-10", "sync", 1, 2, EraseKind::kAccountRows,
       "rowid = message.id of the account's messages"},
      {"embedding_vec", "runtime/embedding_vec.sql", "WP-13", "query", 2, 2,
       EraseKind::kAccountRows, "rowid = embedding_record.id of the account"},
      {"mcp_client", "75_mcp.sql", "WP-18", "mcp", 0, 4, EraseKind::kAccountRows,
       "accounts_json / send_allowlist_json: remove the account"},
      {"blob_chunk", "00_core.sql", "WP-01", "store", 0, 1, EraseKind::kWithParent, "blob"},
      {"v_sender", "99_views.sql", "WP-01", "store", 4, 2, EraseKind::kNoData, ""},
      {"erase_job", "00_core.sql", "WP-19", "runtime", 0, 3, EraseKind::kEraseJournal, ""},
      {"view_decision", "runtime/views_learning.sql", "WP-14", "triage", 3, 3,
       EraseKind::kAccountRows, "account_id"},
  };
  for (const auto& c : cases) {
    const TableEntry* e = catalogue::find(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->script, c.script) << c.name;
    EXPECT_EQ(e->owner, c.owner) << c.name;
    EXPECT_EQ(e->library, c.library) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name;
    EXPECT_EQ(e->export_class, c.export_class) << c.name;
    EXPECT_EQ(e->erase.kind, c.erase) << c.name;
    EXPECT_EQ(e->erase.text, c.erase_text) << c.name;
  }
  EXPECT_EQ(catalogue::find("no_such_table"), nullptr);
}

// Every table the built-in declarative schema creates is in the catalogue under the
// script that creates it, so no area can add a table without an entry.
TEST(Catalogue, CoversEveryTableOfTheBuiltInSchema) {
  orvel::testing::TempDir dir;
  auto db = Db::open(testing::test_options(dir.path() / "orvel.db"));
  ASSERT_THAT(db, IsOk());
  auto names =
      db->read([](const Connection& c) -> std::expected<std::vector<std::string>, StoreError> {
        ORVEL_TRY(
            auto st,
            c.prepare(
                "SELECT name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
                "'sqlite\\_%' ESCAPE '\\'"));
        std::vector<std::string> out;
        while (st.step().value_or(false)) out.push_back(st.column_text(0));
        return out;
      });
  ASSERT_TRUE(names);
  for (const auto& name : *names) {
    // Shadow tables of virtual tables are named after them and are not catalogued.
    if (name.starts_with("message_fts_") || name.starts_with("embedding_vec_")) continue;
    const TableEntry* e = catalogue::find(name);
    ASSERT_NE(e, nullptr) << name;
  }
}

// Every integer column that names a local message, by its name or by a foreign key, is in
// the message reference list, unless its rows are the message's own (deleted with it by
// the key's cascade). A column missing from the list would lose its message to a trim and
// its link to a clean resync.
TEST(Catalogue, MessageReferenceListCoversTheSchema) {
  // Columns that hold a message id yet need no entry.
  const std::set<std::pair<std::string, std::string>> not_references = {
      // Derived vectors: a clean resync drops them and they are rebuilt from the mail, so
      // they neither keep a message from a trim nor follow one.
      {"embedding_record", "message_id"},
  };
  orvel::testing::TempDir dir;
  auto db = Db::open(testing::test_options(dir.path() / "orvel.db"));
  ASSERT_THAT(db, IsOk());
  using Column = std::pair<std::string, std::string>;
  struct Found {
    std::set<Column> referencing;  // must be listed
    std::set<Column> owned;        // cascade with the message
  };
  auto found = db->read([](const Connection& c) -> std::expected<Found, StoreError> {
    Found out;
    ORVEL_TRY(auto tables, c.prepare("SELECT name FROM sqlite_master WHERE type = 'table' AND "
                                     "name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"));
    std::vector<std::string> names;
    while (tables.step().value_or(false)) names.push_back(tables.column_text(0));
    for (const auto& table : names) {
      if (table == "message") continue;
      ORVEL_TRY(auto keys, c.prepare("SELECT \"from\", on_delete FROM pragma_foreign_key_list(?1) "
                                     "WHERE \"table\" = 'message'"));
      ORVEL_TRY_VOID(keys.bind(1, table));
      std::map<std::string, std::string> keyed;
      while (keys.step().value_or(false)) keyed[keys.column_text(0)] = keys.column_text(1);
      ORVEL_TRY(auto cols, c.prepare("SELECT name, upper(type) FROM pragma_table_info(?1)"));
      ORVEL_TRY_VOID(cols.bind(1, table));
      while (cols.step().value_or(false)) {
        const std::string name = cols.column_text(0);
        const bool named = name == "message_id" || name.ends_with("_message_id");
        const auto key = keyed.find(name);
        if (key == keyed.end() && !(named && cols.column_text(1) == "INTEGER")) continue;
        if (key != keyed.end() && key->second == "CASCADE") {
          out.owned.insert({table, name});
        } else {
          out.referencing.insert({table, name});
        }
      }
    }
    return out;
  });
  ASSERT_THAT(found, IsOk());
  std::set<Column> listed;
  for (const auto& ref : kMessageRefs) {
    EXPECT_TRUE(listed.insert({std::string(ref.table), std::string(ref.column)}).second)
        << "listed twice: " << ref.table << "." << ref.column;
  }
  for (const auto& column : found->referencing) {
    EXPECT_TRUE(listed.contains(column) || not_references.contains(column))
        << "not in the message reference list: " << column.first << "." << column.second;
  }
  for (const auto& column : listed) {
    EXPECT_TRUE(found->referencing.contains(column) || found->owned.contains(column))
        << "listed but not in the schema: " << column.first << "." << column.second;
  }
  for (const auto& column : not_references) {
    EXPECT_TRUE(found->referencing.contains(column))
        << "exception no longer needed: " << column.first << "." << column.second;
  }
}

}  // namespace
}  // namespace orvel::store
