// Busy time from the stored calendars of an account and its context group, the free/busy
// answer's fallback to them, conflicts, and the lines a model reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <string>
#include <vector>

#include "../assist_fixture.h"
#include "orvel/assist/busy.h"
#include "orvel/assist/proposed.h"
#include "orvel/google/calendar.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::assist::availability {
namespace {

constexpr std::int64_t kHour = 3'600'000;

class BusyTime : public testing::AssistTest {
 protected:
  void SetUp() override {
    add_account(1);
    add_account(2);
    add_account(3);
    exec("UPDATE account SET context_group_id = 1");
    exec(
        "INSERT INTO calendar(id, account_id, remote_id, selected_availability) VALUES "
        "(1, 1, 'primary', 1), (2, 1, 'holidays', 0), (3, 2, 'work', 1), (4, 3, 'gone', 1)");
    exec("UPDATE account SET status = 'removing' WHERE id = 3");
    exec(
        "INSERT INTO sync_cursor(account_id, phase, engine_version, calendars_synced_at) VALUES "
        "(1, 'idle', 1, 500), "
        "(2, 'idle', 1, 400) ON CONFLICT(account_id) DO UPDATE SET calendars_synced_at = "
        "excluded.calendars_synced_at");
  }
  void event(std::int64_t calendar, std::int64_t from, std::int64_t to,
             const std::string& extra_columns = "", const std::string& extra_values = "",
             const std::string& title = "'Standup'") {
    exec("INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day" +
         extra_columns + ") VALUES (" + std::to_string(calendar) + ", 'e" +
         std::to_string(next_++) + "', " + title + ", " + std::to_string(from) + ", " +
         std::to_string(to) + ", 0" + extra_values + ")");
  }
  int next_ = 0;
  const std::int64_t now_ = kNow;
};

TEST_F(BusyTime, OnlyTimedBusyEventsOfAvailabilityCalendars) {
  event(1, now_ + kHour, now_ + 2 * kHour);
  event(1, now_ + 3 * kHour, now_ + 4 * kHour, ", status", ", 'cancelled'");
  event(1, now_ + 3 * kHour, now_ + 4 * kHour, ", my_partstat", ", 'declined'");
  event(1, now_ + 3 * kHour, now_ + 4 * kHour, ", transparency", ", 'transparent'");
  event(1, now_ + 3 * kHour, now_ + 4 * kHour, ", event_type", ", 'workingLocation'");
  event(1, now_ + 5 * kHour, now_ + 6 * kHour);
  exec("UPDATE calendar_event SET all_day = 1 WHERE id = (SELECT max(id) FROM calendar_event)");
  event(2, now_ + 7 * kHour, now_ + 8 * kHour);                              // not for availability
  event(1, now_ - 2 * kHour, now_ - kHour);                                  // over
  event(1, now_ + kBusyWindowMs + kHour, now_ + kBusyWindowMs + 2 * kHour);  // too far
  event(3, now_ + 2 * kHour, now_ + 3 * kHour);                              // the group's
  event(4, now_ + 2 * kHour, now_ + 3 * kHour);  // an account being removed

  auto own = reading([&](const store::Connection& c) { return local_busy(c, 1, now_); });
  ASSERT_TRUE(own.has_value());
  EXPECT_THAT(own->busy, ::testing::ElementsAre(Busy{now_ + kHour, now_ + 2 * kHour}));
  EXPECT_EQ(own->synced_at, 500);
  auto group = reading([&](const store::Connection& c) { return other_busy_in_group(c, 1, now_); });
  ASSERT_TRUE(group.has_value());
  EXPECT_THAT(group->busy, ::testing::ElementsAre(Busy{now_ + 2 * kHour, now_ + 3 * kHour}));
  EXPECT_EQ(group->synced_at, 400);
  EXPECT_THAT(*reading([&](const store::Connection& c) { return availability_calendars(c, 1); }),
              ::testing::ElementsAre("primary"));
}

// The window's ends: an event counts while its end lies after `from` and its start before the
// sixty days' end, both strictly.
TEST_F(BusyTime, TheWindowsEndsAreStrict) {
  event(1, now_ + kHour, now_ + 2 * kHour);
  event(1, now_ + kBusyWindowMs, now_ + kBusyWindowMs + kHour);
  event(1, now_ + kBusyWindowMs - 1, now_ + kBusyWindowMs + kHour);
  struct Case {
    std::int64_t from;
    std::vector<Busy> busy;
  };
  const std::vector<Case> cases = {
      {now_ + 2 * kHour - 1,
       {{now_ + kHour, now_ + 2 * kHour},
        {now_ + kBusyWindowMs, now_ + kBusyWindowMs + kHour},
        {now_ + kBusyWindowMs - 1, now_ + kBusyWindowMs + kHour}}},
      {now_ + 2 * kHour,
       {{now_ + kBusyWindowMs, now_ + kBusyWindowMs + kHour},
        {now_ + kBusyWindowMs - 1, now_ + kBusyWindowMs + kHour}}},
      {now_,
       {{now_ + kHour, now_ + 2 * kHour},
        {now_ + kBusyWindowMs - 1, now_ + kBusyWindowMs + kHour}}},
  };
  for (const auto& c : cases) {
    auto got = reading([&](const store::Connection& conn) { return local_busy(conn, 1, c.from); });
    ASSERT_TRUE(got.has_value());
    EXPECT_THAT(got->busy, ::testing::UnorderedElementsAreArray(c.busy)) << c.from - now_;
  }
}

// Near the end of time the window stops at the clock's last moment instead of wrapping into
// the past, where no meeting would be found.
TEST_F(BusyTime, NearTheEndOfTimeTheWindowStopsAtTheLastMoment) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  event(1, kLast - 5000, kLast - 1000);
  auto own = reading([&](const store::Connection& c) { return local_busy(c, 1, kLast - 6000); });
  ASSERT_TRUE(own.has_value());
  EXPECT_THAT(own->busy, ::testing::ElementsAre(Busy{kLast - 5000, kLast - 1000}));
  auto [busy, fresh] =
      orvel::testing::run(free_busy(own->busy, {}, {}, nullptr, 1, kLast - 6000, 10));
  EXPECT_FALSE(fresh);
  EXPECT_THAT(busy, ::testing::ElementsAre(Busy{kLast - 5000, kLast - 1000}));
}

