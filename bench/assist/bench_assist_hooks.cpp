// What the assist ingest hook adds to a synchronisation write:
//   BM_AssistHooksPerMessage: 1,000 newly ingested incoming messages (bodies stored) with
//     200 AI drafts in place, one in each of 200 of their conversations and older than the
//     new mail, so those 200 are regenerated and their refresh jobs queued; the hook runs
//     for each message inside one write transaction on a real encrypted store, rolled back
//     after each pass. Reports the hook's cost per message (target: at most 0.1 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/contract/ids.h"
#include "orvel/kernel/jobs.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace assist = orvel::assist;
namespace kernel = orvel::kernel;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000;
constexpr int kDrafts = 200;

// The job queue's writes as the hook makes them, into the real ai_job table.
class TableJobs final : public kernel::Jobs {
 public:
  std::expected<void, kernel::ApiError> enqueue(orvel::store::WriteTx& tx, kernel::JobKind kind,
                                                std::string_view subject, std::uint8_t priority,
                                                std::int64_t version) override {
    auto st = tx.conn().prepare(
        "INSERT INTO ai_job(kind, subject_key, priority, input_version, state, next_at, "
        "created_at) VALUES(?1, ?2, ?3, ?4, 'queued', 0, 0) ON CONFLICT(kind, subject_key) DO "
        "UPDATE SET input_version = excluded.input_version");
    if (!st)
      return std::unexpected(kernel::ApiError(orvel::contract::error::ErrorCode::kInternal, "db"));
    (void)st->bind(1, std::string(kernel::to_text(kind)));
    (void)st->bind(2, std::string(subject));
    (void)st->bind(3, static_cast<std::int64_t>(priority));
    (void)st->bind(4, version);
    if (!st->run())
      return std::unexpected(kernel::ApiError(orvel::contract::error::ErrorCode::kInternal, "db"));
    return {};
  }
  std::expected<void, kernel::ApiError> defer(orvel::store::WriteTx&, kernel::JobKind,
                                              std::string_view, kernel::TimeMs) override {
    return {};
  }
  void register_worker(kernel::JobKind, std::shared_ptr<kernel::JobWorker>) override {}
};

void BM_AssistHooksPerMessage(benchmark::State& state) {
  orvel::testing::TempDir dir;
  auto db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  std::string sql =
      "INSERT INTO context_group(id, name) VALUES (1, 'g');"
      "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
      "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
      "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);";
  std::vector<kernel::IngestedMessage> ingested;
  for (int i = 1; i <= kMessages; ++i) {
    const auto n = std::to_string(i);
    sql +=
        "INSERT INTO conversation(id, account_id, remote_id) VALUES (" + n + ", 1, 't" + n + "');";
    sql +=
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
        "is_outgoing, body_state) VALUES (" +
        n + ", 1, " + n + ", 'm" + n + "', 5000, 5000, 0, 'raw');";
    if (i <= kDrafts) {
      const auto id = orvel::contract::ids::DraftId::generate().to_string();
      sql +=
          "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
          "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
          "local_rev, updated_at, untouched_by_user) VALUES ('" +
          id + "', 1, " + n +
          ", 'reply', 'Re', '[]', '[]', '[]', '{\"type\":\"doc\",\"content\":[]}', 1, '[]', "
          "'ai', 'ai_proposed', 'local_only', 1, 0, 1);"
          "INSERT INTO assist_draft(draft_id, account_id, conversation_id, generation, status, "
          "created_at, updated_at) VALUES ('" +
          id + "', 1, " + n + ", 1, 'done', 0, 0);";
    }
    kernel::IngestedMessage m;
    m.account = kernel::AccountId(1);
    m.message = kernel::MessageId(i);
    m.conversation = kernel::ThreadId(i);
    m.internal_at = 5000;
    m.metadata = true;
    m.with_body = true;
    m.source = "sync";
    ingested.push_back(m);
  }
  (void)db.write([&](orvel::store::WriteTx& tx) { return tx.conn().exec(sql); });
  auto ports = std::make_shared<assist::KernelPorts>(
      std::make_shared<TableJobs>(), nullptr,
      std::make_shared<orvel::compose::ComposeDrafts>(std::make_shared<orvel::compose::Compose>()));
  assist::AssistIngest hook(ports);
  std::vector<double> per_message;
  double queued = 0;
  for (auto _ : state) {
    double elapsed = 0;
    (void)db.write([&](orvel::store::WriteTx& tx) -> std::expected<void, orvel::store::StoreError> {
      const auto start = Clock::now();
      for (const auto& m : ingested) {
        auto done = hook.message(tx, m);
        benchmark::DoNotOptimize(done);
      }
      elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      queued = static_cast<double>(
          tx.conn()
              .query_int64("SELECT count(*) FROM ai_job WHERE kind = 'fact_refresh'")
              .value_or(std::nullopt)
              .value_or(0));
      return std::unexpected(
          orvel::store::StoreError::query("rolled back"));  // the next pass sees the same rows
    });
    per_message.push_back(elapsed / kMessages);
  }
  state.counters["ms_per_message_p50"] = orvel::bench::percentile(per_message, 0.50);
  state.counters["refreshes_queued"] = queued;
  state.counters["ms_per_message_max"] = orvel::bench::percentile(per_message, 1.0);
}
BENCHMARK(BM_AssistHooksPerMessage)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
