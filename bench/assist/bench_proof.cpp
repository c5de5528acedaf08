// Proofreading between the Send click and the send:
//   BM_DeterministicPass: every deterministic check of "proof.run" with the findings built,
//     on a 20,000-character draft to 30 recipients in a reply thread of 20 messages
//     (target: p95 at most 20 ms).
//   BM_Presend: "proof.presend" without a model call: its read job on a real encrypted store
//     (draft, account, settings, thread, busy time, sender-mailbox history) and its checks
//     (target: p95 at most 50 ms; a tenth of a second is where a click starts to feel slow).
//   BM_ChangedRegionsAtLimit: the token diff of two lines at its 250,000-cell limit (target:
//     at most 5 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/assist/assist.h"
#include "orvel/assist/proof.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/contract/codec.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace proof_bench {

namespace assist = orvel::assist;
namespace proof = orvel::assist::proof;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::int64_t kNow = 1'805'104'800'000;

// About 20,000 characters in 100 paragraphs, with times, a promise, addresses and an IBAN.
json long_body() {
  json content = json::array();
  for (int i = 0; i < 100; ++i) {
    std::string text = "Paragraph " + std::to_string(i) +
                       ": we could meet tomorrow at 15:00 or Friday 19 March, see attached notes, "
                       "write to sales@partner" +
                       std::to_string(i % 7) +
                       ".example or visit www.partner.example for the plan. ";
    while (text.size() < 200) text += "More words about the plan and the budget. ";
    if (i == 50) text += "IBAN DE89370400440532013000 ";
    content.push_back(
        {{"type", "paragraph"}, {"content", json::array({{{"type", "text"}, {"text", text}}})}});
  }
  return {{"type", "doc"}, {"content", content}};
}

proof::ProofInputs memory_inputs() {
  proof::ProofInputs in;
  in.draft.id = orvel::contract::ids::DraftId::generate();
  in.draft.account_id = 1;
  in.draft.kind = "reply_all";
  in.draft.subject = "Plan";
  in.draft.reply_to_message_id = 20;
  for (int i = 0; i < 30; ++i) {
    orvel::contract::types::common::AddressRef r;
    r.address = "person" + std::to_string(i) + "@client" + std::to_string(i % 5) + ".example";
    r.name = "Person Number" + std::to_string(i);
    (i < 20 ? in.draft.to : in.draft.cc).push_back(r);
  }
  in.draft.doc = *orvel::contract::from_value<orvel::contract::docv1::DocV1>(long_body());
  in.account = {"owner@example.com", 1, 1, true};
  in.own_addresses = {"owner@example.com"};
  in.sendable_addresses = {"owner@example.com"};
  in.from_address = "owner@example.com";
  for (int m = 1; m <= 20; ++m) {
    assist::context::ThreadMessage msg;
    msg.id = m;
    msg.from_address =
        "person" + std::to_string(m) + "@client" + std::to_string(m % 5) + ".example";
    msg.sent_at = kNow - m * 3'600'000;
    for (int i = 0; i < 30; ++i) {
      msg.to.push_back("person" + std::to_string(i) + "@client" + std::to_string(i % 5) +
                       ".example");
    }
    msg.text = "Earlier message " + std::to_string(m);
    in.thread.push_back(std::move(msg));
  }
  for (std::int64_t b = 0; b < 200; ++b) {
    in.busy.busy.push_back({kNow + b * 7'200'000, kNow + b * 7'200'000 + 1'800'000});
  }
  in.busy.synced_at = kNow;
  in.now = kNow;
  in.utc_offset_minutes = 60;
  return in;
}

std::size_t deterministic(const proof::ProofInputs& in,
                          const std::vector<proof::TextBlock>& blocks) {
  std::vector<proof::F> all;
  auto add = [&](std::vector<proof::F> found) {
    for (auto& f : found) all.push_back(std::move(f));
  };
  for (auto& [f, doubtful] : proof::check_right_mailbox(in, blocks)) all.push_back(std::move(f));
  for (auto& [f, doubtful] : proof::check_attachment(in, blocks)) all.push_back(std::move(f));
  add(proof::check_recipients(in));
  add(proof::check_sensitive(in, blocks));
  add(proof::check_old_thread(in));
  add(proof::check_commitments(in, blocks));
  add(proof::check_availability(in, blocks));
  std::size_t built = 0;
  for (auto& f : all) built += proof::F::build(std::move(f), in.draft.id, 1).has_value();
  return built;
}

void BM_DeterministicPass(benchmark::State& state) {
  const auto in = memory_inputs();
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto blocks = assist::doctext::blocks(in.draft.doc);
    benchmark::DoNotOptimize(deterministic(in, blocks));
    samples.push_back(orvel::bench::ms_since(start));
  }
  state.counters["p95_ms"] = orvel::bench::percentile(samples, 0.95);
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
}
BENCHMARK(BM_DeterministicPass)->Unit(benchmark::kMillisecond)->Iterations(200);

