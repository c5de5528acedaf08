// What exports cost in time and memory, on an encrypted store filled through the sync store:
//   BM_DataExport/<messages>: the data export of a mailbox of that many messages (each with
//     its raw MIME stored): files_per_s over the wall clock, peak_rss_mb of the process, and
//     extra_peak_mb, the resident growth the export itself caused (every table's rows are
//     held in memory, so this grows with the mailbox).
//   BM_ThreadExportFolder: thread.export of one thread with 200 MB of attachments to a folder;
//     extra_peak_mb against package_mb (target: at most the package plus 16 MiB).
//   BM_ThreadExportMcp: the same package to the hand-written stdio MCP server in its sink
//     mode; extra_ratio is the resident growth over the package size (target: at most 2.5).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/bench/store_db.h"
#include "orvel/flows/export.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/flows/service.h"
#include "orvel/kernel/context.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace flows = orvel::flows;
namespace store = orvel::store;
namespace sync = orvel::sync;
namespace kernel = orvel::kernel;

// Resident and peak resident size in MiB, from the kernel's own accounting.
double status_mb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
  }
  return 0;
}
// Starts a new peak: the kernel sets the peak back to the present resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct World {
  orvel::testing::TempDir dir;
  store::Db db = orvel::bench::open_store(orvel::bench::store_options(dir.path() / "orvel.db"));
  sync::SqlStore rows{db};
  asio::io_context io;
  std::shared_ptr<flows::Flows> flows = std::make_shared<flows::Flows>(db, nullptr);
  kernel::Ctx ctx = [this] {
    auto builder = kernel::Ctx::builder();
    builder.provide<store::Db>(std::shared_ptr<store::Db>(std::shared_ptr<void>(), &db));
    return builder.build();
  }();

  World() {
    write([](sync::SyncTx& tx) { return sync::testing::put_account(tx, {.labels = {}}); });
  }
  template <class F>
  void write(F&& body) {
    auto r = rows.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> { return body(tx); });
    if (!r) throw std::runtime_error(sync::to_text(r.error()));
  }
  // `count` messages with raw MIME of about `size` bytes, a conversation for every four.
  void fill(int count, std::size_t size) {
    for (int start = 0; start < count; start += 2000) {
      write([&](sync::SyncTx& tx) -> sync::Result<void> {
        for (int i = start; i < std::min(count, start + 2000); ++i) {
          ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(i / 4)));
          sync::MessageRow row;
          row.account_id = sync::AccountId(1);
          row.conversation_id = thread;
          row.remote_id = "m" + std::to_string(i);
          row.sent_at = i;
          row.body_state = sync::BodyState::kMetadata;
          ORVEL_TRY(auto id, tx.insert_message(row));
          std::string raw = "Subject: message " + std::to_string(i) + "\r\n\r\n";
          raw.resize(size, 'x');
          ORVEL_TRY_VOID(
              tx.put_raw(id, {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}));
        }
        return {};
      });
    }
  }
  // One message whose thread holds `parts` attachments of `each` bytes; its thread id.
  std::int64_t big_thread(int parts, std::size_t each) {
    sync::MessageId id;
    write([&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "big"));
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = "big";
      row.body_state = sync::BodyState::kMetadata;
      ORVEL_TRY(id, tx.insert_message(row));
      const std::string raw = "Subject: scans\r\n\r\nsee attached";
      ORVEL_TRY_VOID(
          tx.put_raw(id, {reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()}));
      std::vector<sync::AttachmentRow> rows_of;
      for (int i = 0; i < parts; ++i) {
        sync::AttachmentRow a;
        a.part_id = std::to_string(i + 2);
        a.filename_safe = "scan.pdf";
        a.mime_declared = "application/pdf";
        rows_of.push_back(a);
      }
      return tx.put_attachments(id, rows_of);
    });
    for (int i = 0; i < parts; ++i) {
      std::vector<std::uint8_t> bytes(each, static_cast<std::uint8_t>(i));
      bytes[0] = static_cast<std::uint8_t>(i >> 8);
      write([&](sync::SyncTx& tx) {
        return tx.put_attachment_blob(id, std::to_string(i + 2), bytes);
      });
    }
    auto thread = db.read([&](const store::Connection& c) {
      return c.query_int64("SELECT conversation_id FROM message WHERE remote_id = 'big'");
    });
    return thread && *thread ? **thread : 0;
  }
};