// The account's and the group's busy time as one sorted list, each interval once; the time
// of the oldest synchronisation read, the account's own only when it has a calendar for
// availability.
TEST_F(BusyTime, TheGroupsBusyTimeAndItsSynchronisationTime) {
  event(1, now_ + 3 * kHour, now_ + 4 * kHour);
  event(1, now_ + kHour, now_ + 2 * kHour);
  event(3, now_ + kHour, now_ + 2 * kHour);  // the same meeting in the group's calendar
  event(3, now_ + kHour, now_ + 3 * kHour);
  auto both = reading([&](const store::Connection& c) { return local_busy_group(c, 1, now_); });
  ASSERT_TRUE(both.has_value());
  EXPECT_THAT(both->busy, ::testing::ElementsAre(Busy{now_ + kHour, now_ + 2 * kHour},
                                                 Busy{now_ + kHour, now_ + 3 * kHour},
                                                 Busy{now_ + 3 * kHour, now_ + 4 * kHour}));

  using Time = std::optional<std::int64_t>;
  struct Case {
    bool own_selected;
    Time own, group, expected;
  };
  const Case cases[] = {
      {true, 300, 400, 300},
      {true, 500, 400, 400},
      {false, 300, 400, 400},
      {false, 300, std::nullopt, std::nullopt},
      {true, 300, std::nullopt, 300},
      {true, std::nullopt, 400, 400},
      {true, std::nullopt, std::nullopt, std::nullopt},
  };
  const auto sql_time = [](Time t) { return t ? std::to_string(*t) : std::string("NULL"); };
  for (const auto& c : cases) {
    exec("UPDATE calendar SET selected_availability = " + std::to_string(c.own_selected ? 1 : 0) +
         " WHERE id = 1");
    exec("UPDATE sync_cursor SET calendars_synced_at = " + sql_time(c.own) +
         " WHERE account_id = 1");
    exec("UPDATE sync_cursor SET calendars_synced_at = " + sql_time(c.group) +
         " WHERE account_id = 2");
    auto got =
        reading([&](const store::Connection& conn) { return local_busy_group(conn, 1, now_); });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->synced_at, c.expected)
        << c.own_selected << " " << sql_time(c.own) << " " << sql_time(c.group);
  }
}

