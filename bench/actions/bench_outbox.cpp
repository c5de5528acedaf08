// The outbox's claim and the hand-over of a claimed send to the provider, against the fake
// Gmail server on loopback:
//   BM_ClaimHold/<bytes>: how long the claim of one due send holds the single writer (it
//     reads the frozen MIME inside its transaction); counters p50_ms and p99_ms (target at
//     100 KB: p99 at most 1 ms; 25 MiB is reported).
//   BM_ClaimToFirstByte: from the start of a dispatch (claim, then the provider call) to the
//     request arriving at the server, for 100 KB; counter p50_ms (target: at most 10 ms).
//   BM_BaselineWrite: the writer hold of a write job that changes nothing but reports a
//     change, the floor under every claim on the machine at hand.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/actions/outbox_jobs.h"
#include "orvel/actions/send_worker.h"
#include "orvel/actions/write_job.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/kernel/kernel.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/testing/test_drafts.h"

namespace {

namespace actions = orvel::actions;
namespace contract = orvel::contract;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
using Clock = std::chrono::steady_clock;

constexpr const char* kSendPath = "POST /gmail/v1/users/me/messages/send";

using orvel::bench::percentile;

// One account, the send pipeline and the fake server.
struct OutboxWorld {
  OutboxWorld()
      : db(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"))),
        k(kernel::Kernel::sqlite(db, clock, bus, io.get_executor())),
        drafts(std::make_shared<orvel::testing::TestDrafts>(db)) {
    orvel::sync::testing::point_at_fake(*client, google,
                                        std::make_shared<orvel::sync::testing::FetchTokens>(),
                                        std::make_shared<orvel::sync::testing::FetchGate>());
    hub = std::make_shared<orvel::sync::testing::LoopbackGmailHub>(
        std::make_shared<orvel::google::GmailProvider>(client, true));
    auto seeded = db.write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'group');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'owner1@example.com', 200, 0, 'ok', '', 1, 1, 0)");
    });
    if (!seeded) throw std::runtime_error(seeded.error().display());
    svc = std::make_shared<actions::Actions>(
        actions::ActionsDeps{.effects = std::make_shared<kernel::EffectRegistry>(),
                             .timers = k.due,
                             .clock = clock,
                             .drafts = drafts});
    ctx = kernel::Ctx::builder()
              .clock(clock)
              .bus(bus)
              .provide<store::Db>(std::make_shared<store::Db>(db))
              .provide<actions::Actions>(svc)
              .provide<kernel::ProviderHub>(hub)
              .build();
  }

  // A due send of `bytes` of body, its MIME staged before it is frozen.
  actions::outbox::OutboxId due_send(std::size_t bytes) {
    const auto d = drafts->insert({});
    drafts->prepare(d, bytes);
    auto applied = actions::write_job(db, [&](store::WriteTx& tx) {
      return svc->apply(tx, kernel::Caller::ui("main"),
                        contract::actions::ActionRequest{contract::actions::kind::Send{d, 1},
                                                         contract::actions::target::Draft{d}});
    });
    if (!applied) throw std::runtime_error(applied.error().message);
    auto id = db.read([&](const store::Connection& c) {
      return c.query_text("SELECT id FROM outbox WHERE action_id = '" +
                          applied->action_id.to_string() + "'");
    });
    auto due = db.write([](store::WriteTx& tx) {
      return tx.conn().exec("UPDATE outbox SET send_at = 0 WHERE state = 'holding'");
    });
    if (!id || !*id || !due) throw std::runtime_error("no outbox row");
    return actions::outbox::OutboxId(*contract::Uuid::parse(**id));
  }

  orvel::testing::TempDir dir;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  asio::io_context io;
  kernel::EventBus bus;
  store::Db db;
  kernel::Kernel k;
  std::shared_ptr<orvel::testing::TestDrafts> drafts;
  orvel::testing::FakeGoogle google;
  std::shared_ptr<orvel::google::GoogleClient> client =
      std::make_shared<orvel::google::GoogleClient>();
  std::shared_ptr<orvel::sync::testing::LoopbackGmailHub> hub;
  std::shared_ptr<actions::Actions> svc;
  std::optional<kernel::Ctx> ctx;
};

void BM_ClaimHold(benchmark::State& state) {
  OutboxWorld w;
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const auto services = actions::outbox::clone_services(*w.svc);
  std::vector<double> holds;
  std::atomic<double> last{0};
  w.db.watch_writes([&](std::chrono::nanoseconds held) {
    last = std::chrono::duration<double, std::milli>(held).count();
  });
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = w.due_send(bytes);
    state.ResumeTiming();
    auto claimed = actions::outbox::claim_for_send(w.db, services, *w.hub, id);
    if (!claimed || !std::holds_alternative<actions::outbox::claim::Send>(*claimed)) {
      state.SkipWithError("claim did not send");
      break;
    }
    holds.push_back(last.load());
  }
  w.db.watch_writes({});
  state.counters["p50_ms"] = percentile(holds, 0.5);
  state.counters["p99_ms"] = percentile(holds, 0.99);
}
BENCHMARK(BM_ClaimHold)->Arg(100 * 1024)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimHold)
    ->Arg(25 * 1024 * 1024 - 4096)
    ->Iterations(12)
    ->Unit(benchmark::kMillisecond);

void BM_ClaimToFirstByte(benchmark::State& state) {
  OutboxWorld w;
  std::vector<double> waits;
  for (auto _ : state) {
    state.PauseTiming();
    const auto id = w.due_send(100 * 1024);
    std::mutex m;
    Clock::time_point arrived{};
    w.google.hold(kSendPath, [&] {
      std::lock_guard lock(m);
      arrived = Clock::now();
    });
    state.ResumeTiming();
    const auto start = Clock::now();
    auto sent = orvel::testing::run(actions::outbox::dispatch(*w.ctx, id));
    if (!sent) {
      state.SkipWithError("dispatch failed");
      break;
    }
    std::lock_guard lock(m);
    waits.push_back(std::chrono::duration<double, std::milli>(arrived - start).count());
  }
  state.counters["p50_ms"] = percentile(waits, 0.5);
}
BENCHMARK(BM_ClaimToFirstByte)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
namespace {
void BM_BaselineWrite(benchmark::State& state) {
  OutboxWorld w;
  std::vector<double> holds;
  std::atomic<double> last{0};
  w.db.watch_writes([&](std::chrono::nanoseconds held) {
    last = std::chrono::duration<double, std::milli>(held).count();
  });
  for (auto _ : state) {
    auto r = w.db.write([](store::WriteTx& tx) {
      tx.changed_id(orvel::contract::enums::Topic::kOutbox, "x");
      return tx.conn().exec("UPDATE outbox SET attempts = attempts WHERE id = 'none'");
    });
    (void)r;
    holds.push_back(last.load());
  }
  w.db.watch_writes({});
  state.counters["p50_ms"] = percentile(holds, 0.5);
  state.counters["p99_ms"] = percentile(holds, 0.99);
}
BENCHMARK(BM_BaselineWrite)->Iterations(300)->Unit(benchmark::kMillisecond);
}  // namespace
