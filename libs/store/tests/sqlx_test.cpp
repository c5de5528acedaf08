// The statement helpers above the store: parameter lists built at run time bind after the
// fixed parameters in order, NULLs included; a statement with more values than parameters
// fails through the library's error map; exists answers whether a row came; id arrays of
// any range read back through json_each; a column of integers with any other value in it
// fails as a whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "orvel/store/api_error.h"
#include "orvel/store/sql_value.h"
#include "orvel/store/sqlx.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using sqlx = Sqlx<&to_api_error>;  // NOLINT(readability-identifier-naming)

class SqlxListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(testing::raw_writer(dir_.path() / "sqlx.db"));
    ASSERT_THAT(conn_->exec("CREATE TABLE t(x INTEGER, y TEXT) STRICT; INSERT INTO t VALUES "
                            "(1, 'a'), (2, 'b'), (3, NULL), (4, 'd');"),
                IsOk());
  }

  orvel::testing::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(SqlxListTest, ListsBindInOrderAfterTheFixedParameters) {
  struct Case {
    std::string sql;
    std::vector<SqlValue> list;
    std::vector<std::int64_t> want;
  };
  const std::optional<std::string> none;
  const std::vector<Case> cases = {
      {"SELECT x FROM t WHERE x > ?1 AND x IN (?2, ?3) ORDER BY x",
       {std::int64_t{1}, std::int64_t{4}},
       {4}},
      {"SELECT x FROM t WHERE x > ?1 AND y IN (?2, ?3) ORDER BY x",
       {std::string("a"), std::string("d")},
       {4}},
      {"SELECT x FROM t WHERE x > ?1 AND (y IS ?2 OR y = ?3) ORDER BY x",
       {sql_value(none), sql_value(std::optional<std::string>("b"))},
       {2, 3}},
      {"SELECT x FROM t WHERE x > ?1 ORDER BY x", {}, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_THAT(sqlx::ints(*conn_, c.sql, 1, c.list), IsOkAndHolds(c.want));
  }
}

TEST_F(SqlxListTest, ValuesAfterAListTakeTheFollowingParameters) {
  const std::vector<SqlValue> list = {std::int64_t{1}, std::int64_t{2}, std::int64_t{3}};
  EXPECT_THAT(sqlx::change(*conn_, "UPDATE t SET y = ?4 WHERE x IN (?1, ?2, ?3)", list, "z"),
              IsOkAndHolds(3));
  EXPECT_THAT(sqlx::one_int(*conn_, "SELECT count(*) FROM t WHERE y = 'z'"),
              IsOkAndHolds(std::optional<std::int64_t>(3)));
}

TEST_F(SqlxListTest, ExistsAndTooManyValues) {
  EXPECT_THAT(sqlx::exists(*conn_, "SELECT 1 FROM t WHERE x = ?1", 4), IsOkAndHolds(true));
  EXPECT_THAT(sqlx::exists(*conn_, "SELECT 1 FROM t WHERE x = ?1", 9), IsOkAndHolds(false));
  const std::vector<SqlValue> list = {std::int64_t{1}, std::int64_t{2}};
  auto failed = sqlx::ints(*conn_, "SELECT x FROM t WHERE x = ?1", list);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, contract::error::ErrorCode::kInternal);
}

// The collection fails at the first value that is not an integer, and gives no partial list:
// a NULL or a text read as 0 would pass for a real id.
TEST_F(SqlxListTest, IntegerColumnsFailOnAnyOtherValue) {
  struct Case {
    std::string values;
    std::optional<std::vector<std::int64_t>> want;  // none: the collection fails
    std::string type;                               // named in the failure
  };
  const std::vector<Case> cases = {
      {"(1), (2), ('text')", std::nullopt, "text"},
      {"('text'), (1)", std::nullopt, "text"},
      {"(1), (NULL), (3)", std::nullopt, "null"},
      {"(1), (2.5)", std::nullopt, "real"},
      {"(x'01')", std::nullopt, "blob"},
      {"(1), (2), (-3)", std::vector<std::int64_t>{1, 2, -3}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.values);
    auto st = conn_->prepare("SELECT column1 FROM (VALUES " + c.values + ")");
    ASSERT_THAT(st, IsOk());
    auto got = collect_i64s(*st);
    if (c.want) {
      EXPECT_THAT(got, IsOkAndHolds(*c.want));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), StoreErrorKind::kSqlite);
    EXPECT_THAT(got.error().sqlite_error().message, ::testing::HasSubstr(c.type));
    auto mapped = sqlx::ints(*conn_, "SELECT column1 FROM (VALUES " + c.values + ")");
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error().code, contract::error::ErrorCode::kInternal);
  }
}

// One row at a time: the row's integer, none after the last row, and the failure of a value
// that is not an integer, after which the values already read stand.
TEST_F(SqlxListTest, NextIntegerReadsOneRowAtATime) {
  auto st = conn_->prepare("SELECT column1 FROM (VALUES (7), (-2), ('8'))");
  ASSERT_THAT(st, IsOk());
  EXPECT_THAT(next_i64(*st), IsOkAndHolds(std::optional<std::int64_t>(7)));
  EXPECT_THAT(next_i64(*st), IsOkAndHolds(std::optional<std::int64_t>(-2)));
  auto text = next_i64(*st);
  ASSERT_FALSE(text.has_value());
  EXPECT_THAT(text.error().sqlite_error().message, ::testing::HasSubstr("text"));
  auto none = conn_->prepare("SELECT 1 WHERE 0");
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(next_i64(*none), IsOkAndHolds(std::optional<std::int64_t>()));
  auto empty = conn_->prepare("SELECT 1 WHERE 0");
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(collect_i64s(*empty), IsOkAndHolds(std::vector<std::int64_t>{}));
}

// A typed id as the contract's ids are: its integer through value().
struct TypedId {
  std::int64_t id;
  std::int64_t value() const { return id; }
};

// Stored texts are compared with other ids' arrays (an account's actions by their
// "[N]"), so every range gives the same text; json_each reads it back to the same ids.
TEST_F(SqlxListTest, IdArraysOfAnyRangeAreOneTextThatJsonEachReads) {
  struct Case {
    std::string array;
    std::string text;
    std::vector<std::int64_t> want;
  };
  const std::vector<std::int64_t> ints = {4, 1};
  const Case cases[] = {
      {id_array(ints), "[4,1]", {1, 4}},
      {id_array(std::set<int>{3, 2}), "[2,3]", {2, 3}},
      {id_array(std::vector<TypedId>{{3}}), "[3]", {3}},
      {id_array(std::vector<std::int64_t>{}), "[]", {}},
      {id_array(std::vector<std::int64_t>{INT64_MIN, 2}), "[-9223372036854775808,2]", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.array, c.text);
    EXPECT_THAT(sqlx::ints(*conn_,
                           "SELECT x FROM t WHERE x IN (SELECT value FROM json_each(?1)) "
                           "ORDER BY x",
                           c.array),
                IsOkAndHolds(c.want));
  }
}

}  // namespace
}  // namespace orvel::store
