// The integrity pass's reads: every page read in slices finds one page overwritten anywhere
// in the file and names the b-tree that holds it; a sound file reads through; a store set
// read-only refuses writes with Damaged while reads go on.
#include "orvel/store/integrity.h"

#include <gtest/gtest.h>

#include <set>

#include "../fixture.h"
#include "orvel/store/api_error.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/page_damage.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;

// Rows of a table with an index over them and rows long enough for overflow pages, so that
// every kind of page lies somewhere in the file.
std::filesystem::path filled_store(const std::filesystem::path& dir) {
  auto path = dir / "orvel.db";
  auto db = Db::open(testing::test_options(path));
  EXPECT_THAT(db, IsOk());
  EXPECT_THAT(db->write([](WriteTx& tx) -> std::expected<void, StoreError> {
    return tx.conn().exec(
        "CREATE TABLE note(id INTEGER PRIMARY KEY, title TEXT, body TEXT) STRICT;"
        "CREATE INDEX note_title ON note(title);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
        "INSERT INTO note SELECT i, printf('title %06d %s', i, hex(randomblob(20))), "
        "CASE WHEN i % 10 = 0 THEN hex(randomblob(3000)) ELSE 'short' END FROM n;");
  }),
              IsOk());
  EXPECT_THAT(db->raw([](Writer& w) {
    return writer_connection(w).exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }),
              IsOk());
  return path;
}

struct PassResult {
  std::vector<std::int64_t> damaged;
  std::int64_t slices = 0;
  std::int64_t pages = 0;
};

// The pass as the runtime runs it: one read job a slice, on from the page after a damaged one.
PassResult read_every_page(const Db& db) {
  PassResult out;
  std::int64_t next = 1;
  for (;;) {
    std::optional<std::int64_t> damaged;
    auto read = db.read([&](const Connection& conn) -> std::expected<std::int64_t, StoreError> {
      ORVEL_TRY(out.pages, integrity::page_count(conn));
      return integrity::read_pages(conn, next, integrity::kSlicePages, damaged);
    });
    ++out.slices;
    if (read) {
      if (*read == next) break;  // nothing left to read
      next = *read;
      continue;
    }
    EXPECT_TRUE(damaged.has_value()) << read.error().display();
    if (!damaged) break;
    out.damaged.push_back(*damaged);
    next = *damaged + 1;
  }
  return out;
}

// The b-trees that hold one of `pages`, or whose walk meets a page it cannot read.
std::set<std::string> holders(const Db& db, const std::vector<std::int64_t>& pages) {
  auto objects = db.read(integrity::btree_objects);
  EXPECT_THAT(objects, IsOk());
  std::set<std::string> out;
  for (const auto& object : *objects) {
    auto holds = db.read(
        [&](const Connection& conn) { return integrity::holds_pages(conn, object.name, pages); });
    if (!holds && integrity::is_damage(holds.error())) out.insert(object.name);
    if (holds && *holds) out.insert(object.name);
  }
  return out;
}

TEST(Integrity, ASoundFileReadsThroughInSlices) {
  orvel::testing::TempDir dir;
  auto path = filled_store(dir.path());
  auto db = Db::open(testing::test_options(path));
  ASSERT_THAT(db, IsOk());
  const auto pass = read_every_page(*db);
  EXPECT_TRUE(pass.damaged.empty());
  EXPECT_GT(pass.pages, 3 * integrity::kSlicePages);
  EXPECT_EQ(pass.slices, (pass.pages + integrity::kSlicePages - 1) / integrity::kSlicePages + 1);
  EXPECT_TRUE(holders(*db, {}).empty());
}

// One page overwritten with 8 bytes anywhere in the file, the page start-up reads aside: found,
// and named by the one b-tree that holds it.
TEST(Integrity, OnePageOverwrittenAnywhereIsFoundAndNamed) {
  for (const int percent : {10, 20, 30, 40, 50, 60, 70, 80, 90, 97}) {
    orvel::testing::TempDir dir;
    auto path = filled_store(dir.path());
    // The schema's own pages are read by every open: the page is the first one from
    // `percent` % into the file that is not one of them.
    std::set<std::int64_t> schema_pages;
    {
      auto conn = testing::raw_writer(path);
      auto st = conn.prepare("SELECT pageno FROM dbstat WHERE name = 'sqlite_schema'");
      ASSERT_THAT(st, IsOk());
      while (st->step().value_or(false)) schema_pages.insert(st->column_int64(0));
    }
    std::int64_t page = orvel::testing::file_pages(path) * percent / 100 + 1;
    while (schema_pages.contains(page)) ++page;
    orvel::testing::overwrite_page(path, page);
    auto db = Db::open(testing::test_options(path));
    ASSERT_THAT(db, IsOk()) << percent << " %";
    const auto pass = read_every_page(*db);
    EXPECT_EQ(pass.damaged, std::vector<std::int64_t>{page}) << percent << " %";
    // Past the schema's own small tables the file is the table and its index.
    const auto named = holders(*db, pass.damaged);
    ASSERT_EQ(named.size(), 1u) << percent << " %";
    if (percent >= 30) {
      EXPECT_TRUE(*named.begin() == "note" || *named.begin() == "note_title")
          << percent << " %: " << *named.begin();
    }
    // The readers that met the page were replaced: the next pass meets it again, only it.
    EXPECT_EQ(read_every_page(*db).damaged, pass.damaged) << percent << " %";
  }
}

TEST(Integrity, AReadOnlyStoreRefusesWritesAndReadsOn) {
  orvel::testing::TempDir dir;
  auto db = Db::open(testing::test_options(filled_store(dir.path())));
  ASSERT_THAT(db, IsOk());
  auto count = [&] {
    return db->read([](const Connection& c) { return c.query_int64("SELECT count(*) FROM note"); });
  };
  auto insert = [&](WriteTx& tx) -> std::expected<void, StoreError> {
    tx.mark_changed();
    return tx.conn().exec("INSERT INTO note(title, body) VALUES ('t', 'b')");
  };
  db->set_read_only(true);
  EXPECT_TRUE(db->read_only());
  const auto rev = db->current_rev();
  auto refused = db->write(insert);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::kDamaged);
  EXPECT_EQ(refused.error().display(), kDamagedText);
  const auto api = to_api_error(refused.error());
  // One of the wire's own codes, with the way on in the message.
  EXPECT_EQ(std::string(contract::error::wire_name(api.code)), "INTERNAL");
  EXPECT_EQ(api.message, kDamagedRefusal);
  EXPECT_FALSE(api.retryable);
  EXPECT_FALSE(db->write_background(insert));
  EXPECT_EQ(db->current_rev(), rev);
  EXPECT_EQ(count()->value_or(0), 8000);
  // Checkpoints and copies still run.
  EXPECT_THAT(db->raw([](Writer& w) {
    return writer_connection(w).exec("PRAGMA wal_checkpoint(PASSIVE)");
  }),
              IsOk());

  db->set_read_only(false);
  EXPECT_THAT(db->write(insert), IsOk());
  EXPECT_EQ(count()->value_or(0), 8001);
}

}  // namespace
}  // namespace orvel::store