TEST_F(BusyTime, ConflictsOfTheGroupWithCleanTitles) {
  event(3, now_ + kHour, now_ + 2 * kHour, "", "", "'  Weekly \n  sync  '");
  event(1, now_ + 3 * kHour, now_ + 4 * kHour, "", "", "'" + std::string(90, 'x') + "'");
  event(1, now_ + 5 * kHour, now_ + 6 * kHour, "", "", "NULL");
  // Wide and no-break spaces are white space like any other.
  event(1, now_ + 7 * kHour, now_ + 8 * kHour, "", "", "'\u00A0Team\u3000\u3000sync\u2003'");
  event(1, now_ + 9 * kHour, now_ + 10 * kHour, "", "", "'\u3000\u00A0'");
  const auto conflict = [&](std::int64_t from, std::int64_t to) {
    return *reading([&](const store::Connection& c) { return conflicting_event(c, 1, from, to); });
  };
  auto first = conflict(now_, now_ + 10 * kHour);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->title, "Weekly sync");
  auto long_title = conflict(now_ + 3 * kHour, now_ + 4 * kHour);
  EXPECT_EQ(long_title->title, std::string(79, 'x') + "\xe2\x80\xa6");
  EXPECT_EQ(conflict(now_ + 5 * kHour, now_ + 6 * kHour)->title, std::nullopt);
  EXPECT_FALSE(conflict(now_ + 2 * kHour, now_ + 3 * kHour).has_value());
  EXPECT_EQ(conflict(now_ + 7 * kHour, now_ + 8 * kHour)->title, "Team sync");
  EXPECT_EQ(conflict(now_ + 9 * kHour, now_ + 10 * kHour)->title, std::nullopt);
  // The length is counted in characters, not in bytes of UTF-8.
  std::string e80;
  for (int i = 0; i < 80; ++i) e80 += "\u00e9";
  event(1, now_ + 11 * kHour, now_ + 12 * kHour, "", "", "'" + e80 + "'");
  event(1, now_ + 13 * kHour, now_ + 14 * kHour, "", "", "'" + e80 + "\u00e9'");
  EXPECT_EQ(conflict(now_ + 11 * kHour, now_ + 12 * kHour)->title, e80);
  EXPECT_EQ(conflict(now_ + 13 * kHour, now_ + 14 * kHour)->title,
            e80.substr(0, 79 * 2) + "\xe2\x80\xa6");
}

TEST_F(BusyTime, WithoutAProviderAnswerTheStoredTimeIsNotFresh) {
  const std::vector<Busy> local = {{now_ + 3 * kHour, now_ + 4 * kHour},
                                   {now_ + 11 * 86'400'000, now_ + 11 * 86'400'000 + kHour}};
  const std::vector<Busy> group = {{now_ + kHour, now_ + 2 * kHour},
                                   {now_ + 3 * kHour, now_ + 4 * kHour}};
  // No hub; a hub without a calendar provider; no availability calendars.
  auto gmail_only = std::make_shared<sync::testing::LoopbackGmailHub>(nullptr);
  for (auto hub :
       {std::shared_ptr<kernel::ProviderHub>(), std::shared_ptr<kernel::ProviderHub>(gmail_only)}) {
    for (auto calendars : {std::vector<std::string>{"primary"}, std::vector<std::string>{}}) {
      auto [busy, fresh] =
          orvel::testing::run(free_busy(local, calendars, group, hub, 1, now_, 10));
      EXPECT_FALSE(fresh);
      EXPECT_THAT(busy, ::testing::ElementsAre(Busy{now_ + kHour, now_ + 2 * kHour},
                                               Busy{now_ + 3 * kHour, now_ + 4 * kHour}));
    }
  }
}

