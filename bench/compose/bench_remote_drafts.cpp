// The remote-draft pass. Idle: 5 mailboxes with 1,000 mirrored drafts and nothing to do, with
// one-line bodies and with 8 KB bodies (the argument, in KB: a scan of the draft table reads
// every body); counters writes_per_pass (target 0) and pass_p50_ms / pass_p99_ms (the pass's
// reads, target at most 1 ms). Push: 20 edited drafts (one-line and 500 KB bodies) pushed to
// the fake Gmail server in one pass; counters push_pass_ms (wall time), settle_hold_p50_ms /
// settle_hold_max_ms (the settlement of each push, one row: target at most 5 ms) and
// begin_hold_p50_ms / begin_hold_max_ms (the start of each push, which raises the fence over a
// draft rendered on a reader); wal_bytes_per_push, what a start and its settlement add to the
// write-ahead log.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/compose/drafts.h"
#include "orvel/compose/remote_pass.h"
#include "orvel/compose/service.h"
#include "orvel/google/gmail.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace compose = orvel::compose;
namespace store = orvel::store;
namespace node = orvel::contract::docv1::node;
using orvel::bench::percentile;
using orvel::contract::docv1::DocNode;
using RdClock = std::chrono::steady_clock;

constexpr int kMailboxes = 5;
constexpr int kIdleDrafts = 1'000;
constexpr int kDirtyDrafts = 20;
constexpr int kIdlePasses = 200;

struct RdWorld {
  orvel::testing::TempDir dir;
  store::Db db;
  asio::io_context io;
  orvel::testing::FakeGoogle google;
  std::shared_ptr<orvel::google::GoogleClient> client =
      std::make_shared<orvel::google::GoogleClient>();
  std::shared_ptr<orvel::sync::testing::LoopbackGmailHub> hub;
  compose::Compose service;
  std::int64_t now = 1'800'000'000'000;

  RdWorld() : db(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"))) {
    orvel::sync::testing::point_at_fake(*client, google,
                                        std::make_shared<orvel::sync::testing::FetchTokens>(),
                                        std::make_shared<orvel::sync::testing::FetchGate>());
    hub = std::make_shared<orvel::sync::testing::LoopbackGmailHub>(
        std::make_shared<orvel::google::GmailProvider>(client, true));
    auto made = db.write([](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      std::string sql =
          "INSERT INTO setting(key, scope, value_json, updated_at) VALUES "
          "('compose.syncDrafts', 'global', 'true', 0);";
      for (int a = 1; a <= kMailboxes; ++a) {
        const auto id = std::to_string(a);
        sql += "INSERT INTO context_group(id, name) VALUES (" + id +
               ", 'g');"
               "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
               "granted_scopes, can_write, context_group_id, created_at) VALUES (" +
               id + ", 'email', 'gmail', 'me" + id + "@example.com', 0, 0, 'ok', '', 1, " + id +
               ", 0);";
      }
      return tx.conn().exec(sql);
    });
    if (!made) throw std::runtime_error("accounts");
  }

  compose::DraftRow row(int i, std::size_t body_bytes = 0) const {
    compose::DraftRow row;
    row.id = orvel::contract::ids::DraftId::generate();
    row.account_id = 1 + i % kMailboxes;
    row.local_rev = 1;
    row.untouched_by_user = false;
    row.updated_at = now - 60'000 + i;
    row.created_at = row.updated_at;
    row.subject = "Draft number " + std::to_string(i);
    row.to.push_back({std::nullopt, "person" + std::to_string(i) + "@example.org"});
    row.doc.content.emplace_back(
        node::Paragraph{{DocNode(node::Text{"A line of the draft that says something.", {}})}});
    for (std::size_t n = 0; n < body_bytes; n += 100) {
      row.doc.content.emplace_back(node::Paragraph{{DocNode(node::Text{
          "Another line of the draft, long enough to make the paragraph about a hundred bytes.",
          {}})}});
    }
    return row;
  }

