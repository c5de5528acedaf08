// One calendar's import write over a full re-listing of a 20,000-event calendar, as the
// import runs it after its sync token has expired: every stored event is a deletion
// candidate and every listed one is written or found unchanged. Arg 0: the listing matches
// the store (nothing changes); arg 1: every tenth event is gone at the provider and the
// rest were retitled, so every event is written or deleted and reaches the hook event.
// The time includes preparing the rows; writer_ms is how long the one write held the store
// writer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/bench/store_db.h"
#include "orvel/store/db.h"
#include "orvel/sync/calendar.h"
#include "orvel/sync/calendar_import.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace calendar_import_bench {

namespace sync = orvel::sync;
namespace calendar = orvel::sync::calendar;
using orvel::kernel::provider::RemoteEvent;

constexpr std::size_t kEvents = 20'000;
constexpr sync::Ts kHourMs = 3'600'000;
constexpr sync::Ts kStart = 1'800'000'000'000;
// Half the events lie before now, half after: the later half are the write's first priors.
constexpr sync::Ts kNow = kStart + static_cast<sync::Ts>(kEvents / 2) * kHourMs;

RemoteEvent event_at(std::size_t i, const std::string& title) {
  RemoteEvent e;
  e.id = "ev" + std::to_string(1'000'000 + i);
  e.title = title + " " + std::to_string(i);
  e.starts_at = kStart + static_cast<sync::Ts>(i) * kHourMs;
  e.ends_at = e.starts_at + kHourMs / 2;
  e.location = "Room " + std::to_string(i % 40);
  if (i % 7 == 0) e.recurring_event_id = "series" + std::to_string(i % 70);
  return e;
}

struct Bench {
  orvel::testing::TempDir dir;
  orvel::store::Db db =
      orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  sync::SqlStore store{db};
  sync::AccountId account{1};
  sync::CalendarId calendar{};

  // The account, its calendar and the stored events, through the import itself.
  sync::Result<void> seed() {
    ORVEL_TRY_VOID(store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::testing::put_account(tx, {.id = account.value(), .labels = {}}));
      sync::CalendarRow cal;
      cal.account_id = account;
      cal.remote_id = "primary";
      cal.name = "primary";
      ORVEL_TRY(calendar, tx.put_calendar(cal));
      return {};
    }));
    std::vector<RemoteEvent> events;
    events.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) events.push_back(event_at(i, "Meeting"));
    ORVEL_TRY(calendar::ListedEvents first, listing(std::move(events)));
    return store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(calendar::import_listing(tx, first));
      return {};
    });
  }

  sync::Result<calendar::ListedEvents> seeded_listing(std::vector<RemoteEvent> events) {
    ORVEL_TRY_VOID(seed());
    return listing(std::move(events));
  }

  // A full listing of the window, with the fingerprints as stored now.
  sync::Result<calendar::ListedEvents> listing(std::vector<RemoteEvent> events) {
    calendar::ListedEvents listed{.account = account, .calendar = calendar, .now = kNow};
    listed.window = {kStart - kHourMs, kStart + static_cast<sync::Ts>(kEvents + 1) * kHourMs};
    listed.full = true;
    ORVEL_TRY_VOID(store.read_dyn([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto fingerprints, tx.event_fingerprints(calendar));
      for (auto& fp : fingerprints)
        listed.fingerprints.emplace(std::move(fp.remote_id), std::move(fp.fingerprint));
      return {};
    }));
    listed.events = std::move(events);
    listed.next_token = "next";
    return listed;
  }
};

void BM_CalendarRelisting(benchmark::State& state) {
  const bool changed = state.range(0) == 1;
  double writer_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bench bench;
    std::vector<RemoteEvent> events;
    events.reserve(kEvents);
    for (std::size_t i = 0; i < kEvents; ++i) {
      if (changed && i % 10 == 0) continue;
      events.push_back(event_at(i, changed ? "Moved meeting" : "Meeting"));
    }
    auto listed = bench.seeded_listing(std::move(events));
    if (!listed) {
      state.SkipWithError(("setup failed: " + sync::to_text(listed.error())).c_str());
      return;
    }
    state.ResumeTiming();
    const calendar::PreparedListing prepared = calendar::prepare_listing(*listed);
    const auto began = std::chrono::steady_clock::now();
    auto r = bench.store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(calendar::import_listing(tx, *listed, prepared));
      return {};
    });
    writer_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!r) {
      state.SkipWithError(("import failed: " + sync::to_text(r.error())).c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.counters["writer_ms"] = writer_ms;
}
BENCHMARK(BM_CalendarRelisting)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace calendar_import_bench
