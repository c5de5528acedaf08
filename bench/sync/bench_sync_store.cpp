// Messages applied per second through the sync transaction interface, in the engine's
// batch sizes: (a) metadata only (conversation, sender, recipients, labels, the message
// row) and (b) with the processed body and the full-text row as well. The corpus is
// 20,000 generated messages of varied sizes in threads of one to eight, over a pool of
// 2,000 correspondents and twelve labels. Each batch is one sync write; the counters
// writer_p50_ms and writer_p99_ms give how long a batch held the store writer. Rates are
// per wall-clock second: the work runs on the store's writer thread, not the caller's.
// BM_TransactionOverhead: one read, or one write that changes nothing, each making one call;
// the cost of a transaction itself.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/store/db.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/temp_dir.h"

namespace sync_store_bench {

namespace sync = orvel::sync;
using orvel::store::Db;
using orvel::store::DbKey;
using orvel::store::DbOptions;

// Sets how many samples the percentiles in apply_corpus rest on: batches of 50, 100 and 500 split
// 20,000 messages into 400, 200 and 40 writes. At 40 samples the 99th percentile is close to the
// single slowest write.
constexpr std::size_t kCorpus = 20'000;
// Written as an explicit row id by Bench::seed, so that apply and BM_TransactionOverhead can name
// the account without being handed an id.
constexpr std::int64_t kAccount = 1;

constexpr std::array<const char*, 48> kWords = {
    "meeting",  "invoice",    "project",  "review",   "update",   "quarter",  "budget",   "team",
    "deadline", "report",     "customer", "contract", "draft",    "agenda",   "travel",   "flight",
    "hotel",    "dinner",     "weekend",  "thanks",   "please",   "attached", "question", "answer",
    "schedule", "launch",     "release",  "feedback", "design",   "support",  "ticket",   "order",
    "shipping", "payment",    "account",  "password", "security", "notice",   "welcome",  "offer",
    "discount", "newsletter", "event",    "webinar",  "tomorrow", "monday",   "friday",   "today"};

// Puts the separator before a word instead of after it, so the text has no trailing one and a
// count of 0 gives an empty string. The first full stop comes before word index 13, which makes
// the first sentence 13 words long and the later full ones 14.
std::string words(std::mt19937_64& rng, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += (i % 14 == 13) ? ". " : " ";
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

// One generated message in plain values, free of store ids. Bench::apply turns the thread, address
// and label values into ids inside its transaction, so one corpus can be replayed into any number
// of fresh stores.
struct Mail {
  std::string remote_id;
  std::string thread;
  std::string from;
  std::string from_name;
  std::vector<std::string> to;
  // Indexes from 0 to 11 into Bench::labels, not label ids. They are drawn independently, so an
  // index can occur twice in one message.
  std::vector<std::size_t> labels;
  std::string subject;
  std::string body;
  std::int64_t at = 0;
  std::int64_t size = 0;
};

// The corpus, the same for every run.
const std::vector<Mail>& corpus() {
  // Built on the first call and then shared by all the runs in the process. Callers must treat it
  // as read-only, since the batch sizes are compared on the same messages.
  static const std::vector<Mail> mails = [] {
    // All values are drawn from this one generator in a fixed sequence. Adding, removing or moving
    // a draw in the loop changes every message after it, and results stop being comparable with
    // earlier ones.
    std::mt19937_64 rng(20'000);
    std::lognormal_distribution<double> body_words(5.0, 1.0);  // ~150 words, long tail
    std::vector<Mail> out;
    out.reserve(kCorpus);
    std::size_t thread = 0;
    std::size_t left_in_thread = 0;
    for (std::size_t i = 0; i < kCorpus; ++i) {
      // Threads are runs of neighbouring messages. If the draw gives 3, left_in_thread becomes 4,
      // this message and the next three share the thread, and the one after them finds 0 and opens
      // a new thread. A batch therefore often writes several messages into one conversation.
      if (left_in_thread == 0) {
        ++thread;
        left_in_thread = 1 + rng() % 8;
      }
      --left_in_thread;
      Mail m;
      m.remote_id = "18c" + std::to_string(1'000'000 + i);
      m.thread = "t" + std::to_string(thread);
      std::size_t person = rng() % 2000;
      m.from =
          "person" + std::to_string(person) + "@example" + std::to_string(person % 97) + ".com";
      m.from_name = "Person " + std::to_string(person);
      for (std::size_t r = 0, n = 1 + rng() % 5; r < n; ++r) {
        m.to.push_back("person" + std::to_string(rng() % 2000) + "@example.org");
      }
      for (std::size_t l = 0, n = 1 + rng() % 3; l < n; ++l) m.labels.push_back(rng() % 12);
      m.subject = words(rng, 3 + rng() % 8);
      // The sum is a double and is truncated when converted to a count. The result lies between 10
      // and 20,000 words, so no body is empty and the long tail cannot produce an enormous one.
      m.body = words(rng, std::min<std::size_t>(20'000, 10 + body_words(rng)));
      // Messages are one minute apart in ascending order: message 60 is stamped 3,600,000 ms after
      // message 0. They are inserted in the same order.
      m.at = 1'700'000'000'000 + static_cast<std::int64_t>(i) * 60'000;
      m.size = static_cast<std::int64_t>(m.body.size() + 1200);
      out.push_back(std::move(m));
    }
    return out;
  }();
  return mails;
}

Db open_sync_store_db(const orvel::testing::TempDir& dir) {
  return orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
}

// A fresh store with its interface, used for one run. Member order matters: db opens a file under
// dir and store is built on db, so they must be initialised in this order, and reverse destruction
// closes the database before its directory object goes. Call seed once before the first apply,
// because apply indexes labels without a bounds check.
struct Bench {
  orvel::testing::TempDir dir;
  Db db = open_sync_store_db(dir);
  sync::SqlStore store{db};
  std::vector<orvel::contract::ids::LabelId> labels;

  // The account and its labels, through the interface.
  sync::Result<void> seed() {
    // Everything is seeded in one write, and the first failing step returns its error from the
    // lambda. The group comes first because the account row carries its id, and the account comes
    // before the labels that refer to it.
    return store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto group, tx.put_context_group({.id = {}, .name = "bench"}));
      sync::AccountRow account;
      account.id = sync::AccountId(kAccount);
      account.provider = "gmail";
      account.address = "owner@example.com";
      account.status = sync::AccountStatus::kOk;
      account.context_group_id = group;
      ORVEL_TRY_VOID(tx.put_account(account));
      for (int i = 0; i < 12; ++i) {
        sync::LabelRow label;
        label.account_id = account.id;
        // Indexes 0 to 3 take the four names listed here and use them as the role too. Indexes 4
        // to 11 become Label_4 to Label_11 with the role user.
        label.remote_id = i < 4 ? std::array{"INBOX", "UNREAD", "STARRED", "IMPORTANT"}[i]
                                : "Label_" + std::to_string(i);
        label.name = label.remote_id;
        label.role = i < 4 ? label.remote_id : "user";
        ORVEL_TRY(auto id, tx.put_label(label));
        // Appended in loop order, so that labels[i] is the id of the label with index i.
        // Mail::labels relies on this match.
        labels.push_back(id);
      }
      return {};
    });
  }

  // Writes one message inside the caller's transaction. The order follows the ids: the thread and
  // sender ids go into the message row, and the id returned by the insert is needed for
  // recipients, labels, body and full text. An error at any step returns at once and ends the
  // whole batch through the caller's lambda.
  sync::Result<void> apply(sync::SyncTx& tx, const Mail& m, bool with_body) {
    sync::AccountId account(kAccount);
    ORVEL_TRY(auto thread, tx.conversation(account, m.thread));
    ORVEL_TRY(auto from, tx.sender_participant(m.from, m.from_name));
    sync::MessageRow row;
    row.account_id = account;
    row.conversation_id = thread;
    row.remote_id = m.remote_id;
    row.rfc_message_id = "<" + m.remote_id + "@mail.example.com>";
    row.from_participant = from;
    row.from_name = m.from_name;
    row.sent_at = m.at;
    row.internal_at = m.at;
    row.subject = m.subject;
    row.snippet = m.body.substr(0, 120);
    row.size = m.size;
    row.body_state = with_body ? sync::BodyState::kRaw : sync::BodyState::kMetadata;
    ORVEL_TRY(auto id, tx.insert_message(row));
    std::vector<sync::RecipientRow> recipients;
    std::string people = m.from + " " + m.from_name;
    for (std::size_t i = 0; i < m.to.size(); ++i) {
      ORVEL_TRY(auto p, tx.participant(m.to[i], std::nullopt));
      recipients.push_back({sync::RecipientRole::kTo, static_cast<std::int64_t>(i), p, {}});
      people += " " + m.to[i];
    }
    ORVEL_TRY_VOID(tx.set_recipients(id, recipients));
    std::vector<orvel::contract::ids::LabelId> ids;
    ids.reserve(m.labels.size());
    // Maps the drawn indexes to store ids, then removes duplicates. std::unique drops equal
    // neighbours only, so the sort has to come first: indexes 7, 3, 7 would otherwise keep label 7
    // twice.
    for (auto l : m.labels) ids.push_back(labels[l]);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    ORVEL_TRY_VOID(tx.set_message_labels(id, ids));
    if (with_body) {
      sync::BodyRow body;
      body.text_plain = m.body;
      body.reply_text = m.body;
      body.sanitizer_version = 1;
      body.extractor_version = 1;
      ORVEL_TRY_VOID(tx.put_body(id, body));
      ORVEL_TRY_VOID(tx.fts_put(id, {m.subject, people, m.body, "", ""}));
    }
    // Reached after all rows of the message are written, so a step that failed has already
    // returned and no change is announced for it.
    tx.touch_conversation(thread);
    tx.changed(orvel::store::Topic::kMessage, account);
    return {};
  }
};

using orvel::bench::percentile;

void apply_corpus(benchmark::State& state, bool with_body) {
  // Fetched before the timing loop, so that generating the corpus on the first call is not
  // measured.
  const auto& mails = corpus();
  auto batch = static_cast<std::size_t>(state.range(0));
  std::vector<double> hold_ms;
  for (auto _ : state) {
    // Each iteration needs an empty store, as the same remote ids are inserted again. Opening and
    // seeding it are kept out of the measured time.
    state.PauseTiming();
    Bench bench;
    if (auto r = bench.seed(); !r) {
      state.SkipWithError(("seeding failed: " + sync::to_text(r.error())).c_str());
      return;
    }
    state.ResumeTiming();
    // The last batch is cut to what is left. The registered sizes all divide 20,000 evenly, so the
    // cut matters for other sizes: 300 would end with a batch of 200.
    for (std::size_t start = 0; start < mails.size(); start += batch) {
      auto end = std::min(mails.size(), start + batch);
      // This clock runs on the calling thread around the whole write_dyn call, so a sample covers
      // the transaction's own cost as well as the applied messages.
      auto began = std::chrono::steady_clock::now();
      auto r = bench.store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
        for (std::size_t i = start; i < end; ++i)
          ORVEL_TRY_VOID(bench.apply(tx, mails[i], with_body));
        return {};
      });
      hold_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began)
              .count());
      if (!r) {
        state.SkipWithError(("apply failed: " + sync::to_text(r.error())).c_str());
        return;
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * mails.size()));
  state.counters["writer_p50_ms"] = percentile(hold_ms, 0.50);
  state.counters["writer_p99_ms"] = percentile(hold_ms, 0.99);
}

