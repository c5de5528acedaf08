// The apply pipeline through ActionsApi, each call one store write job, on a mailbox of
// 5,000 conversations of three messages each:
//   BM_ArchiveOneThread: archive (and move back) of one conversation; call to commit, with
//     the counters p50_ms, p90_ms and p99_ms (target: p50 at most 1 ms), and how that time
//     splits: apply_p50_ms, the apply itself; tx_p50_ms, the writer's whole transaction (BEGIN,
//     apply, projection, revision and COMMIT with its sync); handover_p50_ms, the rest (the
//     trip to the writer thread, the change event and checks after the commit, the reply's
//     trip back); frames_p50, the pages the commit wrote to the log (each encrypted,
//     written and synced: the bulk of the commit's time). The stages of one call, p50 each:
//     queue_ms, the call to the writer taking the job; begin_ms, BEGIN to the apply;
//     commit_ms, the apply's end to COMMIT done (projection, revision, COMMIT and its sync);
//     reply_ms, COMMIT done to the caller resumed. The commit's own parts, p50 each:
//     project_ms, the apply's end to the COMMIT (watches, projection, revision); write_ms, the
//     COMMIT without its log sync (each page encrypted and written); sync_ms, the log sync;
//     syncs_per_call, the writer's log syncs per call (one each, and the log's restarts).
//   BM_SelectAllArchive: archive of the whole mailbox by select-all (about 15,000 label
//     intents with their effects and field versions) while a sync writer commits batches of
//     20 messages into another mailbox; hold_ms is how long the one transaction held the
//     writer (target: at most 1 s), total_ms the call, sync_p50_ms and sync_max_ms the
//     latency of the sync batches that ran meanwhile.
//   BM_UndoSelectAll: undo of that archive, with the same counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel/actions/actions.h"
#include "orvel/actions/write_job.h"
#include "orvel/base/expected.h"
#include "orvel/bench/commit_clock.h"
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
using Clock = std::chrono::steady_clock;

constexpr int kConversations = 5'000;
constexpr int kPerConversation = 3;
constexpr int kChunk = 500;

using orvel::bench::ms_since;

using orvel::bench::percentile;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Where one call's time goes, in the order it passes.
struct Stages {
  std::vector<double> queue;
  std::vector<double> begin;
  std::vector<double> commit;
  std::vector<double> reply;
  std::vector<double> project;
  std::vector<double> write;
  std::vector<double> sync;

  void report(benchmark::State& state) const {
    state.counters["queue_ms"] = percentile(queue, 0.5);
    state.counters["begin_ms"] = percentile(begin, 0.5);
    state.counters["commit_ms"] = percentile(commit, 0.5);
    state.counters["reply_ms"] = percentile(reply, 0.5);
    state.counters["project_ms"] = percentile(project, 0.5);
    state.counters["write_ms"] = percentile(write, 0.5);
    state.counters["sync_ms"] = percentile(sync, 0.5);
  }
};

void must(const sync::Result<void>& r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + sync::to_text(r.error()));
}

struct World {
  orvel::testing::TempDir dir;
  std::optional<store::Db> db;
  std::shared_ptr<sync::SqlStore> store;
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  kernel::Kernel kern;
  std::shared_ptr<actions::Actions> service;
  std::vector<std::int64_t> threads;
  std::optional<contract::ids::ActionId> select_all;
  int next_remote = 0;

  World() {
    // Before the store opens, so that its log's syncs are timed.
    orvel::bench::CommitClock::install();
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    store = std::make_shared<sync::SqlStore>(*db);
    kern = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
    service = std::make_shared<actions::Actions>(actions::ActionsDeps{
        .effects = std::make_shared<kernel::EffectRegistry>(), .timers = kern.due, .clock = clock});
    add_account(1);
    add_account(2);
    for (int start = 0; start < kConversations; start += kChunk) fill(start);
  }

  void add_account(std::int64_t id) {
    must(store->write_dyn({},
                          [&](sync::SyncTx& tx) {
                            return sync::testing::put_account(tx, {.id = id,
                                                                   .labels = {{"INBOX", "system"},
                                                                              {"UNREAD", "system"},
                                                                              {"STARRED", "system"},
                                                                              {"TRASH", "system"},
                                                                              {"SPAM", "system"}}});
                          }),
         "account");
  }

  sync::Result<sync::LabelId> inbox(sync::SyncTx& tx, std::int64_t account) {
    ORVEL_TRY(auto all, tx.labels(sync::AccountId(account)));
    for (const auto& l : all) {
      if (l.remote_id == "INBOX") return l.id;
    }
    return sync::LabelId{};
  }

  // Messages of `count` new conversations of `account` in one sync write.
  sync::Result<void> messages(sync::SyncTx& tx, std::int64_t account, int first, int count, int per,
                              std::vector<std::int64_t>* made) {
    ORVEL_TRY(auto label, inbox(tx, account));
    for (int i = first; i < first + count; ++i) {
      ORVEL_TRY(auto thread,
                tx.conversation(sync::AccountId(account),
                                "a" + std::to_string(account) + "t" + std::to_string(i)));
      for (int m = 0; m < per; ++m) {
        sync::MessageRow row;
        row.account_id = sync::AccountId(account);
        row.conversation_id = thread;
        row.remote_id = "r" + std::to_string(next_remote++);
        row.body_state = sync::BodyState::kMetadata;
        row.sent_at = 1'700'000'000'000 + i * 10 + m;
        row.internal_at = row.sent_at;
        ORVEL_TRY(auto id, tx.insert_message(row));
        ORVEL_TRY_VOID(tx.set_message_labels(id, std::vector<sync::LabelId>{label}));
      }
      tx.touch_conversation(thread);
      if (made) made->push_back(thread.value());
    }
    return {};
  }

  void fill(int start) {
    must(store->write_dyn({},
                          [&](sync::SyncTx& tx) {
                            return messages(tx, 1, start, kChunk, kPerConversation, &threads);
                          }),
         "fill");
  }

  actions::Result<contract::actions::ActionResult> apply(
      const contract::actions::ActionRequest& request, double* hold_ms = nullptr,
      Clock::time_point* started = nullptr) {
    return actions::write_job(*db, [&](store::WriteTx& tx) {
      const auto start = Clock::now();
      if (started) *started = start;
      auto r = service->apply(tx, kernel::Caller::ui("main"), request);
      if (hold_ms) *hold_ms = ms_since(start);
      return r;
    });
  }
};

World& world() {
  static World w;
  return w;
}

contract::actions::ActionRequest on_thread(contract::actions::ActionKind kind, std::int64_t id) {
  contract::actions::ActionRequest r;
  r.kind = std::move(kind);
  r.target = contract::actions::target::Threads{{contract::ids::ThreadId(id)}};
  return r;
}

void BM_ArchiveOneThread(benchmark::State& state) {
  World& w = world();
  std::vector<double> samples;
  std::vector<double> holds;
  std::vector<double> transactions;
  std::vector<double> handovers;
  std::vector<double> frames;
  Stages stages;
  // The writer reports each transaction's length once it committed, before it replies.
  std::atomic<double> tx_ms{0};
  std::atomic<Clock::rep> committed_at{0};
  w.db->watch_writes([&](std::chrono::nanoseconds held) {
    committed_at.store(Clock::now().time_since_epoch().count());
    tx_ms.store(std::chrono::duration<double, std::milli>(held).count());
  });
  auto& commit_clock = orvel::bench::CommitClock::install();
  commit_clock.watch(*w.db);
  const std::uint64_t syncs_before = commit_clock.syncs();
  std::size_t i = 0;
  for (auto _ : state) {
    const std::int64_t thread = w.threads[(i / 2) % w.threads.size()];
    auto request = i % 2 == 0 ? on_thread(contract::actions::kind::Archive{}, thread)
                              : on_thread(contract::actions::kind::MoveToInbox{}, thread);
    double hold = 0;
    Clock::time_point applying;
    const std::uint64_t frames_before = w.db->log_frames_written();
    const std::uint64_t synced_before = commit_clock.sync_ns();
    const auto start = Clock::now();
    auto r = w.apply(request, &hold, &applying);
    const auto end = Clock::now();
    const double ms = ms_between(start, end);
    frames.push_back(static_cast<double>(w.db->log_frames_written() - frames_before));
    if (!r) state.SkipWithError(r.error().message.c_str());
    samples.push_back(ms);
    holds.push_back(hold);
    transactions.push_back(tx_ms.load());
    handovers.push_back(ms - tx_ms.load());
    const Clock::time_point commit{Clock::duration(committed_at.load())};
    const auto begun = commit - std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double, std::milli>(tx_ms.load()));
    stages.queue.push_back(ms_between(start, begun));
    stages.begin.push_back(ms_between(begun, applying));
    stages.commit.push_back(ms_between(applying, commit) - hold);
    stages.reply.push_back(ms_between(commit, end));
    const double synced = static_cast<double>(commit_clock.sync_ns() - synced_before) / 1e6;
    const auto committing = commit_clock.commit_started();
    stages.project.push_back(ms_between(applying, committing) - hold);
    stages.write.push_back(ms_between(committing, commit) - synced);
    stages.sync.push_back(synced);
    state.SetIterationTime(ms / 1000.0);
    ++i;
  }
  commit_clock.unwatch(*w.db);
  w.db->watch_writes({});
  stages.report(state);
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p90_ms"] = percentile(samples, 0.9);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["apply_p50_ms"] = percentile(holds, 0.5);
  state.counters["tx_p50_ms"] = percentile(transactions, 0.5);
  state.counters["handover_p50_ms"] = percentile(handovers, 0.5);
  state.counters["frames_p50"] = percentile(frames, 0.5);
  state.counters["syncs_per_call"] =
      static_cast<double>(commit_clock.syncs() - syncs_before) / static_cast<double>(i);
}
BENCHMARK(BM_ArchiveOneThread)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