// The calendar provider's free/busy on the fake Google server: its answer replaces the stored
// busy time of the account (the group's stays), and any failure falls back to what is stored.
class BusyFromTheProvider : public sync::testing::FetchTest {
 protected:
  struct CalendarHub final : kernel::ProviderHub {
    std::shared_ptr<kernel::provider::CalendarProvider> provider;
    std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
        kernel::AccountKey) override {
      return std::unexpected(ApiError{});
    }
    std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
        kernel::AccountKey) override {
      return provider;
    }
    std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
        kernel::AccountKey) override {
      return std::unexpected(ApiError{});
    }
    std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return std::nullopt; }
  };

  BusyFromTheProvider() {
    hub_->provider = std::make_shared<google::GoogleCalendar>(client_);
    google_.mailbox([](::orvel::testing::FakeMailbox& m) {
      m.events["primary"]["e1"] = {{"id", "e1"},
                                   {"status", "confirmed"},
                                   {"start", {{"dateTime", "2027-03-15T10:00:00Z"}}},
                                   {"end", {{"dateTime", "2027-03-15T11:00:00Z"}}}};
    });
  }
  std::pair<std::vector<Busy>, bool> ask(std::chrono::milliseconds deadline) {
    return orvel::testing::run(free_busy(local_, {"primary"}, group_, hub_, 1, kDay, 10, deadline));
  }

  static constexpr std::int64_t kDay = 20892LL * 86'400'000;  // 2027-03-15
  std::shared_ptr<CalendarHub> hub_ = std::make_shared<CalendarHub>();
  const std::vector<Busy> local_ = {{kDay + 14 * kHour, kDay + 15 * kHour}};
  const std::vector<Busy> group_ = {{kDay + 9 * kHour, kDay + 10 * kHour},
                                    {kDay + 11 * 86'400'000, kDay + 11 * 86'400'000 + kHour}};
};

TEST_F(BusyFromTheProvider, TheAnswerStandsForTheAccountAndTheGroupIsAdded) {
  auto [busy, fresh] = ask(std::chrono::seconds(5));
  EXPECT_TRUE(fresh);
  EXPECT_THAT(busy, ::testing::ElementsAre(Busy{kDay + 9 * kHour, kDay + 10 * kHour},
                                           Busy{kDay + 10 * kHour, kDay + 11 * kHour}));
}

TEST_F(BusyFromTheProvider, AFailureOrTheDeadlineFallsBackToTheStoredTime) {
  const std::vector<Busy> stored = {{kDay + 9 * kHour, kDay + 10 * kHour},
                                    {kDay + 14 * kHour, kDay + 15 * kHour}};
  google_.fail("POST /calendar/v3/freeBusy", {.status = 404, .body = "{}"});
  auto failed = ask(std::chrono::seconds(5));
  EXPECT_FALSE(failed.second);
  EXPECT_EQ(failed.first, stored);

  // The server holds the call until the deadline has passed and the answer is given.
  std::promise<void> answered;
  auto released = answered.get_future().share();
  google_.hold("POST /calendar/v3/freeBusy", [released] { released.wait(); });
  auto late = ask(std::chrono::milliseconds(50));
  answered.set_value();
  EXPECT_FALSE(late.second);
  EXPECT_EQ(late.first, stored);
}

// A window of very many days stops at the last moment instead of wrapping below its start.
TEST(BusyLines, AWindowOfVeryManyDaysKeepsTheStoredTime) {
  const std::int64_t from = 20892LL * 86'400'000;
  const std::vector<Busy> local = {{from + kHour, from + 2 * kHour}};
  for (const std::int64_t days :
       {std::int64_t{1} << 52, std::numeric_limits<std::int64_t>::max()}) {
    auto [busy, fresh] = orvel::testing::run(free_busy(local, {}, {}, nullptr, 1, from, days));
    EXPECT_FALSE(fresh);
    EXPECT_THAT(busy, ::testing::ElementsAre(Busy{from + kHour, from + 2 * kHour})) << days;
  }
}