  void seed(int drafts, bool dirty, std::size_t body_bytes = 0) {
    auto made = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      for (int i = 0; i < drafts; ++i) {
        auto r = row(i, body_bytes);
        if (dirty) {
          r.remote_state = compose::RemoteState::kDirty;
        } else {
          r.remote_state = compose::RemoteState::kSynced;
          r.pushed_rev = 1;
          r.remote_draft_id = "r" + std::to_string(i);
          r.remote_message_id = "m" + std::to_string(i);
        }
        if (!compose::drafts::insert(tx, r, "local")) {
          return std::unexpected(store::StoreError::invalid("draft insert failed"));
        }
      }
      return {};
    });
    if (!made) throw std::runtime_error("drafts");
  }

  // `kDirtyDrafts` edited drafts in place of every draft, their pages moved from the log to
  // the database file, so that the pass's commits carry only the pass's own pages.
  void reseed_dirty(std::size_t body_bytes) {
    auto cleared = db.write([](store::WriteTx& tx) { return tx.conn().exec("DELETE FROM draft"); });
    if (!cleared) throw std::runtime_error("clear");
    seed(kDirtyDrafts, true, body_bytes);
    now += 10'000;
    // No checkpoint in the pass either, so that the log holds every frame it wrote.
    auto truncated = db.raw([](store::Writer& writer) {
      return store::writer_connection(writer).exec(
          "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=0");
    });
    if (!truncated) throw std::runtime_error("checkpoint");
  }

  // The log written since the truncation: its frames, each a page and a 24-byte header.
  std::int64_t log_bytes() const {
    std::int64_t bytes = 0;
    auto counted = db.raw([&](store::Writer& writer) -> std::expected<void, store::StoreError> {
      const auto& conn = store::writer_connection(writer);
      ORVEL_TRY(auto page, conn.query_int64("PRAGMA page_size"));
      ORVEL_TRY(auto st, conn.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
      ORVEL_TRY(bool row, st.step());
      if (row) bytes = st.column_int64(1) * (page.value_or(0) + 24);
      st.reset();
      return conn.exec("PRAGMA wal_autocheckpoint=1000");
    });
    if (!counted) throw std::runtime_error("log frames");
    return bytes;
  }

  void pass() {
    auto ran = orvel::testing::run(io, compose::remote::tick(*hub, now, db, service));
    io.restart();
    if (!ran) throw std::runtime_error(ran.error().message);
  }
};

void BM_RemoteIdlePass(benchmark::State& state) {
  RdWorld w;
  w.seed(kIdleDrafts, false, static_cast<std::size_t>(state.range(0)) * 1024);
  w.pass();  // the first pass's periodic look is not an idle one
  std::mutex m;
  std::int64_t writes = 0;
  w.db.watch_writes([&](std::chrono::nanoseconds) {
    std::lock_guard lock(m);
    ++writes;
  });
  std::vector<double> times;
  for (auto _ : state) {
    times.clear();
    writes = 0;
    for (int i = 0; i < kIdlePasses; ++i) {
      w.now += 2'000;
      const auto start = RdClock::now();
      w.pass();
      times.push_back(std::chrono::duration<double, std::milli>(RdClock::now() - start).count());
    }
  }
  w.db.watch_writes({});
  state.counters["writes_per_pass"] = static_cast<double>(writes) / kIdlePasses;
  state.counters["pass_p50_ms"] = percentile(times, 0.5);
  state.counters["pass_p99_ms"] = percentile(times, 0.99);
}
BENCHMARK(BM_RemoteIdlePass)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RemotePushPass(benchmark::State& state) {
  RdWorld w;
  std::mutex m;
  std::vector<double> begins;   // the start of a push: render and raise the fence
  std::vector<double> settles;  // the settlement: one row
  std::vector<double> passes;
  std::int64_t log_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.reseed_dirty(static_cast<std::size_t>(state.range(0)) * 1024);
    // The pass writes one draft at a time: a start, then its settlement.
    std::size_t n = 0;
    w.db.watch_writes([&, n](std::chrono::nanoseconds held) mutable {
      std::lock_guard lock(m);
      (n++ % 2 == 0 ? begins : settles)
          .push_back(std::chrono::duration<double, std::milli>(held).count());
    });
    state.ResumeTiming();
    const auto start = RdClock::now();
    w.pass();
    passes.push_back(std::chrono::duration<double, std::milli>(RdClock::now() - start).count());
    state.PauseTiming();
    w.db.watch_writes({});
    log_bytes += w.log_bytes();
    state.ResumeTiming();
  }
  state.counters["wal_bytes_per_push"] =
      static_cast<double>(log_bytes) / static_cast<double>(kDirtyDrafts * state.iterations());
  state.counters["push_pass_ms"] = percentile(passes, 0.5);
  state.counters["begin_hold_p50_ms"] = percentile(begins, 0.5);
  state.counters["begin_hold_max_ms"] = percentile(begins, 1.0);
  state.counters["settle_hold_p50_ms"] = percentile(settles, 0.5);
  state.counters["settle_hold_max_ms"] = percentile(settles, 1.0);
}
BENCHMARK(BM_RemotePushPass)->Arg(0)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
