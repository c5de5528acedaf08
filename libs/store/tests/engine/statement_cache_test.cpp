// The connection's statement cache: statements lent and handed back reset, nested use of
// one text, the capacity bound, texts that reuse one buffer, and a cache that goes while a
// statement is still lent.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

class StatementCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(testing::raw_writer(dir_.path() / "cache.db"));
    ASSERT_THAT(
        conn_->exec("CREATE TABLE t(x INTEGER) STRICT; INSERT INTO t VALUES (1), (2), (3);"),
        IsOk());
  }

  std::vector<std::int64_t> rows(Statement& st) {
    std::vector<std::int64_t> out;
    for (;;) {
      auto row = st.step();
      EXPECT_THAT(row, IsOk());
      if (!row || !*row) return out;
      out.push_back(st.column_int64(0));
    }
  }

  orvel::testing::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(StatementCacheTest, ReleasedStatementComesBackResetWithoutItsBindings) {
  const char* sql = "SELECT x FROM t WHERE ?1 IS NULL OR x = ?1 ORDER BY x";
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn_->prepare_cached(sql);
    ASSERT_THAT(st, IsOk());
    first = st->handle();
    ASSERT_THAT(st->bind(1, 2), IsOk());
    ASSERT_THAT(st->step(), IsOkAndHolds(true));  // left in the middle of its rows
  }
  EXPECT_EQ(sqlite3_stmt_busy(first), 0);
  EXPECT_EQ(conn_->cached_statements(), 1u);
  auto again = conn_->prepare_cached(sql);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->handle(), first);
  EXPECT_EQ(rows(*again), (std::vector<std::int64_t>{1, 2, 3}));  // ?1 is NULL again
}

TEST_F(StatementCacheTest, NestedUseOfOneTextGetsAStatementOfItsOwn) {
  const char* sql = "SELECT x FROM t ORDER BY x";
  auto outer = conn_->prepare_cached(sql);
  ASSERT_THAT(outer, IsOk());
  ASSERT_THAT(outer->step(), IsOkAndHolds(true));
  {
    auto inner = conn_->prepare_cached(sql);
    ASSERT_THAT(inner, IsOk());
    EXPECT_NE(inner->handle(), outer->handle());
    EXPECT_EQ(rows(*inner), (std::vector<std::int64_t>{1, 2, 3}));
  }
  // The outer statement was not reset under its holder.
  EXPECT_EQ(outer->column_int64(0), 1);
  EXPECT_EQ(rows(*outer), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(conn_->cached_statements(), 1u);
}

TEST_F(StatementCacheTest, KeepsAtMostItsCapacityAndNeverDropsALentStatement) {
  auto held = conn_->prepare_cached("SELECT x FROM t ORDER BY x");
  ASSERT_THAT(held, IsOk());
  for (std::size_t i = 0; i < kStatementCacheCapacity + 20; ++i) {
    std::string sql = "SELECT " + std::to_string(i);
    auto st = conn_->prepare_cached(sql);
    ASSERT_THAT(st, IsOk());
    ASSERT_THAT(st->step(), IsOkAndHolds(true));
    EXPECT_EQ(st->column_int64(0), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(conn_->cached_statements(), kStatementCacheCapacity);
  EXPECT_EQ(rows(*held), (std::vector<std::int64_t>{1, 2, 3}));
  // An evicted text is compiled again.
  auto first = conn_->prepare_cached("SELECT 0");
  ASSERT_THAT(first, IsOk());
  EXPECT_THAT(first->step(), IsOkAndHolds(true));
  EXPECT_EQ(first->column_int64(0), 0);
}

TEST_F(StatementCacheTest, ATextInAReusedBufferFindsItsOwnStatement) {
  // Same buffer, same length, other text: the cache must look at the text, not where it lies.
  std::string sql = "SELECT 1";
  for (char digit : {'1', '2', '3', '2'}) {
    sql.back() = digit;
    auto st = conn_->prepare_cached(sql);
    ASSERT_THAT(st, IsOk());
    ASSERT_THAT(st->step(), IsOkAndHolds(true));
    EXPECT_EQ(st->column_int64(0), digit - '0');
  }
  EXPECT_EQ(conn_->cached_statements(), 3u);
}

TEST_F(StatementCacheTest, FailuresAreNotKept) {
  struct Case {
    const char* sql;
    bool engine;  // the engine's error, else one of the query layer
  };
  for (const Case& c : {Case{"SELECT nope FROM nowhere", true}, Case{"   ", false}}) {
    SCOPED_TRACE(c.sql);
    auto st = conn_->prepare_cached(c.sql);
    ASSERT_THAT(st, ErrorIs(testing::HasKind(StoreErrorKind::kSqlite)));
    EXPECT_EQ(st.error().sqlite_error().engine, c.engine);
  }
  EXPECT_EQ(conn_->cached_statements(), 0u);
}

TEST_F(StatementCacheTest, StatementLentWhenItsConnectionGoesStaysUsableUntilReleased) {
  auto st = conn_->prepare_cached("SELECT x FROM t ORDER BY x");
  ASSERT_THAT(st, IsOk());
  ASSERT_THAT(st->step(), IsOkAndHolds(true));
  conn_.reset();  // the cache goes; the engine keeps the connection until the statement ends
  EXPECT_EQ(st->column_int64(0), 1);
  EXPECT_EQ(rows(*st), (std::vector<std::int64_t>{2, 3}));
}

TEST(StoreStatements, ReadsThroughThePoolReuseTheReadersStatements) {
  orvel::testing::TempDir dir;
  auto options = testing::test_options(dir.path() / "orvel.db");
  options.readers = 1;
  auto db = Db::open(std::move(options));
  ASSERT_THAT(db, IsOk());
  std::vector<sqlite3_stmt*> seen;
  for (int i = 0; i < 3; ++i) {
    auto handle = db->read([](const Connection& c) -> std::expected<sqlite3_stmt*, StoreError> {
      ORVEL_TRY(auto st, c.prepare_cached("SELECT value FROM meta WHERE key = 'rev'"));
      ORVEL_TRY_VOID(st.step());
      return st.handle();
    });
    ASSERT_THAT(handle, IsOk());
    seen.push_back(*handle);
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[2]);
}

}  // namespace
}  // namespace orvel::store
