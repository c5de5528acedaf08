// Each calendar job has its answer lost, or its process killed, after each of its provider
// calls in turn, and is then run again (after start-up recovery for a kill). The fake server
// must end with exactly the events the action asked for, never a second event or series, or
// the job must be unknown.
#include "../calendar_fixture.h"

namespace orvel::actions::testing {
namespace {

namespace k = contract::actions::kind;
using nlohmann::json;
using Scope = csync::RecurrenceScope;

constexpr const char* kEvents = "/calendar/v3/calendars/primary/events";

enum class Job : std::uint8_t { kCreate, kMoveSeries, kSplit, kEnd, kCancel };

struct Scenario {
  const char* name;
  Job job;
  std::vector<std::string> calls;  // the job's provider calls, in order
};

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"create", Job::kCreate, {std::string("POST ") + kEvents}},
      {"move_series",
       Job::kMoveSeries,
       {std::string("GET ") + kEvents + "/s1", std::string("PATCH ") + kEvents + "/s1"}},
      {"split",
       Job::kSplit,
       {std::string("GET ") + kEvents + "/s1", std::string("POST ") + kEvents,
        std::string("PATCH ") + kEvents + "/s1"}},
      {"end",
       Job::kEnd,
       {std::string("GET ") + kEvents + "/s1", std::string("PATCH ") + kEvents + "/s1"}},
      {"cancel",
       Job::kCancel,
       {std::string("GET ") + kEvents + "/party", std::string("DELETE ") + kEvents + "/party"}},
  };
  return all;
}

struct Case {
  std::size_t scenario;
  std::size_t call;
  bool kill;
};

std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return std::string(scenarios()[info.param.scenario].name) + "_call" +
         std::to_string(info.param.call + 1) + (info.param.kill ? "_killed" : "_lost");
}

std::vector<Case> all_cases() {
  std::vector<Case> out;
  for (std::size_t s = 0; s < scenarios().size(); ++s) {
    for (std::size_t c = 0; c < scenarios()[s].calls.size(); ++c) {
      out.push_back({s, c, false});
      out.push_back({s, c, true});
    }
  }
  return out;
}

class CalendarRepeatTest : public CalendarTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Plans the scenario's action; answers the job.
  std::int64_t plan(Job kind) {
    switch (kind) {
      case Job::kCreate: {
        k::EventCreate c;
        c.event.calendar_id = contract::ids::CalendarId(1);
        c.event.title = "Fresh";
        c.event.starts_at = contract::wire::Ts(kSeriesStart);
        c.event.ends_at = contract::wire::Ts(kSeriesStart + kHour);
        act(c);
        break;
      }
      case Job::kMoveSeries: {
        const auto ids = series();
        k::EventUpdate u{
            contract::ids::EventId(ids[2]), Scope::kAll, {}, csync::SendUpdates::kNone};
        u.patch.starts_at = contract::wire::Ts(kSeriesStart + 2 * kWeek + kHour);
        act(u);
        break;
      }
      case Job::kSplit: {
        const auto ids = series();
        k::EventUpdate u{
            contract::ids::EventId(ids[3]), Scope::kFollowing, {}, csync::SendUpdates::kNone};
        u.patch.title = "Later";
        act(u);
        break;
      }
      case Job::kEnd: {
        const auto ids = series();
        act(k::EventDelete{contract::ids::EventId(ids[5]), Scope::kFollowing,
                           csync::SendUpdates::kNone});
        break;
      }
      case Job::kCancel: {
        const auto ev =
            event({.remote = "party", .attendees = json::parse(R"([{"email":"owner1@example.com",
                                 "self":true,"organizer":true},{"email":"bo@example.org"}])")});
        act(k::EventCancel{contract::ids::EventId(ev), 1, std::nullopt});
        break;
      }
    }
    return last_job();
  }

  // Whether the fake calendar shows exactly what the action asked for.
  bool as_asked(Job kind) {
    const auto others = fake_others({"s1"});
    switch (kind) {
      case Job::kCreate:
        return others.size() == 1 && others[0]["summary"] == "Fresh";
      case Job::kMoveSeries:
        return fake_event("s1")["start"]["dateTime"] == at(kSeriesStart + kHour)["dateTime"] &&
               fake_event("s1")["end"]["dateTime"] == at(kSeriesStart + 2 * kHour)["dateTime"];
      case Job::kSplit:
        return others.size() == 1 && others[0]["summary"] == "Later" &&
               others[0]["recurrence"] == json::array({"RRULE:FREQ=WEEKLY;COUNT=7"}) &&
               fake_event("s1")["recurrence"] ==
                   json::array({"RRULE:FREQ=WEEKLY;UNTIL=20270208T085959Z"});
      case Job::kEnd:
        return others.empty() && fake_event("s1")["recurrence"] ==
                                     json::array({"RRULE:FREQ=WEEKLY;UNTIL=20270222T085959Z"});
      case Job::kCancel:
        return fake_event("party").is_null();
    }
    return false;
  }

  // A process killed while Google serves the chosen call leaves the job as it was when the
  // call went out: started, with the progress saved before the call and nothing after. The
  // pass runs on; its row is then put back to that moment, as the restart finds it.
  void kill_at(const std::string& call, std::int64_t j) {
    std::optional<std::vector<std::string>> at_call;
    google_.hold(call, [&] {
      at_call =
          std::vector<std::string>{job(j, "state"), job(j, "payload_json"), job(j, "attempts")};
    });
    ASSERT_THAT(pass(), IsOk());
    ASSERT_TRUE(at_call.has_value());
    exec("UPDATE remote_job SET state = '" + (*at_call)[0] + "', payload_json = '" + (*at_call)[1] +
         "', attempts = " + (*at_call)[2] + ", result_code = NULL WHERE id = " + std::to_string(j));
  }
};

TEST_P(CalendarRepeatTest, EndsAsAskedWithoutDuplicatesOrUnknown) {
  const Case c = GetParam();
  const Scenario& s = scenarios()[c.scenario];
  const auto j = plan(s.job);
  clock_->set(clock_->now() + 60'000);  // every job due, deletions included
  if (c.kill) {
    kill_at(s.calls[c.call], j);
    ASSERT_TRUE(worker::recover(actions(), db()).has_value());
  } else {
    google_.fail(s.calls[c.call], {.status = 500, .apply_then_hang = true});
  }
  for (int run = 0; run < 8 && job(j, "state") != "done" && job(j, "state") != "unknown"; ++run) {
    ASSERT_THAT(pass(), IsOk());
    clock_->set(clock_->now() + 600'000);
  }
  const std::string state = job(j, "state");
  EXPECT_TRUE(state == "done" || state == "unknown") << state << " " << job(j, "result_code");
  if (state == "done") {
    EXPECT_TRUE(as_asked(s.job));
  }
  // Never a second event or series, whatever the outcome.
  EXPECT_LE(google_.count(std::string("POST ") + kEvents), 1);
  EXPECT_LE(fake_others({"s1"}).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, CalendarRepeatTest, ::testing::ValuesIn(all_cases()),
                         case_name);

}  // namespace
}  // namespace orvel::actions::testing
