// Classify jobs end to end on a real encrypted store:
//   BM_ClassifyJobs: 200 queued classify jobs of incoming Inbox mail run by the kernel's three
//     job lanes through the real LLM service against the fake Anthropic server on loopback
//     (answering at once); jobs_per_s, writes_per_job (writer transactions of the run,
//     ledger rows included) and longest_write_ms (the longest writer hold) are reported.
//   BM_SyncBatchWhileClassifying: while the three lanes classify 600 queued messages, a sync
//     batch of 50 new Inbox messages (rows, bodies, labels and their classify jobs, in one
//     transaction) is committed every 25 ms; batch_wait_max_ms / batch_wait_p99_ms are its
//     longest and 99th-percentile wait for the writer (target: at most 50 ms), batch_hold_p50_ms
//     and batch_hold_max_ms its own hold, jobs_per_s the lanes' rate meanwhile (the batches' jobs
//     included), and write_hold_p99_ms / write_hold_max_ms the writer holds of every transaction of
//     the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>

#include <nlohmann/json.hpp>

#include "orvel/bench/store_db.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/testing/tls_files.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/hooks.h"

namespace {

namespace store = orvel::store;
namespace kernel = orvel::kernel;
namespace triage = orvel::triage;
using JClock = std::chrono::steady_clock;

// The lanes' manual clock starts here and the seeded mail is dated backwards from it, so message
// ages don't depend on the machine's time.
constexpr std::int64_t kJobsNow = 1'800'000'000'000;
constexpr int kJobsPerRound = 200;
// Also the iteration count of BM_ClassifyJobs: 3 rounds of 200 jobs use up exactly the 600
// messages it seeds.
constexpr int kJobRounds = 3;

// Runs a whole SQL script in one write transaction and throws on failure, so a benchmark never
// measures a half-built store.
void jobs_exec(store::Db& db, const std::string& sql) {
  auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
  if (!r) throw std::runtime_error(r.error().display());
}

// One account with AI sorting on and `n` incoming Inbox messages with bodies, each from a
// sender of its own.
void jobs_seed(store::Db& db, int n) {
  // `n` must be at least 1, since each recursive series emits its first row before testing the
  // limit. One number i serves as participant, conversation and message id, which lets the
  // benchmarks queue a job for any message from 1 to n by number alone.
  const std::string count = std::to_string(n);
  const std::string now = std::to_string(kJobsNow);
  // The order of the statements matters: participants and conversations come before the messages
  // that name them, and the body and conv_index rows are selected from `message`, so they would
  // come out empty if run earlier. Message i is dated i minutes before kJobsNow, so message 600 is
  // ten hours old.
  jobs_exec(db,
            "INSERT INTO context_group(id, name) VALUES (1, 'g');"
            "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
            "granted_scopes, can_write, context_group_id, created_at, ai_enabled) VALUES (1, "
            "'email', 'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0, 1);"
            "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
            "'ai.categorize', 'true', 0), ('global', 'ai.windowDays', '3650', 0);"
            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', "
                "'sender' || i || '@shop' || i || '.example', 'shop' || i || '.example' FROM s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO conversation(id, account_id, remote_id) SELECT i, 1, 'c' || i "
                "FROM s;"
                "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < " +
                count +
                ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
                "internal_at, is_outgoing, body_state, subject, snippet, from_participant) "
                "SELECT i, 1, i, 'm' || i, " +
                now + " - i * 60000, " + now +
                " - i * 60000, 0, 'raw', 'Weekly deals ' || i, 'Big sale ' || i, i FROM s;"
                "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
                "text_plain) SELECT id, 1, 1, 'Big sale this week on item ' || id || '.' FROM "
                "message;"
                "INSERT INTO conv_index(conversation_id, account_id, cluster_id, "
                "last_message_at, last_inbound_at, in_inbox, unread, starred, placement, urgent, "
                "vip, pinned, tracked, snoozed_until, has_attachments, has_otp, has_invite, "
                "has_draft, has_pending_intent, from_participant, subject, snippet, "
                "message_count, badges_json, rev) SELECT id, 1, id, sent_at, sent_at, 1, 1, 0, "
                "'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, id, subject, snippet, 1, '[]', id "
                "FROM message;");
}

// Builds the answer through the contract's own type and codec rather than as a literal, so its
// JSON follows the verdict type when that changes.
std::string jobs_verdict() {
  orvel::contract::types::triage::LlmVerdict v;
  v.categories.bullshit = {true, 0.95F, "A store promotion"};
  v.one_liner = "Weekly sale on everything";
  return orvel::contract::to_value(v)->dump();
}

// The classify lanes over `db`: the kernel with the classify worker, and the real LLM service
// against a fake Anthropic server that answers every request at once with the same verdict.
struct ClassifyLanes {
  // Members are initialised in declaration order, not in the order written here: `tls` must
  // precede the two servers, and `clock`, `io` and `bus` must precede `host`, which is built from
  // them. `db` is only borrowed and has to outlive this object.
  ClassifyLanes(store::Db& db, const std::filesystem::path& dir)
      : tls(orvel::testing::make_self_signed_cert(dir)),
        anthropic(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls),
        openai(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls),
        host(kernel::Kernel::sqlite(db, clock, bus, io.get_executor())) {
    const std::string verdict = jobs_verdict();
    // The verdict is captured by value because the server keeps the handler after this
    // constructor's locals are gone.
    anthropic.respond([verdict](const nlohmann::json&) {
      return orvel::testing::FakeAnswer{.tool = "classify_email", .tool_input = {verdict}};
    });
    auto peers = orvel::testing::llm_peers(anthropic, tls, &openai);
    peers.keys = {"llm:anthropic"};
    auto service = orvel::testing::fake_llm_service(db, clock, std::move(peers));
    // The worker is registered during construction, so it is in place before either benchmark
    // calls start().
    host.jobs->register_worker(kernel::JobKind::kClassify,
                               std::make_shared<triage::ClassifyWorker>());
    // The context can only be built last, as it needs both the kernel and the LLM service. The
    // store goes in through an aliasing shared_ptr with an empty owner: it points at `db` but owns
    // nothing, so dropping the context never deletes the caller's store.
    ctx = host.provide(kernel::Ctx::builder().clock(clock).bus(bus))
              .provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db))
              .provide<kernel::LlmClient>(service)
              .build();
  }

  orvel::testing::TlsFiles tls;
  orvel::testing::FakeLlmServer anthropic;
  orvel::testing::FakeLlmServer openai;
  // Time stands still unless the clock is moved, and neither benchmark moves it, so work scheduled
  // for later than kJobsNow doesn't come due during a run.
  std::shared_ptr<kernel::ManualClock> clock = std::make_shared<kernel::ManualClock>(kJobsNow);
  asio::io_context io;
  kernel::EventBus bus;
  kernel::Kernel host;
  // An empty placeholder that the constructor's last statement replaces.
  kernel::Ctx ctx = kernel::Ctx::builder().build();
};

