// The calendar actions' fixture: the write-back fixture's store, worker and fake Google
// server, with the owner's primary calendar in both, events and a weekly series put in both
// places under the same ids, and helpers that run the worker when jobs are due.
#pragma once

#include <string>
#include <vector>

#include "orvel/actions/calendar_jobs.h"
#include "orvel/actions/calendar_screen.h"
#include "writeback_fixture.h"

namespace orvel::actions::testing {

namespace csync = contract::types::sync;
using contract::ids::ActionId;

class CalendarTest : public WritebackTest {
 public:
  static constexpr std::int64_t kHour = 3'600'000;
  static constexpr std::int64_t kWeek = 7 * 86'400'000;
  static constexpr std::int64_t kSeriesStart = 1'800'262'800'000;  // Monday 2027-01-18 09:00Z
  static constexpr const char* kMe = "owner1@example.com";

 protected:
  CalendarTest() {
    exec(
        "UPDATE account SET granted_scopes = 'openid "
        "https://www.googleapis.com/auth/calendar.events' WHERE id = 1");
    exec(
        "INSERT INTO calendar(id, account_id, remote_id, name, access_role, is_primary) "
        "VALUES(1, 1, 'primary', 'Me', 'owner', 1)");
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      box.calendars.push_back({{"id", "primary"}, {"summary", "Me"}, {"accessRole", "owner"}});
      box.events["primary"];
    });
  }

  struct Ev {
    std::string remote;
    std::string title = "Plan";
    std::int64_t start = kSeriesStart + 2 * kWeek;
    std::optional<std::int64_t> end = kSeriesStart + 2 * kWeek + kHour;
    nlohmann::json attendees = nullptr;  // as stored by sync
    bool organizer_self = true;
    std::optional<std::string> series;    // recurring_event_id
    std::vector<std::string> recurrence;  // the fake's master rule
    bool at_google = true;
  };

  static nlohmann::json at(std::int64_t ms) {
    return {{"dateTime", *google::calendar::format_rfc3339(ms)}};
  }

  // The event in the store and, unless told otherwise, at the fake server.
  std::int64_t event(const Ev& e) {
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day, "
        "organizer_self, organizer_email, attendees_json, recurring_event_id) VALUES(1, '" +
        e.remote + "', '" + e.title + "', " + std::to_string(e.start) + ", " +
        (e.end ? std::to_string(*e.end) : "NULL") + ", 0, " + (e.organizer_self ? "1" : "0") +
        ", " + (e.organizer_self ? "'" + std::string(kMe) + "'" : "'boss@example.org'") + ", " +
        (e.attendees.is_null() ? "NULL" : "'" + e.attendees.dump() + "'") + ", " +
        (e.series ? "'" + *e.series + "'" : "NULL") + ")");
    const std::int64_t id = count("SELECT max(id) FROM calendar_event");
    if (!e.at_google) return id;
    nlohmann::json body = {
        {"id", e.remote},
        {"status", "confirmed"},
        {"etag", "\"e1\""},
        {"summary", e.title},
        {"start", at(e.start)},
        {"end", at(e.end.value_or(e.start))},
        {"organizer",
         {{"email", e.organizer_self ? kMe : "boss@example.org"}, {"self", e.organizer_self}}}};
    if (e.attendees.is_array()) body["attendees"] = e.attendees;
    if (!e.recurrence.empty()) body["recurrence"] = e.recurrence;
    if (e.series && *e.series != e.remote) body["recurringEventId"] = *e.series;
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) { box.put_event("primary", body); });
    return id;
  }

  // A weekly series "s1" of ten: its master at Google, its stored rule and its occurrences in
  // the store. Answers the local ids of the occurrences.
  std::vector<std::int64_t> series(const std::string& rule = "RRULE:FREQ=WEEKLY;COUNT=10") {
    event({.remote = "s1",
           .title = "Standup",
           .start = kSeriesStart,
           .end = kSeriesStart + kHour,
           .recurrence = {rule},
           .at_google = true});
    exec("DELETE FROM calendar_event WHERE remote_id = 's1'");
    exec(
        "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, fetched_at) "
        "VALUES(1, 's1', '[\"" +
        rule + "\"]', 0)");
    std::vector<std::int64_t> ids;
    for (int k = 0; k < 10; ++k) {
      ids.push_back(event({.remote = "s1_" + std::to_string(k),
                           .title = "Standup",
                           .start = kSeriesStart + k * kWeek,
                           .end = kSeriesStart + k * kWeek + kHour,
                           .series = "s1",
                           .at_google = false}));
    }
    return ids;
  }

  ActionId act(contract::actions::ActionKind kind) {
    auto applied = apply(ActionRequest{std::move(kind), target::None{}});
    EXPECT_THAT(applied, IsOk());
    return applied ? applied->action_id : ActionId{};
  }

  // Moves the clock to the latest due job and runs one pass of the worker.
  void run_due() {
    clock_->set(std::max(clock_->now(),
                         count("SELECT ifnull(max(next_at), 0) FROM remote_job WHERE state = "
                               "'pending'")));
    ASSERT_THAT(pass(), IsOk());
  }

  nlohmann::json fake_event(const std::string& id) {
    return google_.read_mailbox<nlohmann::json>([&](const ::orvel::testing::FakeMailbox& box) {
      const auto& events = box.events.at("primary");
      auto it = events.find(id);
      return it == events.end() ? nlohmann::json() : it->second;
    });
  }
  // The fake calendar's events other than the ones named.
  std::vector<nlohmann::json> fake_others(const std::vector<std::string>& known) {
    return google_.read_mailbox<std::vector<nlohmann::json>>(
        [&](const ::orvel::testing::FakeMailbox& box) {
          std::vector<nlohmann::json> out;
          for (const auto& [id, e] : box.events.at("primary")) {
            if (std::find(known.begin(), known.end(), id) == known.end()) out.push_back(e);
          }
          return out;
        });
  }
  std::string local(std::int64_t event, const std::string& column) {
    return text("SELECT CAST(" + column +
                " AS TEXT) FROM calendar_event WHERE id = " + std::to_string(event));
  }
};

}  // namespace orvel::actions::testing
