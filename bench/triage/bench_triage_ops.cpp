// The triage operation frame on a real encrypted store:
//   BM_TriageOpFrame: home.meeting of one calendar event through the kernel's dispatcher
//     (decode, the caller's fence, one read job, encode) next to the same card read
//     directly in a read job; counters p50_ms, p99_ms and overhead_p50_ms (target: the
//     frame adds at most 1 ms to the service's time).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/core/time.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/context.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/registry.h"
#include "orvel/store/db.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/meeting.h"
#include "orvel/triage/ops.h"

namespace {

namespace store = orvel::store;
namespace kernel = orvel::kernel;
using OpsClock = std::chrono::steady_clock;

constexpr std::int64_t kOpsStart = 1'800'000'000'000;
constexpr std::int64_t kOpsHour = 3'600'000;
constexpr int kOpsEvents = 1000;

void ops_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

void ops_seed(store::Db& db) {
  ops_exec(
      db,
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'owner@example.com', 200, 0, 'ok', 'https://www.googleapis.com/auth/calendar', 1, 1, 0);"
      "INSERT INTO calendar(id, account_id, remote_id, is_primary) VALUES (1, 1, 'primary', 1);");
  std::string sql;
  for (int i = 0; i < kOpsEvents; ++i) {
    const std::int64_t start = kOpsStart + i * 3 * kOpsHour;
    sql +=
        "INSERT INTO calendar_event(calendar_id, remote_id, ical_uid, title, starts_at, ends_at, "
        "all_day, organizer_email, attendees_json, conference_json, start_tz, description) "
        "VALUES (1, 'e" +
        std::to_string(i) + "', 'uid" + std::to_string(i) + "', 'Meeting " + std::to_string(i) +
        "', " + std::to_string(start) + ", " + std::to_string(start + kOpsHour) +
        ", 0, 'org@example.com', '[{\"email\":\"owner@example.com\",\"self\":true},"
        "{\"email\":\"org@example.com\",\"organizer\":true},{\"email\":\"a@example.com\"}]', "
        "'{\"url\":\"https://meet.google.com/abc\"}', 'America/New_York', 'Agenda');";
  }
  ops_exec(db, sql);
}

void BM_TriageOpFrame(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = std::make_shared<store::Db>(
      orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
  ops_seed(*db);
  asio::io_context io;
  kernel::Registry registry;
  orvel::triage::ops::register_operations(registry);
  auto builder = kernel::Ctx::builder();
  builder.clock(std::make_shared<kernel::ManualClock>(kOpsStart));
  builder.provide<store::Db>(db);
  const kernel::Dispatcher dispatcher(std::move(registry), builder.build(), io.get_executor());
  const auto zone = orvel::core::time::TimeZone::utc();

  std::vector<double> framed;
  std::vector<double> direct;
  std::int64_t next = 1;
  for (auto _ : state) {
    const nlohmann::json input = {{"eventId", next}};
    auto start = OpsClock::now();
    auto out =
        orvel::testing::run(io, dispatcher.call("home.meeting", kernel::Caller::ui("main"), input));
    if (!out) throw std::runtime_error(out.error().message);
    framed.push_back(std::chrono::duration<double, std::milli>(OpsClock::now() - start).count());

    start = OpsClock::now();
    auto r = db->read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
      auto card =
          orvel::triage::meeting::detail(conn, store::AccountFilter::all(),
                                         {.event_id = orvel::contract::ids::EventId(next)}, zone);
      if (!card) throw std::runtime_error(card.error().message);
      benchmark::DoNotOptimize(card);
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    direct.push_back(std::chrono::duration<double, std::milli>(OpsClock::now() - start).count());
    next = next % kOpsEvents + 1;
  }
  const double framed_p50 = orvel::bench::percentile(framed, 0.5);
  state.counters["p50_ms"] = framed_p50;
  state.counters["p99_ms"] = orvel::bench::percentile(framed, 0.99);
  state.counters["overhead_p50_ms"] = framed_p50 - orvel::bench::percentile(direct, 0.5);
}
BENCHMARK(BM_TriageOpFrame)->Unit(benchmark::kMillisecond)->Iterations(500);

}  // namespace