// The writer holds of every transaction of the store while it is watched, in ms.
class HoldWatch {
 public:
  // The callback holds its own share of the Held block instead of a pointer to this object. The
  // mutex is needed because writes can end on a different thread from the one calling take(), as
  // when the lanes run on their own thread.
  explicit HoldWatch(const store::Db& db) : db_(db) {
    db_.watch_writes([held = held_](std::chrono::nanoseconds d) {
      std::lock_guard lock(held->mutex);
      held->ms.push_back(std::chrono::duration<double, std::milli>(d).count());
    });
  }
  // Installs an empty callback to end the watch. The store must still be alive here, which holds
  // in the benchmarks because the watch is declared after it and so destroyed first.
  ~HoldWatch() { db_.watch_writes({}); }
  // Not copyable: the destructor of a copy would end the watch while the first object still relied
  // on it.
  HoldWatch(const HoldWatch&) = delete;
  HoldWatch& operator=(const HoldWatch&) = delete;
  // The holds seen since the last call.
  std::vector<double> take() {
    // Swapping in an empty vector under the lock hands over each hold exactly once, so consecutive
    // calls split the run into separate stretches.
    std::lock_guard lock(held_->mutex);
    return std::exchange(held_->ms, {});
  }

 private:
  struct Held {
    std::mutex mutex;
    std::vector<double> ms;
  };
  const store::Db& db_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

// Runs on one thread: the lanes' coroutines advance while run_until drives `io`. Each round queues
// its jobs, wakes the lanes and waits until the job table is empty, adding only that wait to
// `seconds`, so jobs_per_s leaves out the queueing that the library's own iteration time includes.
void BM_ClassifyJobs(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  jobs_seed(db, kJobsPerRound * kJobRounds);
  ClassifyLanes lanes_of(db, dir.path());
  auto& io = lanes_of.io;
  auto& k = lanes_of.host;
  const auto& ctx = lanes_of.ctx;
  kernel::CancelToken shutdown;
  auto tasks = k.start(io.get_executor(), ctx, shutdown);

  // Created after seeding, so the seed's large transactions are not among the holds.
  HoldWatch holds(db);
  // Counts classify rows in whatever state, so a round ends only once its jobs have left the
  // table; a job that stayed there as failed would run the wait into its time limit.
  const auto left = [&] {
    std::int64_t n = 0;
    (void)db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto st = c.prepare("SELECT count(*) FROM ai_job WHERE kind = 'classify'");
      if (!st) return std::unexpected(st.error());
      if (st->step().value_or(false)) n = st->column_int64(0);
      return {};
    });
    return n;
  };

  double seconds = 0;
  std::size_t writes = 0;
  double longest = 0;
  int round = 0;
  for (auto _ : state) {
    // Rounds start at ids 1, 201 and 401, so no message is classified twice and the final count of
    // verdicts can be compared with the number of jobs.
    const int first = round++ * kJobsPerRound + 1;
    auto queued = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      for (int id = first; id < first + kJobsPerRound; ++id) {
        auto ok =
            k.jobs->enqueue(tx, kernel::JobKind::kClassify, triage::hooks::subject_key(id), 1, 1);
        if (!ok) return std::unexpected(store::StoreError::query(ok.error().message));
      }
      return {};
    });
    if (!queued) throw std::runtime_error(queued.error().display());
    (void)holds.take();
    k.jobs->wake();
    const auto start = JClock::now();
    if (!orvel::testing::run_until(
            io, [&] { return left() == 0; }, std::chrono::seconds(300))) {
      throw std::runtime_error("the classify jobs did not finish");
    }
    seconds += std::chrono::duration<double>(JClock::now() - start).count();
    const auto held = holds.take();
    // One hold is recorded per write transaction, so the number of holds is the number of
    // transactions.
    writes += held.size();
    if (!held.empty()) longest = std::max(longest, *std::ranges::max_element(held));
  }
  // The lanes' tasks use the context, the store and `io`, so they are cancelled and then driven to
  // their end before those locals are destroyed.
  shutdown.cancel();
  (void)orvel::testing::run_until(
      io, [&] { return std::ranges::all_of(tasks, [](const auto& t) { return t.finished(); }); });
  const double jobs = static_cast<double>(round) * kJobsPerRound;
  // Every job reached the model and committed its verdict (none fell back).
  std::int64_t by_model = 0;
  // The seed writes no classification rows, so whatever is counted here came from this run.
  auto counted = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
    auto st = c.prepare("SELECT count(*) FROM classification WHERE decided_by = 'llm'");
    if (!st) return std::unexpected(st.error());
    if (st->step().value_or(false)) by_model = st->column_int64(0);
    return {};
  });
  if (!counted) throw std::runtime_error(counted.error().display());
  if (static_cast<double>(by_model) != jobs) {
    throw std::runtime_error("only " + std::to_string(by_model) + " jobs classified by the model");
  }
  state.counters["jobs_per_s"] = jobs / seconds;
  state.counters["writes_per_job"] = static_cast<double>(writes) / jobs;
  state.counters["longest_write_ms"] = longest;
}
// The iteration count is fixed because a fourth round would queue ids 601 to 800, which have no
// messages.
BENCHMARK(BM_ClassifyJobs)->Unit(benchmark::kMillisecond)->Iterations(kJobRounds);

