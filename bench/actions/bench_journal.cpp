// The actions operations through the kernel's dispatcher, on a store with 100,000 journal
// rows (nine in ten of another mailbox) and 100,000 rows in each audit source that exists:
//   BM_ApplyThroughDispatcher: action.apply of one conversation (archive, then back to the
//     inbox), operation to commit; p50_ms (target: at most 1 ms), p99_ms, and the stages of
//     a call, p50 each: to_writer_ms, the call through the dispatcher to the writer taking the
//     job; tx_ms, the writer's transaction (BEGIN to COMMIT done); back_ms, COMMIT done to the
//     answer decoded by the caller; of the transaction, sync_ms is the log sync and write_ms the
//     rest of the COMMIT (each page encrypted and written).
//   BM_JournalPageHidden: action.journal, page of 50 for a caller of one mailbox, with 90% of
//     the rows hidden by its scope; p50_ms, p95_ms (target: at most 50 ms), max_ms.
//   BM_AuditPage: audit.list, first page of 50 and a page deep in the list by its cursor;
//     p50_ms, p95_ms (target: at most 50 ms).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/actions.h"
#include "orvel/actions/ops.h"
#include "orvel/base/expected.h"
#include "orvel/bench/commit_clock.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/contract/codec.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace actions = orvel::actions;
namespace contract = orvel::contract;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
namespace sync = orvel::sync;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using orvel::bench::percentile;

// Measures the actions operations as a caller meets them, through the dispatcher, on one large
// store shared by the benchmarks. JournalWorld seeds two accounts, then the mail, then the bulk
// journal and audit rows that refer to that mail, and last builds the dispatcher; its call()
// drives the io context until one operation has answered. The apply benchmark splits each call
// into stages with times reported by the store's write watcher and the commit clock. The page
// benchmarks time only the call and follow or fix a cursor to choose the page.
constexpr int kRows = 100'000;
constexpr int kJournalConversations = 200;

using orvel::bench::ms_since;

void journal_must(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what);
}

// The dispatcher is declared after all it was built from, so it is destroyed before the service,
// kernel, bus, io context and database; the directory goes last.
struct JournalWorld {
  orvel::testing::TempDir dir;
  std::optional<store::Db> db;
  std::shared_ptr<sync::SqlStore> store;
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  kernel::Kernel kern;
  std::shared_ptr<actions::Actions> service;
  // Optional because it can only be built at the end of the constructor, once the context and the
  // registry are complete.
  std::optional<kernel::Dispatcher> dispatcher;
  std::vector<std::int64_t> threads;  // the applies act on these
  std::vector<std::int64_t> bulk;     // the bulk rows name these

  JournalWorld() {
    // Before the store opens, so that its log's syncs are timed.
    orvel::bench::CommitClock::install();
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    store = std::make_shared<sync::SqlStore>(*db);
    kern = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
    service = std::make_shared<actions::Actions>(actions::ActionsDeps{
        .effects = std::make_shared<kernel::EffectRegistry>(), .timers = kern.due, .clock = clock});
    // Account 1 owns the mail and a tenth of the journal; account 2 exists to own the other
    // journal rows, which a caller limited to account 1 must not see.
    for (std::int64_t account : {1, 2}) {
      journal_must(store
                       ->write_dyn({},
                                   [&](sync::SyncTx& tx) {
                                     return sync::testing::put_account(
                                         tx, {.id = account, .labels = {{"INBOX", "system"}}});
                                   })
                       .has_value(),
                   "account");
    }
    journal_must(
        store
            ->write_dyn({},
                        [&](sync::SyncTx& tx) -> sync::Result<void> {
                          ORVEL_TRY(auto labels, tx.labels(sync::AccountId(1)));
                          // Makes 400 conversations of one message each: i = 0 to 199 go to
                          // threads, 200 to 399 to bulk. The split keeps the applied conversations
                          // small, since fill() adds 500 messages (100,000 / 200) to each bulk
                          // one.
                          for (int i = 0; i < 2 * kJournalConversations; ++i) {
                            ORVEL_TRY(auto thread,
                                      tx.conversation(sync::AccountId(1), "t" + std::to_string(i)));
                            sync::MessageRow row;
                            row.account_id = sync::AccountId(1);
                            row.conversation_id = thread;
                            row.remote_id = "r" + std::to_string(i);
                            row.body_state = sync::BodyState::kMetadata;
                            row.sent_at = 1'700'000'000'000 + i;
                            row.internal_at = row.sent_at;
                            ORVEL_TRY(auto id, tx.insert_message(row));
                            ORVEL_TRY_VOID(
                                tx.set_message_labels(id, std::vector{labels.front().id}));
                            tx.touch_conversation(thread);
                            (i < kJournalConversations ? threads : bulk).push_back(thread.value());
                          }
                          return {};
                        })
            .has_value(),
        "mail");
    // Needs the conversations above: it reads bulk.front(), which is undefined on an empty vector.
    fill();
    auto ctx = kernel::Ctx::builder()
                   .clock(clock)
                   .bus(bus)
                   .provide<store::Db>(std::make_shared<store::Db>(*db))
                   .provide<actions::Actions>(service)
                   .build();
    kernel::Registry registry;
    // Must come before the registry is moved into the dispatcher on the next line.
    actions::ops::register_operations(registry);
    dispatcher.emplace(std::move(registry), ctx, io.get_executor());
  }

