// Planning of a Calendar screen change through the actions service, each call one store
// write job, on a weekly series of 500 stored occurrences with 20 guests:
//   BM_CalendarSeriesUpdate: eventUpdate of the title with scope all (one job whose payload
//     names the 500 occurrences and the guest list, and its two effects); call to commit,
//     with the counters p50_ms and p99_ms (target: p50 at most 2 ms) and plan_p50_ms, the
//     part spent in the apply itself.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/write_job.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace actions = orvel::actions;
namespace contract = orvel::contract;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
namespace sync = orvel::sync;
using CalClock = std::chrono::steady_clock;

// Builds one temporary store that holds a weekly series, then times a change of title for the
// whole series through the actions service. calendar_world() fills the store on its first call,
// before the timed loop, and each pass reuses its database, service and chosen occurrence. A pass
// runs the apply inside one write job and takes two times: the whole call, and the apply alone,
// measured within the job. The samples become percentiles after the loop.
constexpr int kOccurrences = 500;
constexpr int kGuests = 20;
constexpr std::int64_t kCalStart = 1'800'262'800'000;
// 604,800,000 ms. The 64-bit type matters in the seeding loop: k = 499 gives an offset of
// 301,795,200,000, far beyond a 32-bit int.
constexpr std::int64_t kCalWeek = 7 * 86'400'000LL;

// Members are destroyed in reverse order, so the service and kernel go before the bus, clock, io
// context and database they were built from, and the directory with the database file goes last.
struct CalendarWorld {
  orvel::testing::TempDir dir;
  std::optional<store::Db> db;
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  kernel::Kernel kern;
  std::shared_ptr<actions::Actions> service;
  std::int64_t occurrence = 0;

  // Runs one seed statement in its own write transaction. A failure throws with the statement as
  // the message, which shows which seed row could not be written.
  void exec(const std::string& sql) {
    auto r = db->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      auto done = tx.conn().exec(sql);
      if (!done) return std::unexpected(done.error());
      return {};
    });
    if (!r) throw std::runtime_error(sql);
  }

  CalendarWorld() {
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    kern = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
    service = std::make_shared<actions::Actions>(actions::ActionsDeps{
        .effects = std::make_shared<kernel::EffectRegistry>(), .timers = kern.due, .clock = clock});
    sync::SqlStore sql_store(*db);
    auto made = sql_store.write_dyn(
        {}, [&](sync::SyncTx& tx) { return sync::testing::put_account(tx, {.id = 1}); });
    if (!made) throw std::runtime_error("account");
    // Has no WHERE, so it sets the scope on every account row. It must follow put_account: on an
    // empty table the UPDATE would succeed and change nothing.
    exec("UPDATE account SET granted_scopes = 'https://www.googleapis.com/auth/calendar'");
    exec(
        "INSERT INTO calendar(id, account_id, remote_id, name, access_role, is_primary) "
        "VALUES(1, 1, 'primary', 'Me', 'owner', 1)");
    exec(
        "INSERT INTO calendar_series(calendar_id, remote_id, recurrence_json, fetched_at) "
        "VALUES(1, 's1', '[\"RRULE:FREQ=WEEKLY\"]', 0)");
    nlohmann::json guests = nlohmann::json::array(
        {{{"email", "owner1@example.com"}, {"self", true}, {"organizer", true}}});
    for (int g = 0; g < kGuests; ++g) {
      guests.push_back({{"email", "guest" + std::to_string(g) + "@example.org"}});
    }
    std::string values;
    for (int k = 0; k < kOccurrences; ++k) {
      const std::int64_t start = kCalStart + k * kCalWeek;
      // Builds one VALUES list, with a comma before each row but the first. Row k = 0 is 's1_0',
      // from 1,800,262,800,000 to 900,000 ms (15 minutes) later. The guest JSON sits between
      // single quotes unescaped, so no seeded name or address may contain an apostrophe.
      values += std::string(k ? "," : "") + "(1, 's1_" + std::to_string(k) + "', 'Standup', " +
                std::to_string(start) + ", " + std::to_string(start + 900'000) +
                ", 0, 1, 'owner1@example.com', '" + guests.dump() + "', 's1')";
    }
    exec(
        "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, all_day, "
        "organizer_self, organizer_email, attendees_json, recurring_event_id) VALUES " +
        values);
    auto id = db->read([](const store::Connection& c) {
      return c.query_int64("SELECT id FROM calendar_event WHERE remote_id = 's1_250'");
    });
    // The outer test is for a failed read, the inner one for no matching row; either gives 0.
    occurrence = id && *id ? **id : 0;
  }
};

CalendarWorld& calendar_world() {
  static CalendarWorld w;
  return w;
}

void BM_CalendarSeriesUpdate(benchmark::State& state) {
  CalendarWorld& w = calendar_world();
  std::vector<double> samples;
  std::vector<double> plans;
  std::size_t i = 0;
  for (auto _ : state) {
    contract::actions::kind::EventUpdate update;
    update.event_id = contract::ids::EventId(w.occurrence);
    update.scope = contract::types::sync::RecurrenceScope::kAll;
    // The number makes each title differ from the stored one ("Standup", then "Standup 0",
    // "Standup 1"), so no pass asks for a title that is already there.
    update.patch.title = "Standup " + std::to_string(i++);
    contract::actions::ActionRequest request{update, contract::actions::target::None{}};
    double plan = 0;
    const auto start = CalClock::now();
    auto r = actions::write_job(*w.db, [&](store::WriteTx& tx) {
      const auto begun = CalClock::now();
      auto applied = w.service->apply(tx, kernel::Caller::ui("main"), request);
      // Timed inside the job, so the wait for the writer and the commit count in ms but not in
      // plan.
      plan = std::chrono::duration<double, std::milli>(CalClock::now() - begun).count();
      return applied;
    });
    const double ms = std::chrono::duration<double, std::milli>(CalClock::now() - start).count();
    if (!r) state.SkipWithError(r.error().message.c_str());
    samples.push_back(ms);
    plans.push_back(plan);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["plan_p50_ms"] = orvel::bench::percentile(plans, 0.5);
}
BENCHMARK(BM_CalendarSeriesUpdate)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace
