// The meta rows every area keeps: a prefix erase takes its prefix literally (an account's
// marks go, another account's whose id merely starts alike stay, and an empty prefix never
// takes the store's own rows); a high-water mark only rises; the query-fed puts and erases
// bind their one parameter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../fixture.h"
#include "orvel/store/meta.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;

// Each test gets its own database holding nothing but a hand-made meta table, so the rows a test
// sees are those of fill() plus its own writes.
class MetaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_.emplace(testing::raw_writer(dir_.path() / "meta.db"));
    ASSERT_THAT(conn_->exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT"),
                IsOk());
    fill();
  }

  // Puts the table back to the same nine rows. Several keys are near misses: 'AI.PASS:1:9' differs
  // from the erased prefixes only in case, and 'acctZ1:x' has another character where 'acct_1:x'
  // has the underscore.
  void fill() {
    ASSERT_THAT(
        conn_->exec("DELETE FROM meta; INSERT INTO meta VALUES ('rev', '7'), ('schema_hash', 'h'),"
                    "('ai.pass:1:10', 'a'), ('ai.pass:1:11', 'b'), ('ai.pass:12:3', 'c'),"
                    "('AI.PASS:1:9', 'd'), ('ai.passX1:4', 'e'), ('acct_1:x', 'f'),"
                    "('acctZ1:x', 'g');"),
        IsOk());
  }

  // A failed prepare is reported and gives an empty list; a failed step ends the loop like the
  // last row does.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    auto st = conn_->prepare("SELECT key FROM meta ORDER BY key");
    EXPECT_TRUE(st.has_value());
    while (st && st->step().value_or(false)) out.push_back(st->column_text(0));
    return out;
  }

  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its directory goes.
  orvel::testing::TempDir dir_;
  std::optional<Connection> conn_;
};

TEST_F(MetaTest, PrefixEraseTakesThePrefixLiterally) {
  struct Case {
    std::string prefix;
    std::int64_t removed;
    std::vector<std::string> gone;
  };
  // Without the closing colon, "ai.pass:1" also takes 'ai.pass:12:3', hence three rows. As LIKE
  // patterns, "acct_1:" would reach 'acctZ1:x' and "ai.pass:1%" would match rows instead of none.
  const std::vector<Case> cases = {
      {"ai.pass:1:", 2, {"ai.pass:1:10", "ai.pass:1:11"}},
      {"ai.pass:1", 3, {"ai.pass:1:10", "ai.pass:1:11", "ai.pass:12:3"}},
      {"acct_1:", 1, {"acct_1:x"}},
      {"ai.pass:1%", 0, {}},
      {"", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    // The previous case deleted rows, so each case starts from the full set.
    fill();
    const auto before = keys();
    EXPECT_THAT(meta::erase_prefix(*conn_, c.prefix), IsOkAndHolds(c.removed));
    // The expected survivors keep the sorted order of `before`, so one comparison shows both a row
    // wrongly kept and a row wrongly taken.
    std::vector<std::string> want;
    for (const auto& k : before) {
      if (std::find(c.gone.begin(), c.gone.end(), k) == c.gone.end()) want.push_back(k);
    }
    EXPECT_EQ(keys(), want);
  }
}

TEST_F(MetaTest, HighWaterMarkOnlyRises) {
  // The steps build on one row, absent at first. Going from 5 to 12 needs a numeric comparison,
  // since "12" sorts before "5" as text; the last value does not fit in 32 bits.
  const std::vector<std::pair<std::int64_t, std::string>> steps = {
      {5, "5"}, {3, "5"}, {12, "12"}, {-1, "12"}, {100000000000, "100000000000"}};
  for (const auto& [value, want] : steps) {
    SCOPED_TRACE(value);
    ASSERT_THAT(meta::raise(*conn_, "floor", value), IsOk());
    EXPECT_THAT(meta::get(*conn_, "floor"), IsOkAndHolds(std::optional<std::string>(want)));
  }
}

TEST_F(MetaTest, QueryFedWritesBindTheirParameter) {
  ASSERT_THAT(conn_->exec("CREATE TABLE item(id INTEGER PRIMARY KEY, owner INTEGER) STRICT;"
                          "INSERT INTO item VALUES (1, 7), (2, 7), (3, 8);"),
              IsOk());
  // The query's first column gives the key and its second the value: owner 7 has items 1 and 2, so
  // two rows are written.
  EXPECT_THAT(meta::put_selected(*conn_,
                                 "SELECT 'seen:' || id, CAST(owner AS TEXT) FROM item WHERE "
                                 "owner = ?1",
                                 SqlValue(std::int64_t{7})),
              IsOkAndHolds(2));
  EXPECT_THAT(meta::get(*conn_, "seen:2"), IsOkAndHolds(std::optional<std::string>("7")));
  EXPECT_THAT(meta::has(*conn_, "seen:3"), IsOkAndHolds(false));
  // Only id 1 is below 2, so 'seen:1' goes and 'seen:2' stays.
  EXPECT_THAT(meta::erase_selected(*conn_, "SELECT 'seen:' || id FROM item WHERE id < ?1",
                                   SqlValue(std::int64_t{2})),
              IsOkAndHolds(1));
  EXPECT_THAT(meta::has(*conn_, "seen:1"), IsOkAndHolds(false));
  EXPECT_THAT(meta::has(*conn_, "seen:2"), IsOkAndHolds(true));
}

}  // namespace
}  // namespace orvel::store