  // The journal and the audit sources, written as their owners would, in one transaction.
  void fill() {
    // A prefix that yields i = 1 to 100,000, one row each, for the INSERT ... SELECT statements
    // below. The trailing space separates it from the INSERT.
    const std::string n =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
        "i < " +
        std::to_string(kRows) + ") ";
    const std::string first = std::to_string(bulk.front());
    // Spreads rows over the bulk conversations by arithmetic, so it relies on their ids being
    // consecutive: with a first id of 201, i = 200 gives 201 and i = 399 gives 400. The
    // parentheses are needed because || binds tighter than + and % in SQLite.
    const std::string spread =
        "(" + first + " + i % " + std::to_string(kJournalConversations) + ")";
    auto r = db->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      const auto& c = tx.conn();
      // Every tenth row names account 1, the others account 2: 10,000 against 90,000. The id is i
      // padded to twelve digits, so it is unique, and created_at grows by 1 ms a row.
      ORVEL_TRY_VOID(c.exec(
          n +
          "INSERT INTO action(id, seq, kind, params_json, origin, caller, account_ids_json, "
          "target_json, undo_class, status, device_id, created_at) SELECT "
          "printf('00000000-0000-7000-8000-%012d', i), i, 'archive', '{\"kind\":\"archive\"}', "
          "'ai', 'system', CASE WHEN i % 10 = 0 THEN '[1]' ELSE '[2]' END, "
          "'{\"type\":\"threads\",\"threadIds\":[' || " +
          spread + " || ']}', 'none', 'applied', 'd', 1700000000000 + i FROM n"));
      ORVEL_TRY_VOID(c.exec(n +
                            "INSERT INTO message(account_id, conversation_id, remote_id, sent_at, "
                            "internal_at, is_outgoing, body_state) SELECT 1, " +
                            spread +
                            ", 'b' || i, 1700000000000 + i, 1700000000000 + i, 0, 'metadata' "
                            "FROM n"));
      // Must follow the message insert, whose rows it reads. The 'b' prefix picks out the bulk
      // messages; the constructor's own start with 'r'.
      ORVEL_TRY_VOID(
          c.exec("INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
                 "SELECT id, 'news', 0, 'llm', sent_at FROM message WHERE remote_id LIKE 'b%'"));
      ORVEL_TRY_VOID(c.exec(n +
                            "INSERT INTO suggestion(account_id, conversation_id, kind, "
                            "params_json, source_version, status, created_at) SELECT 1, " +
                            spread +
                            ", 'action', '{\"kind\":\"archive\"}', 1, 'pending', "
                            "1700000000000 + i FROM n"));
      ORVEL_TRY_VOID(c.exec(n + "INSERT INTO mcp_call(client_id, tool, account_ids_json, "
                                "args_digest, result_code, duration_ms, created_at) SELECT 1, "
                                "'search', '[1]', x'00', 'ok', 1, 1700000000000 + i FROM n"));
      ORVEL_TRY_VOID(c.exec(n +
                            "INSERT INTO llm_call(task, provider, model, account_id, "
                            "cost_micro_usd, status, created_at) SELECT 'summary', 'p', 'm', 1, "
                            "3, 'ok', 1700000000000 + i FROM n"));
      tx.mark_changed();
      return {};
    });
    // The condition keeps error() from being read on success, as the argument is evaluated before
    // journal_must checks the flag.
    journal_must(r.has_value(), r ? "" : r.error().display());
  }

  kernel::OpResult call(const std::string& op, json input, const kernel::Caller& caller) {
    auto out = orvel::testing::run(io, dispatcher->call(op, caller, std::move(input)));
    // Running the context until it has no work leaves it stopped, and a stopped context returns
    // from the next run at once. The restart clears that for the next call.
    io.restart();
    return out;
  }
};

JournalWorld& journal_world() {
  static JournalWorld w;
  return w;
}

kernel::Caller one_mailbox() {
  auto caller = kernel::Caller::ui("main");
  // Hides the rows of account 2. One journal row in ten stays visible, so a page of 50 spans about
  // 500 rows.
  caller.accounts = std::vector{contract::ids::AccountId(1)};
  return caller;
}