// The store's own cost of one committed write of one row, for comparison with the archive.
void BM_CommitOneRow(benchmark::State& state) {
  World& w = world();
  std::vector<double> samples;
  std::vector<double> frames;
  std::int64_t n = 0;
  for (auto _ : state) {
    const std::uint64_t frames_before = w.db->log_frames_written();
    const auto start = Clock::now();
    auto r = actions::write_job(*w.db, [&](store::WriteTx& tx) -> actions::Result<void> {
      auto done = tx.conn().exec("INSERT OR REPLACE INTO meta(key, value) VALUES ('bench', '" +
                                 std::to_string(++n) + "')");
      if (!done) return std::unexpected(orvel::store::to_api_error(done.error()));
      tx.mark_changed();
      return {};
    });
    const double ms = ms_since(start);
    frames.push_back(static_cast<double>(w.db->log_frames_written() - frames_before));
    if (!r) state.SkipWithError(r.error().message.c_str());
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["frames_p50"] = percentile(frames, 0.5);
}
BENCHMARK(BM_CommitOneRow)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

// Sync batches of 20 messages into the second mailbox while `busy` holds; their latencies.
struct SyncLoad {
  World& w;
  std::atomic<bool> busy{true};
  std::vector<double> latencies;
  std::thread thread;
  int next = 0;

  explicit SyncLoad(World& world) : w(world) {
    thread = std::thread([this] {
      while (busy.load()) {
        const auto start = Clock::now();
        must(w.store->write_dyn({},
                                [&](sync::SyncTx& tx) {
                                  return w.messages(tx, 2, 100'000 + next, 20, 1, nullptr);
                                }),
             "sync batch");
        next += 20;
        latencies.push_back(ms_since(start));
      }
    });
  }
  void stop(benchmark::State& state) {
    busy = false;
    thread.join();
    state.counters["sync_batches"] = static_cast<double>(latencies.size());
    state.counters["sync_p50_ms"] = percentile(latencies, 0.5);
    state.counters["sync_max_ms"] = percentile(latencies, 1.0);
  }
};

contract::actions::ActionRequest select_all() {
  contract::types::common::ScopeView all;
  all.view = contract::enums::ViewKey("all");
  all.account_ids = std::vector<contract::ids::AccountId>{contract::ids::AccountId(1)};
  contract::actions::ActionRequest r;
  r.kind = contract::actions::kind::Archive{};
  r.target =
      contract::actions::target::Selection{{all, contract::wire::Rev(1'000'000'000'000), {}}};
  return r;
}

void BM_SelectAllArchive(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    SyncLoad load(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double hold = 0;
    const auto start = Clock::now();
    auto r = w.apply(select_all(), &hold);
    const double total = ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    load.stop(state);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    w.select_all = r->action_id;
    state.SetIterationTime(total / 1000.0);
    state.counters["hold_ms"] = hold;
    state.counters["total_ms"] = total;
    state.counters["affected"] = r->affected;
  }
}
BENCHMARK(BM_SelectAllArchive)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UndoSelectAll(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    if (!w.select_all) {
      state.SkipWithError("no select-all archive to undo");
      return;
    }
    SyncLoad load(w);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double hold = 0;
    const auto start = Clock::now();
    auto r = actions::write_job(*w.db, [&](store::WriteTx& tx) {
      const auto begin = Clock::now();
      auto undone = w.service->undo(tx, kernel::Caller::ui("main"), *w.select_all);
      hold = ms_since(begin);
      return undone;
    });
    const double total = ms_since(start);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    load.stop(state);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    state.SetIterationTime(total / 1000.0);
    state.counters["hold_ms"] = hold;
    state.counters["total_ms"] = total;
    state.counters["skipped"] = static_cast<double>(r->skipped.size());
  }
}
BENCHMARK(BM_UndoSelectAll)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
