// What the orvel-mcp bridge adds between an outside client and the application's socket. The
// application is stood in for by an echo peer on a socket in a temporary folder that accepts
// the hello and sends every byte back, so the figures are the bridge's own:
//   BM_BridgeRoundTrip1KB: one 1 KB line there and back through the bridge (a child process
//     over pipes), p50 and p99; direct_p50_ms is the same round trip straight to the socket,
//     added_ms the difference (target: at most 1 ms per 1 KB round trip).
//   BM_BridgeRelay1MB: 64 lines of 1 MiB written while their echoes are read; relay_mb_per_s
//     is the bytes of one direction over the wall time (target: at least 100 MB/s), with
//     direct_mb_per_s straight to the socket beside it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvel/bench/stats.h"
#include "orvel/mcp/tokens.h"
#include "orvel/testing/temp_dir.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

namespace {

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until `want` bytes have come; false at the end of the stream.
bool read_exactly(int fd, std::vector<char>& buffer, std::size_t want) {
  std::size_t got = 0;
  while (got < want) {
    const auto n = ::read(fd, buffer.data(), std::min(buffer.size(), want - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// The application's socket as far as the bridge sees it: a hello line answered "ok", then
// every byte sent back, one connection at a time.
class EchoPeer {
 public:
  EchoPeer() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    (void)::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoPeer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;

  std::filesystem::path socket() const { return dir_.path() / "mcp.sock"; }

  // A client of the socket past its hello, as the bridge would be.
  int connect_direct() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    const std::string hello = R"({"client":"bench","orvelHello":1,"token":"x"})"
                              "\n";
    (void)write_all(fd, hello.data(), hello.size());
    std::string verdict;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') verdict += c;
    return fd;
  }

 private:
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::thread([fd] {
        char c = 0;
        while (::read(fd, &c, 1) == 1 && c != '\n') {
        }
        const std::string verdict = R"({"ok":true,"orvelHello":1})"
                                    "\n";
        (void)write_all(fd, verdict.data(), verdict.size());
        std::vector<char> buffer(std::size_t{1} << 16);
        for (;;) {
          const auto n = ::read(fd, buffer.data(), buffer.size());
          if (n <= 0) break;
          if (!write_all(fd, buffer.data(), static_cast<std::size_t>(n))) break;
        }
        ::close(fd);
      }).detach();
    }
  }

  orvel::testing::TempDir dir_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The bridge as an outside client starts it: its standard input and output are ours.
struct Bridge {
  pid_t pid = -1;
  int to = -1;    // its standard input
  int from = -1;  // its standard output

  explicit Bridge(const std::filesystem::path& socket) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back("ORVEL_MCP_TOKEN=" + *orvel::mcp::tokens::mint());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string binary = ORVEL_MCP_BINARY;
    std::string flag = "--socket";
    std::string path = socket.string();
    std::vector<char*> argv = {binary.data(), flag.data(), path.data(), nullptr};
    if (::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), env.data()) != 0) {
      pid = -1;
    }
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to = in[1];
    from = out[0];
  }
  ~Bridge() {
    ::close(to);
    ::close(from);
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;
};

// p50 and p99 of `rounds` round trips of `line` from `out` back on `in`, in ms.
std::pair<double, double> round_trips(int out, int in, const std::string& line, int rounds) {
  std::vector<double> samples;
  std::vector<char> buffer(line.size());
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!write_all(out, line.data(), line.size()) || !read_exactly(in, buffer, line.size())) {
      return {-1, -1};
    }
    samples.push_back(orvel::bench::ms_since(start));
  }
  return {orvel::bench::percentile(samples, 0.5), orvel::bench::percentile(samples, 0.99)};
}

// MB/s of `count` lines of `size` bytes written from `out` while their echoes are read on
// `in`.
double relay_rate(int out, int in, std::size_t size, int count) {
  std::string line(size - 1, 'x');
  line += '\n';
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (int i = 0; i < count; ++i) {
      if (!write_all(out, line.data(), line.size())) return;
    }
  });
  std::vector<char> buffer(std::size_t{1} << 16);
  const bool read = read_exactly(in, buffer, size * static_cast<std::size_t>(count));
  writer.join();
  if (!read) return -1;
  const double seconds = orvel::bench::ms_since(start) / 1000.0;
  return static_cast<double>(size) * count / (1024.0 * 1024.0) / seconds;
}

std::string kilobyte_line() {
  std::string line(1023, 'k');
  line += '\n';
  return line;
}

void BM_BridgeRoundTrip1KB(benchmark::State& state) {
  EchoPeer peer;
  Bridge bridge(peer.socket());
  const int direct = peer.connect_direct();
  const std::string line = kilobyte_line();
  // The bridge connects and says its hello first; the first answer shows it is through.
  if (bridge.pid < 0 || direct < 0 || round_trips(bridge.to, bridge.from, line, 1).first < 0) {
    state.SkipWithError("the bridge or the echo peer did not start");
    return;
  }
  constexpr int kRounds = 2000;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto [bridged_p50, bridged_p99] = round_trips(bridge.to, bridge.from, line, kRounds);
    const double seconds = orvel::bench::ms_since(start) / 1000.0;
    const auto [direct_p50, direct_p99] = round_trips(direct, direct, line, kRounds);
    state.SetIterationTime(seconds / kRounds);
    state.counters["p50_ms"] = bridged_p50;
    state.counters["p99_ms"] = bridged_p99;
    state.counters["direct_p50_ms"] = direct_p50;
    state.counters["direct_p99_ms"] = direct_p99;
    state.counters["added_ms"] = bridged_p50 - direct_p50;
  }
  ::close(direct);
}
BENCHMARK(BM_BridgeRoundTrip1KB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_BridgeRelay1MB(benchmark::State& state) {
  EchoPeer peer;
  Bridge bridge(peer.socket());
  const int direct = peer.connect_direct();
  if (bridge.pid < 0 || direct < 0 ||
      round_trips(bridge.to, bridge.from, kilobyte_line(), 1).first < 0) {
    state.SkipWithError("the bridge or the echo peer did not start");
    return;
  }
  constexpr std::size_t kSize = std::size_t{1} << 20;
  constexpr int kCount = 64;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double bridged = relay_rate(bridge.to, bridge.from, kSize, kCount);
    state.SetIterationTime(orvel::bench::ms_since(start) / 1000.0);
    state.counters["relay_mb_per_s"] = bridged;
    state.counters["direct_mb_per_s"] = relay_rate(direct, direct, kSize, kCount);
  }
  ::close(direct);
}
BENCHMARK(BM_BridgeRelay1MB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
