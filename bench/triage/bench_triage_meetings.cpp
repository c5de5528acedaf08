// Meetings on a real encrypted store:
//   BM_MeetingCard: meeting::detail of one calendar event (guests, conference, description,
//     the clash query) on a calendar of 5,000 events; counters p50_ms and p99_ms (target:
//     p99 within one screen frame, 16 ms).
//   BM_Judge: ai_events::judge of one letter against 500 candidate events, none matching by
//     thread (target: 1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/store/db.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/ai_events.h"
#include "orvel/triage/meeting.h"

namespace {

namespace store = orvel::store;
namespace meeting = orvel::triage::meeting;
namespace ai_events = orvel::triage::ai_events;
using MClock = std::chrono::steady_clock;

// Times two pieces of triage work: building the card of one calendar event from a seeded store,
// and judging one letter against candidates held in memory. Both draw their times from the same
// base instant, in milliseconds. The card benchmark fills its store first, then reads one event
// per iteration and keeps its own list of samples, from which the percentiles are taken once the
// loop ends. The judging benchmark opens no store and leaves the timing to the library. A failed
// write or card read throws, so it cannot pass as a fast sample.
constexpr std::int64_t kMeetingsStart = 1'800'000'000'000;
constexpr std::int64_t kMeetingsHour = 3'600'000;

// Runs the whole string inside one write transaction, so a batch of statements shares a single
// commit, and turns a store error into an exception.
void meetings_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// 5,000 events, one every three hours, each with guests, a conference and a description.
void meetings_seed(store::Db& db) {
  // The account and calendar go in first, because each event row below names calendar 1.
  meetings_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'owner@example.com', 200, 0, 'ok', 'https://www.googleapis.com/auth/calendar', 1, 1, 0);"
      "INSERT INTO calendar(id, account_id, remote_id, is_primary) VALUES (1, 1, 'primary', 1);");
  std::string sql;
  for (int i = 0; i < 5000; ++i) {
    // Event 0 starts at the base and event 2 six hours later. Each lasts one hour, which leaves a
    // two-hour gap, so no two seeded events overlap.
    const std::int64_t start = kMeetingsStart + i * 3 * kMeetingsHour;
    sql +=
        "INSERT INTO calendar_event(calendar_id, remote_id, ical_uid, title, starts_at, ends_at, "
        "all_day, organizer_email, attendees_json, conference_json, start_tz, description) "
        "VALUES (1, 'e" +
        std::to_string(i) + "', 'uid" + std::to_string(i) + "', 'Meeting " + std::to_string(i) +
        "', " + std::to_string(start) + ", " + std::to_string(start + kMeetingsHour) +
        ", 0, 'org@example.com', '[{\"email\":\"owner@example.com\",\"self\":true,\"status\":"
        "\"needsAction\"},{\"email\":\"org@example.com\",\"organizer\":true},{\"email\":"
        "\"a@example.com\"},{\"email\":\"b@example.com\"}]', '{\"url\":\"https://meet.google."
        "com/abc\"}', 'America/New_York', 'Agenda\n-::~:~::-\nJoin with Google Meet\n"
        "-::~:~::-');";
  }
  // All 5,000 inserts go through in one call, and so in one transaction rather than 5,000 commits.
  meetings_exec(db, sql);
}

void BM_MeetingCard(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  meetings_seed(db);
  const auto zone = *orvel::core::time::TimeZone::named("Europe/Berlin");
  const auto scope = store::AccountFilter::all();
  std::vector<double> samples;
  // Walks the row ids, counting on the fresh table having numbered its events from 1.
  std::int64_t next = 1;
  for (auto _ : state) {
    // The clock starts before the read job is requested, so a sample covers entering the job as
    // well as building the card.
    const auto start = MClock::now();
    auto r = db.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      auto card =
          meeting::detail(conn, scope, {.event_id = orvel::contract::ids::EventId(next)}, zone);
      if (!card) throw std::runtime_error(card.error().message);
      benchmark::DoNotOptimize(card);
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    samples.push_back(std::chrono::duration<double, std::milli>(MClock::now() - start).count());
    // Wraps from 5000 back to 1. With the 500 iterations set below, the loop reads events 1 to
    // 500, each once.
    next = next % 5000 + 1;
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
// The fixed count gives the percentiles 500 samples, so about five lie above the p99.
BENCHMARK(BM_MeetingCard)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_Judge(benchmark::State& state) {
  ai_events::Letter letter{.title = "Quarterly budget review with finance",
                           .people = {"ann@example.com", "bob@example.com", "cy@example.com"},
                           .message = 1,
                           .account = 1,
                           .thread = 1,
                           .sent_at = kMeetingsStart - 24 * kMeetingsHour,
                           .starts_at = kMeetingsStart};
  std::vector<ai_events::Candidate> candidates;
  for (int i = 0; i < 500; ++i) {
    ai_events::Candidate c;
    c.kind = i % 2 ? ai_events::CandidateKind::kAiEvent : ai_events::CandidateKind::kCalendarEvent;
    c.id = i;
    c.title = "Weekly planning session number " + std::to_string(i);
    c.people = {"x" + std::to_string(i) + "@example.com", "y@example.com"};
    // Threads run from 100 to 599 and the letter's is 1, so no candidate can be settled by its
    // thread. The addresses and titles differ from the letter's too.
    c.threads = {100 + i};
    // One minute apart around the letter's start: candidate 0 begins 250 minutes before it,
    // candidate 250 at the same instant and candidate 499 249 minutes after.
    c.starts_at = kMeetingsStart + (i - 250) * 60'000;
    c.has_guests = true;
    candidates.push_back(std::move(c));
  }
  // Built once outside the loop, so looking up the time zone is not part of the measured time.
  const auto same_day = ai_events::same_day(*orvel::core::time::TimeZone::named("Europe/Berlin"));
  for (auto _ : state) {
    benchmark::DoNotOptimize(ai_events::judge(letter, candidates, same_day));
  }
}
BENCHMARK(BM_Judge)->Unit(benchmark::kMicrosecond);

}  // namespace
