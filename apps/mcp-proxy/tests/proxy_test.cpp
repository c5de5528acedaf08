// The bridge: its command line and environment as a child process, and its conversation in
// process against a small socket server that plays the application's side of the hello.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "orvel/testing/child_process.h"
#include "orvel/testing/temp_dir.h"
#include "proxy.h"

namespace orvel::proxy {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::ChildProcess;
using ::orvel::testing::TempDir;

constexpr std::string_view kToken = "ovl_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Listens on `path`, reads the hello line, answers with `reply` and then runs `then`.
class FakeApp {
 public:
  FakeApp(
      std::filesystem::path path, std::string reply, std::function<void(int)> then = [](int) {})
      : path_(std::move(path)), reply_(std::move(reply)), then_(std::move(then)) {}
  ~FakeApp() {
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  void start() {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] {
      const int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      std::string line;
      char c = 0;
      while (::read(peer, &c, 1) == 1 && c != '\n') line.push_back(c);
      hello = line;
      (void)!::write(peer, reply_.data(), reply_.size());
      then_(peer);
      ::close(peer);
    });
  }
  std::string hello;

 private:
  std::filesystem::path path_;
  std::string reply_;
  std::function<void(int)> then_;
  int listener_ = -1;
  std::thread thread_;
};

class StartsLater final : public Launcher {
 public:
  explicit StartsLater(std::function<void()> start, bool ok = true)
      : start_(std::move(start)), ok_(ok) {}
  bool launch(std::string_view bundle) override {
    ++calls;
    asked = std::string(bundle);
    if (ok_) start_();
    return ok_;
  }
  int calls = 0;
  std::string asked;

 private:
  std::function<void()> start_;
  bool ok_;
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  ~Pipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void close_write() {
    ::close(fds[1]);
    fds[1] = -1;
  }
  std::string drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fds[2] = {-1, -1};
};

TEST(ProxyCommandLine, ArgumentsAndEnvironmentAsAChildProcess) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::vector<ChildProcess::EnvChange> env;
    int code;
    std::string said;
  };
  const std::string sock = (dir.path() / "app.sock").string();
  const std::vector<Case> cases = {
      {{"--help"}, {{"ORVEL_MCP_TOKEN", std::string(kToken)}}, 64, std::string(kUsage)},
      {{"--bundle=demo-app"}, {{"ORVEL_MCP_TOKEN", std::string(kToken)}}, 64, std::string(kUsage)},
      {{"--socket"}, {{"ORVEL_MCP_TOKEN", std::string(kToken)}}, 64, "--socket needs a value"},
      {{"--bundle", "a_b"}, {{"ORVEL_MCP_TOKEN", std::nullopt}}, 64, "invalid bundle id"},
      {{"--socket", sock},
       {{"ORVEL_MCP_TOKEN", "   "}},
       64,
       "set ORVEL_MCP_TOKEN to the token shown in orvel Settings → MCP"},
      {{},
       {{"ORVEL_MCP_TOKEN", std::string(kToken)},
        {"HOME", std::nullopt},
        {"ORVEL_DATA_DIR", std::nullopt}},
       64,
       "HOME is not set"},
      // Nothing listens, and no application lies next to this copy of the bridge.
      {{"--socket", sock},
       {{"ORVEL_MCP_TOKEN", std::string(kToken)}},
       69,
       "orvel is not running and could not be started"},
  };
  const auto alone = dir.path() / "orvel-mcp";
  std::filesystem::copy_file(ORVEL_MCP_BINARY, alone);
  int n = 0;
  for (const auto& c : cases) {
    ChildProcess bridge(alone.string(), c.args, c.env, dir.path() / ("out" + std::to_string(n++)));
    EXPECT_EQ(bridge.wait(20s), c.code) << c.said;
    EXPECT_THAT(bridge.output(), ::testing::HasSubstr("orvel-mcp: " + c.said));
  }

  // Refused by the application (2), and a normal end when it closes (0).
  for (const auto& [reply, code] : std::vector<std::pair<std::string, int>>{
           {R"({"error":"unauthorized","ok":false,"orvelHello":1})"
            "\n",
            2},
           {"{\"ok\":true,\"orvelHello\":1}\n", 0}}) {
    const auto path = dir.path() / ("s" + std::to_string(code) + ".sock");
    FakeApp app(path, reply);
    app.start();
    ChildProcess bridge(ORVEL_MCP_BINARY,
                        {"--socket", path.string(), "--client", "x", "--client", "y"},
                        {{"ORVEL_MCP_TOKEN", " " + std::string(kToken) + "\n"}},
                        dir.path() / ("run" + std::to_string(code)));
    EXPECT_EQ(bridge.wait(20s), code) << bridge.output();
    EXPECT_EQ(app.hello, R"({"client":"y","orvelHello":1,"token":")" + std::string(kToken) + "\"}");
  }
}