void BM_ApplyMetadata(benchmark::State& state) { apply_corpus(state, false); }
void BM_ApplyWithBodies(benchmark::State& state) { apply_corpus(state, true); }

// 50: the engine's default metadata and bodies batch; 100: a listing page; 500: a
// reconcile chunk.
BENCHMARK(BM_ApplyMetadata)
    ->Arg(50)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ApplyWithBodies)
    ->Arg(50)
    ->Arg(100)
    ->Arg(500)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arg 0: a read; 1: a write.
void BM_TransactionOverhead(benchmark::State& state) {
  // One seeded store serves all iterations, which works because the timed body changes nothing and
  // leaves each iteration the same state.
  Bench bench;
  if (auto r = bench.seed(); !r) {
    state.SkipWithError(("seeding failed: " + sync::to_text(r.error())).c_str());
    return;
  }
  const bool write = state.range(0) == 1;
  auto body = [](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY(auto account, tx.account(sync::AccountId(kAccount)));
    // An absent account is turned into an error, so that the run stops instead of timing a lookup
    // that found nothing.
    if (!account) return std::unexpected(sync::SyncError::not_found());
    return {};
  };
  for (auto _ : state) {
    auto r = write ? bench.store.write_dyn({}, body) : bench.store.read_dyn(body);
    if (!r) {
      state.SkipWithError(("transaction failed: " + sync::to_text(r.error())).c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TransactionOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace sync_store_bench
