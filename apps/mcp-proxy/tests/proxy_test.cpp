// The bridge: its command line and environment as a child process, and its conversation in
// process against a small socket server that plays the application's side of the hello.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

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
  // Waits until the one connection it takes has been served.
  void join() {
    if (thread_.joinable()) thread_.join();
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
  explicit StartsLater(std::function<void()> start, bool ok = true,
                       std::optional<StartReport> says = std::nullopt)
      : start_(std::move(start)), ok_(ok), says_(std::move(says)) {}
  bool launch(std::string_view bundle) override {
    ++calls;
    asked = std::string(bundle);
    if (ok_) start_();
    return ok_;
  }
  // Says its report at the first question, then nothing.
  std::optional<StartReport> report(std::chrono::milliseconds limit) override {
    if (says_) return std::exchange(says_, std::nullopt);
    std::this_thread::sleep_for(limit);
    return std::nullopt;
  }
  int calls = 0;
  std::string asked;

 private:
  std::function<void()> start_;
  bool ok_;
  std::optional<StartReport> says_;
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
      {{"--help"},
       {{"ORVEL_MCP_TOKEN", std::string(kToken)}},
       64,
       std::string(kUsage) + "\n" + std::string(kHelp) + "\n"},
      {{"--bundle=demo-app"},
       {{"ORVEL_MCP_TOKEN", std::string(kToken)}},
       64,
       std::string(kUsage) + "\norvel-mcp --help says more\n"},
      {{"--socket"}, {{"ORVEL_MCP_TOKEN", std::string(kToken)}}, 64, "--socket needs a value"},
      {{"--bundle", "a_b"}, {{"ORVEL_MCP_TOKEN", std::nullopt}}, 64, "invalid bundle id"},
      {{"--socket", sock},
       {{"ORVEL_MCP_TOKEN", "   "}},
       64,
       "set ORVEL_MCP_TOKEN to the token shown in orvel Settings \u2192 MCP\norvel-mcp: the token "
       "is the one mcpClient.create or mcpClient.rotateToken answered with\n"},
      {{},
       {{"ORVEL_MCP_TOKEN", std::string(kToken)},
        {"HOME", std::nullopt},
        {"ORVEL_DATA_DIR", std::nullopt}},
       64,
       "HOME is not set"},
      {{},
       {{"ORVEL_MCP_TOKEN", std::string(kToken)}, {"HOME", ""}, {"ORVEL_DATA_DIR", std::nullopt}},
       64,
       "path must be absolute: HOME is \"\""},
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

// The thread that relays the client's input is made before anything is reached or started:
// a bridge that cannot have it says the connection is lost, in one line, and neither starts
// an application nor says its hello to one that listens. The bridge runs with a stack limit
// of 1 GiB, which every new thread's stack takes, and an address space of 512 MiB: it runs
// as usual, but no thread of its own can be made.
TEST(ProxyCommandLine, NoThreadForTheRelayIsALostConnection) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#endif
  TempDir dir;
  const std::string limits = "ulimit -s 1048576 && ulimit -v 524288";
  {
    ChildProcess shell("/bin/sh", {"-c", limits}, {}, dir.path() / "limits");
    if (shell.wait(20s) != 0) {
      GTEST_SKIP() << "cannot set the limits here";
    }
  }
  const auto alone = dir.path() / "orvel-mcp";  // no application lies beside it
  std::filesystem::copy_file(ORVEL_MCP_BINARY, alone);
  const auto listening = dir.path() / "app.sock";
  FakeApp app(listening, "{\"ok\":true,\"orvelHello\":1}\n");
  app.start();
  const std::string limited = limits + " && exec \"$0\" \"$@\"";
  int n = 0;
  for (const auto& socket : {dir.path() / "none.sock", listening}) {
    SCOPED_TRACE(socket.string());
    ChildProcess bridge("/bin/sh", {"-c", limited, alone.string(), "--socket", socket.string()},
                        {{"ORVEL_MCP_TOKEN", std::string(kToken)}},
                        dir.path() / ("limited" + std::to_string(n++)));
    EXPECT_EQ(bridge.wait(20s), 74);
    EXPECT_EQ(bridge.output(), "orvel-mcp: connection lost\n");
  }
  // The application's side waits still: this connection is the first it takes. It is gone
  // before the answer comes, which the answer's write must survive.
  const auto before = std::signal(SIGPIPE, SIG_IGN);
  const int probe = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, listening.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::write(probe, "probe\n", 6), 6);
  ::close(probe);
  app.join();
  std::signal(SIGPIPE, before);
  EXPECT_EQ(app.hello, "probe");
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
  // A socket given needs no home folder, but the bundle identifier still has to pass.
  env.home = std::nullopt;
  env.data_dir = std::nullopt;
  auto given = configure({"--socket", "/s.sock", "--bundle", "demo-app"}, env);
  ASSERT_TRUE(given.has_value()) << given.error().text();
  EXPECT_EQ(given->socket, "/s.sock");
  EXPECT_EQ(given->bundle, "demo-app");
  EXPECT_EQ(configure({"--socket", "/s.sock", "--bundle", "a_b"}, env).error().text(),
            "invalid bundle id");
  EXPECT_EQ(configure({}, env).error().text(), "HOME is not set");
  // A home folder that is not text is not set. One that would put the socket somewhere
  // relative to where the client started the bridge is refused as the application refuses it
  // (no orvel listens there, and the token would go to whatever does); an absolute XDG data
  // folder needs no home.
  env.home = std::string("/home/\xff");
  EXPECT_EQ(configure({}, env).error().text(), "HOME is not set");
  struct Place {
    std::optional<std::string> home, data_dir, data_home;
    std::string want;  // the socket, or the usage text
  };
  for (const auto& p : std::vector<Place>{
           {"", std::nullopt, std::nullopt, "path must be absolute: HOME is \"\""},
           {"x/y", std::nullopt, "rel", "path must be absolute: HOME is \"x/y\""},
           {"/home/u", "rel\n", std::nullopt,
            "path must be absolute: ORVEL_DATA_DIR is \"rel\\n\""},
           {"", "", "/xdg", "/xdg/org.orvel.desktop/run/mcp.sock"},
       }) {
    env.home = p.home;
    env.data_dir = p.data_dir;
    env.data_home = p.data_home;
    const auto config = configure({}, env);
    EXPECT_EQ(config ? config->socket.string() : config.error().text(), p.want);
  }
}