TEST(ProxyConfiguration, Defaults) {
  Environment env{.token = std::string(kToken),
                  .client = std::nullopt,
                  .home = "/home/u",
                  .data_dir = std::nullopt,
                  .data_home = std::nullopt};
  auto config = configure({}, env);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->client, "stdio");
  EXPECT_EQ(config->bundle, kDefaultBundle);
  EXPECT_EQ(config->socket, "/home/u/.local/share/org.orvel.desktop/run/mcp.sock");
  env.client = "";
  EXPECT_EQ(configure({}, env)->client, "");
  env.client = std::string("\xff\xfe");
  EXPECT_EQ(configure({}, env)->client, "stdio");
  env.data_dir = "/data";
  EXPECT_EQ(configure({}, env)->socket, "/data/run/mcp.sock");
  EXPECT_TRUE(configure({"--bundle", std::string(255, 'a')}, env).has_value());
  EXPECT_FALSE(configure({"--bundle", std::string(256, 'a')}, env).has_value());
  EXPECT_TRUE(configure({"--bundle", "a..b"}, env).has_value());
}

TEST(ProxyVerdict, Replies) {
  struct Case {
    std::string reply;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true})", std::nullopt},
      {R"({"ok":"true"})", "refused"},
      {R"({"error":"un-authorized!","ok":false})", "unauthorized"},
      {R"([1,2])", "refused"},
      {"not json", "malformed"},
      {R"({"ok":false,"ok":true})", "malformed"},
      {R"({"ok":true,"x":{"a":1,"a":2}})", "malformed"},
      {R"({"ok":true,"x":{"a":1},"y":{"a":2}})", std::nullopt},
      {R"({"error":")" + std::string(40, 'x') + R"("})", std::string(32, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.reply), c.refusal) << c.reply;
}

TEST(ProxyRun, LaunchesThenRelaysBytesAfterTheVerdictFirst) {
  TempDir dir;
  const auto path = dir.path() / "app.sock";
  // The application answers, sends bytes right behind its verdict, echoes one line, and
  // closes once our side has half-closed.
  FakeApp app(path, "{\"ok\":true,\"orvelHello\":1}\nearly\n", [](int peer) {
    std::string got;
    char c = 0;
    while (::read(peer, &c, 1) == 1) got.push_back(c);
    (void)!::write(peer, got.data(), got.size());
  });
  StartsLater launcher([&] {
    std::thread([&] {
      std::this_thread::sleep_for(500ms);
      app.start();
    }).detach();
  });
  Pipe in;
  Pipe out;
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                              "\n";
  ASSERT_EQ(::write(in.fds[1], request.data(), request.size()),
            static_cast<ssize_t>(request.size()));
  in.close_write();
  ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
  auto ran = run(config, launcher, 10s, in.fds[0], out.fds[1]);
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(launcher.calls, 1);
  EXPECT_EQ(launcher.asked, "demo-app");
  out.close_write();
  EXPECT_EQ(out.drain(), "early\n" + request);
}

TEST(ProxyRun, RefusalsAndAFailedLaunch) {
  TempDir dir;
  const auto path = dir.path() / "app.sock";
  StartsLater failing([] {}, false);
  ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
  auto none = run(config, failing, 10s);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().exit_code(), 69);

  struct Case {
    std::string reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", "closed"},
      {std::string(5000, 'x'), "malformed"},
      {"{\"error\":\"disabled\",\"ok\":false}\n", "disabled"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto p = dir.path() / ("r" + std::to_string(n++) + ".sock");
    FakeApp app(p, c.reply);
    app.start();
    config.socket = p;
    StartsLater unused([] {});
    auto refused = run(config, unused, 1s);
    ASSERT_FALSE(refused.has_value()) << c.reason;
    EXPECT_EQ(refused.error().exit_code(), 2);
    EXPECT_EQ(refused.error().text(), c.reason);
  }
}

}  // namespace
}  // namespace orvel::proxy
