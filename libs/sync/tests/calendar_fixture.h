// The fixture of the calendar and contacts tests: a real engine over the sync store, the
// Calendar and People providers over the fake Google server, a manual clock that also
// drives the calendar polls' monotonic time, and helpers that fill the fake's calendars.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvel/google/calendar.h"
#include "orvel/google/people.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/calendar_poll.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {

// The account's three providers over the fake; calendar and contacts can be refused.
class CalendarHub final : public kernel::ProviderHub {
 public:
  CalendarHub(std::shared_ptr<kernel::provider::MailProvider> mail,
              std::shared_ptr<kernel::provider::CalendarProvider> calendar,
              std::shared_ptr<kernel::provider::ContactsProvider> contacts)
      : mail_(std::move(mail)), calendar_(std::move(calendar)), contacts_(std::move(contacts)) {}
  // Mail ignores `refuse`, so a test can cut off calendar and contacts while the account's mail
  // still works. The account key is not looked at: each account gets the same provider.
  std::expected<std::shared_ptr<kernel::provider::MailProvider>, ApiError> mail(
      kernel::AccountKey) override {
    return mail_;
  }
  std::expected<std::shared_ptr<kernel::provider::CalendarProvider>, ApiError> calendar(
      kernel::AccountKey) override {
    // Read on each call, so setting or clearing `refuse` between two steps takes effect at the
    // next request for a provider.
    if (refuse) return std::unexpected(*refuse);
    return calendar_;
  }
  std::expected<std::shared_ptr<kernel::provider::ContactsProvider>, ApiError> contacts(
      kernel::AccountKey) override {
    if (refuse) return std::unexpected(*refuse);
    return contacts_;
  }
  std::optional<kernel::ProviderUsage> usage(kernel::AccountKey) override { return std::nullopt; }

  // While this holds an error, calendar() and contacts() return a copy of it in place of the
  // provider. Reset it to let them through again.
  std::optional<ApiError> refuse;

 private:
  std::shared_ptr<kernel::provider::MailProvider> mail_;
  std::shared_ptr<kernel::provider::CalendarProvider> calendar_;
  std::shared_ptr<kernel::provider::ContactsProvider> contacts_;
};

// What the calendar-change hooks were handed, one entry per delivered event.
struct CalendarChanges final : kernel::IngestHooks {
  struct Seen {
    std::vector<std::int64_t> event_ids;
    std::vector<kernel::PriorEvent> priors;
  };
  std::expected<void, ApiError> on_calendar_change_from(
      store::WriteTx&, std::span<const std::int64_t> event_ids,
      std::span<const kernel::PriorEvent> priors) override {
    // Both spans only view the caller's memory, so their items are copied into vectors that a test
    // can still read after the call has returned. The write transaction is left alone and the hook
    // reports success.
    seen.push_back({{event_ids.begin(), event_ids.end()}, {priors.begin(), priors.end()}});
    return {};
  }
  // Grows over the whole test in call order. Clear it before a step whose changes are to be
  // checked alone.
  std::vector<Seen> seen;
};

// Sync settings a test may change between steps.
struct EditableSettings final : engine::SyncSettingsSource {
  engine::SyncSettings value;
  // Returns a copy of the current `value` for whichever account asks, so an edit shows at the next
  // call and not in copies already handed out.
  engine::SyncSettings settings(AccountId) const override { return value; }
};

// 2027-01-15T12:00:00Z: the engine's now.
inline constexpr Ts kCalendarNow = 1'800'014'400'000;
inline constexpr Ts kHourMs = 3'600'000;

// The base fixture supplies the store, the fake server and the mail provider. This class adds the
// calendar side and leaves one account, kAccount, ready for step().
class CalendarSyncTest : public FetchTest {
 protected:
  CalendarSyncTest() {
    // The clock is created at 0, so it is moved to the fixed now before the engine that shares it
    // is built.
    clock_->set(kCalendarNow);
    // The empty deleter makes this a non-owning pointer: the store belongs to the base fixture.
    // That works because engine_ is a member of the derived class and so is destroyed before the
    // base's store.
    engine_ = engine::SyncEngine::builder(std::shared_ptr<SyncStore>(&store(), [](SyncStore*) {}),
                                          hub_, clock_)
                  .settings(settings_)
                  .hooks({changes_})
                  .calendar_polls(polls_)
                  .build();
    // Without this row the account would have no cursor set here. It starts in the steady phase,
    // so calendar tests need not run the earlier mail phases first.
    CursorRow row;
    row.account_id = kAccount;
    row.phase = SyncPhase::kSteady;
    put_cursor(row);
  }

