// The sync settings the engine reads through the runtime: catalogue defaults, the values in
// force for an account, clamping and unknown texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "fixture.h"
#include "orvel/runtime/sync_settings.h"

namespace orvel::runtime {
namespace {

using runtime::testing::TempDb;
using sync::engine::AutoDownload;
using sync::engine::CheckMode;
using sync::engine::SyncSettings;

// Each test starts with a fresh database that holds account 4 and no stored settings. read()
// builds a new RuntimeSyncSettings on every call, so it sees whatever the test has put into db_ up
// to that moment.
class SyncSettingsRead : public ::testing::Test {
 protected:
  SyncSettingsRead() { db_.add_account(4); }
  SyncSettings read() const { return RuntimeSyncSettings(db_.db()).settings(sync::AccountId(4)); }
  TempDb db_;
};

// The settings account 4 reads in a fresh database holding one global value.
SyncSettings read_with_global(const char* key, const char* value) {
  // The database lives only for this call, so a row of a test table cannot see the value an
  // earlier row stored. The settings are returned by value and outlast it.
  TempDb db;
  db.add_account(4);
  db.put("global", key, value);
  return RuntimeSyncSettings(db.db()).settings(sync::AccountId(4));
}

TEST_F(SyncSettingsRead, CatalogueDefaults) {
  const SyncSettings s = read();
  EXPECT_EQ(s.default_calendar, std::nullopt);
  EXPECT_EQ(s.check_mode, CheckMode::kInstant);
  EXPECT_EQ(s.check_custom_seconds, 0u) << "no custom interval outside the custom mode";
  EXPECT_EQ(s.raw_prefetch_days, 30u);
  EXPECT_EQ(s.sent_scan_months, 24u);
  EXPECT_EQ(s.auto_download, AutoDownload::kNever);
  EXPECT_TRUE(s.contacts_sync);
  EXPECT_EQ(s.calendar_days_back, 183u);  // 6 months of 30.44 days, rounded up
  // Twelve months of 30.44 days make 365.28, which rounds up to 366.
  EXPECT_EQ(s.calendar_days_ahead, 366u);
  EXPECT_EQ(s.batch_size(), 50u);
}

TEST_F(SyncSettingsRead, StoredValuesWithAccountOverrides) {
  db_.put("global", "sync.checkMode", R"("5m")");
  // The account's own row must win over the global "5m" above. It also puts the account in the
  // custom mode, without which the seconds stored next would not count.
  db_.put("account:4", "sync.checkMode", R"("custom")");
  db_.put("global", "sync.checkCustomSeconds", "-5");
  db_.put("global", "calendar.defaultCalendar", R"("12")");
  db_.put("global", "attachments.autoDownload", R"("primary_only")");
  db_.put("global", "contacts.sync", "false");
  // 5000 days lie above the upper limit, so the read gives 3650 and not the default of 30.
  db_.put("global", "sync.rawPrefetchDays", "5000");
  db_.put("global", "sync.sentScanMonths", "0");
  // One month is 30.44 days and rounds up to 31. The zero stored for the months ahead is raised to
  // one month first, so both windows end at 31 days.
  db_.put("global", "calendar.syncMonthsBack", "1");
  db_.put("global", "calendar.syncMonthsAhead", "0");
  const SyncSettings s = read();
  EXPECT_EQ(s.check_mode, CheckMode::kCustom);
  EXPECT_EQ(s.check_custom_seconds, 0u) << "a negative number counts as 0";
  EXPECT_EQ(s.default_calendar, sync::CalendarId(12));
  EXPECT_EQ(s.auto_download, AutoDownload::kPrimaryOnly);
  EXPECT_FALSE(s.contacts_sync);
  EXPECT_EQ(s.raw_prefetch_days, 3650u);
  EXPECT_EQ(s.sent_scan_months, 0u);
  EXPECT_EQ(s.calendar_days_back, 31u);
  EXPECT_EQ(s.calendar_days_ahead, 31u) << "at least one month ahead";
}

TEST_F(SyncSettingsRead, CustomIntervalOnlyInTheCustomMode) {
  struct Case {
    const char* mode;
    const char* seconds;  // none: the catalogue's default
    CheckMode want_mode;
    std::uint64_t want_seconds;
  };
  // The interval counts only in the custom mode: the same 300 seconds read as 0 under "instant",
  // "1m" and "5m". In the custom mode a missing value or a text such as "soon" gives the default
  // of 120, while a negative number is a number and gives 0.
  const Case cases[] = {
      {R"("instant")", "300", CheckMode::kInstant, 0},
      {R"("1m")", "300", CheckMode::kOneMinute, 0},
      {R"("5m")", "300", CheckMode::kFiveMinutes, 0},
      {R"("custom")", "300", CheckMode::kCustom, 300},
      {R"("custom")", nullptr, CheckMode::kCustom, 120},
      {R"("custom")", R"("soon")", CheckMode::kCustom, 120},
      {R"("custom")", "-5", CheckMode::kCustom, 0},
      // Past the range of the count: the largest one, not an undefined conversion.
      {R"("custom")", "1e30", CheckMode::kCustom, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    // The null check is needed here too, since appending a null pointer to a std::string is
    // undefined.
    SCOPED_TRACE(std::string(c.mode) + " with " + (c.seconds ? c.seconds : "no seconds"));
    TempDb db;
    db.add_account(4);
    db.put("global", "sync.checkMode", c.mode);
    if (c.seconds) db.put("global", "sync.checkCustomSeconds", c.seconds);
    const SyncSettings s = RuntimeSyncSettings(db.db()).settings(sync::AccountId(4));
    EXPECT_EQ(s.check_mode, c.want_mode);
    EXPECT_EQ(s.check_custom_seconds, c.want_seconds);
  }
}

// The read runs in the caller's own read transaction, for the account it names.
TEST_F(SyncSettingsRead, ReadsInTheCallersTransaction) {
  // Account 5 has no row of its own, so it must read "instant" although account 4 is set to
  // "custom" in the same database.
  db_.add_account(5);
  db_.put("account:4", "sync.checkMode", R"("custom")");
  db_.put("global", "calendar.defaultCalendar", R"("+7")");
  // Both accounts are read over the one connection the callback receives. The return type is
  // spelled out because the lambda returns a bare pair, which has to convert to the expected that
  // read() wants.
  auto got =
      db_.db().read([](const store::Connection& conn)
                        -> std::expected<std::pair<SyncSettings, SyncSettings>, store::StoreError> {
        return std::pair{domains::sync_settings(conn, sync::AccountId(4)),
                         domains::sync_settings(conn, sync::AccountId(5))};
      });
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(got->first.check_mode, CheckMode::kCustom);
  EXPECT_EQ(got->first.check_custom_seconds, 120u);
  EXPECT_EQ(got->second.check_mode, CheckMode::kInstant);
  EXPECT_EQ(got->second.default_calendar, sync::CalendarId(7));
  // Compares the whole struct, so the direct call and the settings source cannot drift apart in a
  // field the lines above leave out.
  EXPECT_EQ(got->first, read()) << "the source reads the same";
}

TEST_F(SyncSettingsRead, FailedReadAnswersTheFixedDefaults) {
  db_.put("account:4", "sync.checkMode", R"("custom")");
  db_.put("account:4", "sync.checkCustomSeconds", "300");
  db_.put("global", "contacts.sync", "false");
  // Without the table the read itself fails. None of the three values stored above may show in the
  // answer, which is why each of them differs from the fixed default.
  db_.exec("DROP TABLE setting");
  SyncSettings want;
  want.check_mode = CheckMode::kInstant;
  want.check_custom_seconds = 0;
  want.calendar_days_back = 183;
  want.calendar_days_ahead = 366;
  want.raw_prefetch_days = 30;
  // This is where the fixed defaults part from the catalogue's: a failed read gives 0 months, an
  // empty database gives 24.
  want.sent_scan_months = 0;
  want.contacts_sync = true;
  want.auto_download = AutoDownload::kNever;
  want.fetch_batch = 50;
  want.list_page_size = 100;
  want.bodies_enabled = true;
  EXPECT_EQ(read(), want);
}

TEST_F(SyncSettingsRead, UnknownTextsAndBadIdsFallBack) {
  db_.put("global", "sync.checkMode", R"("hourly")");
  db_.put("global", "attachments.autoDownload", R"("sometimes")");
  // The text is a number but no usable id, so the calendar stays unset instead of becoming
  // calendar 0.
  db_.put("global", "calendar.defaultCalendar", R"("0")");
  db_.put("global", "sync.rawPrefetchDays", R"("ten")");
  const SyncSettings s = read();
  EXPECT_EQ(s.check_mode, CheckMode::kInstant);
  EXPECT_EQ(s.auto_download, AutoDownload::kNever);
  EXPECT_EQ(s.default_calendar, std::nullopt);
  EXPECT_EQ(s.raw_prefetch_days, 30u);
}

TEST_F(SyncSettingsRead, SentScanWindowAndCalendarIdsAsTheSettingsReadThem) {
  // Each row states both results, so a row that stores one key also shows that the other setting
  // keeps its default.
  struct Case {
    const char* key;
    const char* value;
    std::uint32_t months;
    std::optional<sync::CalendarId> calendar;
  };
  // 2.5 years times 12 are 30 months, and 700 months are cut to the limit of 600. One leading plus
  // sign is accepted in a calendar id, but "+-12" is not a number and leaves the calendar unset.
  const Case cases[] = {
      // Only the years of an older version: carried over as months.
      {"sync.sentScanYears", "2.5", 30, std::nullopt},
      // Months are rounded to the nearest whole one, halves away from zero.
      {"sync.sentScanMonths", "2.5", 3, std::nullopt},
      {"sync.sentScanMonths", "700", 600, std::nullopt},
      {"calendar.defaultCalendar", R"("+12")", 24, sync::CalendarId(12)},
      {"calendar.defaultCalendar", R"("+-12")", 24, std::nullopt},
      {"calendar.defaultCalendar", R"("abc")", 24, std::nullopt},
      // The id is text; a JSON number is the wrong type and leaves the default.
      {"calendar.defaultCalendar", "12", 24, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const SyncSettings s = read_with_global(c.key, c.value);
    EXPECT_EQ(s.sent_scan_months, c.months);
    EXPECT_EQ(s.default_calendar, c.calendar);
  }
}

TEST_F(SyncSettingsRead, CalendarWindowsAreClampedMonthsRoundedUpToDays) {
  struct Case {
    const char* key;
    const char* value;
    std::uint64_t back;
    std::uint64_t ahead;
  };
  // Months are clamped first, then multiplied by 30.44 and rounded up: 100 becomes 60, which is
  // 1826.4 days and so 1827. Fractions survive until the product: 2.5 months are 76.1 days and
  // give 77, where rounding to 3 months first would give 92. The window back may be empty, the one
  // ahead may not. A text or a boolean is the wrong type and leaves the default.
  const Case cases[] = {
      {"calendar.syncMonthsBack", "0", 0, 366},
      {"calendar.syncMonthsBack", "-3", 0, 366},
      {"calendar.syncMonthsBack", "100", 1827, 366},  // 60 months at most
      {"calendar.syncMonthsBack", "2.5", 77, 366},
      {"calendar.syncMonthsBack", R"("6")", 183, 366},
      {"calendar.syncMonthsAhead", "0.5", 183, 31},  // one month at least
      {"calendar.syncMonthsAhead", "61", 183, 1827},
      {"calendar.syncMonthsAhead", "true", 183, 366},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    const SyncSettings s = read_with_global(c.key, c.value);
    EXPECT_EQ(s.calendar_days_back, c.back);
    EXPECT_EQ(s.calendar_days_ahead, c.ahead);
  }
}

}  // namespace
}  // namespace orvel::runtime
