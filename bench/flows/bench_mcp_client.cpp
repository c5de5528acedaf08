// The MCP client's own cost: a model step waits seconds for a tool, so the protocol must
// add nothing visible.
//   BM_McpStdioEcho/<bytes>: request to answer over an already open stdio session with the
//     hand-written echo server (targets: p50 at most 1 ms for 1 KB; 1 MB messages framed and
//     read at 200 MB/s or more, the figure Google Benchmark reports as bytes per second).
//   BM_McpSdkFullCycle: spawn, initialize, list, call and close against the SDK's stdio
//     server, reported only: the child's start-up dominates it.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/temp_dir.h"

namespace {

namespace mc = orvel::flows::mcp_client;
using nlohmann::json;

std::unique_ptr<mc::McpSession> open_session(asio::io_context& io, mc::McpTransport transport) {
  mc::ProtocolConnector connector;
  auto opened = orvel::testing::run(io, connector.connect(transport, std::nullopt));
  if (!opened) return nullptr;
  return std::move(*opened);
}

void BM_McpStdioEcho(benchmark::State& state) {
  asio::io_context io;
  auto session = open_session(io, mc::McpStdio{.command = ORVEL_RAW_MCP_SERVER, .args = {"echo"}});
  if (!session) {
    state.SkipWithError("the echo server did not start");
    return;
  }
  const json args = {{"text", std::string(static_cast<std::size_t>(state.range(0)), 'x')}};
  std::vector<double> samples;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = orvel::testing::run(io, session->call("echo", orvel::contract::AnyValue(args)));
    samples.push_back(orvel::bench::ms_since(start));
    if (answer.outcome_unknown || answer.is_error) state.SkipWithError("echo failed");
  }
  orvel::testing::run(io, session->close());
  state.counters["p50_ms"] = orvel::bench::percentile(samples, 0.5);
  state.counters["p99_ms"] = orvel::bench::percentile(samples, 0.99);
  // The argument goes out and comes back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * state.range(0));
}
BENCHMARK(BM_McpStdioEcho)->Arg(1 << 10)->Arg(1 << 20)->UseRealTime();

void BM_McpSdkFullCycle(benchmark::State& state) {
  orvel::testing::TempDir dir;
  asio::io_context io;
  const mc::McpStdio sdk{.command = ORVEL_NODE_BINARY,
                         .args = {ORVEL_MCP_SDK_SERVER, ORVEL_MCP_SDK_DIR, "--transport", "stdio",
                                  "--dir", dir.path().string()}};
  for (auto _ : state) {
    auto session = open_session(io, sdk);
    if (!session) {
      state.SkipWithError("the SDK server did not start (node and the SDK are needed)");
      return;
    }
    auto tools = orvel::testing::run(io, session->list_tools());
    auto answer = orvel::testing::run(
        io, session->call("structured", orvel::contract::AnyValue(json{{"title", "t"}})));
    orvel::testing::run(io, session->close());
    if (!tools || answer.is_error) state.SkipWithError("the SDK server failed");
  }
}
BENCHMARK(BM_McpSdkFullCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace
