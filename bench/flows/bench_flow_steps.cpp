// The workflow steps that move data, on a real store:
//   BM_SaveFilesToFolder: one file save of 20 stored attachments of 10 MB each into a new
//     folder; reports the bytes the process read per attachment byte (target at most 1.1:
//     the digests come from the store, the content is read once) and the time per save.
//   BM_ImportantDocumentsPass: one pass of important_documents up to its approval (model
//     condition, filing, approval payload with the attachments' digests, pause) with the fake
//     model answering at once; reports the pass time outside the model calls (target 10 ms).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/flows/helpers.h"
#include "orvel/flows/service.h"
#include "orvel/flows/templates.h"
#include "orvel/flows/triggers.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/kernel.h"
#include "orvel/llm/service.h"
#include "orvel/store/blob.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace flows = orvel::flows;
namespace kernel = orvel::kernel;
namespace store = orvel::store;
namespace sync = orvel::sync;
using SteadyClock = std::chrono::steady_clock;

// Together with kFileBytes this gives 20 * 10,485,760 = 209,715,200 bytes per save, the divisor of
// the read ratio.
constexpr int kFiles = 20;
constexpr std::size_t kFileBytes = 10U << 20U;

// Turns a failed setup or step into an exception, so no sample is taken from work that did not
// happen.
void steps_must(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

// Bytes this process has read through system calls so far.
std::int64_t read_chars() {
  // Linux only: each line is a name with its colon and a number, which is why the key compared
  // below is "rchar:". Where the file cannot be opened the loop does not run and the result is 0.
  // The count includes reads served from the page cache.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::int64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The model port with the time spent inside it.
class TimedModel final : public kernel::LlmClient {
 public:
  explicit TimedModel(std::shared_ptr<kernel::LlmClient> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<kernel::LlmResponse, kernel::LlmError>> run(
      kernel::LlmRequest request, std::shared_ptr<kernel::FrameSink> sink,
      kernel::CancelToken cancel) override {
    // Taken before the inner call is made, so the time covers both creating the coroutine and
    // awaiting it, including the time it is suspended on the fake server's reply.
    const auto start = SteadyClock::now();
    auto calling = inner_->run(std::move(request), std::move(sink), std::move(cancel));
    auto out = co_await std::move(calling);
    spent_ms += orvel::bench::ms_since(start);
    co_return out;
  }
  // Passed through untimed, so its cost counts as time outside the model.
  kernel::LlmEstimate estimate(const kernel::LlmRequest& request) override {
    return inner_->estimate(request);
  }
  // Adds up over all calls until someone resets it; BM_ImportantDocumentsPass sets it to 0 before
  // each pass and reads it once the pass has returned.
  double spent_ms = 0;

 private:
  std::shared_ptr<kernel::LlmClient> inner_;
};

// Declaration order is construction order: the certificate files need dir, the fake server needs
// tls, and the kernel needs db, clock, bus and io. model, ctx and service are left empty at first
// because the constructor writes rows before it builds them.
struct StepsWorld {
  orvel::testing::TempDir dir;
  orvel::testing::TlsFiles tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::FakeLlmServer fake{orvel::testing::FakeLlmServer::Kind::kAnthropic, tls};
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  asio::io_context io;
  kernel::EventBus bus;
  std::shared_ptr<kernel::ManualClock> clock =
      std::make_shared<kernel::ManualClock>(1'800'000'000'000);
  kernel::Kernel k = kernel::Kernel::sqlite(db, clock, bus, io.get_executor());
  std::shared_ptr<TimedModel> model;
  std::optional<kernel::Ctx> ctx;
  std::shared_ptr<flows::Flows> service;
  std::int64_t next_message = 0;

  StepsWorld() {
    auto sql = std::make_shared<sync::SqlStore>(db);
    // put_account takes a SyncTx, so the account goes in through the sync store rather than
    // through exec. Messages, attachments and workflow scopes below all name this account 1.
    steps_must(
        sql->write_dyn({},
                       [](sync::SyncTx& tx) { return sync::testing::put_account(tx, {.id = 1}); })
            .has_value(),
        "account");
    exec(
        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('global', "
        "'ai.workflows', 'true', 0)");
    model = std::make_shared<TimedModel>(
        orvel::testing::fake_llm_service(db, clock, orvel::testing::llm_peers(fake, tls)));
    auto builder = kernel::Ctx::builder();
    builder.clock(clock);
    builder = k.provide(std::move(builder));
    builder.provide<store::Db>(std::make_shared<store::Db>(db));
    // Registered under the interface type, so a step that asks the context for an LlmClient gets
    // the timing wrapper and its calls land in spent_ms.
    builder.provide<kernel::LlmClient>(model);
    auto base = builder.build();
    // The ports and ctx come from the same base, so the service and the steps run by the
    // benchmarks share one store, clock and model.
    service = std::make_shared<flows::Flows>(db, std::make_shared<flows::ports::KernelPorts>(base));
    ctx.emplace(base);
  }

  void exec(const std::string& sql) {
    auto r = db.write([&](store::WriteTx& tx) { return tx.conn().exec(sql); });
    if (!r) throw std::runtime_error(r.error().display());
  }
  // Gives the first integer of the result, or 0 when there is no row or the value is null. The
  // statement itself must be valid, as its result is used directly.
  std::int64_t query(const std::string& sql) {
    std::int64_t out = 0;
    auto r = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      out = c.query_int64(sql)->value_or(0);
      return {};
    });
    steps_must(r.has_value(), "query");
    return out;
  }
  // A stored incoming message with `files` attachments of `size` bytes each, all different.
  std::int64_t message_with(int files, std::size_t size) {
    // The counter belongs to the shared world, so remote ids stay unique across both benchmarks:
    // the first message is "m1" in conversation "t-m1".
    const auto remote = "m" + std::to_string(++next_message);
    exec("INSERT OR IGNORE INTO conversation(account_id, remote_id) VALUES (1, 't-" + remote +
         "')");
    exec(
        "INSERT INTO message(account_id, conversation_id, remote_id, subject, sent_at, "
        "internal_at, is_outgoing, body_state) SELECT 1, id, '" +
        remote + "', 'Documents', 1, 1, 0, 'raw' FROM conversation WHERE remote_id = 't-" + remote +
        "'");
    const auto id = query("SELECT id FROM message WHERE remote_id = '" + remote + "'");
    for (int i = 0; i < files; ++i) {
      std::vector<std::uint8_t> bytes(size, static_cast<std::uint8_t>('a' + i % 26));
      const std::string tag = remote + ":" + std::to_string(i);
      // The fill letter repeats after 26 files and is the same for file 0 of each message, so the
      // tag, such as "m1:0", is what makes contents and digests differ. size must be at least the
      // tag's length, or the copy would run past the buffer.
      std::copy(tag.begin(), tag.end(), bytes.begin());
      // Staging comes first because the attachment row needs the blob's id; the claim then takes
      // that id with the digest staging returned.
      auto staged = db.put_blob_chunked("attachment", bytes);
      steps_must(staged.has_value(), "stage");
      exec(
          "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, size, "
          "is_inline, danger, blob_id) VALUES (" +
          std::to_string(id) + ", '" + std::to_string(i) + "', 'doc" + std::to_string(i) +
          ".pdf', 'application/pdf', " + std::to_string(size) + ", 0, 'openable', " +
          std::to_string(staged->id) + ")");
      auto claimed = db.write([&](store::WriteTx& tx) {
        return store::blob::claim_staged(tx, staged->id, staged->sha256);
      });
      steps_must(claimed.has_value(), "claim");
    }
    return id;
  }
  // Builds the environment by hand, so a single step can run without a flow or flow_run row. tpl
  // must name a known template, since the lookup is dereferenced at once.
  flows::RunEnv env_for(const std::string& tpl, flows::FlowParams params, std::int64_t message) {
    flows::RunEnv env;
    env.tpl = *flows::templates::get(tpl);
    env.flow.template_id = tpl;
    env.flow.params = std::move(params);
    env.flow.account_ids = {flows::AccountId(1)};
    auto r = db.read([&](const store::Connection& c) -> std::expected<void, store::StoreError> {
      // A load error and a message that is not there both leave env.message empty, and the check
      // after the read catches either.
      auto loaded = flows::context::load(c, message);
      if (loaded && *loaded) env.message = std::move(**loaded);
      return {};
    });
    steps_must(r.has_value() && env.message.has_value(), "message context");
    return env;
  }
};

StepsWorld& world() {
  static StepsWorld w;
  return w;
}

void BM_SaveFilesToFolder(benchmark::State& state) {
  auto& w = world();
  // Stored once before the loop: the 200 MiB of attachments are input to each save and no part of
  // its cost.
  const auto message = w.message_with(kFiles, kFileBytes);
  std::vector<double> ratios;
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // A new folder per save (out0, out1, out2), so no save meets the files of the one before.
    const auto folder = w.dir.path() / ("out" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    auto env = w.env_for(
        "important_documents",
        {{"target", orvel::contract::types::flows::FlowParamFolder{folder.string()}}}, message);
    // Replaces the template's own steps with one file save, which takes its folder from the
    // "target" parameter set above. Index 0 in run_step is therefore this step.
    env.tpl.steps = {flows::step::SaveFiles{"target"}};
    // The byte counter is read before the clock starts and again after the time is taken, so
    // reading /proc is in neither time. A save that read 210 MiB for its 200 MiB of attachments
    // gives 210 / 200 = 1.05.
    const auto before = read_chars();
    const auto start = SteadyClock::now();
    auto saved = orvel::testing::run(w.io, w.service->run_step(0, *w.ctx, env));
    ms.push_back(orvel::bench::ms_since(start));
    steps_must(saved.has_value(), "save");
    ratios.push_back(static_cast<double>(read_chars() - before) /
                     static_cast<double>(kFiles * kFileBytes));
    state.PauseTiming();
    std::filesystem::remove_all(folder);
    state.ResumeTiming();
  }
  // Percentile 1.0 is the worst save, as the target is an upper bound.
  state.counters["read_per_byte"] = orvel::bench::percentile(ratios, 1.0);
  state.counters["p50_ms"] = orvel::bench::percentile(ms, 0.5);
}
BENCHMARK(BM_SaveFilesToFolder)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ImportantDocumentsPass(benchmark::State& state) {
  auto& w = world();
  // The fixed id lets each run row below name its workflow; the row is written once and serves all
  // 50 passes.
  w.exec(
      "INSERT INTO flow(id, template_id, template_version, name, params_json, scope_json, "
      "enabled, created_at) VALUES (7000, 'important_documents', 1, 'f', "
      "'{\"target\":{\"type\":\"folder\",\"path\":\"/tmp\"}}', '[1]', 1, 0)");
  std::vector<double> outside;
  std::int64_t n = 0;
  for (auto _ : state) {
    // A message of its own each time: the model's repeat guard counts calls per message.
    state.PauseTiming();
    const auto message = w.message_with(3, 64 << 10);
    const auto thread =
        w.query("SELECT conversation_id FROM message WHERE id = " + std::to_string(message));
    state.ResumeTiming();
    const auto id = 700'000 + n++;
    w.exec(
        "INSERT INTO flow_run(id, flow_id, trigger_key, dry_run, state, created_at, "
        "account_ids_json, message_id, thread_id) VALUES (" +
        std::to_string(id) + ", 7000, 'manual:b:" + std::to_string(id) + "', 0, 'running', 0, " +
        "'[1]', " + std::to_string(message) + ", " + std::to_string(thread) + ")");
    // Queued in the order of the pass's calls, the condition first and the filing second. Each
    // pass must use up exactly its pair, or a leftover answer would go to the wrong call of the
    // next one.
    w.fake.answer({.tool = "answer", .tool_input = {R"({"answer": true})"}});
    w.fake.answer(
        {.tool = "file_documents", .tool_input = {R"({"tags": ["invoice"], "title": "Doc"})"}});
    // Reset just before the clock starts, so the subtraction below concerns this pass alone: 14 ms
    // in total with 6 ms in the model leaves 8 ms.
    w.model->spent_ms = 0;
    const auto start = SteadyClock::now();
    auto pass = orvel::testing::run(w.io, w.service->execute_once(*w.ctx, flows::FlowRunId(id)));
    const double total = orvel::bench::ms_since(start);
    // Waiting for approval is the expected end here; a run that is done or failed went another way
    // and its time would not compare.
    steps_must(pass.has_value() && pass->status == flows::RunState::kPaused, "pass");
    outside.push_back(total - w.model->spent_ms);
  }
  state.counters["outside_model_p50_ms"] = orvel::bench::percentile(outside, 0.5);
  state.counters["outside_model_p99_ms"] = orvel::bench::percentile(outside, 0.99);
}
BENCHMARK(BM_ImportantDocumentsPass)->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
