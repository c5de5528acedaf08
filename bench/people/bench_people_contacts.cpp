// The address book's costs inside the sync writer and for its readers, on a store with
// 5,000 Google contacts and 10,000 attachments:
//   BM_NewParticipants: on_participant and follow for 100 new senders in one write job (one
//     sync batch); per_participant_ms is the cost each adds (target: at most 0.2 ms).
//   BM_FilePage/1 and /100: page 1 and page 100 of an account's files, 50 a page (target:
//     page 100 no slower than page 1).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/actions/write_job.h"
#include "orvel/base/expected.h"
#include "orvel/bench/store_db.h"
#include "orvel/contract/types/people.h"
#include "orvel/people/contacts.h"
#include "orvel/people/files.h"
#include "orvel/people/ingest.h"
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
      return {};
    });
    must(r.has_value(), "fill");
    must(orvel::actions::write_job(
             db, [](store::WriteTx& tx) { return people::contacts::merge_remote(tx, 1); })
             .has_value(),
         "merge");
  }
};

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

}  // namespace
