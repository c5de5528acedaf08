// A notification from the policy to the notification server: NotifyPolicy::notify over a
// fresh store (its switches read for every notification) and the system notifier, timed to
// the moment the fake desktop's recording server takes the Notify call (both read
// CLOCK_MONOTONIC), one notification at a time, on a private session bus. Target: p99 at
// most 10 ms (a notification must appear at once).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <time.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "notify.h"
#include "orvel/bench/stats.h"
#include "orvel/runtime/notify.h"
#include "orvel/store/db.h"
#include "orvel/testing/recording_shell.h"
#include "orvel/testing/temp_dir.h"
#include "x_session.h"

namespace notify_bench {

using namespace orvel;
using Json = nlohmann::json;

// Seconds are widened to 64 bits before scaling: 12 s and 345 ns give 12000000345. The origin is
// arbitrary, so only differences between two readings mean anything.
std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The daemon needs the session, so x is declared first: it is set up before peer and destroyed
// after it. If a step fails, up stays false and the benchmark skips itself.
struct Bench {
  desktop::XSession x;
  std::unique_ptr<desktop::Daemon> peer;
  GDBusConnection* bus = nullptr;
  bool up = false;

  Bench() {
    if (!x.up()) return;
    peer = desktop::start_daemon(ORVEL_FAKE_DESKTOP, {});
    // Waits up to 10 s for the daemon to announce itself, so no call is sent before it has
    // reported ready.
    const bool ready = peer->read_line(std::chrono::seconds(10)) == "ready";
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    up = ready && bus != nullptr;
  }

  // Returns what the server has recorded so far. A failed call gives an empty array, which the
  // polling loop treats the same as nothing received yet.
  Json records() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.orvel.FakeDesktop", "/org/orvel/FakeDesktop", "org.orvel.FakeDesktop", "Records",
        nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return Json::array();
    const gchar* text = nullptr;
    // "&s" borrows the string from the reply, so it has to be parsed before the reply is released.
    g_variant_get(reply, "(&s)", &text);
    Json out = Json::parse(text);
    g_variant_unref(reply);
    return out;
  }
  void clear() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.orvel.FakeDesktop", "/org/orvel/FakeDesktop", "org.orvel.FakeDesktop", "Clear",
        nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
};

Bench& bench() {
  static Bench b;
  return b;
}

store::Db open_db(const std::filesystem::path& dir) {
  std::array<std::uint8_t, store::DbKey::kSize> bytes{};
  bytes.fill(5);
  store::DbOptions options(dir / "orvel.db", store::DbKey(bytes));
  options.vector = false;
  auto db = store::Db::open(std::move(options));
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

void BM_PolicyNotifyToServer(benchmark::State& state) {
  auto& b = bench();
  if (!b.up) return state.SkipWithError("no X server, bus or fake desktop");
  orvel::testing::TempDir dir;
  // Moves only when advanced, so the loop can pass the coalescing window without really waiting.
  // The policy shares this same clock object.
  auto clock = std::make_shared<kernel::ManualClock>(1'000'000);
  auto notifier = desktop::notify::SystemNotifier::install(false);
  auto policy = runtime::notify::NotifyPolicy::over_db(
      notifier, std::make_shared<orvel::testing::RecordingShell>(), clock, open_db(dir.path()));
  policy->attach();
  constexpr int kCount = 1000;
  int sequence = 0;
  for (auto _ : state) {
    std::vector<double> samples;
    for (int i = 0; i < kCount; ++i) {
      // Empties the record list first, so that got[0] can only be the notification sent in this
      // round.
      b.clear();
      kernel::Notification n;
      // The sequence lives outside both loops, so no identifier repeats.
      n.identifier = "urgent:" + std::to_string(++sequence);
      n.title = "Urgent";
      n.body = "Anna — the contract needs your signature today";
      n.kind = contract::enums::NotificationKind::kUrgent;
      n.actions = {{"open", "notify.open"}, {"review", "notify.review"}};
      // Past the coalescing window of the kind.
      clock->advance(runtime::notify::kCoalesceMs + 1);
      // Read after the notification is built and the clock advanced, so neither counts towards the
      // latency.
      const std::int64_t start = monotonic_ns();
      if (!policy->notify(n)) return state.SkipWithError("notify failed");
      Json got = Json::array();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Polling does not distort the sample, because the end time is the server's own stamp; the
      // 50 microsecond sleep only spaces out the queries.
      while (got.empty() && std::chrono::steady_clock::now() < deadline) {
        got = b.records();
        if (got.empty()) std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (got.empty()) return state.SkipWithError("the server got nothing");
      // Nanoseconds to milliseconds: a difference of 2500000 becomes 2.5.
      samples.push_back(static_cast<double>(got[0]["receivedNs"].get<std::int64_t>() - start) /
                        1e6);
    }
    state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
    state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
    state.counters["max_ms"] = orvel::bench::percentile(samples, 1.0);
  }
}
// One iteration already sends 1000 notifications. Its overall time includes clearing and polling,
// so the latency is to be read from the counters.
BENCHMARK(BM_PolicyNotifyToServer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace notify_bench