// Values taken whatever they look like, the identifier's characters, Unicode white space
// around the token, and which of two faults is reported.
TEST(ProxyConfiguration, ValuesTokensAndCheckOrder) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> token;
    std::string want;  // the client and token on success, else the usage text
  };
  const std::vector<Case> cases = {
      {{"--client", "--bundle"}, "t", "--bundle|t"},
      {{"--bundle", "-x"}, "t", "stdio|t"},
      {{"--bundle", "a b"}, "t", "invalid bundle id"},
      {{"--bundle", "a_b"}, std::nullopt, "invalid bundle id"},
      {{"--bundle", "a_b", "--help"}, std::nullopt, "usage: orvel-mcp [--bundle"},
      {{"--bundle", "a_b", "--socket"}, std::nullopt, "--socket needs a value"},
      {{"--bundle", "x", "--bundle", "a b"}, "t", "invalid bundle id"},
      {{}, "\u3000\u00a0to ken\u2028\u0085\n", "stdio|to ken"},
      {{}, "\u2007\u3000\t", "set ORVEL_MCP_TOKEN"},
      // Form feed and the rarer spaces are white space; a zero-width space is not.
      {{}, "\u000c\u1680t\u202f\u2029", "stdio|t"},
      {{}, "\u200bt\u200b", "stdio|\u200bt\u200b"},
      {{"--bundle", "\u00e9"}, "t", "invalid bundle id"},
      {{}, std::string("\xff"), "set ORVEL_MCP_TOKEN"},
  };
  for (const auto& c : cases) {
    Environment env{.token = c.token,
                    .client = std::nullopt,
                    .home = "/home/u",
                    .data_dir = std::nullopt,
                    .data_home = std::nullopt};
    const auto config = configure(c.args, env);
    const std::string got = config ? config->client + "|" + config->token : config.error().text();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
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
      // Only a member the bridge reads, given twice, leaves which value counts to a guess;
      // what it ignores may repeat anywhere.
      {R"({"ok":false,"ok":true})", "malformed"},
      {R"({"ok":true,"error":"a","error":"b"})", "malformed"},
      {R"({"error":"a","error":"b"})", "malformed"},
      {R"({"ok":true,"x":{"a":1,"a":2}})", std::nullopt},
      {R"({"orvelHello":1,"ok":true,"orvelHello":1})", std::nullopt},
      {R"({"ok":false,"x":{"ok":true,"ok":true}})", "refused"},
      {R"([{"ok":true,"ok":true}])", "refused"},
      {R"({"ok":true,"x":{"a":1},"y":{"a":2}})", std::nullopt},
      {R"({"error":")" + std::string(40, 'x') + R"("})", std::string(32, 'x')},
      {" \t{\"ok\":true} \r\n", std::nullopt},
      // Only JSON's own white space may surround the value.
      {"\f{\"ok\":true}\n", "malformed"},
      {"{\"ok\":true}\u00a0\n", "malformed"},
      {"\u3000{\"ok\":true}\n", "malformed"},
      {R"({"ok":true} {"ok":true})", "malformed"},
      {R"({"ok":true} x)", "malformed"},
      {"7", "refused"},
      {R"("ok")", "refused"},
      {R"({"ok":1,"error":3})", "refused"},
      {R"({"error":"!? -"})", ""},
      {R"({"error":"Zugriff verweigert für Schlüssel №7"})", "ZugriffverweigertfrSchlssel7"},
      {R"({"error":"\u0661\uff12x"})", "x"},
      // A NUL byte is a character like any other, not the end of the reply.
      {R"({"ok":true})" + std::string(1, '\0') + "x", "malformed"},
      {R"({"ok":true} )" + std::string(1, '\0') + "\n", "malformed"},
      // A byte order mark is no white space; only a partial one failed the parser already.
      {"\xEF\xBB\xBF{\"ok\":true}\n", "malformed"},
      {"\xEF\xBB{\"ok\":true}\n", "malformed"},
      {" \xEF\xBB\xBF{\"ok\":true}\n", "malformed"},
      {R"({"error":"\ufeffno"})", "no"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.reply), c.refusal) << c.reply;
}

