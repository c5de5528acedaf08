// One-time settings carry-overs on a real encrypted database: what each changes, that a
// second run changes nothing, and that a failed run leaves neither changes nor its mark.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "fixture.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/stored_json.h"
#include "settings/carry_overs.h"

namespace orvel::runtime::settings {
namespace {

using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using runtime::testing::TempDb;

// Runs one carry-over through write_job and hands back its own result: a count of changed settings
// for the two int64_t carry-overs, or whether a level was stored for the bool one. Tests that need
// this number call it here, since run_carry_overs is checked only through the log and the tables.
template <class T>
std::expected<T, ApiError> once(const TempDb& db,
                                std::expected<T, ApiError> (*carry_over)(store::WriteTx&)) {
  return queries::write_job<T>(db.db(), carry_over);
}

TEST(CarryOvers, ResetAiFeaturesRemovesOnlyValuesThatSwitchAFeatureOn) {
  TempDb db;
  db.put("global", "ai.todosLearning", R"("weekly")");
  db.put("account:1", "ai.todosLearning", R"("off")");
  // One true member is enough to make an object count as on, and the whole row goes, its false
  // members with it. An object with only false members, as for account:2 below, stays.
  db.put("account:1", "ai.suggestionKinds", R"({"archive":true,"spam":false})");
  db.put("account:2", "ai.suggestionKinds", R"({"archive":false})");
  db.put("global", "ai.categorize", "true");
  // Text that does not parse is neither on nor off, so the row stays as it was.
  db.put("global", "ai.translate", "not json");
  // A plain true under an ai. key is not enough to be removed: this key is outside the set the
  // reset covers.
  db.put("global", "ai.enabled", "true");
  // Only the exact text "off" and the empty text are off; any other text is on.
  db.put("global", "ai.research", R"("Off")");
  db.put("global", "ai.knowledge", R"("")");

  EXPECT_THAT(once<std::int64_t>(db, reset_ai_features_once), IsOkAndHolds(4));
  EXPECT_EQ(db.stored("global", "ai.research"), std::nullopt);
  EXPECT_EQ(db.stored("global", "ai.knowledge"), R"("")");
  EXPECT_EQ(db.stored("global", "ai.todosLearning"), std::nullopt);
  EXPECT_EQ(db.stored("account:1", "ai.suggestionKinds"), std::nullopt);
  EXPECT_EQ(db.stored("global", "ai.categorize"), std::nullopt);
  EXPECT_EQ(db.stored("account:1", "ai.todosLearning"), R"("off")");
  EXPECT_EQ(db.stored("account:2", "ai.suggestionKinds"), R"({"archive":false})");
  EXPECT_EQ(db.stored("global", "ai.translate"), "not json");
  EXPECT_EQ(db.stored("global", "ai.enabled"), "true");

  // The same value was removed by the first run, so only the mark that run left can explain why it
  // now survives.
  db.put("global", "ai.categorize", "true");  // stored after the carry-over: kept
  EXPECT_THAT(once<std::int64_t>(db, reset_ai_features_once), IsOkAndHolds(0));
  EXPECT_EQ(db.stored("global", "ai.categorize"), "true");
}

TEST(CarryOvers, SentScanYearsBecomeMonthsOnce) {
  TempDb db;
  db.put("global", "sync.sentScanYears", "3");
  // 100 years would be 1200 months, which is limited to 600.
  db.put("account:1", "sync.sentScanYears", "100");
  // The 7 months already stored win over the 12 that this year would give, and the row is not
  // counted.
  db.put("account:2", "sync.sentScanYears", "1");
  db.put("account:2", "sync.sentScanMonths", "7");
  db.put("account:3", "sync.sentScanYears", R"("two")");
  db.put("account:4", "sync.sentScanYears", "0.125");  // 1.5 months: a half, rounded up
  // Negative years give -24 months, which is limited to 0 and still written and counted.
  db.put("account:5", "sync.sentScanYears", "-2");
  db.put("account:6", "sync.sentScanYears", "true");
  db.put("account:7", "sync.sentScanYears", "1e400");  // past a double: does not read
  // A months value that does not read is no value: the carry-over writes over it.
  db.put("account:8", "sync.sentScanYears", "1");
  db.put("account:8", "sync.sentScanMonths", "twelve");
  // Past the signed range, and just under a half month: limited, then rounded.
  db.put("account:9", "sync.sentScanYears", "18446744073709551615");
  // 0.0416 * 12 = 0.4992, which rounds to 0.
  db.put("account:10", "sync.sentScanYears", "0.0416");
  // 4.5 months: away from zero, where rounding to even would give 4.
  db.put("account:11", "sync.sentScanYears", "0.375");

  // Of the twelve scopes with a years value, four get no new months: account:2 has its own,
  // account:3 holds text, account:6 a boolean and account:7 an unreadable number.
  EXPECT_THAT(once<std::int64_t>(db, carry_over_sent_scan_years_once), IsOkAndHolds(8));
  EXPECT_EQ(db.stored("account:8", "sync.sentScanMonths"), "12");
  EXPECT_EQ(db.stored("account:9", "sync.sentScanMonths"), "600");
  EXPECT_EQ(db.stored("account:10", "sync.sentScanMonths"), "0");
  EXPECT_EQ(db.stored("account:11", "sync.sentScanMonths"), "5");
  EXPECT_EQ(db.stored("account:4", "sync.sentScanMonths"), "2");
  EXPECT_EQ(db.stored("account:5", "sync.sentScanMonths"), "0");
  EXPECT_EQ(db.stored("account:6", "sync.sentScanMonths"), std::nullopt);
  EXPECT_EQ(db.stored("account:7", "sync.sentScanMonths"), std::nullopt);
  EXPECT_EQ(db.stored("global", "sync.sentScanMonths"), "36");
  EXPECT_EQ(db.stored("account:1", "sync.sentScanMonths"), "600");
  EXPECT_EQ(db.stored("account:2", "sync.sentScanMonths"), "7");
  EXPECT_EQ(db.stored("account:3", "sync.sentScanMonths"), std::nullopt);
  // The years row is read but not deleted, so it is still there as a source after the carry-over.
  EXPECT_EQ(db.stored("global", "sync.sentScanYears"), "3");

  // With the months gone and the years still stored, a run without a mark would write them all
  // again. The 0 below therefore comes from the mark and not from months already being present.
  db.exec("DELETE FROM setting WHERE key = 'sync.sentScanMonths'");
  EXPECT_THAT(once<std::int64_t>(db, carry_over_sent_scan_years_once), IsOkAndHolds(0));
  EXPECT_EQ(db.stored("global", "sync.sentScanMonths"), std::nullopt);
}

// A stored text that only a lenient parser takes (a byte-order mark, a NUL, nesting past the
// shared reader's budget) is no value: it neither switches a feature on nor gives months.
TEST(CarryOvers, StoredTextsThatAreNotJsonAreNoValues) {
  struct Case {
    const char* key;
    const char* value;
  };
  // Undamaged, each of these would be acted on: the first two would be removed and the third would
  // become 24 months. A result of 0 is thus due to the damage alone.
  const Case cases[] = {{"ai.categorize", "true"},
                        {"ai.suggestionKinds", R"({"archive":true})"},
                        {"sync.sentScanYears", "2"}};
  for (const auto& c : cases) {
    for (const auto& damaged : orvel::testing::not_json_copies(c.value)) {
      SCOPED_TRACE(std::string(c.key) + ": " + damaged.what);
      // Each damaged copy needs its own database, because a carry-over leaves its mark even when
      // it changes nothing and would skip the next copy.
      TempDb db;
      db.exec("INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', '" +
              std::string(c.key) + "', " + orvel::testing::sql_text(damaged.text) + ", 0)");
      EXPECT_THAT(once<std::int64_t>(db, reset_ai_features_once), IsOkAndHolds(0));
      EXPECT_THAT(once<std::int64_t>(db, carry_over_sent_scan_years_once), IsOkAndHolds(0));
      // The unreadable row must also still be there, as a reset that deleted it without counting
      // it would pass the checks above.
      EXPECT_EQ(db.text("SELECT count(*) FROM setting WHERE key = '" + std::string(c.key) + "'"),
                "1");
      EXPECT_EQ(db.stored("global", "sync.sentScanMonths"), std::nullopt);
    }
  }
}

TEST(CarryOvers, FromMailLevelKeptOnlyForProfilesWithAccounts) {
  TempDb fresh;
  // With no account there is nothing to keep, but this run still uses up the one chance. The
  // account added next therefore does not bring the level back.
  EXPECT_THAT(once<bool>(fresh, keep_from_mail_level_once), IsOkAndHolds(false));
  fresh.add_account(1);
  EXPECT_THAT(once<bool>(fresh, keep_from_mail_level_once), IsOkAndHolds(false));
  EXPECT_EQ(fresh.stored("global", "calendar.ai.fromMail"), std::nullopt);

  TempDb existing;
  existing.add_account(1);
  EXPECT_THAT(once<bool>(existing, keep_from_mail_level_once), IsOkAndHolds(true));
  EXPECT_EQ(existing.stored("global", "calendar.ai.fromMail"), R"("suggest")");

  // Any account row makes an existing profile, one being removed included.
  TempDb leaving;
  leaving.add_account(1, 0, "removing");
  EXPECT_THAT(once<bool>(leaving, keep_from_mail_level_once), IsOkAndHolds(true));

  TempDb chosen;
  chosen.add_account(1);
  // A level that is already stored is left alone, even one that means off.
  chosen.put("global", "calendar.ai.fromMail", R"("off")");
  EXPECT_THAT(once<bool>(chosen, keep_from_mail_level_once), IsOkAndHolds(false));
  EXPECT_EQ(chosen.stored("global", "calendar.ai.fromMail"), R"("off")");
}

TEST(CarryOvers, RunTwiceWithOneEffect) {
  TempDb db;
  db.add_account(1);
  db.put("global", "ai.oneLiners", "true");
  db.put("global", "sync.sentScanYears", "2");
  orvel::testing::LogCapture logs;
  run_carry_overs(db.db());
  // Joins every setting row into one text, sorted by scope and key, so that an extra or missing
  // row shows up too. The ai.oneLiners row is absent because it was reset, and 2 years have become
  // 24 months.
  const std::string after_first = db.text(
                                        "SELECT group_concat(scope || key || value_json, ';') FROM "
                                        "(SELECT * FROM setting ORDER BY scope, key)")
                                      .value_or("");
  EXPECT_EQ(after_first, R"(globalcalendar.ai.fromMail"suggest";globalsync.sentScanMonths24;)"
                         R"(globalsync.sentScanYears2)");
  EXPECT_EQ(
      logs.line("ai feature switches reset to off (round 3 default)"),
      "info orvel_runtime::domains ai feature switches reset to off (round 3 default) values=1");
  EXPECT_EQ(logs.line("sent scan window carried over to months"),
            "info orvel_runtime::domains sent scan window carried over to months values=1");
  EXPECT_EQ(
      logs.line("meetings from mail level kept for an existing profile"),
      "info orvel_runtime::domains meetings from mail level kept for an existing profile values=1");

  // Undoes the visible results of the first run, so that each of the three carry-overs would have
  // work to do again if its mark were not respected.
  db.put("global", "ai.oneLiners", "true");
  db.exec("DELETE FROM setting WHERE key IN ('calendar.ai.fromMail', 'sync.sentScanMonths')");
  orvel::testing::LogCapture second;
  run_carry_overs(db.db());
  EXPECT_EQ(db.text("SELECT group_concat(key, ';') FROM (SELECT key FROM setting ORDER BY key)"),
            "ai.oneLiners;sync.sentScanYears");
  // The second run must be silent as well: the three messages above are logged under this target,
  // and none may appear when nothing was carried over.
  for (const auto& record : second.records()) EXPECT_NE(record.target, "orvel_runtime::domains");
  EXPECT_EQ(db.text("SELECT count(*) FROM meta WHERE key LIKE 'settings.%'"), "3");
}

TEST(CarryOvers, AFailedRunLeavesNoMarkAndNoDeletion) {
  TempDb db;
  db.put("global", "ai.oneLiners", "true");
  // A trigger makes the deletion fail inside the carry-over's transaction.
  db.exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON setting BEGIN "
      "SELECT RAISE(ABORT, 'no'); END");
  orvel::testing::LogCapture logs;
  // The failure does not reach the caller as an error; it shows only as a warning in the log.
  run_carry_overs(db.db());
  auto failed = logs.find("ai feature reset failed; retried at next start");
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->level, log::Level::kWarn);
  EXPECT_TRUE(failed->field("code").has_value());
  EXPECT_EQ(db.stored("global", "ai.oneLiners"), "true");
  // The mark is written in the same transaction as the deletion, so both are rolled back together.
  // A mark left behind here would stop the reset from ever being tried again.
  EXPECT_EQ(db.text("SELECT count(*) FROM meta WHERE key = 'settings.aiFeaturesOff.r3'"), "0");

