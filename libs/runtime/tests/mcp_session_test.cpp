// Outside AI clients end to end: the whole runtime with its MCP listener, one account signed
// in against the fake Google server, a client registered through the front end's operation,
// and a raw MCP peer on the real socket that says its hello and speaks newline-delimited
// JSON-RPC. A send request waits for the user's decision and reaches the fake server once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/mcp/request_send.h"
#include "orvel/mcp/service.h"
#include "orvel/mcp/tools.h"
#include "orvel/runtime/builder.h"
#include "orvel/runtime/google_client.h"
#include "orvel/runtime/sign_in.h"
#include "orvel/store/connection.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/mailbox_rows.h"
#include "orvel/testing/sdk_client.h"

extern char** environ;

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kSendRequest = "POST /gmail/v1/users/me/messages/send";
// The crash test hands its child the home folder and the fake server's address.
constexpr const char* kCrashHome = "ORVEL_MCP_CRASH_HOME";
constexpr const char* kCrashUrl = "ORVEL_MCP_CRASH_URL";
constexpr const char* kCrashSettle = "ORVEL_MCP_CRASH_SETTLE";
constexpr const char* kChurnStarted = "mcp send churn started";
constexpr const char* kSettling = "mcp sends settling";
constexpr std::string_view kFriend = "friend@example.org";

