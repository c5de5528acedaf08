// The store's log writes are gathered into one call per commit. Whatever the shape of the
// transaction, another connection reads every committed byte at once, the writing
// connection reads back its own frames before it commits, and a reopened file holds it all.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using testing::raw_writer;
using testing::test_key;

std::vector<std::uint8_t> payload(int commit, int row, int size) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(commit * 131 + row * 7 + static_cast<int>(i) * 13);
  }
  return bytes;
}

// Every row of the commits so far, byte for byte, as `conn` reads them.
void expect_rows(const Connection& conn, int commits, int rows, int size, const char* who) {
  auto st = conn.prepare("SELECT c, r, v FROM t ORDER BY c, r");
  ASSERT_THAT(st, IsOk());
  int seen = 0;
  for (;;) {
    auto row = st->step();
    ASSERT_THAT(row, IsOk()) << who;
    if (!*row) break;
    const int c = static_cast<int>(st->column_int64(0));
    const int r = static_cast<int>(st->column_int64(1));
    EXPECT_EQ(st->column_blob(2), payload(c, r, size)) << who << " commit " << c << " row " << r;
    ++seen;
  }
  EXPECT_EQ(seen, commits * rows) << who;
}

struct Shape {
  const char* name;
  const char* pragmas;  // on the writing connection
  int commits;
  int rows;              // per commit
  int size;              // bytes per row
  bool restart_between;  // the log starts over from its first frame between commits
};

TEST(LogWrites, EveryCommitIsReadAtOnceAndSurvivesReopening) {
  const Shape shapes[] = {
      {"small commits", "", 6, 3, 100, false},
      {"a commit above one gathered write", "", 2, 40, 8'000, false},
      {"commits without a sync", "PRAGMA synchronous = OFF;", 5, 3, 300, false},
      {"a transaction that spills to the log", "PRAGMA cache_size = 10;", 2, 200, 4'000, false},
      {"the log restarted between commits", "", 4, 5, 2'000, true},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    orvel::testing::TempDir dir;
    const auto path = dir.path() / "log.db";
    {
      auto writer = raw_writer(path);
      ASSERT_THAT(writer.exec("CREATE TABLE t(c INTEGER, r INTEGER, v BLOB, PRIMARY KEY(c, r))"),
                  IsOk());
      ASSERT_THAT(writer.exec(shape.pragmas), IsOk());
      auto reader = open_connection(path, test_key(), ConnectionRole::kReader);
      ASSERT_THAT(reader, IsOk());
      for (int c = 0; c < shape.commits; ++c) {
        ASSERT_THAT(writer.exec("BEGIN IMMEDIATE"), IsOk());
        for (int r = 0; r < shape.rows; ++r) {
          auto st = writer.prepare("INSERT INTO t(c, r, v) VALUES (?1, ?2, ?3)");
          ASSERT_THAT(st, IsOk());
          ASSERT_THAT(st->bind(1, std::int64_t{c}), IsOk());
          ASSERT_THAT(st->bind(2, std::int64_t{r}), IsOk());
          const auto bytes = payload(c, r, shape.size);
          ASSERT_THAT(st->bind(3, std::span<const std::uint8_t>(bytes)), IsOk());
          ASSERT_THAT(st->run(), IsOk());
        }
        // Before the commit: what the writer wrote so far, from its cache or its own frames.
        ASSERT_NO_FATAL_FAILURE(expect_rows(writer, c + 1, shape.rows, shape.size, "writer"));
        ASSERT_THAT(writer.exec("COMMIT"), IsOk());
        ASSERT_NO_FATAL_FAILURE(expect_rows(*reader, c + 1, shape.rows, shape.size, "reader"));
        if (shape.restart_between) {
          ASSERT_THAT(writer.exec("PRAGMA wal_checkpoint(RESTART)"), IsOk());
        }
      }
    }
    auto reopened = raw_writer(path);
    auto verdict = reopened.query_text("PRAGMA integrity_check");
    ASSERT_THAT(verdict, IsOk());
    EXPECT_EQ(verdict->value_or(""), "ok");
    expect_rows(reopened, shape.commits, shape.rows, shape.size, "reopened");
  }
}

}  // namespace
}  // namespace orvel::store