void BM_ApplyThroughDispatcher(benchmark::State& state) {
  JournalWorld& w = journal_world();
  std::vector<double> samples;
  std::vector<double> to_writer;
  std::vector<double> transactions;
  std::vector<double> back;
  std::vector<double> writes;
  std::vector<double> syncs;
  auto& commit_clock = orvel::bench::CommitClock::install();
  commit_clock.watch(*w.db);
  std::atomic<double> tx_ms{0};
  std::atomic<Clock::rep> committed_at{0};
  // Reports the commit's time and the transaction's length through atomics, as the writer works on
  // another thread. It captures locals by reference, so it has to be removed before this function
  // returns.
  w.db->watch_writes([&](std::chrono::nanoseconds held) {
    committed_at.store(Clock::now().time_since_epoch().count());
    tx_ms.store(std::chrono::duration<double, std::milli>(held).count());
  });
  std::size_t i = 0;
  for (auto _ : state) {
    contract::actions::ActionRequest request;
    // Even passes archive a conversation and odd ones move the same one back: i = 0 and 1 use
    // threads[0], i = 2 and 3 threads[1]. Each call thus finds something to change.
    if (i % 2 == 0) {
      request.kind = contract::actions::kind::Archive{};
    } else {
      request.kind = contract::actions::kind::MoveToInbox{};
    }
    request.target = contract::actions::target::Threads{
        {contract::ids::ThreadId(w.threads[(i / 2) % w.threads.size()])}};
    auto input = *contract::to_value(request);
    // sync_ns() is a running total, so this call's share is the difference taken after it.
    const std::uint64_t synced_before = commit_clock.sync_ns();
    const auto start = Clock::now();
    auto out = w.call("action.apply", std::move(input), kernel::Caller::ui("main"));
    const auto end = Clock::now();
    const double ms = std::chrono::duration<double, std::milli>(end - start).count();
    if (!out) state.SkipWithError(out.error().message.c_str());
    samples.push_back(ms);
    const Clock::time_point commit{Clock::duration(committed_at.load())};
    const double held = tx_ms.load();
    back.push_back(std::chrono::duration<double, std::milli>(end - commit).count());
    transactions.push_back(held);
    // What remains once the other two stages are taken off, so the three add up to ms: 1.0 in all,
    // 0.1 back and 0.7 held leave 0.2.
    to_writer.push_back(ms - back.back() - held);
    const double synced = static_cast<double>(commit_clock.sync_ns() - synced_before) / 1e6;
    syncs.push_back(synced);
    writes.push_back(
        std::chrono::duration<double, std::milli>(commit - commit_clock.commit_started()).count() -
        synced);
    state.SetIterationTime(ms / 1000.0);
    ++i;
  }
  commit_clock.unwatch(*w.db);
  w.db->watch_writes({});
  // Each percentile is taken over its own list, so the stage medians need not add up to p50_ms.
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p99_ms"] = percentile(samples, 0.99);
  state.counters["to_writer_ms"] = percentile(to_writer, 0.5);
  state.counters["tx_ms"] = percentile(transactions, 0.5);
  state.counters["back_ms"] = percentile(back, 0.5);
  state.counters["write_ms"] = percentile(writes, 0.5);
  state.counters["sync_ms"] = percentile(syncs, 0.5);
}
BENCHMARK(BM_ApplyThroughDispatcher)
    ->UseManualTime()
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

void BM_JournalPageHidden(benchmark::State& state) {
  JournalWorld& w = journal_world();
  std::vector<double> samples;
  std::optional<std::string> cursor;
  for (auto _ : state) {
    json input = {{"limit", 50}};
    if (cursor) input["cursor"] = *cursor;
    const auto start = Clock::now();
    auto out = w.call("action.journal", std::move(input), one_mailbox());
    const double ms = ms_since(start);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    const auto& next = out->at("nextCursor");
    // Follows the cursor for 20 pages, then starts again from the first: samples.size() is 19 on
    // the twentieth pass, before its sample is added. The 60 passes make three such walks of 1,000
    // visible rows, well within the 10,000. A cursor that is not a string also restarts the walk.
    cursor = next.is_string() && samples.size() % 20 != 19 ? std::optional(next.get<std::string>())
                                                           : std::nullopt;
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
  state.counters["max_ms"] = percentile(samples, 1.0);
}
BENCHMARK(BM_JournalPageHidden)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

void BM_AuditPage(benchmark::State& state) {
  JournalWorld& w = journal_world();
  const bool deep = state.range(0) != 0;
  std::vector<double> samples;
  json input = {{"limit", 50}};
  // The leading number equals the created_at that fill() gives to i = 50,000, halfway through the
  // seeded rows.
  if (deep) input["cursor"] = "1700000050000:3:0";
  for (auto _ : state) {
    const auto start = Clock::now();
    // The input is copied, not moved, because each pass asks for the same page again.
    auto out = w.call("audit.list", input, kernel::Caller::ui("main"));
    const double ms = ms_since(start);
    if (!out) {
      state.SkipWithError(out.error().message.c_str());
      break;
    }
    samples.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
}
// Argument 0 measures the first page and 1 the deep page, each with ten samples of its own.
BENCHMARK(BM_AuditPage)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