// Instants at the ends of the range stay on their own side at any offset.
TEST(BusyLines, DescribeAtTheEndsOfTime) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int32_t offset;
    std::string line;
  };
  const std::vector<Case> cases = {
      {60, "busy -292275055-05-16 17:47 \xe2\x80\x93 292278994-08-17 07:12"},
      {-60, "busy -292275055-05-16 16:47 \xe2\x80\x93 292278994-08-17 06:12"},
      {0, "busy -292275055-05-16 16:47 \xe2\x80\x93 292278994-08-17 07:12"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe({{kMin, kMax}}, c.offset), c.line) << c.offset;
}

TEST(BusyLines, DescribeAtTheOffset) {
  const std::int64_t day = 20892LL * 86'400'000;  // 2027-03-15
  std::vector<Busy> busy = {{day + 9 * kHour, day + 10 * kHour},
                            {day + 23 * kHour, day + 25 * kHour}};
  EXPECT_EQ(describe(busy, 60),
            "busy 2027-03-15 10:00 \xe2\x80\x93 2027-03-15 11:00\n"
            "busy 2027-03-16 00:00 \xe2\x80\x93 2027-03-16 02:00");
  EXPECT_EQ(describe({}, 0), "");
  std::vector<Busy> many(45, Busy{day, day + kHour});
  const auto text = describe(many, 0);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 39);
}

}  // namespace
}  // namespace orvel::assist::availability