TEST(ProxyHello, CompactLineWithItsEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"stdio", R"({"client":"stdio","orvelHello":1,"token":"tok"})"},
      {"a\"b\\c/d", R"({"client":"a\"b\\c/d","orvelHello":1,"token":"tok"})"},
      {std::string("\b\t\n\f\r\x01\x1f\x7f", 8), R"({"client":"\b\t\n\f\r\u0001\u001f)"
                                                 "\x7f"
                                                 R"(","orvelHello":1,"token":"tok"})"},
      {"Клиент \u2028", R"({"client":"Клиент )"
                        "\u2028"
                        R"(","orvelHello":1,"token":"tok"})"},
  };
  for (const auto& [client, want] : cases) {
    ProxyConfig config{"demo-app", "/nowhere", client, "tok"};
    EXPECT_EQ(hello_line(config), want + "\n") << client;
  }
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

// The run ends with the application's side: at once when it closes, even while our input
// stays open; lost when what it sends can no longer be written out.
TEST(ProxyRun, TheRelayEndsWithTheApplicationsSide) {
  std::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  StartsLater unused([] {});
  {
    const auto path = dir.path() / "open.sock";
    FakeApp app(path, "{\"ok\":true}\nbye\n");
    app.start();
    Pipe in;  // never closed while the run lasts
    Pipe out;
    ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
    EXPECT_TRUE(run(config, unused, 1s, in.fds[0], out.fds[1]).has_value());
    // Our input ending lets the copy that still waits on it let go of the output too.
    in.close_write();
    out.close_write();
    EXPECT_EQ(out.drain(), "bye\n");
  }
  {
    const auto path = dir.path() / "closed-out.sock";
    FakeApp app(path, "{\"ok\":true}\n", [](int peer) {
      const std::string chunk(4096, 'x');
      for (int i = 0; i < 1024; ++i) {
        if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
      }
    });
    app.start();
    Pipe in;
    in.close_write();
    Pipe out;
    ::close(out.fds[0]);  // the client closed our output
    out.fds[0] = -1;
    ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
    auto lost = run(config, unused, 1s, in.fds[0], out.fds[1]);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().exit_code(), 74);
    EXPECT_EQ(lost.error().message(), "orvel-mcp: connection lost");
  }
}

