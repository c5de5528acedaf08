// The address book's costs inside the sync writer and for its readers, on a store with
// 5,000 Google contacts and 10,000 attachments:
//   BM_NewParticipants: on_participant and follow for 100 new senders in one write job (one
//     sync batch); per_participant_ms is the cost each adds (target: at most 0.2 ms).
//   BM_FilePage/1 and /100: page 1 and page 100 of an account's files, 50 a page (target:
//     page 100 no slower than page 1).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/actions/write_job.h"
#include "orvel/base/expected.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/contract/types/people.h"
#include "orvel/people/card.h"
#include "orvel/people/contacts.h"
#include "orvel/people/files.h"
#include "orvel/people/ingest.h"
#include "orvel/people/trim.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace people = orvel::people;
namespace store = orvel::store;
namespace sync = orvel::sync;
using Clock = std::chrono::steady_clock;

constexpr int kGoogleContacts = 5'000;
constexpr int kMessages = 5'000;
constexpr int kBatch = 100;

void must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct Fixture {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  sync::SqlStore sync_store{db};
  int next = 0;
  std::int64_t busy_participant = 0;
  std::vector<std::int64_t> incoming_ids;
  std::vector<std::int64_t> outgoing_ids;

  sync::Result<void> busy_sender(sync::SyncTx& tx);

  Fixture() {
    auto r = sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
      for (int i = 0; i < kGoogleContacts; ++i) {
        const std::string address = "g" + std::to_string(i) + "@x.org";
        ORVEL_TRY_VOID(tx.participant(address, std::nullopt));
        ORVEL_TRY_VOID(tx.put_remote_contact(
            sync::AccountId(1), "people/" + std::to_string(i), "connections",
            R"({"names":["G )" + std::to_string(i) + R"("],"emails":[")" + address + R"("]})"));
      }
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "files"));
      for (int i = 0; i < kMessages; ++i) {
        sync::MessageRow row;
        row.account_id = sync::AccountId(1);
        row.conversation_id = thread;
        row.remote_id = "m" + std::to_string(i);
        row.body_state = sync::BodyState::kMetadata;
        row.sent_at = i;
        row.internal_at = i;
        ORVEL_TRY(row.from_participant, tx.sender_participant("files@x.org", std::nullopt));
        ORVEL_TRY(auto id, tx.insert_message(row));
        std::vector<sync::AttachmentRow> files(2);
        for (int f = 0; f < 2; ++f) {
          files[f].part_id = std::to_string(f);
          files[f].filename_safe = "f" + std::to_string(f) + ".pdf";
          files[f].mime_declared = "application/pdf";
        }
        ORVEL_TRY_VOID(tx.put_attachments(id, files));
      }
      ORVEL_TRY_VOID(busy_sender(tx));
      return {};
    });
    must(r.has_value(), "fill");
    must(orvel::actions::write_job(
             db, [](store::WriteTx& tx) { return people::contacts::merge_remote(tx, 1); })
             .has_value(),
         "merge");
    people::PeopleIngest ingest;
    must(orvel::actions::write_job(db,
                                   [&](store::WriteTx& tx) {
                                     return ingest.on_participant(
                                         tx, {orvel::contract::ids::AccountId(1),
                                              orvel::contract::ids::ParticipantId(busy_participant),
                                              orvel::contract::ids::MessageId(1), 0});
                                   })
             .has_value(),
         "busy contact");
  }
};

// One sender with kBusyMessages incoming messages over kBusyThreads conversations, and as
// many outgoing messages to three Google contacts each: the card's person and the trim
// batches' mail.
constexpr int kBusyMessages = 10'000;
constexpr int kBusyThreads = 2'000;
constexpr int kTrimBatch = 500;

