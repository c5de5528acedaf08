// The screener's costs on a store with 100,000 gated conversations from 20,000 senders:
//   BM_GateList/1 and /10: the first and the tenth page of the pending senders, 50 a page,
//     as "gate.list" reads them (target: p95 at most 50 ms).
//   BM_PolicyWrite: a VIP flag turned on and off for a sender with 50 conversations,
//     including the re-projection of those conversations at commit (target: 5 ms); rows_*
//     is the time to the end of the policy rows, before the commit.
//   BM_IngestMessage/0 and /1: the people hooks for one stored message inside a sync batch of
//     100, every sender new (/0) or every sender known (/1) (target: at most 0.1 ms per
//     message).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/actions/write_job.h"
#include "orvel/base/expected.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/people/ingest.h"
#include "orvel/people/policy.h"
#include "orvel/people/screener.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace screener_bench {

namespace people = orvel::people;
namespace store = orvel::store;
namespace sync = orvel::sync;
using Clock = std::chrono::steady_clock;
using orvel::bench::percentile;

constexpr int kSenders = 20'000;
constexpr int kGated = 100'000;
constexpr int kBusyThreads = 50;
constexpr int kPageSize = 50;
constexpr int kBatch = 100;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Fixture {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  sync::SqlStore sync_store{db};
  std::int64_t busy = 0;
  int next = 0;

  Fixture() {
    auto r = sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
      // Some known correspondents, so the lookalike check has domains to compare with.
      for (int i = 0; i < 300; ++i) {
        ORVEL_TRY(auto p, tx.participant("desk@known" + std::to_string(i) + ".com", std::nullopt));
        ORVEL_TRY_VOID(tx.bump_sent_recipient(sync::AccountId(1), p, 1));
      }
      return {};
    });
    must(r.has_value(), "account");
    // The gated mail, written in batches as sync would.
    constexpr int kPerBatch = 5'000;
    for (int from = 0; from < kGated; from += kPerBatch) {
      auto batch = sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
        for (int i = from; i < from + kPerBatch; ++i) {
          const std::string sender =
              "s" + std::to_string(i % kSenders) + "@mail" + std::to_string(i % 97) + ".org";
          ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "g" + std::to_string(i)));
          sync::MessageRow row;
          row.account_id = sync::AccountId(1);
          row.conversation_id = thread;
          row.remote_id = "m" + std::to_string(i);
          row.body_state = sync::BodyState::kMetadata;
          row.sent_at = 1'000'000 + i;
          row.internal_at = row.sent_at;
          ORVEL_TRY(row.from_participant, tx.sender_participant(sender, std::nullopt));
          ORVEL_TRY_VOID(tx.insert_message(row));
          tx.touch_conversation(thread);
        }
        return {};
      });
      must(batch.has_value(), "gated mail");
    }
    auto busy_mail = sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto p, tx.sender_participant("busy@news.org", std::nullopt));
      busy = p.value();
      for (int i = 0; i < kBusyThreads; ++i) {
        ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "busy" + std::to_string(i)));
        sync::MessageRow row;
        row.account_id = sync::AccountId(1);
        row.conversation_id = thread;
        row.remote_id = "busy" + std::to_string(i);
        row.body_state = sync::BodyState::kMetadata;
        row.sent_at = 500'000 + i;
        row.internal_at = row.sent_at;
        row.from_participant = p;
        ORVEL_TRY_VOID(tx.insert_message(row));
        tx.touch_conversation(thread);
      }
      return {};
    });
    must(busy_mail.has_value(), "busy sender");
    // The projection's gate rules depend on account state a benchmark does not build; the
    // placement is what the list reads.
    must(orvel::actions::write_job(db,
                                   [](store::WriteTx& tx) -> people::Result<void> {
                                     auto ran = tx.conn().exec(
                                         "UPDATE conv_index SET placement='gated' WHERE "
                                         "conversation_id IN (SELECT id FROM conversation WHERE "
                                         "remote_id LIKE 'g%')");
                                     if (!ran) return std::unexpected(people::db::sql(ran.error()));
                                     return {};
                                   })
             .has_value(),
         "gate");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_GateList(benchmark::State& state) {
  auto& f = fixture();
  const auto page = state.range(0);
  std::optional<std::string> cursor;
  const auto read_page = [&](const std::optional<std::string>& at) {
    std::optional<std::string> next;
    std::size_t items = 0;
    auto got = f.db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      auto listed = people::gate::list(c, store::AccountFilter::all(), at, kPageSize);
      if (!listed) return std::unexpected(store::StoreError::query(listed.error().message));
      next = listed->next_cursor;
      items = listed->items.size();
      return {};
    });
    must(got.has_value() && items == kPageSize, "page");
    return next;
  };
  for (std::int64_t i = 1; i < page; ++i) cursor = read_page(cursor);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(read_page(cursor));
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
}
BENCHMARK(BM_GateList)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_PolicyWrite(benchmark::State& state) {
  auto& f = fixture();
  bool on = false;
  std::vector<double> samples;
  std::vector<double> writes;  // the policy rows alone, before the commit's re-projection
  for (auto _ : state) {
    on = !on;
    const auto start = Clock::now();
    auto wrote = orvel::actions::write_job(f.db, [&](store::WriteTx& tx) {
      auto done = people::policy::set_sender(tx, f.busy, people::SField::kVip, on ? 1 : 0, nullptr);
      writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      return done;
    });
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    must(wrote.has_value() && *wrote, "policy write");
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
  state.counters["rows_p50_ms"] = percentile(writes, 0.5);
  state.counters["rows_p95_ms"] = percentile(writes, 0.95);
}
BENCHMARK(BM_PolicyWrite)->Unit(benchmark::kMillisecond)->Iterations(100);

// One batch of kBatch stored messages and the people hooks over it in one write job; the
// time of that job (commit included).
double ingest_batch(Fixture& f, people::PeopleIngest& ingest, bool repeat, double& participant_ms,
                    double& message_ms, benchmark::State* state) {
  if (state) state->PauseTiming();
  std::vector<std::pair<std::int64_t, std::int64_t>> stored;  // participant, message
  auto made = f.sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "ingest"));
    for (int i = 0; i < kBatch; ++i) {
      const int n = f.next++;
      const int who = repeat ? i : n;
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = "in" + std::to_string(n);
      row.body_state = sync::BodyState::kMetadata;
      row.sent_at = 2'000'000 + n;
      row.internal_at = row.sent_at;
      ORVEL_TRY(row.from_participant, tx.sender_participant((repeat ? "again" : "new") +
                                                                std::to_string(who) + "@fresh.org",
                                                            std::string_view("New Sender")));
      ORVEL_TRY(auto id, tx.insert_message(row));
      stored.emplace_back(row.from_participant->value(), id.value());
    }
    return {};
  });
  must(made.has_value(), "mail");
  if (state) state->ResumeTiming();
  const auto start = Clock::now();
  auto ran = orvel::actions::write_job(f.db, [&](store::WriteTx& tx) -> people::Result<void> {
    for (const auto& [p, m] : stored) {
      const auto a = Clock::now();
      ORVEL_TRY_VOID(ingest.on_participant(
          tx, {orvel::contract::ids::AccountId(1), orvel::contract::ids::ParticipantId(p),
               orvel::contract::ids::MessageId(m), 0}));
      const auto b = Clock::now();
      orvel::kernel::IngestedMessage event;
      event.from_participant = orvel::contract::ids::ParticipantId(p);
      event.message = orvel::contract::ids::MessageId(m);
      event.account = orvel::contract::ids::AccountId(1);
      event.with_body = true;
      ORVEL_TRY_VOID(ingest.on_message(tx, event));
      participant_ms += std::chrono::duration<double, std::milli>(b - a).count();
      message_ms += std::chrono::duration<double, std::milli>(Clock::now() - b).count();
    }
    return {};
  });
  must(ran.has_value(), "ingest");
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Arg 0: every message from a sender seen for the first time (its contact is made and its
// lookalike mark computed); arg 1: every message from a sender already known.
void BM_IngestMessage(benchmark::State& state) {
  auto& f = fixture();
  const bool repeat = state.range(0) == 1;
  people::PeopleIngest ingest;
  double participant_ms = 0;
  double message_ms = 0;
  if (repeat) {
    ingest_batch(f, ingest, true, participant_ms, message_ms, nullptr);
    participant_ms = message_ms = 0;
  }
  double total_ms = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    total_ms += ingest_batch(f, ingest, repeat, participant_ms, message_ms, &state);
    done += kBatch;
  }
  const double n = done ? static_cast<double>(done) : 1;
  state.counters["per_message_ms"] = total_ms / n;
  state.counters["participant_hook_ms"] = participant_ms / n;
  state.counters["message_hook_ms"] = message_ms / n;
}
BENCHMARK(BM_IngestMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace screener_bench