namespace orvel::assist::ai_draft {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kSent = 20892LL * kDayMs + 9 * 3'600'000;  // Monday 2027-03-15 09:00 UTC

context::ThreadMessage said(std::string text, bool from_me = false, bool excluded = false) {
  context::ThreadMessage m;
  m.text = std::move(text);
  m.sent_at = kSent;
  m.from_me = from_me;
  m.excluded = excluded;
  return m;
}

TEST(SchedulingWords, StemsAndPhrases) {
  struct Case {
    std::string text;
    bool matches;
  };
  const Case cases[] = {
      {"Can we meet tomorrow?", true},
      {"Happy to schedule a talk", true},
      {"I will call you", true},
      {"Вам удобно?", true},
      {"We met there", false},
      {"Would Tuesday work for you?", true},
      {"See my calendars", true},
      {"calend", false},
      {"Wann hast du Zeit haben wir?", true},
      // Full Unicode lower-casing before the stems and phrases; words end at any non-letter.
      {"\u0423\u0414\u041E\u0411\u041D\u041E?", true},
      {"WHAT TIME?", true},
      {"x_MEET", true},
      {"ameet", false},
      // Phrases are found in the lower-cased text, Cyrillic ones too; a stem begins a word.
      {"\u0412\u041E \u0421\u041A\u041E\u041B\u042C\u041A\u041E?", true},
      {"\u041F\u041E\u0417\u0412\u041E\u041D\u0418", true},
      {"I recall it", false},
      {"ZEIT HABEN", true},
      // Any character that is neither a letter nor a number ends a word: Unicode white space,
      // a middle dot, a combining accent (a mark, not a letter); a letter-like mark or a
      // number of any script keeps the word going, so no stem begins it.
      {"x\u00a0meet", true},
      {"x\u2007call", true},
      {"x\u3000zoom", true},
      {"x\u2028slot", true},
      {"x\u0085phone", true},
      {"x\tmeet", true},
      {"x\fmeet", true},
      {"x\u00b7meet", true},
      {"e\u0301meet", true},
      {"x\u0345meet", false},
      {"\u00b2meet", false},
      {"\u2160call", false},
      {"2call", false},
      {"\u00aacall", false},
      // Full-width letters lower to full-width ones; a phrase is a plain substring, so a
      // no-break space inside it is no match.
      {"\uff3a\uff2f\uff2f\uff2d", false},
      {"what\u00a0time", false},
      {"zoo", false},
      // "İ" lowers in full to "i" and a combining dot, which ends the word before "meet".
      {"X\u0130MEET", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_scheduling(c.text), c.matches) << c.text;
}

TEST(ThreadTimes, AsksWindowAndProposedTimes) {
  EXPECT_TRUE(asks_about_time({said("Can we meet on Friday at 10:00?")}));
  EXPECT_FALSE(asks_about_time({said("The invoice is due Friday.")}));
  // A newest mail that only names a day does not end the walk: the one before it may ask.
  EXPECT_TRUE(asks_about_time(
      {said("Can we meet on Friday at 10:00?"), said("The invoice is due Friday.")}));
  EXPECT_TRUE(asks_about_time(
      {said("Can we meet on Friday at 10:00?"), said("Sure", false, true), said("Fine", true)}));
  EXPECT_FALSE(asks_about_time({}));
  // Only the newest two messages that are not the owner's or excluded are looked at.
  EXPECT_FALSE(asks_about_time({said("Can we meet on Friday at 10:00?"), said("Thanks"),
                                said("Got it"), said("I can meet Friday at 10:00", true)}));

  const std::int64_t now = kSent;
  EXPECT_EQ(free_busy_days({}, now), 10);
  EXPECT_EQ(free_busy_days({said("no time here")}, now), 10);
  EXPECT_EQ(free_busy_days({said("2027-03-18 10:00 works")}, now), 10);
  EXPECT_EQ(free_busy_days({said("2027-04-14 10:00 works")}, now), 32);
  EXPECT_EQ(free_busy_days({said("2027-06-13 10:00 works")}, now), 60);
  EXPECT_EQ(free_busy_days({said("2027-04-14 10:00"), said("2027-03-18 10:00")}, now), 32);
  // A clock at the ends of time: the distance saturates instead of wrapping.
  EXPECT_EQ(free_busy_days({said("2027-04-14 10:00")}, std::numeric_limits<std::int64_t>::min()),
            60);
  EXPECT_EQ(free_busy_days({said("2027-04-14 10:00")}, std::numeric_limits<std::int64_t>::max()),
            10);

  const std::int64_t wed10 = 20894LL * kDayMs + 10 * 3'600'000;
  const std::vector<availability::Busy> busy = {{wed10, wed10 + 3'600'000}};
  auto times = proposed_times(
      {said("2027-03-17 10:00 or 2027-03-17 11:00, or 2027-03-17 10:00 again; 2027-03-01 10:00")},
      busy, kSent, 0);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0], (ProposedTime{wed10, wed10 + 3'600'000, true}));
  EXPECT_EQ(times[1], (ProposedTime{wed10 + 3'600'000, wed10 + 7'200'000, false}));  // touching
  // A time that ends exactly at the thread's last mail is already past.
  times = proposed_times({said("2027-03-17 10:00 or 2027-03-17 11:00")}, {}, wed10 + 3'600'000, 0);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0].start, wed10 + 3'600'000);
  // Seven distinct future times: the first six.
  times = proposed_times({said("2027-03-17 10:00, 2027-03-17 11:00, 2027-03-17 12:00, "
                               "2027-03-17 13:00, 2027-03-17 14:00, 2027-03-17 15:00, "
                               "2027-03-17 16:00")},
                         {}, kSent, 0);
  ASSERT_EQ(times.size(), 6u);
  EXPECT_EQ(times[5].start, wed10 + 5 * 3'600'000);
  // The newest mail's times come first and win a repeated start; only the newest two mails
  // that are not the owner's or excluded are read.
  times = proposed_times({said("2027-03-17 15:00"), said("2027-03-17 12:00 or 2027-03-17 11:00"),
                          said("2027-03-17 14:00", true), said("2027-03-17 13:00", false, true),
                          said("2027-03-17 10:00 or 2027-03-17 11:00")},
                         {}, kSent, 0);
  std::vector<std::int64_t> starts;
  for (const auto& t : times) starts.push_back(t.start);
  EXPECT_EQ(starts, (std::vector<std::int64_t>{wed10, wed10 + 3'600'000, wed10 + 7'200'000}));
}

}  // namespace
}  // namespace orvel::assist::ai_draft
