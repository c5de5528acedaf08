// The schema catalogue: complete, unique, and consistent with the declarative schema.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture.h"

#include "orvel/base/expected.h"
#include "orvel/store/catalogue.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;

// The totals are pinned, so adding or removing an entry means changing the numbers here. Kinds 1
// to 4 make up 12 of the 99 entries.
TEST(Catalogue, CountsByKindAndUniqueNames) {
  auto entries = catalogue::entries();
  EXPECT_EQ(entries.size(), 99u);
  std::set<std::string_view> names;
  std::map<std::uint8_t, int> by_kind;
  for (const auto& e : entries) {
    // The insert reports false for a name already seen, which is how a duplicate shows.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    ++by_kind[e.kind];
    EXPECT_LE(e.export_class, 4) << e.name;
    // For this kind the erase text is the name of the parent table, as blob_chunk names blob, so
    // it must lead to another entry.
    if (e.erase.kind == EraseKind::kWithParent) {
      EXPECT_NE(catalogue::find(e.erase.text), nullptr) << e.name;
    }
  }
  // The map creates a missing kind with count 0, so a kind that has vanished fails the comparison.
  EXPECT_EQ(by_kind[1], 1);
  EXPECT_EQ(by_kind[2], 1);
  EXPECT_EQ(by_kind[3], 7);
  EXPECT_EQ(by_kind[4], 3);
}

TEST(Catalogue, SpotChecks) {
  struct Case {
    std::string_view name, script, owner, library;
    std::uint8_t kind, export_class;
    EraseKind erase;
    std::string_view erase_text;
  };
  // The meaning of the last field follows the erase kind: a parent table for kWithParent, a column
  // or a description of the affected rows for kAccountRows, and empty for the other kinds listed
  // here.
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
    // A null result must stop the test before the entry is used.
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
        // In LIKE an underscore matches any character, so it is escaped to skip only names that
        // begin with "sqlite_" literally, which SQLite reserves for its own tables.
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
  // The prefixes end in an underscore, so message_fts itself is still looked up while a table such
  // as message_fts_data is passed over.
  for (const auto& name : *names) {
    // Shadow tables of virtual tables are named after them and are not catalogued.
    if (name.starts_with("message_fts_") || name.starts_with("embedding_vec_")) continue;
    const TableEntry* e = catalogue::find(name);
    // The first name without an entry ends the test and is printed.
    ASSERT_NE(e, nullptr) << name;
  }
}

}  // namespace
}  // namespace orvel::store
