// The data lifecycle's retention and clean resync: how long one retention batch of 500
// holds the writer on a 200k-message account (target: at most 50 ms, what a sync batch
// tolerates; planned on a reader first, as the standing loop does, and the batch's own
// statement time reported beside the hold) and the writer's holds over a whole paced pass, the
// clean of 500k messages (reported), and what re-attachment adds to each message sync ingest writes
// afterwards (reported, with and without a parked entry).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/runtime/resync.h"
#include "orvel/runtime/retention.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace retention = orvel::runtime::retention;
namespace resync = orvel::runtime::resync;
namespace queries = orvel::runtime::queries;

orvel::store::Db open_lifecycle_db(const std::filesystem::path& dir) {
  std::array<std::uint8_t, orvel::store::DbKey::kSize> bytes{};
  bytes.fill(5);
  orvel::store::DbOptions options(dir / "orvel.db", orvel::store::DbKey(bytes));
  options.vector = false;
  auto db = orvel::store::Db::open(std::move(options));
  if (!db) throw std::runtime_error(db.error().display());
  return std::move(*db);
}

void lifecycle_exec(const orvel::store::Db& db, const std::string& sql) {
  auto done = db.write([&](orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!done) throw std::runtime_error(sql + ": " + done.error().display());
}

// One account with `messages` messages, four a thread, received at `internal_at`; one thread
// in 50 has a thread state tracking its last message, every other message is classified and
// one in ten belongs to a view and has a queued AI job. With `raw_copies` each message also
// holds a stored raw copy, as a fully synchronised mailbox does.
void seed_mailbox(const orvel::store::Db& db, std::int64_t messages, std::int64_t internal_at,
                  bool raw_copies = false) {
  lifecycle_exec(db,
                 "INSERT INTO context_group(id, name) VALUES (1, 'g');"
                 "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, "
                 "status, granted_scopes, can_write, context_group_id, created_at, "
                 "sync_depth_months) VALUES (1, 'email', 'gmail', 'a@example.com', 0, 1, 'ok', "
                 "'', 1, 1, 0, 12);"
                 "INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(1, "
                 "'steady', 2)");
  const std::string n = std::to_string(messages);
  const std::string cte =
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < ";
  lifecycle_exec(db, cte + n +
                         " / 4) INSERT INTO conversation(id, account_id, remote_id) SELECT i, "
                         "1, 'c' || i FROM k");
  lifecycle_exec(db, cte + n +
                         ") INSERT INTO message(id, account_id, conversation_id, remote_id, "
                         "sent_at, internal_at, is_outgoing, body_state) SELECT i, 1, (i + 3) / "
                         "4, 'r' || i, 1, " +
                         std::to_string(internal_at) + ", 0, 'metadata' FROM k");
  lifecycle_exec(db,
                 "INSERT INTO classification(message_id, category, urgent, decided_by, "
                 "created_at) SELECT id, 'people', 0, 'llm', 1 FROM message WHERE id % 2 = 0;"
                 "INSERT INTO view_membership(view_id, message_id, yes, source_version) SELECT "
                 "1, id, 1, 1 FROM message WHERE id % 10 = 0;"
                 "INSERT INTO conversation_state(conversation_id, track_until, "
                 "track_message_id, device_id, updated_at) SELECT id, 9, id * 4, 'd', 0 FROM "
                 "conversation WHERE id % 50 = 0;"
                 "INSERT INTO ai_job(kind, subject_key, account_id, priority, input_version, "
                 "state, next_at, created_at) SELECT 'classify', 'msg:' || id, 1, 1, 1, "
                 "'queued', 0, 0 FROM message WHERE id % 10 = 0");
  if (raw_copies) {
    lifecycle_exec(db,
                   "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) SELECT "
                   "id, randomblob(32), 'raw', 2048, 'complete', 1, 0 FROM message;"
                   "UPDATE message SET raw_blob_id = id");
  }
}

// The writer's hold times, BEGIN to COMMIT, of the jobs run while it watches.
struct Holds {
  std::mutex mu;
  std::vector<double> ms;
};

std::shared_ptr<Holds> watch_holds(const orvel::store::Db& db) {
  auto holds = std::make_shared<Holds>();
  db.watch_writes([holds](std::chrono::nanoseconds held) {
    const std::lock_guard lock(holds->mu);
    holds->ms.push_back(std::chrono::duration<double, std::milli>(held).count());
  });
  return holds;
}

void BM_RetentionBatchHold(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = open_lifecycle_db(dir.path());
  constexpr std::int64_t kNow = 1'700'000'000'000;
  seed_mailbox(db, 200'000, 1'000'000'000'000, state.range(0) != 0);
  auto holds = watch_holds(db);
  const retention::WindowTrim window{.account_id = 1, .cutoff = retention::cutoff_of(kNow, 12)};
  std::int64_t lower = 0;
  retention::TrimReport report;
  // The batch's own statements, without the projection and the COMMIT that follow.
  std::vector<double> work;
  for (auto _ : state) {
    // As the standing loop runs a batch: planned on a reader, then the write.
    std::optional<retention::ApiError> failed;
    auto plan = db.read([&](const orvel::store::Connection& conn)
                            -> std::expected<retention::TrimPlan, orvel::store::StoreError> {
      auto planned = retention::plan_batch(conn, window, lower, 200'000, retention::kBatch);
      if (planned) return std::move(*planned);
      failed = planned.error();
      return std::unexpected(orvel::store::StoreError::invalid("plan failed"));
    });
    if (!plan) throw std::runtime_error(failed ? failed->message : plan.error().display());
    auto next = queries::write_job<std::optional<std::int64_t>>(db, [&](orvel::store::WriteTx& tx) {
      const auto started = std::chrono::steady_clock::now();
      auto done = retention::trim_planned(tx, window, *plan, report);
      work.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
      return done;
    });
    if (!next) throw std::runtime_error(next.error().message);
    lower = next->value_or(0);
  }
  db.watch_writes({});
  std::vector<double> ms;
  {
    const std::lock_guard lock(holds->mu);
    ms = holds->ms;
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    state.counters["hold_p50_ms"] = ms[ms.size() / 2];
    state.counters["hold_p90_ms"] = ms[ms.size() * 9 / 10];
    state.counters["hold_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["hold_max_ms"] = ms.back();
    state.counters["over_50ms"] =
        static_cast<double>(std::count_if(ms.begin(), ms.end(), [](double v) { return v > 50; }));
  }
  std::sort(work.begin(), work.end());
  if (!work.empty()) {
    state.counters["work_p50_ms"] = work[work.size() / 2];
    state.counters["work_p99_ms"] = work[std::min(work.size() - 1, work.size() * 99 / 100)];
  }
  state.counters["trimmed"] = static_cast<double>(report.messages);
  state.counters["kept"] = static_cast<double>(report.kept);
}
// Arg 1: every message holds a raw copy, so the batch keeps them all and its hold is the
// re-check and the protection read of its conversations alone.
BENCHMARK(BM_RetentionBatchHold)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// The whole pass as the standing loop runs it, its batches sized by their own pace: the
// writer's hold per transaction over the trim of the same 200k-message account.
void BM_RetentionPassHold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    auto db = open_lifecycle_db(dir.path());
    constexpr std::int64_t kNow = 1'700'000'000'000;
    seed_mailbox(db, 200'000, 1'000'000'000'000);
    auto holds = watch_holds(db);
    asio::thread_pool pool(1);
    state.ResumeTiming();
    auto report = asio::co_spawn(pool, retention::run_due(db, kNow), asio::use_future).get();
    state.PauseTiming();
    db.watch_writes({});
    if (!report || !*report) throw std::runtime_error("the pass did not run");
    std::vector<double> ms;
    {
      const std::lock_guard lock(holds->mu);
      ms = holds->ms;
    }
    if (std::getenv("ORVEL_BENCH_LONG_HOLDS")) {
      for (std::size_t i = 0; i < ms.size(); ++i) {
        if (ms[i] > 50) std::fprintf(stderr, "hold %zu of %zu: %.1f ms\n", i, ms.size(), ms[i]);
      }
    }
    std::sort(ms.begin(), ms.end());
    state.counters["transactions"] = static_cast<double>(ms.size());
    state.counters["hold_p50_ms"] = ms[ms.size() / 2];
    state.counters["hold_p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["hold_max_ms"] = ms.back();
    state.counters["trimmed"] = static_cast<double>((*report)->messages);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RetentionPassHold)->Iterations(1)->Unit(benchmark::kMillisecond);

// The parts of one batch: the protection read, the deletion of 500 messages, and the
// whole hold (the rest is the commit's re-projection of the touched threads).
void BM_RetentionBatchParts(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = open_lifecycle_db(dir.path());
  seed_mailbox(db, 200'000, 1'000'000'000'000);
  auto holds = watch_holds(db);
  std::int64_t next = 1;
  for (auto _ : state) {
    auto done =
        queries::write_job<bool>(db, [&](orvel::store::WriteTx& tx) -> resync::ApiResult<bool> {
          const auto t0 = std::chrono::steady_clock::now();
          auto sync_tx = orvel::sync::SqlTx::writer(tx);
          auto keep = sync_tx.trim_protection(orvel::sync::AccountId(1), 1'600'000'000'000);
          if (!keep) return false;
          const auto t1 = std::chrono::steady_clock::now();
          std::vector<std::int64_t> ids;
          for (int i = 0; i < 500; ++i) ids.push_back(next++);
          auto gone = retention::forget_messages(tx, ids);
          if (!gone) return std::unexpected(gone.error());
          const auto t2 = std::chrono::steady_clock::now();
          state.counters["protection_ms"] +=
              std::chrono::duration<double, std::milli>(t1 - t0).count();
          state.counters["forget_ms"] += std::chrono::duration<double, std::milli>(t2 - t1).count();
          return true;
        });
    if (!done) throw std::runtime_error(done.error().message);
  }
  db.watch_writes({});
  state.counters["protection_ms"] /= static_cast<double>(state.iterations());
  state.counters["forget_ms"] /= static_cast<double>(state.iterations());
  const std::lock_guard lock(holds->mu);
  double total = 0;
  for (double ms : holds->ms) total += ms;
  state.counters["hold_ms"] = holds->ms.empty() ? 0 : total / static_cast<double>(holds->ms.size());
}
BENCHMARK(BM_RetentionBatchParts)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_CleanResync500k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    orvel::testing::TempDir dir;
    auto db = open_lifecycle_db(dir.path());
    seed_mailbox(db, 500'000, 1);
    state.ResumeTiming();
    auto cleared = queries::write_job<resync::CleanResyncOutput>(
        db, [](orvel::store::WriteTx& tx) { return resync::clean(tx); });
    if (!cleared || cleared->messages != 500'000) throw std::runtime_error("clean failed");
  }
}
BENCHMARK(BM_CleanResync500k)->Iterations(1)->Unit(benchmark::kMillisecond);

// 20k messages cleaned, then written again in ingest-sized transactions of 100 with the
// hook run for each: arg 0 messages nothing was parked for, arg 1 messages with a parked
// link, classification and view membership.
void BM_ReattachPerMessage(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = open_lifecycle_db(dir.path());
  constexpr std::int64_t kMessages = 20'000;
  seed_mailbox(db, kMessages, 1);
  if (state.range(0) == 1) {
    lifecycle_exec(db,
                   "INSERT OR IGNORE INTO classification(message_id, category, urgent, "
                   "decided_by, created_at) SELECT id, 'people', 0, 'llm', 1 FROM message;"
                   "INSERT OR IGNORE INTO view_membership(view_id, message_id, yes, "
                   "source_version) SELECT 1, id, 1, 1 FROM message");
  }
  auto cleared = queries::write_job<resync::CleanResyncOutput>(
      db, [](orvel::store::WriteTx& tx) { return resync::clean(tx); });
  if (!cleared) throw std::runtime_error(cleared.error().message);
  if (state.range(0) == 0) lifecycle_exec(db, "DELETE FROM meta WHERE key LIKE 'resync.%'");
  resync::ReattachHook hook;
  std::chrono::nanoseconds in_hook{0};
  std::int64_t next = 1;
  const std::int64_t base = kMessages + 1;
  for (auto _ : state) {
    auto done =
        queries::write_job<bool>(db, [&](orvel::store::WriteTx& tx) -> resync::ApiResult<bool> {
          for (int i = 0; i < 100 && next <= kMessages; ++i, ++next) {
            const std::int64_t id = base + next;
            const std::int64_t conversation = (next + 3) / 4;
            const std::string remote = "r" + std::to_string(next);
            auto st = tx.conn().prepare(
                "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                "internal_at, is_outgoing, body_state) VALUES(?1, 1, ?2, ?3, 1, 1, 0, 'metadata')");
            if (!st || !st->bind(1, id) || !st->bind(2, conversation) ||
                !st->bind(3, std::string_view(remote)) || !st->run()) {
              return std::unexpected(
                  orvel::kernel::ApiError(orvel::kernel::ErrorCode::kInternal, "insert"));
            }
            orvel::kernel::IngestedMessage message;
            message.remote_id = remote;
            message.account = orvel::kernel::AccountId(1);
            message.message = orvel::kernel::MessageId(id);
            message.conversation = orvel::kernel::ThreadId(conversation);
            const auto started = std::chrono::steady_clock::now();
            auto ran = hook.on_message(tx, message);
            in_hook += std::chrono::steady_clock::now() - started;
            if (!ran) return std::unexpected(ran.error());
          }
          return true;
        });
    if (!done) throw std::runtime_error(done.error().message);
  }
  state.SetItemsProcessed(state.iterations() * 100);
  state.counters["hook_us_per_message"] =
      std::chrono::duration<double, std::micro>(in_hook).count() /
      static_cast<double>(state.iterations() * 100);
}
BENCHMARK(BM_ReattachPerMessage)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