// The `q` quantile of `values` (sorted in place); 0 for none.
double jobs_quantile(std::vector<double>& values, double q) {
  // Picks the nearest rank without interpolating: for 120 values and q = 0.99, 0.99 * 119 + 0.5 =
  // 118.31 gives index 118, the second largest. Callers also use the side effect, since after a
  // call back() is the maximum.
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

constexpr int kClassifyingJobs = 600;
constexpr int kBatchMessages = 50;
// Bounds the run at 6,000 extra messages if the first queue is slow to drain; the wait after the
// batch loop then covers the rest.
constexpr int kBatchesMax = 120;

// Two threads compete for the writer here: `runner` drives the lanes through `io`, while the
// benchmark thread commits the batches and measures how long each one waited and held.
void BM_SyncBatchWhileClassifying(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  jobs_seed(db, kClassifyingJobs);
  // Each batch links its messages to label 1, so the label has to exist before the first batch.
  jobs_exec(db,
            "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (1, 1, 'INBOX', "
            "'Inbox', 'inbox')");
  ClassifyLanes lanes_of(db, dir.path());
  auto& io = lanes_of.io;
  auto& k = lanes_of.host;
  const auto& ctx = lanes_of.ctx;
  // Jobs of the first queue the lanes can still take (a failed job, or a retry due later on
  // the manual clock, is not waited for).
  const auto left = [&] {
    // Starts below zero so that a failed read ends the waiting loops, which run only while the
    // result is above zero.
    std::int64_t n = -1;
    (void)db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      // The message id is read from the fifth character of the subject key onwards. Batch messages
      // have ids from 100,000 up, so the limit of 600 keeps their jobs out of the count; otherwise
      // each batch would prolong the wait it is part of.
      auto st = c.prepare(
          "SELECT count(*) FROM ai_job WHERE kind = 'classify' AND CAST(substr(subject_key, 5) "
          "AS INTEGER) <= " +
          std::to_string(kClassifyingJobs) +
          " AND (state = 'running' OR (state = 'queued' AND next_at <= " +
          std::to_string(kJobsNow) + "))");
      if (!st) return std::unexpected(st.error());
      if (st->step().value_or(false)) n = st->column_int64(0);
      return {};
    });
    return n;
  };

  std::vector<double> waits;
  std::vector<double> holds;
  HoldWatch watch(db);
  double seconds = 0;
  // Far above the seeded ids 1 to 600, so batch rows can't collide with them; even 120 batches
  // only reach 105,999.
  std::int64_t next_id = 100'000;
  for (auto _ : state) {
    auto queued = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      // Fresh mail's priority, as the batches' jobs have, so the first queue goes first.
      for (int id = 1; id <= kClassifyingJobs; ++id) {
        auto ok =
            k.jobs->enqueue(tx, kernel::JobKind::kClassify, triage::hooks::subject_key(id), 2, 1);
        if (!ok) return std::unexpected(store::StoreError::query(ok.error().message));
      }
      return {};
    });
    if (!queued) throw std::runtime_error(queued.error().display());
    kernel::CancelToken shutdown;
    auto tasks = k.start(io.get_executor(), ctx, shutdown);
    // Keeps io.run() from returning whenever the lanes have nothing pending, which would end the
    // runner thread early. It must exist before that thread starts.
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const auto start = JClock::now();
    // Sync batches, one every 25 ms, while the lanes work through the first queue; the
    // batches' own jobs are left when it is done.
    for (int batch = 0; batch < kBatchesMax && left() > 0; ++batch) {
      const std::int64_t first = next_id;
      next_id += kBatchMessages;
      const auto asked = JClock::now();
      JClock::time_point entered;
      auto wrote = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        // Taken as the first act inside the transaction, this splits the call in two: the time
        // before it is the wait for the writer, and the time after it, up to the return of
        // write(), is the hold, preparing the statements included.
        entered = JClock::now();
        auto conv = tx.conn().prepare(
            "INSERT INTO conversation(id, account_id, remote_id) VALUES (?1, 1, 'b' || ?1)");
        auto msg = tx.conn().prepare(
            "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
            "internal_at, is_outgoing, body_state, subject, snippet, from_participant) VALUES "
            "(?1, 1, ?1, 'b' || ?1, ?2, ?2, 0, 'raw', 'Order ' || ?1, 'Your order ' || ?1, "
            "?3)");
        auto body = tx.conn().prepare(
            "INSERT INTO message_body(message_id, sanitizer_version, extractor_version, "
            "text_plain) VALUES (?1, 1, 1, 'Your order ' || ?1 || ' has shipped.')");
        auto label =
            tx.conn().prepare("INSERT INTO message_label(message_id, label_id) VALUES (?1, 1)");
        // Copies its values from the message row, so it has to run after the message insert for
        // the same id.
        auto row = tx.conn().prepare(
            "INSERT INTO conv_index(conversation_id, account_id, cluster_id, last_message_at, "
            "last_inbound_at, in_inbox, unread, starred, placement, urgent, vip, pinned, tracked, "
            "snoozed_until, has_attachments, has_otp, has_invite, has_draft, has_pending_intent, "
            "from_participant, subject, snippet, message_count, badges_json, rev) SELECT id, 1, "
            "id, sent_at, sent_at, 1, 1, 0, 'primary', 0, 0, 0, 0, NULL, 0, 0, 0, 0, 0, "
            "from_participant, subject, snippet, 1, '[]', id FROM message WHERE id = ?1");
        if (!conv || !msg || !body || !label || !row) {
          return std::unexpected(store::StoreError::query("prepare"));
        }
        for (std::int64_t id = first; id < first + kBatchMessages; ++id) {
          // Batch mail is dated within the last second before kJobsNow, newer than all seeded
          // mail, whose newest message is a minute old.
          const std::int64_t at = kJobsNow - 1000 + (id - first);
          if (!conv->bind(1, id) || !conv->run())
            return std::unexpected(store::StoreError::query("conversation"));
          // Maps each message to one of the seeded senders 1 to 600: id 100,000 leaves remainder
          // 400 and so comes from participant 401.
          if (!msg->bind(1, id) || !msg->bind(2, at) || !msg->bind(3, 1 + id % kClassifyingJobs) ||
              !msg->run()) {
            return std::unexpected(store::StoreError::query("message"));
          }
          if (!body->bind(1, id) || !body->run())
            return std::unexpected(store::StoreError::query("body"));
          if (!label->bind(1, id) || !label->run())
            return std::unexpected(store::StoreError::query("label"));
          if (!row->bind(1, id) || !row->run())
            return std::unexpected(store::StoreError::query("row"));
          // The five statements are prepared once per batch and reused for its 50 messages; SQLite
          // refuses new bindings on a statement that has been stepped and not reset.
          for (auto* st : {&*conv, &*msg, &*body, &*label, &*row}) st->reset();
          // As the ingest hook queues it inside the batch.
          auto ok = k.jobs->enqueue_for(tx, kernel::JobKind::kClassify,
                                        triage::hooks::subject_key(id), kernel::AccountId(1), 2, 2);
          if (!ok) return std::unexpected(store::StoreError::query(ok.error().message));
        }
        return {};
      });
      const auto done = JClock::now();
      if (!wrote) throw std::runtime_error(wrote.error().display());
      waits.push_back(std::chrono::duration<double, std::milli>(entered - asked).count());
      holds.push_back(std::chrono::duration<double, std::milli>(done - entered).count());
      // The pause begins after the commit, so batches start 25 ms apart plus the time the batch
      // and the queue check take.
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    while (left() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Stops when the first queue is drained, before the shutdown, so winding down the lanes
    // doesn't lower jobs_per_s.
    seconds += std::chrono::duration<double>(JClock::now() - start).count();
    // The order matters: the tasks can only finish while the runner still drives `io`, so they are
    // awaited before the guard is dropped and the context stopped. The join follows, and restart()
    // clears the stopped state, without which a later run() would return at once.
    shutdown.cancel();
    while (!std::ranges::all_of(tasks, [](const auto& t) { return t.finished(); })) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    guard.reset();
    io.stop();
    runner.join();
    io.restart();
  }
  std::int64_t by_model = 0;
  // Not compared with an expected total, unlike in BM_ClassifyJobs, because jobs from the batches
  // may remain unprocessed when the lanes stop.
  orvel::bench::read_or_throw(db, [&](const store::Connection& c) {
    auto n = c.query_int64("SELECT count(*) FROM classification WHERE decided_by = 'llm'");
    by_model = n && *n ? **n : 0;
    return n.has_value();
  });
  state.counters["batches"] = static_cast<double>(waits.size());
  state.counters["batch_wait_max_ms"] = waits.empty() ? 0 : *std::ranges::max_element(waits);
  state.counters["batch_wait_p99_ms"] = jobs_quantile(waits, 0.99);
  state.counters["batch_wait_p50_ms"] = jobs_quantile(waits, 0.5);
  // Must come before batch_hold_max_ms, which reads the last element and relies on this call
  // having sorted `holds`.
  state.counters["batch_hold_p50_ms"] = jobs_quantile(holds, 0.5);
  state.counters["batch_hold_max_ms"] = holds.empty() ? 0 : holds.back();
  state.counters["jobs_per_s"] = static_cast<double>(by_model) / seconds;
  // Covers the lanes' writes, the batches and the transaction that queued the first 600 jobs,
  // since the watch began before the loop and is emptied only here.
  auto all_holds = watch.take();
  state.counters["writes"] = static_cast<double>(all_holds.size());
  // Sorts `all_holds`, which the maximum on the next line depends on.
  state.counters["write_hold_p99_ms"] = jobs_quantile(all_holds, 0.99);
  state.counters["write_hold_max_ms"] = all_holds.empty() ? 0 : all_holds.back();
}
// A single iteration, as each one would queue the same 600 messages again in the same store.
BENCHMARK(BM_SyncBatchWhileClassifying)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