  db.exec("DROP TRIGGER refuse_delete");
  // With the trigger gone, the same carry-over runs in full and removes the one value, which shows
  // that the failed run did not count as done.
  EXPECT_THAT(once<std::int64_t>(db, reset_ai_features_once), IsOkAndHolds(1));
}

TEST(CarryOvers, RunWhenTheRuntimeStarts) {
  runtime::testing::TempHome home;
  // Declared before the runtime that uses its executor, so it is destroyed after it.
  asio::thread_pool pool(2);
  auto builder = runtime::testing::home_builder();
  builder.mcp_listener = false;
  auto started = std::move(builder).build(pool.get_executor());
  ASSERT_TRUE(started.has_value()) << started.error().display();
  // The marks are read as soon as build returns, with no wait, so the carry-overs must be
  // committed by then. All three are expected though this test stores no settings, since a run
  // that finds nothing to change is marked too.
  auto marks = started->services()->db.read([](const store::Connection& conn) {
    return conn.query_int64(
        "SELECT count(*) FROM meta WHERE key IN ('settings.aiFeaturesOff.r3', "
        "'settings.sentScanMonths.r6', 'settings.fromMailKept.r25')");
  });
  EXPECT_THAT(marks, IsOkAndHolds(std::optional<std::int64_t>(3)));
  started->shutdown(std::chrono::seconds(2));
}

}  // namespace
}  // namespace orvel::runtime::settings