// The verdict is read to its first line feed or its 4096th byte, whichever comes first;
// what the application sent past that point is the first the relay passes on.
TEST(ProxyRun, TheVerdictEndsAtItsLimitAndTheRestIsRelayed) {
  TempDir dir;
  StartsLater unused([] {});
  const std::string accept = R"({"ok":true})";
  struct Case {
    std::string reply;
    std::string relayed;
  };
  const std::vector<Case> cases = {
      {accept + std::string(kMaxVerdict - accept.size(), ' ') + "\nnext\n", "\nnext\n"},
      {accept + std::string(kMaxVerdict - accept.size() - 1, ' ') + "\nnext\n", "next\n"},
      {accept + "\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir.path() / ("v" + std::to_string(n++) + ".sock");
    FakeApp app(path, c.reply);
    app.start();
    Pipe in;
    in.close_write();
    Pipe out;
    ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
    auto ran = run(config, unused, 1s, in.fds[0], out.fds[1]);
    EXPECT_TRUE(ran.has_value()) << c.relayed;
    out.close_write();
    EXPECT_EQ(out.drain(), c.relayed);
  }
}

// Standard streams that cannot be duplicated lose the connection before the hello: the
// application never sees the token.
TEST(ProxyRun, StreamsThatCannotBeDuplicatedSendNoHello) {
  TempDir dir;
  StartsLater unused([] {});
  Pipe spare;
  const std::pair<int, int> streams[] = {{-1, spare.fds[1]}, {spare.fds[0], -1}};
  int n = 0;
  for (const auto& [in, out] : streams) {
    const auto path = dir.path() / ("s" + std::to_string(n++) + ".sock");
    FakeApp app(path, "{\"ok\":true}\n");
    app.start();
    ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
    auto lost = run(config, unused, 1s, in, out);
    ASSERT_FALSE(lost.has_value()) << n;
    EXPECT_EQ(lost.error().exit_code(), 74);
    app.join();
    EXPECT_EQ(app.hello, "") << n;
  }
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
    std::string mend;
  };
  // The fixed line, then what mends the refusal by the setting or operation that does it.
  const std::vector<Case> cases = {
      {"", "closed", "orvel-mcp: check the setting mcp.enabled and the client's token"},
      {"{\"ok\":tr", "malformed",
       "orvel-mcp: check the setting mcp.enabled and the client's token"},
      {std::string(5000, 'x'), "malformed",
       "orvel-mcp: check the setting mcp.enabled and the client's token"},
      {"{\"error\":\"disabled\",\"ok\":false}\n", "disabled",
       "orvel-mcp: the setting mcp.enabled is off: settings.patch turns it on"},
      {"{\"error\":\"unauthorized\",\"ok\":false}\n", "unauthorized",
       "orvel-mcp: ORVEL_MCP_TOKEN was refused: mcpClient.rotateToken gives the client a new "
       "token"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The refusal says which orvel it came from: the data folder around the socket.
    const auto folder = dir.path() / ("d" + std::to_string(n++));
    std::filesystem::create_directories(folder / "run");
    const auto p = folder / "run" / "mcp.sock";
    FakeApp app(p, c.reply);
    app.start();
    config.socket = p;
    StartsLater unused([] {});
    auto refused = run(config, unused, 1s);
    ASSERT_FALSE(refused.has_value()) << c.reason;
    EXPECT_EQ(refused.error().exit_code(), 2);
    EXPECT_EQ(refused.error().text(), c.reason);
    EXPECT_EQ(refused.error().message(), "orvel-mcp: connection refused by orvel (" + c.reason +
                                             "); check Settings \u2192 MCP");
    EXPECT_EQ(
        refused.error().more(),
        (std::vector<std::string>{c.mend, "orvel-mcp: the orvel reached keeps its data in " +
                                              folder.string() + " (socket " + p.string() + ")"}));
  }
}

// What the started application says of its start ends the wait at once, and the client
// hears it: the start's own error, the MCP server's, or the other socket it listens at.
// Without a word, the wait ends at its deadline and says that.
TEST(ProxyRun, AStartThatFailsIsSaidWithItsReason) {
  TempDir dir;
  const auto path = dir.path() / "app.sock";
  struct Case {
    const char* name;
    std::optional<StartReport> says;
    std::chrono::milliseconds wait;
    std::string reason;  // the line after the fixed one
  };
  const std::vector<Case> cases = {
      {"runtime not started",
       StartReport{false, "runtime not started: startup: database key missing", std::nullopt,
                   std::nullopt},
       30s, "orvel-mcp: runtime not started: startup: database key missing"},
      {"no MCP server",
       StartReport{true, "cannot bind the MCP socket: socket path is too long", std::nullopt, 4242},
       30s,
       "orvel-mcp: orvel started (process 4242), but its MCP server did not: cannot bind the "
       "MCP socket: socket path is too long"},
      {"another socket",
       StartReport{true, "", std::filesystem::path("/elsewhere/run/mcp.sock"), std::nullopt}, 30s,
       "orvel-mcp: orvel started with its MCP socket at /elsewhere/run/mcp.sock, not at " +
           path.string() +
           " where this bridge looks (ORVEL_DATA_DIR, --bundle or --socket tell it where)"},
      {"nothing said", std::nullopt, 1s,
       "orvel-mcp: orvel did not say within 1 s whether it started (its log may say why)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartsLater launcher([] {}, true, c.says);
    const ProxyConfig config{"demo-app", path, "c", std::string(kToken)};
    const auto began = std::chrono::steady_clock::now();
    auto ran = run(config, launcher, c.wait);
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error().exit_code(), 69);
    EXPECT_EQ(ran.error().message(), "orvel-mcp: orvel is not running and could not be started");
    EXPECT_EQ(ran.error().more(), std::vector<std::string>{c.reason});
    // A reason heard ends the wait; it does not run to the deadline.
    if (c.says) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, c.wait / 2);
    }
  }
}

