// Steady-state latency: from a change on the provider (a new message, a label change or a
// deletion on the fake Google server on loopback) to the store revision that holds it, for
// an account that finished its first sync. Each iteration makes one change and runs the
// account's passes, as its loop would after a nudge, until the change is committed; the
// time reported is that wall-clock span. The counter passes is how many passes it took.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "open_google.h"
#include "orvel/bench/store_db.h"
#include "orvel/google/client.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/provider_hub.h"
#include "orvel/store/db.h"
#include "orvel/sync/engine.h"
#include "orvel/sync/phase_machine.h"
#include "orvel/sync/sql_store.h"
#include "orvel/sync/steady.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/temp_dir.h"

namespace steady_latency_bench {

namespace sync = orvel::sync;
namespace google = orvel::google;
namespace kp = orvel::kernel::provider;
using orvel::contract::error::ApiError;
using orvel::testing::FakeMailbox;

constexpr std::int64_t kAccountRow = 1;
constexpr sync::AccountId kAccount{kAccountRow};
constexpr std::int64_t kStart = 1'800'000'000'000;
constexpr int kMailbox = 200;

using orvel::bench::BenchTokens;
using orvel::bench::OpenGate;

std::string raw_of(int n) {
  return FakeMailbox::make_raw({{"From", "Ann <ann@example.com>"},
                                {"To", "me@example.com"},
                                {"Subject", "Message " + std::to_string(n)},
                                {"Message-ID", "<m" + std::to_string(n) + "@example.com>"}},
                               "Hello, number " + std::to_string(n) + ".");
}

orvel::store::Db open_steady_db(const orvel::testing::TempDir& dir) {
  return orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
}

// A synchronised account over the fake server: store, provider and engine.
struct Steady {
  orvel::testing::TempDir dir;
  orvel::store::Db db = open_steady_db(dir);
  sync::SqlStore store{db};
  orvel::testing::FakeGoogle server;
  std::shared_ptr<google::GoogleClient> client = std::make_shared<google::GoogleClient>();
  std::shared_ptr<sync::engine::SyncEngine> engine;
  sync::phases::PhaseSteps steps;
  orvel::kernel::CancelToken stop;
  int next = 0;

  Steady() {
    auto seeded = db.write([](orvel::store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'group');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'me@example.com', 200, 0, 'ok', '', 1, 1, 0)");
    });
    if (!seeded) throw std::runtime_error(seeded.error().display());

    client->endpoints = google::Endpoints::at(server.base_url());
    client->transport = *google::GoogleTransport::for_endpoints(client->endpoints, false);
    client->tokens = std::make_shared<BenchTokens>();
    client->gate = std::make_shared<OpenGate>();
    auto gmail = std::make_shared<google::GmailProvider>(client, true);
    engine = sync::engine::SyncEngine::builder(
                 std::shared_ptr<sync::SyncStore>(&store, [](sync::SyncStore*) {}),
                 std::make_shared<orvel::bench::OneMailboxHub>(gmail),
                 std::make_shared<orvel::kernel::ManualClock>(kStart))
                 .build();
    steps.steady = sync::phases::steady_pass();
    server.mailbox([&](FakeMailbox& box) {
      for (const char* label : {"INBOX", "SENT", "SPAM", "UNREAD"}) {
        box.add_label({.id = label, .name = label, .type = "system"});
      }
      for (; next < kMailbox; ++next) add(box, next);
    });
    for (int pass = 0; pass < 10'000; ++pass) {
      auto caught_up = sync::phases::tick(*engine, kAccount, steps, stop);
      if (!caught_up) throw std::runtime_error("first sync failed");
      if (*caught_up) return;
    }
    throw std::runtime_error("first sync did not finish");
  }

  static void add(FakeMailbox& box, int n) {
    box.add_message({.id = "m" + std::to_string(n),
                     .thread_id = "t" + std::to_string(n / 3),
                     .label_ids = {"INBOX", "UNREAD"},
                     .raw = raw_of(n),
                     .internal_date = kStart - static_cast<std::int64_t>(n) * 60'000});
  }

  std::int64_t revision() {
    std::int64_t out = 0;
    auto read = store.read_dyn([&](sync::SyncTx& tx) -> sync::Result<void> {
      auto r = tx.rev();
      if (!r) return std::unexpected(r.error());
      out = r->value();
      return {};
    });
    if (!read) throw std::runtime_error("revision read failed");
    return out;
  }

  // Passes until the change shows in a new revision; how many it took.
  int settle(std::int64_t before) {
    for (int pass = 1; pass <= 100; ++pass) {
      auto caught_up = sync::phases::tick(*engine, kAccount, steps, stop);
      if (!caught_up) throw std::runtime_error("steady pass failed");
      if (revision() > before && *caught_up) return pass;
    }
    throw std::runtime_error("change never committed");
  }
};

enum class Change { kArrival, kLabel, kDeletion };

void run_change(benchmark::State& state, Change kind) {
  Steady account;
  std::int64_t passes = 0;
  int touched = 0;
  for (auto _ : state) {
    const std::int64_t before = account.revision();
    const auto start = std::chrono::steady_clock::now();
    account.server.mailbox([&](FakeMailbox& box) {
      switch (kind) {
        case Change::kArrival:
          Steady::add(box, account.next++);
          break;
        case Change::kLabel: {
          // Each round over the mailbox undoes the one before: a second round of the same
          // change would find every message starred and read already, change nothing, and
          // leave nothing to commit.
          const int n = touched++;
          const bool starring = (n / kMailbox) % 2 == 0;
          const std::vector<std::string> starred{"STARRED"};
          const std::vector<std::string> unread{"UNREAD"};
          box.change_labels("m" + std::to_string(n % kMailbox), starring ? starred : unread,
                            starring ? unread : starred);
          break;
        }
        case Change::kDeletion:
          box.delete_message("m" + std::to_string(touched++));
          break;
      }
    });
    passes += account.settle(before);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["passes"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kAvgIterations);
}

void BM_SteadyArrivalToRevision(benchmark::State& state) { run_change(state, Change::kArrival); }
void BM_SteadyLabelChangeToRevision(benchmark::State& state) { run_change(state, Change::kLabel); }
void BM_SteadyDeletionToRevision(benchmark::State& state) { run_change(state, Change::kDeletion); }

BENCHMARK(BM_SteadyArrivalToRevision)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyLabelChangeToRevision)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SteadyDeletionToRevision)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kMailbox / 2);

}  // namespace steady_latency_bench
