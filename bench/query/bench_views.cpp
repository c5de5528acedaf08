// thread.list for the 50 newest threads of the Inbox and of a label, the navigation counts
// after a revision and the start-up recount of their tallies, over a generated mailbox (one
// account, threads of one to five messages, a pool of 2,000 correspondents, a tenth of the mail
// under one user label). Each list is one read job on the store's reader pool, as the operation
// runs it; the counters p50_ms and p99_ms give the distribution over the iterations.
//
// Filling the mailbox through the sync store takes a while at 200,000 messages, so the
// finished file is kept under the build folder (bench-cache/) and opened again by later
// runs; delete it to build it afresh.
//
//   bench_query --benchmark_filter="BM_List|BM_NavCounts|BM_Tally"                    # 20,000
//   bench_query --benchmark_filter="BM_List|BM_NavCounts|BM_Tally" --messages=200000   # large
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_cache.h"
#include "orvel/base/expected.h"
#include "orvel/query/counts.h"
#include "orvel/query/threads.h"
#include "orvel/store/baseline.h"
#include "orvel/store/db.h"
#include "orvel/store/projection.h"
#include "orvel/sync/sql_store.h"

namespace {

namespace sync = orvel::sync;
namespace query = orvel::query;
namespace common = orvel::contract::types::common;
namespace fs = std::filesystem;
using orvel::store::Db;

std::size_t g_messages = 20'000;
constexpr std::int64_t kAccount = 1;
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr const char* kWorkLabel = "Label_work";
// Part of the cached file's name: raise it whenever the generated mailbox changes. The
// name also carries a hash of the schema, so a file made by an older schema is not reused.
constexpr int kMailboxVersion = 1;

struct Mailbox {
  Db db;
  std::int64_t label = 0;
};

sync::Result<sync::LabelId> put_label(sync::SyncTx& tx, const char* remote, const char* role) {
  sync::LabelRow row;
  row.account_id = sync::AccountId(kAccount);
  row.remote_id = remote;
  row.name = remote;
  row.role = role;
  return tx.put_label(row);
}

sync::Result<void> setup_account(sync::SyncTx& tx, std::vector<sync::LabelId>& labels) {
  ORVEL_TRY(auto group, tx.put_context_group({sync::ContextGroupId(1), "group"}));
  sync::AccountRow account;
  account.id = sync::AccountId(kAccount);
  account.provider = "gmail";
  account.address = "owner@example.com";
  account.status = sync::AccountStatus::kOk;
  account.context_group_id = group;
  ORVEL_TRY_VOID(tx.put_account(account));
  ORVEL_TRY(auto inbox, put_label(tx, "INBOX", "inbox"));
  ORVEL_TRY(auto unread, put_label(tx, "UNREAD", "unread"));
  ORVEL_TRY(auto work, put_label(tx, kWorkLabel, "user"));
  labels = {inbox, unread, work};
  return {};
}

// Messages [from, to) of the generated mailbox in one sync write.
sync::Result<void> write_batch(sync::SyncTx& tx, const std::vector<sync::LabelId>& labels,
                               std::size_t from, std::size_t to) {
  std::mt19937_64 rng(from);
  for (std::size_t i = from; i < to; ++i) {
    const std::size_t thread = i - i % (1 + i % 5);
    ORVEL_TRY(auto conversation,
              tx.conversation(sync::AccountId(kAccount), "t" + std::to_string(thread)));
    sync::MessageRow row;
    row.account_id = sync::AccountId(kAccount);
    row.conversation_id = conversation;
    row.remote_id = "m" + std::to_string(i);
    row.body_state = sync::BodyState::kMetadata;
    row.sent_at = kStart + static_cast<std::int64_t>(i) * 60'000;
    row.internal_at = row.sent_at;
    row.subject = "Subject of thread " + std::to_string(thread);
    row.snippet = "A short preview of message " + std::to_string(i);
    ORVEL_TRY(row.from_participant,
              tx.sender_participant("person" + std::to_string(rng() % 2000) + "@example.org",
                                    std::nullopt));
    ORVEL_TRY(auto id, tx.insert_message(row));
    std::vector<sync::LabelId> on = {labels[0]};
    if (rng() % 3 == 0) on.push_back(labels[1]);
    if (thread % 10 == 0) on.push_back(labels[2]);
    ORVEL_TRY_VOID(tx.set_message_labels(id, on));
    tx.touch_conversation(conversation);
  }
  return {};
}

// Fills a new file through the sync store, as synchronisation would.
void fill(const fs::path& path) {
  Db db = orvel::bench::open_bench_db(path, 7, false);
  sync::SqlStore store(db);
  std::vector<sync::LabelId> labels;
  auto run = [&](auto body) {
    auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
    if (!r) throw std::runtime_error(sync::to_text(r.error()));
  };
  run([&](sync::SyncTx& tx) { return setup_account(tx, labels); });
  for (std::size_t from = 0; from < g_messages; from += 1000) {
    const std::size_t to = std::min(g_messages, from + 1000);
    run([&](sync::SyncTx& tx) { return write_batch(tx, labels, from, to); });
  }
  orvel::bench::checkpoint(db);
}

Mailbox& mailbox() {
  static Mailbox* box = [] {
    const fs::path path =
        orvel::bench::cached_file("views-v" + std::to_string(kMailboxVersion), g_messages, fill);
    auto* m = new Mailbox{orvel::bench::open_bench_db(path, 7, false)};
    auto label = m->db.read(
        [m](const orvel::store::Connection& c) -> std::expected<bool, orvel::store::StoreError> {
          ORVEL_TRY(auto st, c.prepare("SELECT id FROM label WHERE remote_id = ?1"));
          ORVEL_TRY_VOID(st.bind(1, kWorkLabel));
          ORVEL_TRY(bool found, st.step());
          if (found) m->label = st.column_int64(0);
          return found;
        });
    if (!label || !*label) throw std::runtime_error("the mailbox has no work label");
    return m;
  }();
  return *box;
}

void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_messages);
}

