// The MCP server's hot paths: an outside client's connect, hello and answer on the real
// socket (target p50 <= 1 ms: a client's start must not wait on the application); the token
// check over 64 clients, a full constant-time scan (<= 50 us); and the output filter over a
// 1 MB thread output (<= 2 ms).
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
#include "orvel/mcp/filter.h"
#include "orvel/mcp/server.h"
#include "orvel/mcp/service.h"
#include "orvel/store/connection.h"
#include "orvel/store/db.h"
#include "orvel/store/key.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace orvel;  // NOLINT(google-build-using-namespace)

// Runs the MCP service in this process over a temporary store. The constructor registers clients,
// and listen() adds the socket and one thread running io. Until listen() is called no thread
// exists, so calls on service run on the benchmark's own thread.
struct HelloServer {
  testing::TempDir dir;
  asio::io_context io;
  std::optional<store::Db> db;
  std::shared_ptr<mcp::McpService> service;
  std::vector<std::string> tokens;
  kernel::CancelToken shutdown;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  explicit HelloServer(int clients) {
    db.emplace(mcp::bench::open_enabled_store(dir));
    service = mcp::bench::make_service(*db, dir, std::make_shared<kernel::ManualClock>(0));
    std::vector<mcp::ClientRecord> rows;
    for (int i = 0; i < clients; ++i) {
      tokens.push_back(*mcp::tokens::mint());
      mcp::ClientRecord row;
      row.id = mcp::McpClientId(i + 1);
      // The service is handed only the hash, and the clear token stays in tokens at the same
      // index. Client ids start at 1, so tokens[32] belongs to client 33.
      row.token_hash = mcp::tokens::hash(tokens.back());
      row.scopes = {mcp::Scope::kRead};
      rows.push_back(row);
    }
    service->replace_clients(rows);
  }

  void listen() {
    auto listener = mcp::server::bind(io.get_executor(), socket());
    asio::co_spawn(io,
                   mcp::server::accept_loop(std::move(*listener), service,
                                            kernel::Ctx::builder().build(), shutdown, socket()),
                   asio::detached);
    // The guard keeps io.run() from returning when no handler is pending. It is set before the
    // thread starts.
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }

  // The order matters: cancelling shutdown asks the accept loop to end, and dropping the guard
  // lets io.run() return once its work is done, which the join waits for. Without listen() the
  // thread is not joinable and the join is skipped.
  ~HelloServer() {
    shutdown.cancel();
    work.reset();
    if (thread.joinable()) thread.join();
  }

  std::filesystem::path socket() const { return dir.path() / "run" / "mcp.sock"; }
};

void BM_ConnectHelloAnswer(benchmark::State& state) {
  HelloServer server(8);
  server.listen();
  const std::string hello =
      R"({"orvelHello":1,"client":"bench","token":")" + server.tokens.back() + "\"}\n";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, server.socket().c_str(), sizeof addr.sun_path - 1);
  for (auto _ : state) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      state.SkipWithError("connect failed");
      ::close(fd);
      break;
    }
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    char answer[64];
    std::size_t got = 0;
    // A stream may deliver the answer in pieces, so reading goes on until the last byte is a
    // newline. Testing got first avoids indexing before the array.
    while (got == 0 || answer[got - 1] != '\n') {
      const auto n = ::recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
}
// The work is done on the server's thread while this one blocks, so CPU time of the calling thread
// would miss most of it.
BENCHMARK(BM_ConnectHelloAnswer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Authenticate64(benchmark::State& state) {
  HelloServer server(64);
  // Index 32 of 64 puts the presented token mid-list.
  const std::string token = server.tokens[32];
  for (auto _ : state) benchmark::DoNotOptimize(server.service->authenticate(token));
}
BENCHMARK(BM_Authenticate64)->Unit(benchmark::kMicrosecond);

nlohmann::json thread_output(std::size_t bytes) {
  nlohmann::json messages = nlohmann::json::array();
  std::size_t size = 0;
  // Only the messages' serialized bytes count towards the target, not the envelope. The last
  // message may overshoot it; at 900 body bytes plus fields, 1 MiB takes about a thousand.
  for (int i = 0; size < bytes; ++i) {
    nlohmann::json message = {{"messageId", i},
                              {"accountId", i % 3 == 0 ? 2 : 1},
                              {"subject", "Quarterly numbers " + std::to_string(i)},
                              {"body", std::string(900, 'x')},
                              {"to", {{{"address", "ann@example.com"}, {"participantId", i}}}},
                              {"labels", {"INBOX", "IMPORTANT"}}};
    size += message.dump().size();
    messages.push_back(std::move(message));
  }
  return {{"accountId", 1}, {"threadId", 7}, {"messages", std::move(messages)}};
}

void BM_FilterThreadOutput1MB(benchmark::State& state) {
  const auto output = thread_output(1 << 20);
  const std::optional<std::vector<mcp::AccountId>> accounts = std::vector{mcp::AccountId(1)};
  for (auto _ : state) {
    // The filter consumes its argument, so each iteration needs a fresh copy, made with the clock
    // stopped.
    state.PauseTiming();
    auto copy = output;
    state.ResumeTiming();
    benchmark::DoNotOptimize(mcp::filter::filter_output(std::move(copy), accounts));
  }
}
BENCHMARK(BM_FilterThreadOutput1MB)->Unit(benchmark::kMillisecond);

}  // namespace