TEST(ProxyStartReport, Lines) {
  struct Case {
    std::string line;
    bool started;
    std::string error;
    std::optional<std::string> socket;
  };
  const std::vector<Case> cases = {
      {R"({"started":true,"pid":7,"mcpSocket":"/d/run/mcp.sock"})", true, "", "/d/run/mcp.sock"},
      {R"({"started":true,"mcpError":"off"})", true, "off", std::nullopt},
      {R"({"started":false,"error":"paths: x"})", false, "paths: x", std::nullopt},
      {R"({"started":false})", false, "orvel did not say why", std::nullopt},
      {R"({"started":"yes"})", false, "orvel's start report is unreadable", std::nullopt},
      {"not json", false, "orvel's start report is unreadable", std::nullopt},
      // The application escapes every control character: a NUL byte means it did not write
      // the line, whatever comes before it.
      {R"({"started":true,"mcpSocket":"/d/run/mcp.sock"})" + std::string(1, '\0') + "x", false,
       "orvel's start report is unreadable", std::nullopt},
  };
  for (const Case& c : cases) {
    const StartReport got = read_start_report(c.line);
    EXPECT_EQ(got.started, c.started) << c.line;
    EXPECT_EQ(got.error, c.error) << c.line;
    EXPECT_EQ(got.socket, c.socket) << c.line;
  }
}

// Threads of processes whose real user is `uid`, as /proc shows them.
int threads_of(uid_t uid) {
  int total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    // Only the process folders: "self" and "thread-self" would count this one again.
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    bool theirs = false;
    int threads = 0;
    while (std::getline(status, line)) {
      if (line.starts_with("Uid:")) theirs = std::stoul(line.substr(4)) == uid;
      if (line.starts_with("Threads:")) threads = std::stoi(line.substr(8));
    }
    if (theirs) total += threads;
  }
  return total;
}

// Runs one test of this binary alone from a copy in `dir` (the launcher starts what lies
// beside the binary it runs from) with one variable set; its exit code and output.
std::pair<std::optional<int>, std::string> run_copy_alone(
    const TempDir& dir, const std::string& test, std::pair<std::string, std::string> variable) {
  const auto alone = dir.path() / "proxy_tests";
  std::filesystem::copy_file(orvel::testing::self_binary(), alone);
  ChildProcess child(alone.string(), {"--gtest_filter=" + test},
                     {{std::move(variable.first), std::move(variable.second)}},
                     dir.path() / "child.out");
  const auto code = child.wait(60s);
  return {code, child.output()};
}

// A start whose background process cannot be made has not succeeded: the launcher says so at
// once, instead of a success and a wait for a start report that never comes. The child runs
// as a user of its own, with room for one more process only, so that the launcher's first
// fork is made and the second is refused; no application lies beside it.
TEST(ProxyLaunch, AStartThatCannotBeForkedIsNoSuccess) {
  constexpr uid_t kNobody = 65534;
  if (std::getenv("ORVEL_PROXY_FORK_CHILD") != nullptr) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      std::_Exit(3);
    }
    ::prctl(PR_SET_DUMPABLE, 1);  // the launcher reads /proc/self/exe
    const auto room = static_cast<rlim_t>(threads_of(kNobody) + 1);
    const rlimit limit{room, room};
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0) std::_Exit(4);
    ExecLauncher launcher;
    std::_Exit(launcher.launch(kDefaultBundle) ? 1 : 0);
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs to change its user";
  }
  TempDir dir;
  const auto [code, output] = run_copy_alone(dir, "ProxyLaunch.AStartThatCannotBeForkedIsNoSuccess",
                                             {"ORVEL_PROXY_FORK_CHILD", "1"});
  // 3 and 4: this machine lets no process change its user or lower its limit.
  if (code == 3 || code == 4) {
    GTEST_SKIP() << "cannot run as a user of its own here";
  }
  EXPECT_EQ(code, 0) << output;
}

