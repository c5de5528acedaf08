// One outside client's tool call through the real socket: the MCP session, the tool-call
// pipeline (client re-read, switch read, dispatcher, filter) and the call's journal row on
// the single writer. Agents call in bursts, so 1 and 8 sessions calling at once are measured;
// the operation itself is left out (its name is not registered here), which leaves the
// server's own cost per call. Reported: time per call and calls per second.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp_bench.h"
#include "orvel/kernel/clock.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/mcp/server.h"
#include "orvel/mcp/service.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace orvel;  // NOLINT(google-build-using-namespace)

struct Server {
  testing::TempDir dir;
  asio::io_context io;
  std::optional<store::Db> db;
  std::shared_ptr<mcp::McpService> service;
  std::optional<kernel::Dispatcher> dispatcher;
  std::string token;
  kernel::CancelToken shutdown;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  Server() {
    db.emplace(mcp::bench::open_enabled_store(dir));
    auto clock = std::make_shared<kernel::ManualClock>(0);
    service = mcp::bench::make_service(*db, dir, clock);
    token = *mcp::tokens::mint();
    mcp::ClientRecord row;
    row.id = mcp::McpClientId(1);
    row.token_hash = mcp::tokens::hash(token);
    row.scopes = {mcp::Scope::kRead};
    service->replace_clients({row});
    auto ctx = kernel::Ctx::builder().clock(clock).provide<mcp::McpService>(service).build();
    dispatcher.emplace(kernel::Registry(), ctx, io.get_executor());
    service->set_dispatcher(&*dispatcher);
    auto listener = mcp::server::bind(io.get_executor(), socket());
    asio::co_spawn(io,
                   mcp::server::accept_loop(std::move(*listener), service, ctx, shutdown, socket()),
                   asio::detached);
    work.emplace(io.get_executor());
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Server() {
    shutdown.cancel();
    work.reset();
    for (auto& t : threads) t.join();
  }
  std::filesystem::path socket() const { return dir.path() / "run" / "mcp.sock"; }
};

Server& server() {
  static Server s;
  return s;
}

struct Peer {
  int fd = -1;
  std::string buffer;
  explicit Peer(Server& s) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, s.socket().c_str(), sizeof addr.sun_path - 1);
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    send(R"({"orvelHello":1,"client":"bench","token":")" + s.token + "\"}\n");
    (void)line();
    send(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"
        "\n");
    (void)line();
  }
  ~Peer() { ::close(fd); }
  void send(const std::string& text) const {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  }
  std::string line() {
    for (;;) {
      const auto at = buffer.find('\n');
      if (at != std::string::npos) {
        std::string out = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        return out;
      }
      char chunk[8192];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

void BM_ToolCallRoundTrip(benchmark::State& state) {
  Peer peer(server());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_threads","arguments":{}}})"
      "\n";
  for (auto _ : state) {
    peer.send(call);
    benchmark::DoNotOptimize(peer.line());
  }
  state.counters["calls_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ToolCallRoundTrip)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Threads(1)
    ->Threads(8);

}  // namespace
