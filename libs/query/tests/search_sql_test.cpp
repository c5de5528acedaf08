// Searches from the search box, compiled all the way to SQL and run against a small
// thread index, so that a wrong condition shows as wrong conversations.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/core/search.h"
#include "orvel/query/view_sql.h"
#include "view_sql_fixture.h"

namespace {

using orvel::core::search::TimeContext;
using orvel::core::time::TimeZone;

// One day and ten seconds after the epoch: the fixture's last messages lie at 1 to 19
// seconds, so "one day ago" falls at 10 seconds.
constexpr std::int64_t kSqlNow = 86400000 + 10000;

struct SqlCase {
  std::string query;
  std::vector<std::int64_t> conversations;
};

TEST(SearchSql, CompiledSearchesSelectTheRightConversations) {
  const TimeContext time{TimeZone::utc(), kSqlNow};
  const std::vector<SqlCase> cases = {
      // Trash (8) and spam (7) stay out unless the query names them.
      {"", {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"in:trash", {8}},
      {"in:spam", {7}},
      {"-in:trash", {1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"category:spam", {6}},
      {"is:unread", {1}},
      {"is:read in:inbox", {2, 3, 4, 6, 10, 11, 14, 15, 16, 18, 19}},
      {"is:urgent -is:vip", {2}},
      {"is:pinned", {9}},
      {"from:ALICE", {1, 18}},
      {"in:anywhere from:alice", {1, 8, 18}},
      {"from:alice OR is:vip", {1, 3, 16, 18}},
      {"to:carol", {13}},
      {"with:alice", {1, 18}},
      {"subject:quarterly", {1}},
      // LIKE wildcards in the text are matched literally.
      {"subject:\"10%_x\"", {1}},
      {"subject:%", {1}},
      {"label:projekte/ÜBERSICHT", {1}},
      {"filename:pdf", {5}},
      {"larger:10k", {4, 5}},
      {"smaller:200", {6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"account:home", {3, 10, 12, 17}},
      {"in:sent", {1, 13}},
      {"budget", {1}},
      {"newer_than:1d", {10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"older_than:1d", {1, 2, 3, 4, 5, 6, 9}},
      {"before:1970-01-02 after:1970-01-01",
       {1, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
  };
  orvel::core::view::testing::ConvIndexDb db;
  for (const auto& c : cases) {
    auto pred = orvel::core::search::to_predicate(orvel::core::search::parse(c.query).tree, time);
    auto where = orvel::core::view::compile(pred);
    EXPECT_THAT(db.select(where), ::testing::ElementsAreArray(c.conversations)) << c.query << "\n"
                                                                                << where.sql;
  }
}

}  // namespace