struct Store {
  orvel::testing::TempDir dir;
  std::optional<orvel::store::Db> db;
  orvel::contract::ids::DraftId draft = orvel::contract::ids::DraftId::generate();
  std::expected<void, orvel::store::StoreError> filled;

  Store() {
    db.emplace(orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db")));
    const auto body = orvel::contract::to_text(
        *orvel::contract::from_value<orvel::contract::docv1::DocV1>(long_body()));
    json to = json::array();
    for (int i = 0; i < 30; ++i) {
      to.push_back({{"address", "person" + std::to_string(i) + "@client" + std::to_string(i % 5) +
                                    ".example"}});
    }
    filled =
        db->write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
          std::string sql =
              "INSERT INTO context_group(id, name) VALUES (1, 'g');"
              "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
              "granted_scopes, can_write, context_group_id, created_at, ai_enabled) VALUES "
              "(1, 'email', 'gmail', 'owner@example.com', 200, 0, 'ok', '', 1, 1, 0, 1),"
              "(2, 'email', 'gmail', 'work@example.org', 200, 1, 'ok', '', 1, 1, 0, 1);"
              "INSERT INTO calendar(id, account_id, remote_id, selected_availability) VALUES "
              "(1, 1, 'primary', 1);";
          for (std::int64_t e = 0; e < 300; ++e) {
            sql +=
                "INSERT INTO calendar_event(calendar_id, remote_id, title, starts_at, ends_at, "
                "all_day) VALUES (1, 'e" +
                std::to_string(e) + "', 'Busy', " + std::to_string(kNow + e * 7'200'000) + ", " +
                std::to_string(kNow + e * 7'200'000 + 1'800'000) + ", 0);";
          }
          for (int p = 0; p < 30; ++p) {
            sql += "INSERT INTO participant(id, kind, value_norm, domain) VALUES (" +
                   std::to_string(p + 1) + ", 'email', 'person" + std::to_string(p) + "@client" +
                   std::to_string(p % 5) + ".example', 'client" + std::to_string(p % 5) +
                   ".example');";
          }
          auto ok = tx.conn().exec(sql);
          if (!ok) return ok;
          auto st = tx.conn().prepare(
              "INSERT INTO draft(id, account_id, kind, subject, to_json, cc_json, bcc_json, "
              "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
              "updated_at) VALUES (?1, 1, 'new', 'Plan', ?2, '[]', '[]', ?3, 1, '[]', 'user', "
              "'editing', 'local_only', 1, 0)");
          if (!st) return std::unexpected(st.error());
          (void)st->bind(1, draft.to_string());
          (void)st->bind(2, to.dump());
          (void)st->bind(3, body.value_or(""));
          return st->run();
        });
  }
};

void BM_Presend(benchmark::State& state) {
  static Store store;
  if (!store.filled) {
    state.SkipWithError(("store not filled: " + store.filled.error().display()).c_str());
    return;
  }
  const assist::Proofed proofed;
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::optional<assist::Result<proof::PresendLoad>> loaded;
    auto r = store.db->read(
        [&](const orvel::store::Connection& conn) -> std::expected<void, orvel::store::StoreError> {
          loaded = proof::presend_load(conn, orvel::kernel::Caller::ui("main"), proofed,
                                       store.draft, 1, kNow, 60);
          return {};
        });
    if (!r || !loaded || !*loaded) {
      state.SkipWithError("presend load failed");
      return;
    }
    const auto& in = (*loaded)->inputs;
    if (in.sender_mailboxes)
      benchmark::DoNotOptimize(assist::sender_mailbox::vote(*in.sender_mailboxes));
    benchmark::DoNotOptimize(proof::busy_conflicts(in));
    samples.push_back(orvel::bench::ms_since(start));
  }
  state.counters["p95_ms"] = orvel::bench::percentile(samples, 0.95);
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
}
BENCHMARK(BM_Presend)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ChangedRegionsAtLimit(benchmark::State& state) {
  // 500 tokens a side: 250,000 cells, the most the token diff takes.
  std::string a;
  for (int i = 0; i < 250; ++i) a += "w" + std::to_string(i % 37) + " ";
  std::string b = a;
  for (std::size_t at = 3; at < b.size(); at += 97) b[at] = 'x';
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = Clock::now();
    benchmark::DoNotOptimize(proof::changed_regions(a, b));
    samples.push_back(orvel::bench::ms_since(start));
  }
  state.counters["p95_ms"] = orvel::bench::percentile(samples, 0.95);
  state.counters["max_ms"] = orvel::bench::percentile(samples, 1.0);
}
BENCHMARK(BM_ChangedRegionsAtLimit)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace proof_bench
