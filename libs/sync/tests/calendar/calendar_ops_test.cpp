// The calendar operations through the kernel's dispatcher, called as the desktop, the system
// and an MCP client would call them, over calendars read from the fake Google Calendar.
#include "calendar/calendar_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include <string>

#include <nlohmann/json.hpp>

#include "../fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/sync/ops.h"
#include "orvel/sync/supervisor.h"
#include "orvel/testing/coroutine.h"

namespace orvel::sync::testing {
namespace {

using Json = nlohmann::json;

// The constructor stores two calendars through one poll step, so the tests start with primary at
// position 0, selected for both uses, and team at position 1, selected for neither. Calls then go
// through the dispatcher, with io_ driven until they answer.
class CalendarOps : public CalendarSyncTest {
 protected:
  CalendarOps() {
    add_calendar("primary", true, {10});
    add_calendar("team", false);
    exec(
        "UPDATE account SET granted_scopes = "
        "'https://www.googleapis.com/auth/calendar.events' WHERE id = 1");
    // A constructor cannot hold a fatal ASSERT, which returns from its function, so a failed first
    // read is recorded as a failure and the test body still runs.
    EXPECT_TRUE(step());
    wire();
  }

  // The dispatcher of the operations over the fixture's engine.
  void wire() {
    kernel::Registry registry;
    ops::register_operations(registry);
    // The context takes the engine held in engine_ at this moment. A fixture that replaces engine_
    // has to call wire() again, or the operations would go on using the former engine.
    auto ctx = kernel::Ctx::builder().clock(clock_).provide<engine::SyncEngine>(engine_).build();
    dispatcher_.emplace(std::move(registry), std::move(ctx), io_.get_executor());
  }

  kernel::OpResult call(const std::string& op, kernel::Caller caller, Json input) {
    const auto* entry = dispatcher_->registry().find(op);
    // Commands from the UI carry a key, the counter giving k1, k2 and so on, so no two calls
    // through here share one. Other kinds of operation, other callers and a name the registry does
    // not know (a null entry) take the plain call.
    if (caller.kind == kernel::CallerKind::kUi && entry &&
        entry->spec.kind == kernel::OpKind::kCommand) {
      return ::orvel::testing::run(io_,
                                   dispatcher_->call_keyed(op, std::move(caller), std::move(input),
                                                           "k" + std::to_string(++key_)));
    }
    return ::orvel::testing::run(io_, dispatcher_->call(op, std::move(caller), std::move(input)));
  }
  kernel::OpResult ui(const std::string& op, Json input) {
    return call(op, kernel::Caller::ui("main"), std::move(input));
  }

  // Declared before dispatcher_ and so destroyed after it: the dispatcher holds this context's
  // executor.
  asio::io_context io_;
  std::optional<kernel::Dispatcher> dispatcher_;
  int key_ = 0;
};

TEST_F(CalendarOps, ListAnswersDisplayOrderAndTheDefaultCalendar) {
  const auto primary = calendar_named("primary")->id.value();
  for (const auto& caller : {kernel::Caller::ui("main"), kernel::Caller::system()}) {
    auto listed = call("calendar.list", caller, Json::object());
    ASSERT_THAT(listed, IsOk());
    const Json& calendars = (*listed)["calendars"];
    ASSERT_EQ(calendars.size(), 2u);
    // The whole object is compared, so a field added to or dropped from the answer fails here. The
    // nested braces of defaultReminders make an array of one object, from the single 10 given to
    // add_calendar.
    EXPECT_EQ(calendars[0], (Json{{"calendarId", primary},
                                  {"accountId", 1},
                                  {"name", "Cal primary"},
                                  {"color", nullptr},
                                  {"primary", true},
                                  {"selectedHome", true},
                                  {"selectedAvailability", true},
                                  {"writable", true},
                                  {"defaultReminders", {{{"method", "popup"}, {"minutes", 10}}}},
                                  {"position", 0}}));
    EXPECT_EQ(calendars[1]["position"], 1);
    EXPECT_EQ((*listed)["defaultCalendarId"], primary);
  }
  auto none = ui("calendar.list", Json{{"accountId", 9}});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE((*none)["calendars"].empty());
  EXPECT_EQ((*none)["defaultCalendarId"], primary) << "chosen among every visible calendar";
}

TEST_F(CalendarOps, UpdateChangesOnlyTheGivenSelection) {
  const auto team = calendar_named("team")->id.value();
  // selectedAvailability is left out of the input, and team was stored with it off, so it must
  // come back off.
  auto updated = ui("calendar.update", Json{{"calendarId", team}, {"selectedHome", true}});
  ASSERT_THAT(updated, IsOk());
  EXPECT_TRUE((*updated)["selectedHome"]);
  EXPECT_FALSE((*updated)["selectedAvailability"]);
  EXPECT_FALSE(updated->contains("position"));
  EXPECT_TRUE(calendar_named("team")->selected_home);
}

TEST_F(CalendarOps, RefreshCountsWhatItCouldNotReadAndSetShownSetsTheScreen) {
  auto refreshed = ui("calendar.refresh", Json::object());
  ASSERT_THAT(refreshed, IsOk());
  // The account is asked for a read that nobody performs, since no step() follows, and a request
  // left unserved is counted as failed.
  EXPECT_EQ(*refreshed, (Json{{"refreshed", 0}, {"failed", 1}})) << "no sync loop runs";
  // A paused account is not asked at all, so it adds to neither count.
  exec("UPDATE account SET paused = 1 WHERE id = 1");
  EXPECT_THAT(ui("calendar.refresh", Json{{"accountId", 1}}),
              IsOkAndHolds(Json{{"refreshed", 0}, {"failed", 0}}));

  EXPECT_THAT(ui("calendar.setShown", Json{{"shown", true}}), IsOkAndHolds(Json::object()));
  EXPECT_TRUE(polls_->calendar_shown());
  EXPECT_THAT(ui("calendar.setShown", Json{{"shown", false}}), IsOk());
  EXPECT_FALSE(polls_->calendar_shown());
}

// The account's loop runs on the operations' own thread. Its timers fire only when due at
// once, so it reads the calendars just when a read is asked for and otherwise waits to be
// woken.
class CalendarOpsBesideALoop : public CalendarOps {
 protected:
  // CalendarOps() has already run here, so one read is made and recorded in polls_. The new engine
  // shares hub_ and polls_ and carries on from that record.
  CalendarOpsBesideALoop() {
    auto host = std::make_shared<supervisor::LoopHost>(
        supervisor::LoopHost{io_.get_executor(),
                             [](const asio::any_io_executor& on, std::chrono::nanoseconds after,
                                std::function<void()> fired) -> supervisor::LoopHost::Cancel {
                               auto cancelled = std::make_shared<std::atomic<bool>>(false);
                               if (after <= std::chrono::nanoseconds::zero()) {
                                 // Posted instead of called, so fired does not run inside the call
                                 // that set the timer. The shared flag is read when the handler
                                 // runs, which lets a cancel that comes after the post still hold
                                 // it back.
                                 asio::post(on, [cancelled, fired = std::move(fired)] {
                                   if (!cancelled->load()) fired();
                                 });
                               }
                               return [cancelled] { cancelled->store(true); };
                             }});
    engine_ = engine_over(hub_)
                  .hooks({changes_})
                  .calendar_polls(polls_)
                  .loop_host(host)
                  .pass([](engine::SyncEngine&, AccountId,
                           const kernel::CancelToken&) -> Result<bool> { return true; })
                  .build();
    // Wired again before the loop starts, so that the dispatcher and the loop work on the same
    // engine.
    wire();
    engine_->start_account(kAccount);
  }
  ~CalendarOpsBesideALoop() override {
    // The loop runs on io_, so stopping it needs io_ driven, and this has to happen here, before
    // the base classes destroy the context and the engine.
    auto stopped = ::orvel::testing::spawn_on(io_, engine_->supervisor().stop(kAccount));
    EXPECT_TRUE(::orvel::testing::run_until(io_, [&] { return stopped->done; }));
  }

