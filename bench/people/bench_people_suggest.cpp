// Recipient suggestions:
//   BM_RankKeystroke: the ranking pass of one keystroke over a cached snapshot of 20,000
//     candidates, for the prefixes a user types ("a", "an", "ann", ...); p50/p99 per keystroke
//     (target: p99 at most 2 ms, inside the frame after a keystroke).
//   BM_SnapshotBuild/100000 and /1000000: the snapshot build over that many stored messages
//     from 20,000 senders (target: at most 100 ms at 100,000).
//   BM_AllJobWriterHold/0 and /1: an "all" enrichment job over 20,000 contacts, as one write
//     transaction (/0) and as the job runs it, read first and written in short transactions
//     (/1); the wait of small writes (sync batches) queued behind it every few milliseconds
//     (the house's bound on a writer hold: 50 ms).
//   BM_MergeNameGroup/2000 and /8000: the merge candidate of one name group of that many
//     contacts, each on an address of its own (target: the cost grows with the group's size,
//     four times the contacts about four times the time).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "orvel/actions/write_job.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/people/enrich.h"
#include "orvel/people/suggest.h"
#include "orvel/store/connection.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace people_suggest_bench {

namespace people = orvel::people;
namespace store = orvel::store;
namespace sync = orvel::sync;
using Clock = std::chrono::steady_clock;

constexpr int kPeople = 20'000;
constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

const char* const kFirst[] = {"anna",  "andrew", "annika", "bob", "carla", "dan",  "eve", "frank",
                              "grace", "hank",   "ines",   "jon", "kim",   "lena", "max", "nora"};
const char* const kLast[] = {"smith", "anders", "lee",     "novak", "garcia",
                             "khan",  "moreau", "ivanova", "rossi", "berg"};

// 20,000 people the user wrote to, each with `messages / 20,000` messages from them, spread
// over two years; participants, sends and messages written straight into the tables.
struct Store {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));

  explicit Store(std::int64_t messages) {
    sync::SqlStore sync_store{db};
    must(sync_store
             .write_dyn({},
                        [&](sync::SyncTx& tx) -> sync::Result<void> {
                          ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
                          ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t"));
                          (void)thread;
                          return {};
                        })
             .has_value(),
         "account");
    auto filled = db.write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      const auto& c = tx.conn();
      ORVEL_TRY_VOID(c.exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(kPeople - 1) +
          ") INSERT INTO participant(kind, value_norm, domain, display_name_seen) SELECT 'email', "
          "printf('p%d.x@d%d.org', i, i % 50), printf('d%d.org', i % 50), NULL FROM n"));
      ORVEL_TRY_VOID(
          c.exec("INSERT INTO sent_recipient(account_id, participant_id, first_at, last_at, count) "
                 "SELECT 1, id, " +
                 std::to_string(kNow - 700 * kDay) + ", " + std::to_string(kNow) +
                 " - (id % 700) * " + std::to_string(kDay) + ", 1 + id % 40 FROM participant"));
      for (int i = 0; i < kPeople; ++i) {
        ORVEL_TRY(auto st,
                  c.prepare("UPDATE participant SET display_name_seen = ?2 WHERE id = ?1"));
        ORVEL_TRY_VOID(st.bind(1, static_cast<std::int64_t>(i + 1)));
        const std::string name = std::string(kFirst[i % 16]) + " " + kLast[(i / 16) % 10];
        ORVEL_TRY_VOID(st.bind(2, name));
        ORVEL_TRY_VOID(st.run());
      }
      ORVEL_TRY(auto conv, c.query_int64("SELECT MIN(id) FROM conversation"));
      const std::string conversation = std::to_string(conv.value_or(1));
      // Messages cloned from a template row of the sync store, each from one of the people.
      ORVEL_TRY_VOID(
          c.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                 std::to_string(messages - 1) +
                 ") INSERT INTO message(account_id, conversation_id, remote_id, from_participant, "
                 "from_name, sent_at, internal_at, is_outgoing, body_state) SELECT 1, " +
                 conversation + ", 'm' || i, 1 + i % " + std::to_string(kPeople) + ", NULL, " +
                 std::to_string(kNow) + " - (i % 730) * " + std::to_string(kDay) + ", " +
                 std::to_string(kNow) + " - (i % 730) * " + std::to_string(kDay) +
                 ", 0, 'metadata' FROM n"));
      tx.mark_changed();
      return {};
    });
    if (!filled) throw std::runtime_error(filled.error().display());
  }

  people::suggest::Snapshot snapshot() const {
    std::optional<people::suggest::Snapshot> out;
    auto r = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto built = people::suggest::build_snapshot(c, store::AccountFilter::all(),
                                                   store::AccountFilter::all(), store::Rev(1), "",
                                                   Clock::now());
      if (!built) return std::unexpected(store::StoreError::invalid("snapshot build failed"));
      out.emplace(std::move(*built));
      return {};
    });
    if (!r) throw std::runtime_error(r.error().display());
    return std::move(*out);
  }
};

