// Reconcile time for a mailbox of 20,000 messages whose local copy already matches: the
// whole listing from the fake Google server on loopback (pages of the engine's size), the
// compare with the stored window and the chunked writes. "periodic" lists the mailbox and
// the trash; "expired" also lists every label's members and applies each listed label set.
// Each run is one whole reconciliation, as one pass of the phase machine would run it.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "open_google.h"
#include "orvel/base/expected.h"
#include "orvel/bench/store_db.h"
#include "orvel/google/client.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/db.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/sync/reconcile.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/temp_dir.h"

namespace reconcile_bench {

namespace sync = orvel::sync;
namespace google = orvel::google;
namespace kernel = orvel::kernel;
using orvel::store::Db;
using orvel::store::DbKey;
using orvel::store::DbOptions;

// The benchmarks time a reconciliation against one World built on first use: the server's mailbox
// is generated, then copied into the store with a cursor at the server's current history id, so a
// run starts with nothing to catch up on. Every timed run goes through run_reconcile, which hands
// the World's engine to reconcile_report and keeps the summary for the counters. Both benchmarks
// share that World and its store, so what one run writes is there for the next. For the expired
// case the cursor is flagged before each run, with the timer stopped.
constexpr std::size_t kMessages = 20'000;
constexpr sync::AccountId kAccount{1};
constexpr std::size_t kInsertChunk = 1'000;

using orvel::bench::BenchTokens;
using orvel::bench::OpenGate;

// Turns a failed result into an exception whose text names the step, so setup and runs stop at the
// first error. For void there is no value to move out, hence the compile-time branch.
template <class T>
T must(std::expected<T, sync::SyncError> value, const char* what) {
  if (!value) throw std::runtime_error(std::string(what) + ": " + sync::to_text(value.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Member order matters: destruction runs in reverse, so the engine goes before the server and
// store, the store before the database it was built on, and the folder holding the database file
// last.
struct World {
  orvel::testing::TempDir dir;
  std::optional<Db> db;
  std::shared_ptr<sync::SqlStore> store;
  orvel::testing::FakeGoogle server;
  std::shared_ptr<sync::engine::SyncEngine> engine;

  World() {
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    store = std::make_shared<sync::SqlStore>(*db);
    server.mailbox([](orvel::testing::FakeMailbox& box) {
      orvel::testing::generate_mailbox(box, {.seed = 26, .messages = kMessages});
    });
    // Needs both the open store and the filled mailbox, since it copies the one into the other.
    seed_copy();

    auto client = std::make_shared<google::GoogleClient>();
    client->endpoints = google::Endpoints::at(server.base_url());
    client->transport = *google::GoogleTransport::for_endpoints(client->endpoints, false);
    client->tokens = std::make_shared<BenchTokens>();
    client->gate = std::make_shared<OpenGate>();
    auto gmail = std::make_shared<google::GmailProvider>(client, true);
    engine = sync::engine::SyncEngine::builder(
                 store, std::make_shared<orvel::bench::OneMailboxHub>(gmail),
                 std::make_shared<kernel::ManualClock>(1'800'000'000'000))
                 .build();
  }

  // The account, its cursor and a local copy that matches the server's mailbox.
  void seed_copy() {
    using Snapshot = std::vector<orvel::testing::FakeMessage>;
    // Copies the messages out, so the store writes below run after the mailbox callback has
    // returned.
    const auto messages = server.read_mailbox<Snapshot>([](const orvel::testing::FakeMailbox& b) {
      Snapshot out;
      for (const auto& [id, m] : b.messages) out.push_back(m);
      return out;
    });
    const std::string history = std::to_string(server.read_mailbox<std::uint64_t>(
        [](const orvel::testing::FakeMailbox& b) { return b.current_history_id(); }));
    must(store->write_dyn({},
                          [&](sync::SyncTx& tx) -> sync::Result<void> {
                            // The group comes first because the account row carries its id.
                            ORVEL_TRY(auto group,
                                      tx.put_context_group({.id = {}, .name = "bench"}));
                            sync::AccountRow account;
                            account.id = kAccount;
                            account.provider = "gmail";
                            account.address = "me@example.com";
                            account.status = sync::AccountStatus::kOk;
                            account.context_group_id = group;
                            ORVEL_TRY_VOID(tx.put_account(account));
                            sync::CursorRow cursor;
                            cursor.account_id = kAccount;
                            cursor.phase = sync::SyncPhase::kSteady;
                            cursor.history_id = history;
                            ORVEL_TRY_VOID(tx.put_cursor(cursor));
                            return {};
                          }),
         "seed account");
    // One transaction per chunk: 20,000 messages at 1,000 each give 20 writes, starting at 0,
    // 1,000 and so on to 19,000. The min in the inner loop stops a shorter last chunk at the end
    // of the list.
    for (std::size_t at = 0; at < messages.size(); at += kInsertChunk) {
      must(store->write_dyn(
               {},
               [&](sync::SyncTx& tx) -> sync::Result<void> {
                 for (std::size_t k = at; k < std::min(messages.size(), at + kInsertChunk); ++k) {
                   const auto& m = messages[k];
                   ORVEL_TRY(auto conversation, tx.conversation(kAccount, m.thread_id));
                   sync::MessageRow row;
                   row.account_id = kAccount;
                   row.conversation_id = conversation;
                   row.remote_id = m.id;
                   row.internal_at = m.internal_date;
                   row.body_state = sync::BodyState::kMetadata;
                   ORVEL_TRY(auto id, tx.insert_message(row));
                   // Labels can be attached only once the insert has returned the row's id.
                   ORVEL_TRY(auto labels, sync::labels::resolve_labels(tx, kAccount, m.label_ids));
                   ORVEL_TRY_VOID(tx.set_message_labels(id, labels));
                 }
                 return {};
               }),
           "seed messages");
    }
  }

  // Reads the cursor and writes it back in one transaction, changing only the expired flag.
  // Without a cursor it succeeds and writes nothing.
  void expire() {
    must(store->write_dyn({},
                          [&](sync::SyncTx& tx) -> sync::Result<void> {
                            ORVEL_TRY(auto cursor, tx.cursor(kAccount));
                            if (!cursor) return {};
                            cursor->reconcile.expired = true;
                            ORVEL_TRY_VOID(tx.put_cursor(*cursor));
                            return {};
                          }),
         "expire");
  }
};

// Built on the first call and kept until the process exits, so the costly seeding is paid once.
World& world() {
  static World w;
  return w;
}

void run_reconcile(benchmark::State& state, bool expired) {
  World& w = world();
  sync::reconcile::ReconcileSummary last;
  for (auto _ : state) {
    state.PauseTiming();
    // Set again before each run, so no run depends on the flag the previous one left behind.
    if (expired) w.expire();
    state.ResumeTiming();
    last = must(orvel::testing::run(sync::reconcile::reconcile_report(*w.engine, kAccount)),
                "reconcile");
  }
  // The counters come from the last run's summary alone.
  state.counters["listed"] = static_cast<double>(last.listed);
  state.counters["verify"] = static_cast<double>(last.verify);
  // Takes every run to have listed as many as the last: 20,000 listed in each of 3 runs over 6
  // seconds would show 10,000 per second.
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(last.listed) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_ReconcilePeriodic(benchmark::State& state) { run_reconcile(state, false); }
void BM_ReconcileExpired(benchmark::State& state) { run_reconcile(state, true); }

// Wall-clock time is used because CPU time would leave out waits on the loopback server.
// Registered first, the periodic case by default runs before expire() has touched the cursor.
BENCHMARK(BM_ReconcilePeriodic)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ReconcileExpired)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace reconcile_bench