// A blocking peer on the MCP socket: the hello, then one JSON-RPC line per message.
class Peer {
 public:
  explicit Peer(const std::filesystem::path& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool connected() const { return connected_; }
  void send_line(const std::string& text) {
    const std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const auto n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // The next line; empty at the end of the stream or after the timeout.
  std::string read_line() {
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string line = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return line;
      }
      char chunk[4096];
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  json read_json() {
    const std::string line = read_line();
    return line.empty() ? json() : json::parse(line, nullptr, false);
  }
  json request(const std::string& method, json params) {
    const int id = next_id_++;
    json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) message["params"] = std::move(params);
    send_line(message.dump());
    return read_json();
  }
  json call(const std::string& tool, json arguments) {
    return request("tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
  }
  void shut_writing() { ::shutdown(fd_, SHUT_WR); }
  // Sends without waiting; false once the line did not fit whole (the peer stopped reading).
  bool try_send_line(const std::string& text) {
    const std::string line = text + "\n";
    const auto n = ::send(fd_, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n == static_cast<ssize_t>(line.size());
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  int next_id_ = 1;
};

class McpSessions : public ::testing::Test {
 protected:
  explicit McpSessions(bool manual_clock = false) {
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      ::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = 12});
    });
    // The crash test's child runs over its parent's home and fake server.
    if (const char* home = std::getenv(kCrashHome)) ::setenv("HOME", home, 1);
    if (const char* url = std::getenv(kCrashUrl)) google_url_ = url;
    start(manual_clock);
  }
  // The runtime over the home's database, signing in against the fake server.
  void start(bool manual_clock) {
    auto builder = testing::home_builder();
    builder.sign_in.shell = browser_;
    builder.sign_in.oauth_endpoints = GoogleOAuthEndpoints::at(google_url_);
    builder.sign_in.api_endpoints = google::Endpoints::at(google_url_);
    builder.sign_in.pace = {.mail_unit = 1us, .other_unit = 1us};
    if (manual_clock) builder.clock = clock_;
    auto built = std::move(builder).build(pool_.get_executor());
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().display());
    if (built) runtime_.emplace(std::move(*built));
  }
  // The same home again, as after quitting and starting the application.
  void restart() {
    runtime_->shutdown(5s);
    runtime_.reset();
    start(false);
    ASSERT_TRUE(runtime_.has_value());
    ASSERT_TRUE(eventually([&] { return runtime_->services()->listener.load(); }));
  }
  ~McpSessions() override {
    if (runtime_) runtime_->shutdown(5s);
    pool_.stop();
    pool_.join();
  }

  static bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  std::int64_t connect_account() {
    const auto& sign_in = runtime_->services()->sign_in;
    const ::orvel::testing::FakeOAuth fake;
    const json file = {
        {"installed", {{"client_id", fake.client_id}, {"client_secret", fake.client_secret}}}};
    auto set =
        google_client::set_client(*sign_in->host, {}, {file.dump(), std::nullopt, std::nullopt});
    EXPECT_TRUE(set.has_value());
    auto row = asio::co_spawn(pool_,
                              sign_in->connect_account(std::nullopt, false, std::nullopt,
                                                       kernel::CancelToken(),
                                                       std::make_shared<testing::StepLog>()),
                              asio::use_future)
                   .get();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    return row ? row->id.value() : 0;
  }

  json dispatch(const std::string& op, json input) {
    auto out =
        asio::co_spawn(
            pool_, runtime_->dispatcher().call(op, kernel::Caller::ui("main"), std::move(input)),
            asio::use_future)
            .get();
    EXPECT_TRUE(out.has_value()) << op << ": " << (out ? "" : out.error().message);
    return out ? *out : json();
  }

  std::int64_t count(const std::string& sql) const {
    auto n =
        runtime_->db().read([&](const store::Connection& conn) { return conn.query_int64(sql); });
    return n && *n ? **n : -1;
  }
  // Approved sends leave after the shortest undo window the setting allows, not the ten
  // seconds of its default: what these cases check happens after the window either way.
  void shortest_undo_window() {
    auto set = runtime_->db().write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
          "'compose.undoSendSeconds', '1', 0)");
    });
    ASSERT_TRUE(set.has_value()) << set.error().display();
  }

  // One account, MCP switched on, a client with `scopes` on it; its token.
  std::string setup(json scopes) {
    account_ = connect_account();
    return mint(std::move(scopes), {account_});
  }
  // MCP switched on and a client with `scopes` on `accounts`; its token.
  std::string mint(json scopes, json accounts, const std::string& name = "agent") {
    testing::exec_sql(runtime_->db(),
                      "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) "
                      "VALUES('global', 'mcp.enabled', 'true', 0)");
    const json minted = dispatch("mcpClient.create", {{"name", name},
                                                      {"kind", "codex"},
                                                      {"scopes", std::move(scopes)},
                                                      {"accountIds", std::move(accounts)},
                                                      {"sendAllowlist", {kFriend}}});
    EXPECT_TRUE(eventually([&] { return runtime_->services()->listener.load(); }));
    return minted.value("token", "");
  }

  // One pass of the send requests' expiry sweep.
  void sweep() {
    auto service = runtime_->ctx().get<mcp::McpService>();
    asio::co_spawn(pool_, mcp::request_send::sweep_pass(service, runtime_->ctx()), asio::use_future)
        .get();
  }
  // Decision rows of the call journal with `code`.
  std::int64_t decisions(const std::string& code) {
    return count(
        "SELECT count(*) FROM mcp_call WHERE tool='request_send:decision' AND result_code='" +
        code + "'");
  }

  // A connected peer past its hello and the initialize exchange.
  std::unique_ptr<Peer> open(const std::string& token) {
    auto peer = std::make_unique<Peer>(runtime_->services()->paths.mcp_socket_path);
    EXPECT_TRUE(peer->connected());
    peer->send_line(json{{"client", "test"}, {"orvelHello", 1}, {"token", token}}.dump());
    EXPECT_EQ(peer->read_json(), (json{{"ok", true}, {"orvelHello", 1}}));
    return peer;
  }
  static json initialize(Peer& peer, const std::string& version) {
    json answer = peer.request("initialize", {{"protocolVersion", version},
                                              {"capabilities", json::object()},
                                              {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
    peer.send_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    return answer;
  }

  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  testing::TempHome home_;
  ::orvel::testing::FakeGoogle google_;
  std::string google_url_ = google_.base_url();
  std::shared_ptr<testing::BrowserShell> browser_ = std::make_shared<testing::BrowserShell>();
  asio::thread_pool pool_{3};
  std::optional<Runtime> runtime_;
  std::int64_t account_ = 0;
};

TEST_F(McpSessions, InitializeListAndToolResults) {
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  const json init = initialize(*peer, "2025-06-18");
  const json& result = init["result"];
  EXPECT_EQ(result["protocolVersion"], "2025-06-18");
  EXPECT_EQ(result["serverInfo"], (json{{"name", "orvel"}, {"version", "0.1.0"}}));
  EXPECT_EQ(result["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(result["instructions"].get<std::string>().size(), 335U);

  const json tools = peer->request("tools/list", nullptr)["result"]["tools"];
  EXPECT_EQ(tools.size(), 14U);

  // A success carries the output twice: as text and as structured content.
  const json created = peer->call("create_draft", {{"accountId", account_},
                                                   {"mode", "new"},
                                                   {"to", {{{"address", kFriend}}}},
                                                   {"subject", "Hi"}});
  const json& made = created["result"];
  EXPECT_EQ(made["isError"], false);
  EXPECT_EQ(made["content"][0]["text"].get<std::string>(), made["structuredContent"].dump());

  // Failures are tool results marked as errors, never JSON-RPC errors.
  struct Refusal {
    std::string tool;
    json arguments;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {"no_such_tool", json::object(), "NOT_FOUND"},
      {"apply_action", {{"kind", {{"kind", "archive"}}}}, "INSUFFICIENT_SCOPE"},
      {"request_send",
       {{"draftId", made["structuredContent"]["draftId"]}, {"rev", 0}, {"trackDays", 3}},
       "VALIDATION_FAILED"},
      {"get_attachment", {{"attachmentId", 999999}}, "NOT_FOUND"},
  };
  for (const auto& refusal : refusals) {
    const json answer = peer->call(refusal.tool, refusal.arguments);
    ASSERT_TRUE(answer.contains("result")) << refusal.tool << ": " << answer.dump();
    EXPECT_EQ(answer["result"]["isError"], true) << refusal.tool;
    const json error = json::parse(answer["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(error["error"]["code"], refusal.code) << refusal.tool;
  }

  // Repeated keys in the arguments' text are refused, not read as their last value.
  peer->send_line(
      R"({"jsonrpc":"2.0","id":"dup","method":"tools/call","params":{"name":"list_accounts","arguments":{"x":1,"x":2}}})");
  const json dup = peer->read_json();
  EXPECT_EQ(dup["id"], "dup");
  EXPECT_EQ(json::parse(dup["result"]["content"][0]["text"].get<std::string>())["error"]["code"],
            "VALIDATION_FAILED");

  // Every call above left one journal row.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM mcp_call") == 6; }))
      << count("SELECT count(*) FROM mcp_call");
  EXPECT_EQ(count("SELECT count(*) FROM mcp_call WHERE tool='unknown'"), 1);
}

// Which tools are live: every tool of the catalogue runs its operation in the assembled
// runtime, answering its output or the operation's own refusal, never the dispatcher's
// refusal of an operation that is not registered.
TEST_F(McpSessions, EveryToolRunsItsOperation) {
  const std::string token = setup({"read", "draft", "organize", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  const std::string of_account = " WHERE account_id = " + std::to_string(account_);
  // The first sync brings the mailbox's messages.
  ASSERT_TRUE(eventually([&] { return count("SELECT count(*) FROM message" + of_account) > 0; }));
  const auto thread = count("SELECT min(id) FROM conversation" + of_account);
  const auto message = count("SELECT min(id) FROM message" + of_account);
  const json draft =
      peer->call("create_draft", {{"accountId", account_},
                                  {"mode", "new"},
                                  {"to", {{{"address", kFriend}}}},
                                  {"subject", "Every tool"}})["result"]["structuredContent"];
  ASSERT_TRUE(draft.contains("draftId")) << draft.dump();
  struct Case {
    std::string tool;
    json arguments;
    std::string code;  // "" for a success
  };
  const json all = {{"type", "view"}, {"view", "all"}};
  const std::vector<Case> cases = {
      {"list_accounts", json::object(), ""},
      {"get_message", {{"messageId", message}}, ""},
      {"list_views", json::object(), ""},
      {"list_threads", {{"scope", all}, {"limit", 5}}, ""},
      {"get_thread", {{"threadId", thread}}, ""},
      {"search_mail", {{"query", "subject"}}, ""},
      {"apply_action",
       {{"kind", {{"kind", "markRead"}}},
        {"target", {{"type", "threads"}, {"threadIds", {thread}}}}},
       ""},
      {"get_contact", {{"participantId", 999'999}}, "NOT_FOUND"},
      {"list_attachments", {{"scope", {{"type", "thread"}, {"threadId", thread}}}}, ""},
      {"get_home_brief", json::object(), ""},
      {"list_drafts", json::object(), ""},
      {"create_draft", {{"accountId", account_}, {"mode", "new"}}, ""},
      {"update_draft",
       {{"draftId", draft["draftId"]},
        {"baseRev", draft["rev"]},
        {"patch", {{"subject", {{"type", "set"}, {"value", "Changed"}}}}}},
       ""},
      {"request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}}, "CONFLICT"},
      {"get_attachment", {{"attachmentId", 999'999}}, "NOT_FOUND"},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    covered.insert(c.tool);
    const json answer = peer->call(c.tool, c.arguments);
    const json& result = answer["result"];
    ASSERT_TRUE(result.is_object()) << c.tool << ": " << answer.dump();
    const std::string code =
        result.value("isError", false)
            ? json::parse(result["content"][0]["text"].get<std::string>())["error"]["code"]
            : "";
    EXPECT_EQ(code, c.code) << c.tool << ": " << answer.dump().substr(0, 400);
  }
  std::set<std::string> catalogue;
  for (const auto& tool : mcp::tools::catalogue()) catalogue.insert(std::string(tool.name));
  EXPECT_EQ(covered, catalogue);
}

// An attachment whose bytes are not stored yet is fetched from the mailbox, kept, and handed
// over whole.
TEST_F(McpSessions, AnAttachmentNotStoredYetIsFetchedAndHandedOver) {
  const std::string token = setup({"read"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  const std::string unstored =
      "SELECT min(a.id) FROM attachment a JOIN message m ON m.id = a.message_id WHERE "
      "a.blob_id IS NULL AND m.account_id = " +
      std::to_string(account_);
  ASSERT_TRUE(eventually([&] { return count(unstored) > 0; }));
  const auto attachment = count(unstored);
  const json answer = peer->call("get_attachment", {{"attachmentId", attachment}});
  const json& result = answer["result"];
  ASSERT_FALSE(result.value("isError", true)) << answer.dump().substr(0, 400);
  const json& out = result["structuredContent"];
  EXPECT_EQ(out["attachmentId"], attachment);
  const auto size = out["size"].get<std::int64_t>();
  EXPECT_GT(size, 0);
  EXPECT_EQ(static_cast<std::int64_t>(out["base64"].get<std::string>().size()), (size + 2) / 3 * 4);
  EXPECT_EQ(count("SELECT count(*) FROM attachment WHERE blob_id IS NOT NULL AND id = " +
                  std::to_string(attachment)),
            1);
}

TEST_F(McpSessions, HostileLinesGetProtocolErrors) {
  const std::string token = setup({"read"});
  auto peer = open(token);
  // Before initialize only ping is served.
  EXPECT_EQ(peer->request("tools/list", nullptr)["error"]["code"], -32600);
  EXPECT_EQ(peer->request("ping", nullptr)["result"], json::object());
  initialize(*peer, "2025-11-25");

  struct Case {
    std::string line;
    std::int64_t code;
  };
  const std::vector<Case> cases = {
      {"this is not json", -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", -32600},
      {std::string(10'000, '[') + std::string(10'000, ']'), -32600},
      {R"({"jsonrpc":"2.0","id":9,"method":"resources/read"})", -32601},
  };
  for (const auto& c : cases) {
    peer->send_line(c.line);
    const json answer = peer->read_json();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.line.substr(0, 60);
  }
  EXPECT_EQ(peer->request("logging/setLevel", {{"level", "info"}})["error"]["message"],
            "logging/setLevel");

  // 1,000 pipelined pings are all answered in order; the sender does not wait for them (a
  // peer that sends everything before it reads would stall both sides: reading pauses while
  // 16 answers wait to be written).
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) {
      peer->send_line(json{{"jsonrpc", "2.0"}, {"id", 10'000 + i}, {"method", "ping"}}.dump());
    }
  });
  int answered = 0;
  for (int i = 0; i < 1000; ++i) {
    if (peer->read_json()["id"] == 10'000 + i) ++answered;
  }
  sender.join();
  ASSERT_EQ(answered, 1000);

  // A line past 16 MiB is dropped up to its line feed; the session goes on.
  std::thread big([&] { peer->send_line(std::string((16U << 20) + 10, 'x')); });
  big.join();
  EXPECT_EQ(peer->read_json()["error"]["code"], -32700);
  EXPECT_EQ(peer->request("ping", nullptr)["result"], json::object());

  // Half-closing still gets the answers in flight.
  peer->send_line(R"({"jsonrpc":"2.0","id":"last","method":"ping"})");
  peer->shut_writing();
  EXPECT_EQ(peer->read_json()["id"], "last");
  EXPECT_EQ(peer->read_line(), "");
}

// A client that sends and never reads: once its answers fill the socket and 16 wait to be
// written, the session stops reading, so the client's own sending blocks; what the server
// holds stays bounded, and another session is served all the while.
TEST_F(McpSessions, AClientThatNeverReadsIsHeldBackAndOthersAreServed) {
  const std::string token = setup({"read"});
  auto silent = open(token);
  initialize(*silent, "2025-11-25");
  // A long id makes each answer about 4 KB.
  const std::string id(4000, 'i');
  int sent = 0;
  while (
      sent < 100'000 &&
      silent->try_send_line(
          json{{"jsonrpc", "2.0"}, {"id", id + std::to_string(sent)}, {"method", "ping"}}.dump())) {
    ++sent;
    if (sent % 64 == 0) std::this_thread::sleep_for(1ms);  // let the server catch up
  }
  EXPECT_LT(sent, 100'000) << "the session never stopped reading";
  auto other = open(token);
  initialize(*other, "2025-11-25");
  EXPECT_EQ(other->request("ping", nullptr)["result"], json::object());
  silent.reset();
  EXPECT_EQ(other->request("ping", nullptr)["result"], json::object());
}

TEST_F(McpSessions, ApprovedSendReachesGoogleOnceAndRejectedSendsNothing) {
  shortest_undo_window();
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");

  auto draft_for = [&](const json& to) {
    const json made =
        peer->call("create_draft", {{"accountId", account_},
                                    {"mode", "new"},
                                    {"to", to},
                                    {"subject", "Lunch"}})["result"]["structuredContent"];
    return made;
  };

  // One unlisted Bcc is enough to refuse the request.
  const json bcc_draft = draft_for({{{"address", kFriend}}});
  const json patched = peer->call(
      "update_draft",
      {{"draftId", bcc_draft["draftId"]},
       {"baseRev", bcc_draft["rev"]},
       {"patch", {{"bcc", {{"type", "set"}, {"value", {{{"address", "spy@evil.test"}}}}}}}}});
  ASSERT_EQ(patched["result"]["isError"], false) << patched.dump();
  const json refused = peer->call(
      "request_send",
      {{"draftId", bcc_draft["draftId"]}, {"rev", patched["result"]["structuredContent"]["rev"]}});
  EXPECT_EQ(
      json::parse(refused["result"]["content"][0]["text"].get<std::string>())["error"]["message"],
      "a recipient is not on this client's send allowlist");

  // Approved: sent once, one decision row.
  const json draft = draft_for({{{"address", kFriend}}});
  const json asked =
      peer->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
  const json& requested = asked["result"]["structuredContent"];
  ASSERT_EQ(requested["status"], "approvalRequested") << asked.dump();
  EXPECT_EQ(requested["recipients"], 1);
  // Asked again while it waits: the same approval.
  const json again =
      peer->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
  EXPECT_EQ(again["result"]["structuredContent"]["approvalId"], requested["approvalId"]);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);
  dispatch("approval.decide", {{"approvalId", requested["approvalId"]}, {"decision", "approve"}});
  EXPECT_TRUE(eventually([&] { return google_.count(std::string(kSendRequest)) == 1; }));

  // Rejected: nothing sent, the draft handed back, one PERMISSION_DENIED row.
  const json other = draft_for({{{"address", kFriend}}});
  const json second =
      peer->call("request_send", {{"draftId", other["draftId"]}, {"rev", other["rev"]}});
  const json& waiting = second["result"]["structuredContent"];
  ASSERT_EQ(waiting["status"], "approvalRequested") << second.dump();
  dispatch("approval.decide", {{"approvalId", waiting["approvalId"]}, {"decision", "reject"}});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mcp_call WHERE tool='request_send:decision' AND "
                  "result_code='ok' AND action_id IS NOT NULL"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM mcp_call WHERE tool='request_send:decision' AND "
                  "result_code='PERMISSION_DENIED'"),
            1);
}

TEST_F(McpSessions, AWaitingRequestSurvivesARestart) {
  shortest_undo_window();
  const std::string token = setup({"read", "draft", "send"});
  std::string approval;
  {
    auto peer = open(token);
    initialize(*peer, "2025-11-25");
    const json draft =
        peer->call("create_draft", {{"accountId", account_},
                                    {"mode", "new"},
                                    {"to", {{{"address", kFriend}}}},
                                    {"subject", "After"}})["result"]["structuredContent"];
    const json asked =
        peer->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
    approval = asked["result"]["structuredContent"].value("approvalId", "");
    ASSERT_FALSE(approval.empty()) << asked.dump();
  }
  restart();
  // Approving without the broker's memory would answer "this send request is no longer
  // available": the request came back from the stored approval.
  dispatch("approval.decide", {{"approvalId", approval}, {"decision", "approve"}});
  EXPECT_TRUE(eventually([&] { return google_.count(std::string(kSendRequest)) == 1; }));
}

TEST_F(McpSessions, RevokingTheClientEndsItsSession) {
  const std::string token = setup({"read"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  dispatch("mcpClient.revoke", {{"mcpClientId", 1}});
  EXPECT_EQ(peer->read_line(), "");
}

// Requests that end without the user's approval: one journal row each, nothing sent.
class McpSendEnds : public McpSessions {
 protected:
  McpSendEnds() : McpSessions(true) {}

  json request_send(Peer& peer) {
    const json draft =
        peer.call("create_draft", {{"accountId", account_},
                                   {"mode", "new"},
                                   {"to", {{{"address", kFriend}}}},
                                   {"subject", "Later"}})["result"]["structuredContent"];
    const json asked =
        peer.call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
    EXPECT_EQ(asked["result"]["structuredContent"]["status"], "approvalRequested") << asked.dump();
    return {{"draft", draft}, {"approvalId", asked["result"]["structuredContent"]["approvalId"]}};
  }
};

TEST_F(McpSendEnds, ExpiryAtTheSweepAndRevocationBeforeApproval) {
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");

  // Undecided for a day: the sweep hands the draft back and journals it once.
  const json expiring = request_send(*peer);
  clock_->advance(mcp::request_send::kValidityMs + 1);
  sweep();
  sweep();
  EXPECT_EQ(decisions("APPROVAL_REQUIRED"), 1);
  // The draft is no longer locked: it can be asked for again, under a new approval.
  const json again = peer->call("request_send", {{"draftId", expiring["draft"]["draftId"]},
                                                 {"rev", expiring["draft"]["rev"]}});
  const json& renewed = again["result"]["structuredContent"];
  ASSERT_EQ(renewed["status"], "approvalRequested") << again.dump();
  EXPECT_NE(renewed["approvalId"], expiring["approvalId"]);

  // Revoked before the user approves: the approval is refused, nothing is sent.
  const json waiting = request_send(*peer);
  dispatch("mcpClient.revoke", {{"mcpClientId", 1}});
  dispatch("approval.decide", {{"approvalId", waiting["approvalId"]}, {"decision", "approve"}});
  EXPECT_EQ(decisions("PERMISSION_DENIED"), 1);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);
}

// Asked again while the first request waits: the same approval, no second notice; the
// approval lasts a day from the request by the service's clock.
TEST_F(McpSendEnds, AskingAgainWhileARequestWaitsReusesItQuietly) {
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  const orvel::testing::LogCapture logs;
  const json first = request_send(*peer);
  const json again = peer->call(
      "request_send", {{"draftId", first["draft"]["draftId"]}, {"rev", first["draft"]["rev"]}});
  const json& reused = again["result"]["structuredContent"];
  ASSERT_EQ(reused["status"], "approvalRequested") << again.dump();
  EXPECT_EQ(reused["approvalId"], first["approvalId"]);
  EXPECT_EQ(reused["expiresAt"], clock_->now() + mcp::request_send::kValidityMs);
  EXPECT_EQ(reused["message"],
            "The user must approve this send in orvel; nothing has been sent yet.");
  const auto records = logs.records();
  EXPECT_EQ(std::count_if(
                records.begin(), records.end(),
                [](const log::Record& r) { return r.message == "mcp send approval requested"; }),
            1);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);
}

// Approvals that ended without the decision handler (a stored state the handler never saw, a
// payload that no longer matches, a row that is gone): the sweep settles each by its state,
// with at most one row, and a later sweep adds nothing.
TEST_F(McpSendEnds, TheSweepSettlesEachApprovalByItsStoredState) {
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  auto service = runtime_->ctx().get<mcp::McpService>();
  ASSERT_TRUE(service);
  struct Case {
    const char* what;
    std::string change;  // applied to the request's approval row
    const char* code;    // the decision row's code, or none
    bool unlocked;
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"rejected", "UPDATE approval SET state='rejected', decided_at=1", "PERMISSION_DENIED", true,
       true},
      {"bound to another payload", "UPDATE approval SET payload_hash=zeroblob(32)",
       "APPROVAL_REQUIRED", true, true},
      {"consumed", "UPDATE approval SET state='consumed', decided_at=1", nullptr, false, true},
      {"approved, not sent yet", "UPDATE approval SET state='approved', decided_at=1", nullptr,
       false, false},
      {"row gone", "DELETE FROM approval", nullptr, false, true},
  };
  const auto rows = [&] {
    return count("SELECT count(*) FROM mcp_call WHERE tool='request_send:decision'");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json asked = request_send(*peer);
    const std::string approval = asked["approvalId"];
    const std::string draft = asked["draft"]["draftId"];
    const std::int64_t before = rows();
    const std::int64_t coded = c.code ? decisions(c.code) : 0;
    testing::exec_sql(runtime_->db(), c.change + " WHERE id='" + approval + "'");
    sweep();
    sweep();
    EXPECT_EQ(rows(), before + (c.code ? 1 : 0));
    if (c.code) {
      EXPECT_EQ(decisions(c.code), coded + 1);
    }
    EXPECT_EQ(count("SELECT count(*) FROM draft WHERE id='" + draft + "' AND state='editing'"),
              c.unlocked ? 1 : 0);
    const auto entries = service->broker().all();
    const bool kept = std::any_of(entries.begin(), entries.end(), [&](const auto& entry) {
      return entry.approval.to_string() == approval;
    });
    EXPECT_EQ(kept, !c.forgotten);
  }
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);

  // A request withdrawn while its approval still waits blocks a new one for its draft, even
  // from its own client at its own revision, and an approval of it then sends nothing.
  const json withdrawn = request_send(*peer);
  service->broker().withdraw_account(contract::ids::AccountId(account_));
  const json again = peer->call("request_send", {{"draftId", withdrawn["draft"]["draftId"]},
                                                 {"rev", withdrawn["draft"]["rev"]}});
  EXPECT_EQ(again["result"]["isError"], true) << again.dump();
  EXPECT_NE(again.dump().find("a send request for this draft is already waiting for approval"),
            std::string::npos)
      << again.dump();
  const std::int64_t refused = decisions("PERMISSION_DENIED");
  dispatch("approval.decide", {{"approvalId", withdrawn["approvalId"]}, {"decision", "approve"}});
  EXPECT_EQ(decisions("PERMISSION_DENIED"), refused + 1);
  EXPECT_EQ(decisions("ok"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
}

// An approval given after the client lost what the request needs: the send scope, the
// request's account, or the recipient on its allowlist. Each is refused with one row and
// nothing is sent; a request whose client is unchanged still goes out.
TEST_F(McpSendEnds, ApprovalsAfterTheClientLostTheRightToSendAreRefused) {
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  struct Case {
    const char* what;
    json change;  // the client update made after the request
  };
  const std::vector<Case> cases = {
      {"send scope taken away", {{"scopes", {{"type", "set"}, {"value", {"read", "draft"}}}}}},
      {"account list emptied", {{"accountIds", {{"type", "clear"}}}}},
      {"recipient dropped from the allowlist",
       {{"sendAllowlist", {{"type", "set"}, {"value", {"other@example.org"}}}}}},
  };
  std::int64_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const json asked = request_send(*peer);
    json update = c.change;
    update["mcpClientId"] = 1;
    dispatch("mcpClient.update", update);
    dispatch("approval.decide", {{"approvalId", asked["approvalId"]}, {"decision", "approve"}});
    EXPECT_EQ(decisions("PERMISSION_DENIED"), ++refused);
    EXPECT_EQ(decisions("ok"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
    // Handed back for the next case's request.
    dispatch("mcpClient.update",
             {{"mcpClientId", 1},
              {"scopes", {{"type", "set"}, {"value", {"read", "draft", "send"}}}},
              {"accountIds", {{"type", "set"}, {"value", {account_}}}},
              {"sendAllowlist", {{"type", "set"}, {"value", {kFriend}}}}});
  }
}

// A request that another path has already ended and journaled (the sweep, the start-up pass)
// is not ended again by the user's decision on its approval: no second row, and an approval
// queues no send.
TEST_F(McpSendEnds, ADecisionOnARequestAlreadyJournaledWritesNothing) {
  const std::string token = setup({"read", "draft", "send"});
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  std::int64_t ended = 0;
  for (const char* decision : {"reject", "approve"}) {
    SCOPED_TRACE(decision);
    const json asked = request_send(*peer);
    const auto uuid = contract::Uuid::parse(asked["approvalId"].get<std::string>());
    ASSERT_TRUE(uuid.has_value());
    const contract::ids::ApprovalId approval(*uuid);
    auto journaled =
        runtime_->db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
          EXPECT_TRUE(mcp::request_send::journal_decision(
              tx.conn(), mcp::McpClientId(1), approval, contract::ids::AccountId(account_),
              mcp::request_send::Decision::kExpired, std::nullopt, 0));
          return {};
        });
    ASSERT_TRUE(journaled.has_value());
    ++ended;
    dispatch("approval.decide", {{"approvalId", asked["approvalId"]}, {"decision", decision}});
    EXPECT_EQ(count("SELECT count(*) FROM mcp_call WHERE tool='request_send:decision'"), ended);
    EXPECT_EQ(decisions("APPROVAL_REQUIRED"), ended);
    EXPECT_EQ(count("SELECT count(*) FROM outbox"), 0);
  }
}

using orvel::testing::SdkClient;

class McpSdk : public McpSessions {
 protected:
  explicit McpSdk(bool manual_clock = false) : McpSessions(manual_clock) {}
  std::unique_ptr<SdkClient> connect(const std::string& token) {
    auto sdk = std::make_unique<SdkClient>(
        orvel::testing::SdkPaths{ORVEL_NODE_BINARY, ORVEL_MCP_SDK_DRIVER, ORVEL_MCP_SDK_DIR,
                                 ORVEL_MCP_BINARY},
        runtime_->services()->paths.mcp_socket_path, token);
    EXPECT_TRUE(sdk->started());
    connected_ = sdk->run({{"op", "connect"}});
    EXPECT_FALSE(connected_.contains("thrown")) << connected_.dump();
    return sdk;
  }
  static std::set<std::string> names(const json& listed) {
    std::set<std::string> out;
    for (const auto& tool : listed["tools"]) out.insert(tool["name"].get<std::string>());
    return out;
  }
  json connected_;
};

TEST_F(McpSdk, InitializeListAndCallThroughTheBridge) {
  const std::string token = setup({"read", "draft"});
  auto sdk = connect(token);
  EXPECT_EQ(connected_["server"], (json{{"name", "orvel"}, {"version", "0.1.0"}}));
  EXPECT_EQ(connected_["capabilities"], (json{{"tools", json::object()}}));
  EXPECT_EQ(connected_["instructions"].get<std::string>().size(), 335U);
  EXPECT_EQ(connected_["protocolVersion"], "2025-11-25");

  // Reading and drafting: every tool but apply_action and request_send, each with an object
  // schema the SDK accepted.
  const json listed = sdk->run({{"op", "list"}});
  const auto tools = names(listed);
  EXPECT_EQ(tools.size(), 13U) << listed.dump();
  EXPECT_FALSE(tools.contains("apply_action"));
  EXPECT_FALSE(tools.contains("request_send"));
  for (const auto& tool : listed["tools"]) {
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
  }

  // A success carries its output as text and as structured content, the same value.
  const auto thread = count("SELECT min(id) FROM conversation");
  ASSERT_GT(thread, 0);
  const json got = sdk->call("get_thread", {{"threadId", thread}});
  ASSERT_TRUE(got.contains("result")) << got.dump();
  EXPECT_EQ(SdkClient::error_code(got), "") << got.dump();
  EXPECT_EQ(json::parse(got["result"]["content"][0]["text"].get<std::string>()),
            got["result"]["structuredContent"]);

  // An unknown tool and a tool outside the client's scopes are tool errors, which the SDK
  // hands back as results: never protocol errors.
  struct Refusal {
    std::string tool;
    json arguments;
    std::string code;
  };
  const std::vector<Refusal> refusals = {
      {"no_such_tool", json::object(), "NOT_FOUND"},
      {"apply_action", {{"kind", {{"kind", "archive"}}}}, "INSUFFICIENT_SCOPE"},
      {"request_send", {{"draftId", "x"}, {"rev", 0}}, "INSUFFICIENT_SCOPE"},
  };
  for (const auto& refusal : refusals) {
    const json answer = sdk->call(refusal.tool, refusal.arguments);
    ASSERT_TRUE(answer.contains("result")) << refusal.tool << ": " << answer.dump();
    EXPECT_EQ(SdkClient::error_code(answer), refusal.code) << refusal.tool;
  }

  // A call that asks for progress completes; the server sends none.
  const json accounts = sdk->call("list_accounts", json::object(), true);
  ASSERT_TRUE(accounts.contains("result")) << accounts.dump();
  EXPECT_EQ(SdkClient::error_code(accounts), "");
  EXPECT_EQ(accounts["progressed"], 0);

  EXPECT_EQ(sdk->run({{"op", "errors"}})["errors"], json::array());
}

TEST_F(McpSdk, EveryScopeListsFifteenToolsAndAnApprovedSendGoesOutOnce) {
  shortest_undo_window();
  const std::string token = setup({"read", "draft", "organize", "send"});
  auto sdk = connect(token);
  EXPECT_EQ(names(sdk->run({{"op", "list"}})).size(), 15U);

  const json made = sdk->call("create_draft", {{"accountId", account_},
                                               {"mode", "new"},
                                               {"to", {{{"address", kFriend}}}},
                                               {"subject", "Through the SDK"}});
  ASSERT_EQ(SdkClient::error_code(made), "") << made.dump();
  const json& draft = made["result"]["structuredContent"];

  // apply_action serves only the organising kinds: trash is refused, and a send is not
  // among the kinds its schema names.
  const json trash = sdk->call("apply_action", {{"kind", {{"kind", "trash"}}}});
  EXPECT_EQ(SdkClient::error_code(trash), "PERMISSION_DENIED") << trash.dump();
  const json send = sdk->call(
      "apply_action",
      {{"kind", {{"kind", "send"}, {"draftId", draft["draftId"]}, {"rev", draft["rev"]}}}});
  EXPECT_NE(SdkClient::error_code(send), "") << send.dump();
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);

  const json asked =
      sdk->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
  const json& requested = asked["result"]["structuredContent"];
  ASSERT_EQ(requested["status"], "approvalRequested") << asked.dump();
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);
  dispatch("approval.decide", {{"approvalId", requested["approvalId"]}, {"decision", "approve"}});
  EXPECT_TRUE(eventually([&] { return google_.count(std::string(kSendRequest)) == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 1);
}

TEST_F(McpSdk, ACancelledCallRunsItsOperationToItsEndAndAnswersNothing) {
  // Read Inbox mail of six weeks ago: a first sync stores its headers first, and opening it
  // fetches the message from Google.
  const auto old_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() - std::chrono::days(42)).time_since_epoch())
          .count();
  google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
    box.add_message(
        {.id = "old-1",
         .thread_id = "old-1",
         .label_ids = {"INBOX"},
         .raw = ::orvel::testing::FakeMailbox::make_raw({{"From", "Old Friend <old@example.org>"},
                                                         {"To", "me@example.com"},
                                                         {"Subject", "From before"},
                                                         {"Message-ID", "<old-1@example.org>"}},
                                                        "Kept for later."),
         .internal_date = old_ms});
  });
  // Google is slow to answer for this message's body, so that a call to read it is still
  // waiting when it is cancelled (and a background fetch of the body never completes).
  google_.fail("GET /gmail/v1/users/me/messages/old-1",
               {.status = 503, .hang = std::chrono::milliseconds(1000)}, 1000);
  google_.fail_part("old-1", {.status = 503}, 1000);
  const std::string token = setup({"read"});
  ASSERT_TRUE(eventually(
      [&] { return count("SELECT count(*) FROM message WHERE remote_id='old-1'") == 1; }));
  const auto message = count("SELECT id FROM message WHERE remote_id='old-1'");
  auto sdk = connect(token);

  const json aborted = sdk->run({{"op", "abort"},
                                 {"name", "get_message"},
                                 {"arguments", {{"messageId", message}}},
                                 {"afterMs", 300}});
  EXPECT_TRUE(aborted.contains("thrown")) << aborted.dump();
  // The operation had started, so the cancel does not decide the call: the row carries what
  // the operation itself ended with.
  EXPECT_TRUE(eventually(
      [&] { return count("SELECT count(*) FROM mcp_call WHERE tool='get_message'") == 1; }));
  EXPECT_EQ(count("SELECT count(*) FROM mcp_call WHERE result_code='CANCELLED'"), 0);

  // The session goes on, and no answer to the cancelled call ever reached the client: its
  // answer would have been written right after its row, before this call's.
  const json after = sdk->call("list_accounts", json::object());
  EXPECT_EQ(SdkClient::error_code(after), "") << after.dump();
  EXPECT_EQ(sdk->run({{"op", "errors"}})["errors"], json::array());
}

TEST_F(McpSdk, AnotherAccountsThreadAttachmentAndDraftAreNotFound) {
  // The signed-in account, filled from the fake Google server, is the other account here: the
  // client is given only a second one, written through the sync store as sync writes it.
  account_ = connect_account();
  ASSERT_TRUE(eventually([&] {
    return count(
               "SELECT count(*) FROM attachment a JOIN message m ON m.id = a.message_id "
               "WHERE m.account_id = " +
               std::to_string(account_)) > 0;
  }));
  constexpr std::int64_t kOwn = 7;
  ::orvel::sync::SqlStore rows(runtime_->db());
  auto put = rows.write_dyn({}, [](::orvel::sync::SyncTx& tx) -> ::orvel::sync::Result<void> {
    return ::orvel::sync::testing::put_account(tx, {.id = kOwn, .address = "own@example.com"});
  });
  ASSERT_TRUE(put.has_value()) << ::orvel::sync::to_text(put.error());
  const std::string token = mint({"read", "draft", "organize"}, {kOwn});
  const std::string of_other = " WHERE account_id = " + std::to_string(account_);
  const auto thread = count("SELECT min(id) FROM conversation" + of_other);
  const auto attachment = count(
      "SELECT min(a.id) FROM attachment a JOIN message m ON m.id = a.message_id WHERE "
      "m.account_id = " +
      std::to_string(account_));
  ASSERT_GT(thread, 0);
  ASSERT_GT(attachment, 0);
  const json draft = dispatch("draft.create", {{"accountId", account_},
                                               {"mode", "new"},
                                               {"to", {{{"address", kFriend}}}},
                                               {"subject", "The owner's own"}});
  ASSERT_TRUE(draft.contains("draftId")) << draft.dump();

  auto sdk = connect(token);
  struct Hidden {
    std::string tool;
    json arguments;
    std::string code;
  };
  const std::vector<Hidden> hidden = {
      {"get_thread", {{"threadId", thread}}, "NOT_FOUND"},
      {"get_attachment", {{"attachmentId", attachment}}, "NOT_FOUND"},
      {"update_draft",
       {{"draftId", draft["draftId"]},
        {"baseRev", draft["rev"]},
        {"patch", {{"subject", {{"type", "set"}, {"value", "Taken over"}}}}}},
       "NOT_FOUND"},
      // An action is refused rather than not found: its target lies outside.
      {"apply_action",
       {{"kind", {{"kind", "archive"}}},
        {"target", {{"type", "threads"}, {"threadIds", {thread}}}}},
       "PERMISSION_DENIED"},
  };
  for (const auto& h : hidden) {
    const json answer = sdk->call(h.tool, h.arguments);
    ASSERT_TRUE(answer.contains("result")) << h.tool << ": " << answer.dump();
    EXPECT_EQ(SdkClient::error_code(answer), h.code) << h.tool << ": " << answer.dump();
  }
  // Nothing of the other account shows in a listing, and no draft is made there.
  const json listed =
      sdk->call("list_threads", {{"scope", {{"type", "section"}, {"section", "all"}}}});
  ASSERT_EQ(SdkClient::error_code(listed), "") << listed.dump();
  EXPECT_EQ(listed["result"]["structuredContent"]["items"], json::array()) << listed.dump();
  const auto drafts_before = count("SELECT count(*) FROM draft" + of_other);
  const json made = sdk->call("create_draft", {{"accountId", account_},
                                               {"mode", "new"},
                                               {"to", {{{"address", kFriend}}}},
                                               {"subject", "Into the other account"}});
  EXPECT_NE(SdkClient::error_code(made), "") << made.dump();
  EXPECT_EQ(count("SELECT count(*) FROM draft" + of_other), drafts_before);
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE subject = 'Taken over'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE origin = 'mcp'"), 0);
  EXPECT_EQ(sdk->run({{"op", "errors"}})["errors"], json::array());
}

// The draft rules as SDK clients meet them: a second client may neither change nor send the
// first one's draft, the first cannot send a revision other than the one it last saw, one
// unlisted Bcc refuses the request, and a rejected request sends nothing and journals one
// decision.
TEST_F(McpSdk, SendRequestsHoldToTheCreatorTheRevisionAndTheAllowlist) {
  account_ = connect_account();
  const std::string first = mint({"read", "draft", "send"}, {account_}, "first");
  const std::string second = mint({"read", "draft", "send"}, {account_}, "second");
  auto a = connect(first);
  auto b = connect(second);
  auto draft_of = [&](SdkClient& sdk, const std::string& subject) {
    const json made = sdk.call("create_draft", {{"accountId", account_},
                                                {"mode", "new"},
                                                {"to", {{{"address", kFriend}}}},
                                                {"subject", subject}});
    EXPECT_EQ(SdkClient::error_code(made), "") << made.dump();
    return made["result"]["structuredContent"];
  };
  auto message_of = [](const json& answer) -> std::string {
    if (!answer["result"].value("isError", false)) return {};
    return json::parse(answer["result"]["content"][0]["text"].get<std::string>())["error"].value(
        "message", "");
  };
  auto retitle = [](const json& draft, const json& rev, const std::string& subject) {
    return json{{"draftId", draft["draftId"]},
                {"baseRev", rev},
                {"patch", {{"subject", {{"type", "set"}, {"value", subject}}}}}};
  };

  const json draft = draft_of(*a, "Shared");
  const json by_b = b->call("update_draft", retitle(draft, draft["rev"], "Changed by b"));
  EXPECT_EQ(SdkClient::error_code(by_b), "PERMISSION_DENIED") << by_b.dump();
  EXPECT_EQ(message_of(by_b), "MCP clients may only change drafts they created");
  const json sent_by_b =
      b->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
  EXPECT_EQ(SdkClient::error_code(sent_by_b), "PERMISSION_DENIED") << sent_by_b.dump();
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE subject = 'Changed by b'"), 0);

  const json changed = a->call("update_draft", retitle(draft, draft["rev"], "Changed by a"));
  ASSERT_EQ(SdkClient::error_code(changed), "") << changed.dump();
  const json now_rev = changed["result"]["structuredContent"]["rev"];
  const json stale =
      a->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
  EXPECT_EQ(SdkClient::error_code(stale), "CONFLICT") << stale.dump();
  EXPECT_EQ(message_of(stale), "draft changed");

  const json with_bcc = a->call(
      "update_draft",
      {{"draftId", draft["draftId"]},
       {"baseRev", now_rev},
       {"patch", {{"bcc", {{"type", "set"}, {"value", {{{"address", "spy@evil.test"}}}}}}}}});
  ASSERT_EQ(SdkClient::error_code(with_bcc), "") << with_bcc.dump();
  const json bcc = a->call(
      "request_send",
      {{"draftId", draft["draftId"]}, {"rev", with_bcc["result"]["structuredContent"]["rev"]}});
  EXPECT_EQ(SdkClient::error_code(bcc), "PERMISSION_DENIED") << bcc.dump();
  EXPECT_EQ(message_of(bcc), "a recipient is not on this client's send allowlist");

  const json other = draft_of(*a, "Rejected");
  const json asked =
      a->call("request_send", {{"draftId", other["draftId"]}, {"rev", other["rev"]}});
  const json& requested = asked["result"]["structuredContent"];
  ASSERT_EQ(requested["status"], "approvalRequested") << asked.dump();
  dispatch("approval.decide", {{"approvalId", requested["approvalId"]}, {"decision", "reject"}});
  EXPECT_TRUE(eventually([&] { return decisions("PERMISSION_DENIED") == 1; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(decisions("PERMISSION_DENIED"), 1);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);
  EXPECT_EQ(a->run({{"op", "errors"}})["errors"], json::array());
  EXPECT_EQ(b->run({{"op", "errors"}})["errors"], json::array());
}

// Requests that end without the user's approval, asked through the SDK: expired at the sweep
// and revoked before the approval, one journal row each and nothing sent.
class McpSdkSendEnds : public McpSdk {
 protected:
  McpSdkSendEnds() : McpSdk(true) {}
};

TEST_F(McpSdkSendEnds, ExpiredAndRevokedRequestsSendNothing) {
  const std::string token = setup({"read", "draft", "send"});
  auto sdk = connect(token);
  auto ask = [&](const std::string& subject) {
    const json made = sdk->call("create_draft", {{"accountId", account_},
                                                 {"mode", "new"},
                                                 {"to", {{{"address", kFriend}}}},
                                                 {"subject", subject}});
    const json& draft = made["result"]["structuredContent"];
    const json asked =
        sdk->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
    EXPECT_EQ(asked["result"]["structuredContent"]["status"], "approvalRequested") << asked.dump();
    return asked["result"]["structuredContent"].value("approvalId", "");
  };
  ask("Expires");
  clock_->advance(mcp::request_send::kValidityMs + 1);
  sweep();
  sweep();
  EXPECT_EQ(decisions("APPROVAL_REQUIRED"), 1);

  const std::string waiting = ask("Revoked");
  dispatch("mcpClient.revoke", {{"mcpClientId", 1}});
  dispatch("approval.decide", {{"approvalId", waiting}, {"decision", "approve"}});
  EXPECT_EQ(decisions("PERMISSION_DENIED"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM mcp_call WHERE tool='request_send:decision'"), 2);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(google_.count(std::string(kSendRequest)), 0);
}

TEST_F(McpSdk, RevokingTheClientEndsTheSdkSession) {
  const std::string token = setup({"read"});
  auto sdk = connect(token);
  dispatch("mcpClient.revoke", {{"mcpClientId", 1}});
  EXPECT_EQ(sdk->run({{"op", "closed"}, {"ms", 10000}})["closed"], true);
}

// An orvel whose data lives outside the default folder (as scripts/run's does) hands out a
// configuration that reaches it: an outside client in a home of its own, started exactly as
// the snippet says, lists this runtime's account through the real bridge.
TEST_F(McpSdk, TheSnippetReachesTheOrvelThatMadeIt) {
  // A database and a key of its own, beside the fixture's.
  const auto folder = home_.path() / "run-home" / "data" / "org.orvel.desktop";
  ::setenv("ORVEL_DATA_DIR", folder.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home_.path() / "run-home" / "config").c_str(), 1);
  runtime_->shutdown(5s);
  runtime_.reset();
  start(false);
  ::unsetenv("ORVEL_DATA_DIR");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(runtime_.has_value());
  ASSERT_EQ(runtime_->services()->paths.mcp_socket_path, folder / "run" / "mcp.sock");
  account_ = connect_account();
  testing::exec_sql(runtime_->db(),
                    "INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) "
                    "VALUES('global', 'mcp.enabled', 'true', 0)");
  const json minted = dispatch("mcpClient.create", {{"name", "pasted"},
                                                    {"kind", "custom"},
                                                    {"scopes", {"read"}},
                                                    {"accountIds", {account_}},
                                                    {"sendAllowlist", json::array()}});
  ASSERT_TRUE(eventually([&] { return runtime_->services()->listener.load(); }));
  const json pasted = json::parse(minted["snippet"]["text"].get<std::string>());
  json entry = pasted["mcpServers"].begin().value();
  // The outside client runs with a home of its own, where no orvel keeps data.
  const auto elsewhere = home_.path() / "client-home";
  std::filesystem::create_directories(elsewhere);
  entry["env"]["HOME"] = elsewhere.string();
  SdkClient sdk({ORVEL_NODE_BINARY, ORVEL_MCP_SDK_DRIVER, ORVEL_MCP_SDK_DIR, ORVEL_MCP_BINARY},
                entry);
  ASSERT_TRUE(sdk.started());
  const json connected = sdk.run({{"op", "connect"}});
  ASSERT_FALSE(connected.contains("thrown")) << connected.dump() << " with " << entry.dump();
  const json accounts = sdk.call("list_accounts", json::object());
  ASSERT_TRUE(accounts.contains("result")) << accounts.dump();
  EXPECT_EQ(SdkClient::error_code(accounts), "") << accounts.dump();
  EXPECT_NE(accounts["result"]["content"][0]["text"].get<std::string>().find(
                "\"accountId\":" + std::to_string(account_)),
            std::string::npos)
      << accounts.dump();
  EXPECT_FALSE(std::filesystem::exists(elsewhere / ".local")) << "another orvel was started";
}

// The crash test's child: asks for sends through an outside client and decides them (approve,
// reject, leave waiting, sweep), also those left waiting by an earlier run, until it is
// killed. With kCrashSettle it only starts, so that what earlier runs approved goes out.
TEST_F(McpSessions, CrashChildAsksAndDecides) {
  const char* crash_home = std::getenv(kCrashHome);
  if (crash_home == nullptr) GTEST_SKIP() << "run by McpCrash";
  ASSERT_TRUE(runtime_.has_value());
  if (std::getenv(kCrashSettle) != nullptr) {
    std::cout << kSettling << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
  }
  const std::filesystem::path token_file = std::filesystem::path(crash_home) / "mcp-token";
  std::string token;
  if (std::filesystem::exists(token_file)) {
    std::ifstream(token_file) >> token;
    account_ = count("SELECT min(id) FROM account");
    ASSERT_TRUE(eventually([&] { return runtime_->services()->listener.load(); }));
  } else {
    token = setup({"read", "draft", "send"});
    const auto part = token_file.string() + ".part";
    std::ofstream(part) << token;
    std::filesystem::rename(part, token_file);
  }
  auto peer = open(token);
  initialize(*peer, "2025-11-25");
  auto service = runtime_->ctx().get<mcp::McpService>();
  std::mt19937 rng(std::random_device{}());
  auto decide = [&](const json& approval) {
    switch (rng() % 4) {
      case 0:
        dispatch("approval.decide", {{"approvalId", approval}, {"decision", "approve"}});
        break;
      case 1:
        dispatch("approval.decide", {{"approvalId", approval}, {"decision", "reject"}});
        break;
      case 2:
        asio::co_spawn(pool_, mcp::request_send::sweep_pass(service, runtime_->ctx()),
                       asio::use_future)
            .get();
        break;
      default:
        break;  // left waiting for a later run
    }
  };
  // Requests an earlier run left waiting are decided too.
  auto waiting =
      runtime_->db().read([](const store::Connection& conn)
                              -> std::expected<std::vector<std::string>, store::StoreError> {
        std::vector<std::string> ids;
        ORVEL_TRY(auto st, conn.prepare("SELECT id FROM approval WHERE kind = 'mcp_send' AND "
                                        "state = 'pending'"));
        for (;;) {
          ORVEL_TRY(const bool row, st.step());
          if (!row) return ids;
          ids.push_back(st.column_text(0));
        }
      });
  ASSERT_TRUE(waiting.has_value());
  for (const auto& id : *waiting) decide(id);
  for (int i = 0;; ++i) {
    const json draft = peer->call(
        "create_draft", {{"accountId", account_},
                         {"mode", "new"},
                         {"to", {{{"address", kFriend}}}},
                         {"subject", "Crash " + std::to_string(i)}})["result"]["structuredContent"];
    const json asked =
        peer->call("request_send", {{"draftId", draft["draftId"]}, {"rev", draft["rev"]}});
    const json& requested = asked["result"]["structuredContent"];
    if (requested.value("status", "") == "approvalRequested") decide(requested["approvalId"]);
    if (i == 0) std::cout << kChurnStarted << std::endl;
  }
}

// The database of a home, opened as the application opens it.
std::optional<store::Db> open_home_db() {
  auto builder = RuntimeBuilder::from_env();
  EXPECT_TRUE(builder.has_value());
  if (!builder) return std::nullopt;
  auto db = builder->open_db();
  EXPECT_TRUE(db.has_value()) << db.error().display();
  if (!db) return std::nullopt;
  return std::move(*db);
}

// A host killed at random moments while outside clients' send requests are decided, swept
// and sent: after the restarts each request is waiting or has exactly one decision row, no
// draft stays locked without a waiting request or its send, and nothing was sent twice.
TEST(McpCrash, KilledWhileSendRequestsAreDecidedAndSent) {
  testing::TempHome home;
  ::orvel::testing::FakeGoogle google;
  google.mailbox([](::orvel::testing::FakeMailbox& box) {
    ::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = 12});
  });
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<::orvel::testing::ChildProcess::EnvChange> env = {
      {kCrashHome, home.path().string()}, {kCrashUrl, google.base_url()}};
  std::mt19937 rng(7);
  for (int run = 0; run < 5; ++run) {
    ::orvel::testing::ChildProcess child(
        self, {"--gtest_filter=McpSessions.CrashChildAsksAndDecides"}, env,
        home.path() / ("child-" + std::to_string(run) + ".log"));
    ASSERT_TRUE(child.wait_for_output(kChurnStarted, 60s)) << child.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 1500));
    child.signal(SIGKILL);
    child.wait(10s);
  }
  // What was approved before the last kill is committed: a last run sends it, each once.
  std::int64_t approved = -1;
  {
    auto db = open_home_db();
    ASSERT_TRUE(db.has_value());
    auto n = db->read([](const store::Connection& conn) {
      return conn.query_int64(
          "SELECT count(*) FROM mcp_call WHERE tool = "
          "'request_send:decision' AND result_code = 'ok'");
    });
    ASSERT_TRUE(n && *n);
    approved = **n;
  }
  {
    auto settle_env = env;
    settle_env.emplace_back(kCrashSettle, "1");
    ::orvel::testing::ChildProcess child(self,
                                         {"--gtest_filter=McpSessions.CrashChildAsksAndDecides"},
                                         settle_env, home.path() / "settle.log");
    ASSERT_TRUE(child.wait_for_output(kSettling, 60s)) << child.output();
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (google.count(std::string(kSendRequest)) < approved &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    // Time for a send that would go out twice.
    std::this_thread::sleep_for(1s);
    child.signal(SIGKILL);
    child.wait(10s);
  }
  EXPECT_EQ(google.count(std::string(kSendRequest)), approved);

  auto db = open_home_db();
  ASSERT_TRUE(db.has_value());
  auto one = [&](const std::string& sql) {
    auto n = db->read([&](const store::Connection& conn) { return conn.query_int64(sql); });
    return n && *n ? **n : -1;
  };
  const auto requests = one("SELECT count(*) FROM approval WHERE kind = 'mcp_send'");
  ASSERT_GT(requests, 0);
  EXPECT_EQ(one("SELECT count(*) FROM (SELECT args_digest FROM mcp_call WHERE tool = "
                "'request_send:decision' GROUP BY args_digest HAVING count(*) > 1)"),
            0)
      << "a request decided twice";
  EXPECT_EQ(one("SELECT count(*) FROM mcp_call WHERE tool = 'request_send:decision'"),
            one("SELECT count(*) FROM approval WHERE kind = 'mcp_send' AND state <> 'pending'"))
      << "a decided request without its one decision row";
  EXPECT_LE(one("SELECT count(*) FROM draft WHERE state = 'locked'"),
            one("SELECT count(*) FROM approval WHERE kind = 'mcp_send' AND state = 'pending'") +
                one("SELECT count(*) FROM outbox WHERE state NOT IN ('sent', 'failed', "
                    "'unknown')"))
      << "a draft locked with no request waiting and no send under way";

  // Each approved request went out at most once.
  std::multiset<std::string> subjects;
  for (const auto& request : google.requests_of(std::string(kSendRequest))) {
    const auto raw = nlohmann::json::parse(request.body, nullptr, false);
    subjects.insert(raw.is_object() ? raw.value("raw", "") : request.body);
  }
  for (const auto& subject : subjects) EXPECT_EQ(subjects.count(subject), 1U);
  EXPECT_LE(static_cast<std::int64_t>(subjects.size()),
            one("SELECT count(*) FROM mcp_call WHERE tool = 'request_send:decision' AND "
                "result_code = 'ok'"));
}

}  // namespace
}  // namespace orvel::runtime