// The started application must not hold the client's standard streams: it would write into
// the MCP stream and keep the client's pipes open. When the null device cannot be opened
// for it, it is not started. The child hides the null device behind a read-only file in a
// mount namespace of its own; the application beside it would start fine otherwise.
TEST(ProxyLaunch, AStartWithoutTheNullDeviceIsNoSuccess) {
  if (const char* blocker = std::getenv("ORVEL_PROXY_NULL_CHILD")) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(blocker, "/dev/null", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, "/dev/null", nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      std::_Exit(3);
    }
    ExecLauncher launcher;
    std::_Exit(launcher.launch(kDefaultBundle) ? 1 : 0);
  }
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs a mount namespace of its own";
  }
  TempDir dir;
  const auto app = dir.path() / "orvel";
  std::ofstream(app) << "#!/bin/sh\nexit 0\n";
  std::filesystem::permissions(app, std::filesystem::perms::owner_all);
  const auto blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "";
  const auto [code, output] =
      run_copy_alone(dir, "ProxyLaunch.AStartWithoutTheNullDeviceIsNoSuccess",
                     {"ORVEL_PROXY_NULL_CHILD", blocker.string()});
  if (code == 3) {
    GTEST_SKIP() << "no mount namespace here";
  }
  EXPECT_EQ(code, 0) << output;
}

// The real application beside the bridge, in a home of its own: a database whose key is gone
// refuses to start, and the client hears exactly that from the bridge that started it, as
// it does for a data folder named relative.
TEST(ProxyLaunch, TheApplicationsOwnStartErrorReachesTheClient) {
  TempDir dir;
  const auto home = dir.path() / "home";
  const std::vector<ChildProcess::EnvChange> env = {{"HOME", home.string()},
                                                    {"XDG_CONFIG_HOME", (home / "config").string()},
                                                    {"XDG_DATA_HOME", (home / "data").string()},
                                                    {"XDG_CACHE_HOME", (home / "cache").string()},
                                                    {"XDG_STATE_HOME", (home / "state").string()},
                                                    {"ORVEL_DATA_DIR", std::nullopt},
                                                    {"ORVEL_E2E_PROFILE", std::nullopt},
                                                    {"ORVEL_GOOGLE_ORIGIN", std::nullopt},
                                                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                                    {"DISPLAY", std::nullopt},
                                                    {"WAYLAND_DISPLAY", std::nullopt},
                                                    {"ORVEL_MCP_TOKEN", std::string(kToken)}};
  {
    ChildProcess first(ORVEL_APP_BINARY, {"--headless"}, env, dir.path() / "first.out");
    ASSERT_TRUE(first.wait_for_output("orvel running (headless)", 60s)) << first.output();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(30s), 0) << first.output();
  }
  int removed = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "config")) {
    if (entry.is_regular_file() && entry.path().filename().string().starts_with("orvel.key")) {
      std::filesystem::remove(entry.path());
      ++removed;
    }
  }
  ASSERT_GT(removed, 0);
  struct Case {
    const char* name;
    std::vector<ChildProcess::EnvChange> more;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"key missing", {}, "runtime not started: startup: database key missing"},
      // The bridge finds its socket under the XDG data folder; orvel still needs its home.
      {"empty home",
       {{"HOME", ""}},
       "runtime not started: paths: path must be absolute (HOME is \"\")"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ChildProcess::EnvChange> all = env;
    all.insert(all.end(), c.more.begin(), c.more.end());
    ChildProcess bridge(ORVEL_MCP_BINARY, {}, all, dir.path() / ("bridge" + std::to_string(n++)));
    EXPECT_EQ(bridge.wait(60s), 69) << bridge.output();
    EXPECT_THAT(bridge.output(),
                ::testing::HasSubstr("orvel-mcp: orvel is not running and could not be started\n"
                                     "orvel-mcp: " +
                                     c.said + "\n"));
  }
}

}  // namespace
}  // namespace orvel::proxy