sync::Result<void> Fixture::busy_sender(sync::SyncTx& tx) {
  std::vector<sync::RecipientRow> to;
  for (int r = 0; r < 3; ++r) {
    ORVEL_TRY(auto p, tx.participant("g" + std::to_string(r) + "@x.org", std::nullopt));
    to.push_back({sync::RecipientRole::kTo, r, p, std::nullopt});
  }
  ORVEL_TRY(auto busy, tx.sender_participant("busy@x.org", std::string_view("Busy Person")));
  busy_participant = busy.value();
  for (int i = 0; i < kBusyMessages; ++i) {
    ORVEL_TRY(auto thread,
              tx.conversation(sync::AccountId(1), "busy" + std::to_string(i % kBusyThreads)));
    for (bool outgoing : {false, true}) {
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = (outgoing ? "out" : "in") + std::to_string(i);
      row.body_state = sync::BodyState::kMetadata;
      row.sent_at = 1'000'000 + i;
      row.internal_at = row.sent_at;
      row.is_outgoing = outgoing;
      if (outgoing) {
        ORVEL_TRY(row.from_participant, tx.sender_participant("owner1@example.com", std::nullopt));
      } else {
        row.from_participant = busy;
      }
      ORVEL_TRY(auto id, tx.insert_message(row));
      (outgoing ? outgoing_ids : incoming_ids).push_back(id.value());
      if (outgoing) ORVEL_TRY_VOID(tx.set_recipients(id, to));
    }
    tx.touch_conversation(thread);
  }
  return {};
}

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_NewParticipants(benchmark::State& state) {
  auto& f = fixture();
  people::PeopleIngest ingest;
  double total_ms = 0;
  std::int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::int64_t> ids;
    auto made = f.sync_store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      for (int i = 0; i < kBatch; ++i) {
        const std::string address = "new" + std::to_string(f.next++) + "@y.org";
        ORVEL_TRY(auto p, tx.participant(address, std::string_view("New Person")));
        ids.push_back(p.value());
      }
      return {};
    });
    must(made.has_value(), "participants");
    state.ResumeTiming();
    const auto start = Clock::now();
    auto ran = orvel::actions::write_job(f.db, [&](store::WriteTx& tx) -> people::Result<void> {
      for (std::int64_t p : ids) {
        ORVEL_TRY_VOID(ingest.on_participant(
            tx, {orvel::contract::ids::AccountId(1), orvel::contract::ids::ParticipantId(p),
                 orvel::contract::ids::MessageId(1), 0}));
      }
      return {};
    });
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    done += kBatch;
    must(ran.has_value(), "ingest");
  }
  state.counters["per_participant_ms"] = done ? total_ms / static_cast<double>(done) : 0;
}
BENCHMARK(BM_NewParticipants)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_FilePage(benchmark::State& state) {
  auto& f = fixture();
  const auto page = state.range(0);
  // The cursor of the page asked for, found once outside the measurement.
  orvel::contract::types::people::AttachmentListInput in;
  in.scope =
      orvel::contract::types::people::AttachmentScopeAccount{orvel::contract::ids::AccountId(1)};
  in.limit = 50;
  for (std::int64_t i = 1; i < page; ++i) {
    auto got = f.db.read([&](const store::Connection& c)
                             -> std::expected<std::optional<std::string>, store::StoreError> {
      auto listed = people::files::list(c, store::AccountFilter::all(), in);
      if (!listed) return std::unexpected(store::StoreError::query(listed.error().message));
      return listed->next_cursor;
    });
    must(got.has_value() && got->has_value(), "cursor");
    in.cursor = **got;
  }
  for (auto _ : state) {
    auto listed =
        f.db.read([&](const store::Connection& c) -> std::expected<std::size_t, store::StoreError> {
          auto got = people::files::list(c, store::AccountFilter::all(), in);
          if (!got) return std::unexpected(store::StoreError::query(got.error().message));
          return got->items.size();
        });
    must(listed.has_value() && *listed == 50, "page");
  }
}
BENCHMARK(BM_FilePage)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond);

using orvel::bench::percentile;

// The card of a person with 10,000 messages, as the contact card operation reads it.
void BM_ContactCard(benchmark::State& state) {
  auto& f = fixture();
  orvel::contract::types::people::ContactGetInput in;
  in.participant_id = orvel::contract::ids::ParticipantId(f.busy_participant);
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto card =
        f.db.read([&](const store::Connection& c) -> std::expected<std::size_t, store::StoreError> {
          auto id = people::card::resolve(c, store::AccountFilter::all(), in);
          if (!id) return std::unexpected(store::StoreError::query(id.error().message));
          auto built = people::card::build(c, store::AccountFilter::all(), *id);
          if (!built) return std::unexpected(store::StoreError::query(built.error().message));
          return built->stats.received_count;
        });
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    must(card.has_value() && *card == kBusyMessages, "card");
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["p95_ms"] = percentile(samples, 0.95);
}
BENCHMARK(BM_ContactCard)->Unit(benchmark::kMillisecond)->Iterations(200);

// Archiving a retention batch of 500 incoming and 500 outgoing messages (three recipients
// each), unrestricted, inside one write job; each iteration takes a batch not archived yet.
void BM_TrimArchive(benchmark::State& state) {
  auto& f = fixture();
  std::size_t at = 0;
  std::vector<double> samples;
  for (auto _ : state) {
    must(at + kTrimBatch <= f.incoming_ids.size(), "trim batches left");
    const std::span<const std::int64_t> in(f.incoming_ids.data() + at, kTrimBatch);
    const std::span<const std::int64_t> out(f.outgoing_ids.data() + at, kTrimBatch);
    at += kTrimBatch;
    const auto start = Clock::now();
    auto ran = orvel::actions::write_job(f.db, [&](store::WriteTx& tx) -> people::Result<void> {
      ORVEL_TRY_VOID(people::trim::archive_received(tx, in, false));
      ORVEL_TRY_VOID(people::trim::archive_sent(tx, out, false, std::nullopt));
      return {};
    });
    samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    must(ran.has_value(), "trim");
  }
  state.counters["p50_ms"] = percentile(samples, 0.5);
  state.counters["max_ms"] = percentile(samples, 1.0);
}
BENCHMARK(BM_TrimArchive)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