void BM_DataExport(benchmark::State& state) {
  World world;
  world.fill(static_cast<int>(state.range(0)), 2048);
  const auto out = world.dir.path() / "out";
  for (auto _ : state) {
    reset_peak();
    const double before = status_mb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto done = orvel::testing::run(
        world.io,
        flows::exports::data(world.ctx, world.flows, kernel::Caller::ui("main"),
                             flows::DataExportInput{flows::ExportToFolder{out.string()}}, 0));
    const double seconds = orvel::bench::ms_since(start) / 1000.0;
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["files"] = done->files;
    state.counters["files_per_s"] = done->files / seconds;
    state.counters["mb"] = static_cast<double>(done->bytes) / (1024.0 * 1024.0);
    state.counters["extra_peak_mb"] = status_mb("VmHWM") - before;
    state.counters["peak_rss_mb"] = status_mb("VmHWM");
  }
}
BENCHMARK(BM_DataExport)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kParts = 50;
constexpr std::size_t kPartBytes = 4'000'000;  // 200 MB in all

void report_thread(benchmark::State& state, const flows::ExportOutput& out, double before,
                   double seconds) {
  const double package = static_cast<double>(out.bytes) / (1024.0 * 1024.0);
  const double extra = status_mb("VmHWM") - before;
  state.SetIterationTime(seconds);
  state.counters["package_mb"] = package;
  state.counters["extra_peak_mb"] = extra;
  state.counters["extra_ratio"] = extra / package;
}

void BM_ThreadExportFolder(benchmark::State& state) {
  World world;
  const auto thread = world.big_thread(kParts, kPartBytes);
  for (auto _ : state) {
    reset_peak();
    const double before = status_mb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto done = orvel::testing::run(
        world.io, flows::exports::thread(
                      world.ctx, world.flows, kernel::Caller::ui("main"),
                      flows::ThreadExportInput{orvel::contract::ids::ThreadId(thread),
                                               flows::ExportToFolder{world.dir.path().string()}},
                      0));
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    report_thread(state, *done, before, orvel::bench::ms_since(start) / 1000.0);
  }
}
BENCHMARK(BM_ThreadExportFolder)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ThreadExportMcp(benchmark::State& state) {
  World world;
  const auto thread = world.big_thread(kParts, kPartBytes);
  auto mcp = std::make_shared<flows::mcp_client::McpManager>(
      world.db, nullptr, std::make_shared<flows::mcp_client::ProtocolConnector>(),
      std::chrono::minutes(5));
  world.flows->set_mcp(mcp);
  auto added = orvel::testing::run(
      world.io,
      mcp->add("sink",
               flows::mcp_client::McpStdio{.command = ORVEL_RAW_MCP_SERVER, .args = {"sink"}},
               std::nullopt));
  if (!added) {
    state.SkipWithError("the sink server could not be added");
    return;
  }
  const auto server = added->mcp_server_id;
  auto tested = orvel::testing::run(world.io, mcp->test(server));
  auto approved = orvel::testing::run(world.io, mcp->approve(server, {"echo"}, true));
  if (!tested || !tested->passed || !approved) {
    state.SkipWithError("the sink server did not answer");
    return;
  }
  for (auto _ : state) {
    reset_peak();
    const double before = status_mb("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    auto done = orvel::testing::run(
        world.io,
        flows::exports::thread(world.ctx, world.flows, kernel::Caller::ui("main"),
                               flows::ThreadExportInput{orvel::contract::ids::ThreadId(thread),
                                                        flows::ExportToMcp{server, "echo"}},
                               0));
    if (!done) {
      state.SkipWithError(done.error().message.c_str());
      return;
    }
    report_thread(state, *done, before, orvel::bench::ms_since(start) / 1000.0);
  }
}
BENCHMARK(BM_ThreadExportMcp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