void BM_RankKeystroke(benchmark::State& state) {
  static Store fixture(100'000);
  static const auto snapshot = fixture.snapshot();
  const std::vector<std::string> typed = {"a",      "an",   "ann", "anna", "anna ",
                                          "anna s", "s",    "sm",  "smi",  "p1",
                                          "p12",    "p123", "d7",  "khan", "x.org"};
  std::vector<double> samples;
  std::size_t k = 0;
  for (auto _ : state) {
    people::suggest::Query q{.q = typed[k++ % typed.size()], .from = {}, .limit = 8};
    const auto start = Clock::now();
    auto items = people::suggest::rank(snapshot, q, kNow);
    benchmark::DoNotOptimize(items);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  for (std::size_t t = 0; t < typed.size(); ++t) {
    std::vector<double> mine;
    for (std::size_t i = t; i < samples.size(); i += typed.size()) mine.push_back(samples[i]);
    state.counters["ms_" + typed[t]] = orvel::bench::percentile(mine, 0.5);
  }
  state.counters["candidates"] = static_cast<double>(snapshot.candidates.size());
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_RankKeystroke)->Iterations(600)->Unit(benchmark::kMillisecond);

void BM_SnapshotBuild(benchmark::State& state) {
  Store fixture(state.range(0));
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto built = fixture.snapshot();
    benchmark::DoNotOptimize(built);
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["max_ms"] = orvel::bench::percentile(samples, 1.0);
}
BENCHMARK(BM_SnapshotBuild)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

void BM_AllJobWriterHold(benchmark::State& state) {
  const bool in_steps = state.range(0) == 1;
  Store fixture(100'000);
  must(fixture.db
           .write([](store::WriteTx& tx) {
             return tx.conn().exec(
                 "INSERT INTO contact(id, name, source, device_id, updated_at) SELECT id, "
                 "display_name_seen, 'derived', 'd', 0 FROM participant WHERE kind = 'email'; "
                 "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
                 "source_account_id, google_confirmed, user_confirmed) SELECT id, id, 0, 1, 0, 0 "
                 "FROM contact;"
                 "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
                 "'ai.contactEnrich', 'true', 0)");
           })
           .has_value(),
       "contacts");
  const people::enrich::Gate gate = [](const store::Connection&,
                                       std::optional<std::int64_t>) -> people::Result<bool> {
    return true;
  };
  std::vector<double> jobs;
  std::vector<double> waits;
  std::size_t transactions = 0;
  for (auto _ : state) {
    std::atomic<bool> running{true};
    const auto start = Clock::now();
    auto job = std::async(std::launch::async, [&] {
      people::enrich::RunReport report;
      if (in_steps) {
        const people::enrich::StillCurrent current = [&](store::WriteTx&) -> people::Result<bool> {
          ++transactions;
          return true;
        };
        must(people::enrich::run_book(fixture.db, 0, {}, gate, current, report).has_value(),
             "all job in steps");
      } else {
        auto r = orvel::actions::write_job(fixture.db, [&](store::WriteTx& tx) {
          ++transactions;
          return people::enrich::run_gated(tx, "all", 0, {}, gate, report);
        });
        must(r.has_value(), "all job");
      }
      jobs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      running = false;
    });
    // Sync batches arriving every few milliseconds while the job runs: how long each waits
    // for the writer is how long the job held it.
    while (running) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
      const auto asked = Clock::now();
      must(fixture.db.write([](store::WriteTx& tx) { return tx.conn().exec("SELECT 1"); })
               .has_value(),
           "batch");
      waits.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    job.get();
  }
  state.counters["job_ms"] = orvel::bench::percentile(jobs, 0.5);
  state.counters["transactions"] =
      static_cast<double>(transactions) / static_cast<double>(state.iterations());
  state.counters["batch_wait_p50_ms"] = orvel::bench::percentile(waits, 0.5);
  state.counters["batch_wait_p99_ms"] = orvel::bench::percentile(waits, 0.99);
  state.counters["batch_wait_max_ms"] = orvel::bench::percentile(waits, 1.0);
}
// 0: the whole pass in one write transaction; 1: the job's pass, read first and written in
// short transactions.
BENCHMARK(BM_AllJobWriterHold)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_MergeNameGroup(benchmark::State& state) {
  const auto size = state.range(0);
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  must(db.write([&](store::WriteTx& tx) {
           return tx.conn().exec(
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
               std::to_string(size) +
               ") INSERT INTO participant(id, kind, value_norm, domain) SELECT i, 'email', "
               "printf('sam%d@x%d.org', i, i), printf('x%d.org', i) FROM n;"
               "INSERT INTO contact(id, name, source, device_id, updated_at) SELECT id, 'Sam "
               "Jones', 'derived', 'd', 0 FROM participant;"
               "INSERT INTO contact_address(contact_id, participant_id, confirmed, "
               "source_account_id, google_confirmed, user_confirmed) SELECT id, id, 0, NULL, 0, 0 "
               "FROM contact");
         }).has_value(),
       "contacts");
  std::vector<std::int64_t> group(static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < group.size(); ++i) group[i] = static_cast<std::int64_t>(i + 1);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto r = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto found = people::enrich::group_candidate(c, group, {}, kNow - 365 * kDay, {});
      if (!found) return std::unexpected(store::StoreError::invalid("group candidate failed"));
      benchmark::DoNotOptimize(found);
      return {};
    });
    must(r.has_value(), "group candidate");
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["per_contact_us"] =
      orvel::bench::percentile(samples, 0.5) * 1000.0 / static_cast<double>(size);
}
BENCHMARK(BM_MergeNameGroup)->Arg(2'000)->Arg(8'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace people_suggest_bench