  // The loop keeps the thread's work going: the call is driven until it has answered.
  kernel::OpResult ui_beside(const std::string& op, Json input) {
    auto answer = ::orvel::testing::spawn_on(
        io_, dispatcher_->call_keyed(op, kernel::Caller::ui("main"), std::move(input), "k1"));
    EXPECT_TRUE(::orvel::testing::run_until(
        io_, [&] { return answer->done; }, std::chrono::seconds(60)));
    return answer->get();
  }
};

// The refresh waits for the read it asked for without holding the thread it runs on: the
// account's loop makes that read on the same thread meanwhile.
TEST_F(CalendarOpsBesideALoop, RefreshAnswersOnceTheLoopHasReadTheCalendars) {
  EXPECT_THAT(ui_beside("calendar.refresh", Json::object()),
              IsOkAndHolds(Json{{"refreshed", 1}, {"failed", 0}}));
  // Read 1 was the step in CalendarOps(), read 2 the one this refresh asked for.
  EXPECT_EQ(polls_->poll_of(kAccount)->finished, 2u);
}

TEST_F(CalendarOps, Refusals) {
  const auto denied =
      ApiError(ErrorCode::kPermissionDenied, "caller may not invoke this operation");
  const auto schema =
      ApiError(ErrorCode::kValidationFailed, "input does not match the operation schema");
  // The client holds the read scope and account 1, yet that is not enough even for calendar.list.
  const auto mcp = kernel::Caller::mcp(7, {kernel::Scope::kRead}, {AccountId(1)});
  struct Case {
    std::string op;
    kernel::Caller caller;
    Json input;
    ApiError error;
  };
  // An input that breaks the schema is refused as such: calendarId missing, a string for shown, a
  // string for accountId. The id 999 fits the schema and fails later, when no such calendar is
  // found.
  const std::vector<Case> cases = {
      {"calendar.list", mcp, Json::object(), denied},
      {"calendar.refresh", mcp, Json::object(), denied},
      {"calendar.update", kernel::Caller::ui("main"), Json{{"selectedHome", true}}, schema},
      {"calendar.update", kernel::Caller::ui("main"), Json{{"calendarId", 999}},
       ApiError(ErrorCode::kNotFound, "not found")},
      {"calendar.setShown", kernel::Caller::ui("main"), Json{{"shown", "yes"}}, schema},
      {"calendar.list", kernel::Caller::ui("main"), Json{{"accountId", "1"}}, schema},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call(c.op, c.caller, c.input), ErrorIs(c.error)) << c.op << " " << c.input;
  }
  // Team starts unselected, so it would show a selection applied by the update case that named no
  // calendar.
  EXPECT_FALSE(calendar_named("team")->selected_home) << "nothing changed";
}

}  // namespace
}  // namespace orvel::sync::testing