void list_scope(benchmark::State& state, const common::ThreadListScope& scope) {
  Mailbox& box = mailbox();
  query::threads::ListArgs args;
  args.scope = scope;
  args.now = kStart;
  args.limit = static_cast<std::uint32_t>(state.range(0));
  const auto ms = orvel::bench::timed_lists(state, box.db, args);
  report(state, ms);
}

void BM_ListInbox(benchmark::State& state) {
  list_scope(state, common::ScopeView{orvel::contract::enums::ViewKey("all"), std::nullopt});
}
BENCHMARK(BM_ListInbox)->Unit(benchmark::kMillisecond)->Iterations(300)->Arg(50)->Arg(1);

void BM_ListLabel(benchmark::State& state) {
  list_scope(state, common::ScopeFolder{orvel::contract::ids::AccountId(kAccount),
                                        orvel::contract::ids::LabelId(mailbox().label)});
}
BENCHMARK(BM_ListLabel)->Unit(benchmark::kMillisecond)->Iterations(300)->Arg(50)->Arg(1);

// The navigation set computed afresh, as after every revision (the cache misses).
void BM_NavCountsAfterRevision(benchmark::State& state) {
  Mailbox& box = mailbox();
  const auto ms = orvel::bench::timed_nav_counts(state, box.db, kStart);
  report(state, ms);
}
BENCHMARK(BM_NavCountsAfterRevision)->Unit(benchmark::kMillisecond)->Iterations(20);

// The start-up recount of the navigation tallies: counted afresh in a read (read_ms), then
// only what differs written (hold_ms: the writer held by that write; nothing differs here).
void BM_TallyRecount(benchmark::State& state) {
  Mailbox& box = mailbox();
  std::vector<double> read_ms;
  std::vector<double> hold_ms;
  box.db.watch_writes([&hold_ms](std::chrono::nanoseconds held) {
    hold_ms.push_back(std::chrono::duration<double, std::milli>(held).count());
  });
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto drift = box.db.read(
        [](const orvel::store::Connection& c) { return orvel::store::projection::count_drift(c); });
    read_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!drift) throw std::runtime_error(drift.error().display());
    if (!drift->empty()) state.SkipWithError("the maintained tallies differ from a fresh count");
    auto written = box.db.write([&](orvel::store::WriteTx& tx) {
      return orvel::store::projection::apply_count_drift(tx, *drift);
    });
    if (!written || !*written) state.SkipWithError("the recount was not written");
  }
  box.db.watch_writes({});
  state.counters["read_p50_ms"] = orvel::bench::percentile(read_ms, 0.50);
  state.counters["read_p99_ms"] = orvel::bench::percentile(read_ms, 0.99);
  state.counters["hold_p50_ms"] = orvel::bench::percentile(hold_ms, 0.50);
  state.counters["hold_p99_ms"] = orvel::bench::percentile(hold_ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_messages);
}
BENCHMARK(BM_TallyRecount)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same recount as one rebuild from scratch on the writer (what a recount in a single
// write would hold it for): hold_ms.
void BM_TallyRebuildOnTheWriter(benchmark::State& state) {
  Mailbox& box = mailbox();
  std::vector<double> hold_ms;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rebuilt = box.db.raw([](orvel::store::Writer& w) {
      return orvel::store::projection::rebuild_counts(orvel::store::writer_connection(w));
    });
    hold_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (!rebuilt) throw std::runtime_error(rebuilt.error().display());
  }
  state.counters["hold_p50_ms"] = orvel::bench::percentile(hold_ms, 0.50);
  state.counters["hold_p99_ms"] = orvel::bench::percentile(hold_ms, 0.99);
  state.counters["messages"] = static_cast<double>(g_messages);
}
BENCHMARK(BM_TallyRebuildOnTheWriter)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

const bool kViewsSizedByFlag = orvel::bench::sized_by_messages_flag(g_messages);
