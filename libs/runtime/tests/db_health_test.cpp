// A damaged page met at run time: reported once at ERROR and in the status, checked once in
// the background, the check's result logged and shown; a sound database reports nothing.
#include "orvel/runtime/db_health.h"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "orvel/base/expected.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/page_damage.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;

store::DbKey health_key() {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  return store::DbKey(bytes);
}

store::DbOptions health_options(const std::filesystem::path& path) {
  store::DbOptions options(path, health_key());
  options.vector = false;
  options.readers = 1;
  return options;
}

std::expected<std::int64_t, store::StoreError> count_of(const store::Connection& c,
                                                        const char* table) {
  ORVEL_TRY(auto n, c.query_int64(std::string("SELECT count(*) FROM ") + table));
  return n.value_or(-1);
}

// A store whose last page (a leaf of the big table) has one byte flipped; with `damage`
// false the file is left sound.
std::filesystem::path health_store(const std::filesystem::path& dir, bool damage) {
  auto path = dir / "orvel.db";
  {
    auto db = store::Db::open(health_options(path));
    EXPECT_THAT(db, IsOk());
    EXPECT_THAT(db->write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      return tx.conn().exec(
          "CREATE TABLE small(x INTEGER) STRICT; INSERT INTO small VALUES (1);"
          "CREATE TABLE big(x TEXT) STRICT; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT "
          "i + 1 FROM n WHERE i < 600) INSERT INTO big SELECT printf('%0300d', i) FROM n;");
    }),
                IsOk());
    EXPECT_THAT(db->raw([](store::Writer& w) {
      return store::writer_connection(w).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }),
                IsOk());
  }
  if (!damage) return path;
  orvel::testing::damage_last_page(path);
  return path;
}

std::size_t records_at(const orvel::testing::LogCapture& logs, log::Level level) {
  std::size_t n = 0;
  for (const auto& record : logs.records()) n += record.level == level ? 1 : 0;
  return n;
}

TEST(DbHealth, ADamagedPageIsReportedOnceAndCheckedOnce) {
  struct Case {
    const char* name;
    bool damaged;
  };
  const Case cases[] = {{"damaged page", true}, {"sound file", false}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto options = health_options(health_store(dir.path(), c.damaged));
    auto health = std::make_shared<DbHealth>();
    health->watch(options);
    orvel::testing::LogCapture logs;
    auto db = store::Db::open(std::move(options));
    ASSERT_THAT(db, IsOk()) << c.name;
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    health->attach(*db, io.get_executor());

    // Met twice, by a reader and by the writer: one report, one check.
    for (int round = 0; round < 2; ++round) {
      auto read = db->read([](const store::Connection& conn) { return count_of(conn, "big"); });
      EXPECT_EQ(read.has_value(), !c.damaged) << c.name;
      auto write = db->write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        return tx.conn().exec("UPDATE big SET x = x || 'y'");
      });
      EXPECT_EQ(write.has_value(), !c.damaged) << c.name;
    }
    EXPECT_THAT(db->read([](const store::Connection& conn) { return count_of(conn, "small"); }),
                orvel::testing::IsOkAndHolds(1))
        << c.name;
    if (!c.damaged) {
      EXPECT_EQ(health->status(), DbHealthStatus{}) << c.name;
      EXPECT_EQ(records_at(logs, log::Level::kError), 0u) << c.name;
      continue;
    }
    while (!health->status().check_result) io.run_one();
    const auto status = health->status();
    EXPECT_TRUE(status.damaged_page);
    EXPECT_FALSE(status.checking);
    EXPECT_NE(status.check_result, "ok") << *status.check_result;
    EXPECT_EQ(records_at(logs, log::Level::kError), 1u);
    const auto reported = logs.find("damaged database page met");
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->level, log::Level::kError);
    const auto checked = logs.find("database check found problems");
    ASSERT_TRUE(checked.has_value());
    EXPECT_EQ(checked->field("result"), status.check_result);

    // Met again after the check: nothing new.
    EXPECT_FALSE(db->read([](const store::Connection& conn) { return count_of(conn, "big"); }));
    io.poll();
    EXPECT_EQ(records_at(logs, log::Level::kError), 1u);
    std::size_t checks = 0;
    for (const auto& record : logs.records())
      checks += record.message.starts_with("database check");
    EXPECT_EQ(checks, 1u);
  }
}

}  // namespace
}  // namespace orvel::runtime
