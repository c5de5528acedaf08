// An interactive AI draft while the model streams:
//   BM_TokenToAttachedSink: one streamed token from the model call's text callback through
//     the job's marker filter and frame numbering to the sink an attached window reads
//     (target: p99 at most 5 ms; models stream a token every 10-50 ms).
//   BM_CheckpointsOfAReply: the checkpoints of a 1,500-token reply, one per 30 tokens, each
//     written through the compose drafts port on a real encrypted store with the AI record's
//     generation fence; reports each checkpoint's wall time (p50/p99) and their sum, the
//     writer's occupancy for the reply (target: each commit at most 1 ms).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/io_context.hpp>

#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/refresh.h"
#include "orvel/bench/stats.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/store/db.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace assist = orvel::assist;
namespace kernel = orvel::kernel;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_TokenToAttachedSink(benchmark::State& state) {
  auto job = std::make_shared<kernel::Job>(kernel::JobId::generate(), kernel::Principal::user(),
                                           std::nullopt, "ai.job.attach", nullptr);
  auto frames = std::make_shared<assist::FrameEmitter>(kernel::FrameSender(std::weak_ptr(job)));
  auto job_state = std::make_shared<assist::JobState>(1, orvel::contract::ids::DraftId::generate(),
                                                      job->token());
  assist::DraftSink sink(job_state, frames);
  auto [attached, rx] = kernel::ChannelSink::make();
  (void)job->attach(std::nullopt, attached);
  std::vector<double> samples;
  int n = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    sink.text_delta(++n % 12 == 0 ? " word\n" : " word");
    auto item = rx.try_recv();
    samples.push_back(ms_since(start));
    benchmark::DoNotOptimize(item);
  }
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
}
BENCHMARK(BM_TokenToAttachedSink)->Iterations(20000);

struct Store {
  orvel::testing::TempDir dir;
  std::optional<orvel::store::Db> db;
  orvel::contract::ids::DraftId draft = orvel::contract::ids::DraftId::generate();

  Store() {
    std::array<std::uint8_t, orvel::store::DbKey::kSize> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x31 + i);
    orvel::store::DbOptions options(dir.path() / "orvel.db", orvel::store::DbKey(key));
    options.vector = false;
    db.emplace(std::move(*orvel::store::Db::open(std::move(options))));
    const auto id = draft.to_string();
    (void)db->write([&](orvel::store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'g');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', 'gmail', "
          "'owner@example.com', 200, 0, 'ok', '', 1, 1, 0);"
          "INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1');"
          "INSERT INTO draft(id, account_id, conversation_id, kind, subject, to_json, cc_json, "
          "bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
          "local_rev, updated_at) VALUES ('" +
          id +
          "', 1, 10, 'reply', 'Re: plan', '[]', '[]', "
          "'[]', '{\"type\":\"doc\",\"content\":[]}', 1, '[]', 'ai', 'ai_proposed', 'local_only', "
          "1, 0);"
          "INSERT INTO assist_draft(draft_id, account_id, conversation_id, generation, status, "
          "created_at, updated_at) VALUES ('" +
          id + "', 1, 10, 1, 'queued', 0, 0)");
    });
  }
};

void BM_CheckpointsOfAReply(benchmark::State& state) {
  Store store;
  auto ports = std::make_shared<assist::KernelPorts>(
      nullptr, nullptr,
      std::make_shared<orvel::compose::ComposeDrafts>(std::make_shared<orvel::compose::Compose>()));
  auto component = std::make_shared<assist::Assist>(ports, nullptr, nullptr);
  std::vector<double> samples;
  double total = 0;
  for (auto _ : state) {
    auto job_state = std::make_shared<assist::JobState>(1, store.draft, kernel::CancelToken());
    assist::ai_draft::RunInputs in{
        kernel::Ctx::builder().build(), component,  &*store.db, job_state,
        kernel::CancelToken(),          store.draft};
    std::uint32_t rev =
        static_cast<std::uint32_t>(**store.db->read([&](const orvel::store::Connection& c) {
          return c.query_int64("SELECT local_rev FROM draft WHERE id = '" +
                               store.draft.to_string() + "'");
        }));
    total = 0;
    asio::io_context io;
    for (int token = 1; token <= 1500; ++token) {
      job_state->marker.push(token % 40 == 0 ? " word.\n\n" : " word");
      if (token % 30 != 0) continue;
      auto [doc, commitments] = *assist::ai_draft::partial_doc(*job_state, 1);
      const auto start = Clock::now();
      auto written = orvel::testing::run(
          io, assist::ai_draft::write_text(in, rev, std::move(doc), std::move(commitments.records),
                                           false, false, assist::ai_draft::WritePath::kCheckpoint));
      const double took = ms_since(start);
      samples.push_back(took);
      total += took;
      if (!written || !written->written) {
        state.SkipWithError("checkpoint refused");
        return;
      }
      rev = written->rev;
    }
  }
  state.counters["checkpoint_p50_ms"] = orvel::bench::percentile(samples, 0.50);
  state.counters["checkpoint_p99_ms"] = orvel::bench::percentile(samples, 0.99);
  state.counters["reply_writer_ms"] = total;
}
BENCHMARK(BM_CheckpointsOfAReply)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
