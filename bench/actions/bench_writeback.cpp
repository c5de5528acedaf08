// Write-back of the actions worker against the fake Gmail server on loopback:
//   BM_FlusherPass: one flusher pass over 5,000 due label intents on 2,000 messages: the
//     provider calls made (requests), the wall time of the pass (pass_ms), and the longest
//     writer hold of its claim job and of its settling jobs (claim_hold_ms, settle_hold_ms;
//     target: each at most 50 ms).
//   BM_RemoteJobClaim: the remote-job claim with 100,000 finished rows in remote_job and 20
//     due ones; writer hold p50_ms and p99_ms (target: p99 at most 2 ms).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/actions/flusher.h"
#include "orvel/actions/remote_jobs.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/expected.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace actions = orvel::actions;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
namespace sync = orvel::sync;
using WbClock = std::chrono::steady_clock;

constexpr int kWbMessages = 2'000;

using orvel::bench::percentile;

// One mailbox of 2,000 messages, here and at the fake server.
struct WbWorld {
  orvel::testing::TempDir dir;
  store::Db db;
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  kernel::Kernel kern;
  orvel::testing::FakeGoogle google;
  std::shared_ptr<orvel::google::GoogleClient> client =
      std::make_shared<orvel::google::GoogleClient>();
  std::shared_ptr<actions::Actions> service;
  std::optional<kernel::Ctx> ctx;

  WbWorld()
      : db(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"))),
        kern(kernel::Kernel::sqlite(db, clock, bus, io.get_executor())) {
    sync::testing::point_at_fake(*client, google, std::make_shared<sync::testing::FetchTokens>(),
                                 std::make_shared<sync::testing::FetchGate>());
    service = std::make_shared<actions::Actions>(actions::ActionsDeps{
        .effects = std::make_shared<kernel::EffectRegistry>(), .timers = kern.due, .clock = clock});
    ctx =
        kernel::Ctx::builder()
            .clock(clock)
            .bus(bus)
            .provide<store::Db>(std::make_shared<store::Db>(db))
            .provide<actions::Actions>(service)
            .provide<kernel::ProviderHub>(std::make_shared<orvel::sync::testing::LoopbackGmailHub>(
                std::make_shared<orvel::google::GmailProvider>(client, true)))
            .build();
    sync::SqlStore sql(db);
    auto made = sql.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::testing::put_account(
          tx, {.labels = {{"INBOX", "system"}, {"UNREAD", "system"}, {"STARRED", "system"}}}));
      ORVEL_TRY(auto inbox, sync::testing::label_ids(tx, sync::AccountId(1), {"INBOX", "UNREAD"}));
      for (int i = 0; i < kWbMessages; ++i) {
        ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(i)));
        sync::MessageRow m;
        m.account_id = sync::AccountId(1);
        m.conversation_id = thread;
        m.remote_id = "m" + std::to_string(i);
        m.body_state = sync::BodyState::kMetadata;
        m.sent_at = 1'700'000'000'000 + i;
        m.internal_at = m.sent_at;
        ORVEL_TRY(auto id, tx.insert_message(m));
        ORVEL_TRY_VOID(tx.set_message_labels(id, inbox));
        tx.touch_conversation(thread);
      }
      return {};
    });
    if (!made) throw std::runtime_error(sync::to_text(made.error()));
    google.mailbox([](orvel::testing::FakeMailbox& box) {
      for (int i = 0; i < kWbMessages; ++i) {
        box.add_message({.id = "m" + std::to_string(i),
                         .thread_id = "t" + std::to_string(i),
                         .label_ids = {"INBOX", "UNREAD"},
                         .raw = "Subject: s\r\n\r\nx"});
      }
    });
  }

  // 5,000 due wishes: every message leaves the inbox and is starred, every other one is read.
  void wishes() {
    auto done = db.write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "DELETE FROM label_intent;"
          "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
          "next_at) SELECT m.id, l.id, CASE l.remote_id WHEN 'STARRED' THEN 1 ELSE 0 END, "
          "'0190a1b2-0000-7000-8000-000000000001', 1, 'pending', 0 FROM message m JOIN label l "
          "ON l.account_id = m.account_id WHERE l.remote_id IN ('INBOX', 'STARRED') OR "
          "(l.remote_id = 'UNREAD' AND m.id % 2 = 0)");
    });
    if (!done) throw std::runtime_error("wishes");
  }
};

void BM_FlusherPass(benchmark::State& state) {
  WbWorld w;
  std::vector<double> holds;
  std::mutex m;
  w.db.watch_writes([&](std::chrono::nanoseconds held) {
    std::lock_guard lock(m);
    holds.push_back(std::chrono::duration<double, std::milli>(held).count());
  });
  double claim_max = 0;
  double settle_max = 0;
  double pass_ms = 0;
  std::uint64_t requests = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.wishes();
    {
      std::lock_guard lock(m);
      holds.clear();
    }
    state.ResumeTiming();
    const auto start = WbClock::now();
    auto report = orvel::testing::run(actions::flusher::tick_account(*w.ctx, 1));
    pass_ms = std::chrono::duration<double, std::milli>(WbClock::now() - start).count();
    if (!report) {
      state.SkipWithError("pass failed");
      break;
    }
    requests = report->requests;
    delivered = report->delivered;
    std::lock_guard lock(m);
    if (!holds.empty()) {
      claim_max = std::max(claim_max, holds.front());
      for (std::size_t i = 1; i < holds.size(); ++i) settle_max = std::max(settle_max, holds[i]);
    }
  }
  w.db.watch_writes({});
  state.counters["requests"] = static_cast<double>(requests);
  state.counters["delivered"] = static_cast<double>(delivered);
  state.counters["pass_ms"] = pass_ms;
  state.counters["claim_hold_ms"] = claim_max;
  state.counters["settle_hold_ms"] = settle_max;
}
BENCHMARK(BM_FlusherPass)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_RemoteJobClaim(benchmark::State& state) {
  WbWorld w;
  auto filled = w.db.write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "SELECT 1, 'gmail_filter_create', '{\"from\":\"x@y.test\"}', 'a', 'done', i FROM n");
  });
  if (!filled) {
    state.SkipWithError("fill");
    return;
  }
  std::vector<double> holds;
  std::atomic<double> last{0};
  w.db.watch_writes([&](std::chrono::nanoseconds held) {
    last = std::chrono::duration<double, std::milli>(held).count();
  });
  for (auto _ : state) {
    state.PauseTiming();
    auto due = w.db.write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "DELETE FROM remote_job WHERE state <> 'done';"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
          "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
          "SELECT 1, 'unsubscribe_post', '{\"url\":\"https://x.test/\"}', 'a', 'pending', i "
          "FROM n");
    });
    if (!due) {
      state.SkipWithError("due");
      break;
    }
    state.ResumeTiming();
    auto claimed = actions::write_job(
        w.db, [](store::WriteTx& tx) { return actions::remote_jobs::claim(tx); });
    if (!claimed || claimed->size() != 20) {
      state.SkipWithError("claim");
      break;
    }
    holds.push_back(last.load());
  }
  w.db.watch_writes({});
  state.counters["p50_ms"] = percentile(holds, 0.5);
  state.counters["p99_ms"] = percentile(holds, 0.99);
}
BENCHMARK(BM_RemoteJobClaim)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