  // "2027-01-15T09:00:00Z" for an offset from the engine's now.
  static std::string rfc3339(Ts at) {
    const auto t = std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(at));
    // Splits the milliseconds since 1970 into whole days and a rest. kCalendarNow less three hours
    // is 1'800'003'600'000, which is 20'833 days and 32'400'000 ms, printed as
    // 2027-01-15T09:00:00Z. Floor rounds down, so the rest is not negative even before 1970.
    const auto day = std::chrono::floor<std::chrono::days>(t);
    const std::chrono::year_month_day ymd(day);
    const std::chrono::hh_mm_ss hms(std::chrono::floor<std::chrono::seconds>(t - day));
    char out[32];
    // The casts give each argument the exact type its format expects, since the chrono count types
    // vary between platforms. Milliseconds are already dropped.
    std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                  long(hms.minutes().count()), long(hms.seconds().count()));
    return out;
  }

  // A timed event of the fake calendar from `start` for an hour.
  static nlohmann::json timed(const std::string& id, const std::string& title, Ts start) {
    // The etag is made from the id alone, so putting the same id again with another title or start
    // keeps the same etag unless the test overwrites that field.
    return {{"id", id},
            {"summary", title},
            {"etag", "\"" + id + "\""},
            {"start", {{"dateTime", rfc3339(start)}}},
            {"end", {{"dateTime", rfc3339(start + kHourMs)}}}};
  }

  void add_calendar(const std::string& id, bool primary,
                    const std::vector<std::uint32_t>& reminders = {}) {
    nlohmann::json entry = {{"id", id}, {"summary", "Cal " + id}, {"accessRole", "owner"}};
    if (primary) entry["primary"] = true;
    nlohmann::json list = nlohmann::json::array();
    for (auto m : reminders) list.push_back({{"method", "popup"}, {"minutes", m}});
    // With no reminders the key is left out altogether, not sent as an empty list.
    if (!reminders.empty()) entry["defaultReminders"] = list;
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) { box.calendars.push_back(entry); });
  }
  void put_event(const std::string& calendar, nlohmann::json event) {
    google_.mailbox(
        [&](::orvel::testing::FakeMailbox& box) { box.put_event(calendar, std::move(event)); });
  }

  std::vector<CalendarRow> calendars() {
    auto rows = access().read([&](SyncTx& tx) { return tx.calendars(kAccount); });
    // EXPECT is used because ASSERT cannot return from a function with a result. A failed read
    // marks the test as failed and yields an empty list.
    EXPECT_THAT(rows, IsOk());
    return rows.value_or(std::vector<CalendarRow>{});
  }
  std::optional<CalendarRow> calendar_named(const std::string& remote_id) {
    for (auto& row : calendars()) {
      if (row.remote_id == remote_id) return row;
    }
    return std::nullopt;
  }
  // The provider ids of the calendar's stored events, sorted.
  std::vector<std::string> event_ids(const std::string& remote_id) {
    std::vector<std::string> out;
    const auto row = calendar_named(remote_id);
    // An unknown calendar gives the same empty list as a calendar with no events, so a test
    // expecting emptiness should also check calendar_named().
    if (!row) return out;
    auto spans = access().read([&](SyncTx& tx) { return tx.event_spans(row->id); });
    EXPECT_THAT(spans, IsOk());
    for (const auto& span : spans.value_or(std::vector<EventSpan>{})) out.push_back(span.remote_id);
    std::ranges::sort(out);
    return out;
  }

  // One calendar step as the account loop runs it; whether it ran.
  bool step() { return polls_->run_step(kAccount, stop_); }

  // Member initialisers run in declaration order: the clock must stand before polls_, and both
  // providers before hub_, because the later ones copy these pointers.
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(0);
  std::shared_ptr<google::GoogleCalendar> calendar_provider_ =
      std::make_shared<google::GoogleCalendar>(client_);
  std::shared_ptr<google::PeopleProvider> people_ =
      std::make_shared<google::PeopleProvider>(client_);
  std::shared_ptr<CalendarHub> hub_ =
      std::make_shared<CalendarHub>(gmail_, calendar_provider_, people_);
  std::shared_ptr<CalendarChanges> changes_ = std::make_shared<CalendarChanges>();
  std::shared_ptr<EditableSettings> settings_ = std::make_shared<EditableSettings>();
  std::shared_ptr<calendar_poll::CalendarPoller> polls_ =
      std::make_shared<calendar_poll::CalendarPoller>([clock = clock_] {
        // Turns the manual clock's milliseconds into a monotonic time point, so advancing clock_
        // by kHourMs also moves the poller's time on by an hour with no real waiting.
        return calendar_poll::Mono{} + std::chrono::milliseconds(clock->now());
      });
  // Null until the constructor body builds it, after all the members it is given exist.
  std::shared_ptr<engine::SyncEngine> engine_;
  kernel::CancelToken stop_;
};

}  // namespace orvel::sync::testing
