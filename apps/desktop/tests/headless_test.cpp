// The orvel program run headless, as scripts/run runs it: a stop request ends it in every
// phase, the sign-in against a server that never answers included; a command that could not
// do what it was asked exits non-zero and says why; and a small first sync against the fake
// Google server reports its phases within their own totals, headers and bodies apart, and
// its end with the mailbox's size; one killed while its background fetches were half done
// has them finished by a later start before it says they are done. A damaged database is said
// once, and the run after comes up read-only; a copy put back over a sound one says so; with no
// copy, a clean resync into a new database rebuilds the mailbox from the server. scripts/run
// passes a signal sent to it alone on to the program and stops the fake server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_home.h"
#include "orvel/store/baseline.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"
#include "orvel/testing/page_damage.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::ChildProcess;
using ::orvel::testing::FakeMailbox;
namespace fs = std::filesystem;

// Only keeps a hung program from hanging the suite; no case needs anywhere near as long.
constexpr auto kHangGuard = 90s;

// A loopback port that takes connections into its backlog and never answers them.
class SilentServer {
 public:
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* raw = reinterpret_cast<sockaddr*>(&address);  // NOLINT(*-reinterpret-cast): socket API
    EXPECT_EQ(::bind(fd_, raw, length), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    EXPECT_EQ(::getsockname(fd_, raw, &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// A loopback origin where nothing listens: connections are refused.
std::string refusing_origin() {
  const SilentServer closed;
  return closed.origin();
}

TEST(HeadlessStop, AStopRequestEndsASignInTheServerNeverAnswers) {
  struct Case {
    std::vector<std::string> args;
    int signal;
    int status;  // stopped while running: 0; `--connect` stopped before it connected: 1
  };
  const std::vector<Case> cases = {
      {{}, SIGINT, 0},
      {{}, SIGTERM, 0},
      {{"--connect"}, SIGINT, 1},
  };
  const SilentServer silent;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " signal " + std::to_string(c.signal));
    const HeadlessHome home;
    auto app = home.run(c.args, silent.origin(), home.client_file(), "app.log");
    ASSERT_TRUE(app.started());
    ASSERT_TRUE(app.wait_for_output("waitingForConsent", kHangGuard)) << app.output();
    app.signal(c.signal);
    EXPECT_EQ(app.wait(kHangGuard), c.status) << app.output();
    EXPECT_THAT(app.output(), ::testing::Not(::testing::HasSubstr("sign-in failed")));
  }
}

// The code exchange is a request that a stop cannot cut short: the program stops the runtime
// within its deadline all the same, and ends.
TEST(HeadlessStop, AStopRequestEndsASignInStuckInTheCodeExchange) {
  ::orvel::testing::FakeGoogle google;
  google.fail("POST /token", {.status = 500, .hang = 20s});
  const HeadlessHome home;
  auto app = home.run({}, google.base_url(), home.client_file(), "app.log");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_for_output("exchanging", kHangGuard)) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(kHangGuard), 0) << app.output();
  EXPECT_THAT(app.output(), ::testing::HasSubstr("orvel stopped"));
  EXPECT_THAT(app.output(), ::testing::Not(::testing::HasSubstr("sign-in failed")));
}

TEST(HeadlessExit, AFailedCommandExitsNonZeroWithItsReason) {
  ::orvel::testing::FakeGoogle google;
  ::orvel::testing::FakeGoogle denying;
  denying.oauth([](::orvel::testing::FakeOAuth& oauth) { oauth.consent_error = "access_denied"; });
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string origin;
    std::string client;  // "good", "missing", "folder" or the file's text
    int status;
    std::string says;
    std::string pace = "none";
    std::vector<AppHome::EnvChange> env = {};
  };
  const std::vector<Case> cases = {
      {"unreadable client file", {}, google.base_url(), "missing", 1, "cannot be read"},
      {"unreadable client file, connect only",
       {"--connect"},
       google.base_url(),
       "missing",
       1,
       "cannot be read"},
      // A folder in the file's place opens but does not read: not an empty client file.
      {"client file that does not read", {}, google.base_url(), "folder", 1, "cannot be read"},
      {"client file that does not read, connect only",
       {"--connect"},
       google.base_url(),
       "folder",
       1,
       "cannot be read"},
      {"client file that is no client",
       {},
       google.base_url(),
       "{\"web\": 7}",
       1,
       "client not stored"},
      {"consent page that cannot be reached",
       {},
       refusing_origin(),
       "good",
       1,
       "sign-in failed: the consent page did not load: the server could not be reached"},
      {"consent refused", {"--connect"}, denying.base_url(), "good", 1, "sign-in failed"},
      {"unknown argument", {"--frobnicate"}, google.base_url(), "good", 2, "unknown argument"},
      {"unknown pace", {}, google.base_url(), "good", 2, "ORVEL_GOOGLE_PACE", "fast"},
      {"connected", {"--connect"}, google.base_url(), "good", 0, "access token ready"},
      // The folders it cannot use are named with the variable that names them.
      {"relative home",
       {},
       google.base_url(),
       "good",
       1,
       "orvel: runtime not started: paths: path must be absolute (HOME is \"run/home\")",
       "none",
       {{"HOME", "run/home"}}},
      {"relative data folder",
       {"--connect"},
       google.base_url(),
       "good",
       1,
       "orvel: runtime not started: paths: path must be absolute (ORVEL_DATA_DIR is \"data\")",
       "none",
       {{"ORVEL_DATA_DIR", "data"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadlessHome home;
    fs::path client = home.client_file();
    if (c.client == "missing") {
      client = client.parent_path() / "absent.json";
    } else if (c.client == "folder") {
      client = client.parent_path() / "folder.json";
      fs::create_directories(client);
    } else if (c.client != "good") {
      client = home.file("bad.json", c.client);
    }
    auto app = home.run(c.args, c.origin, client, "app.log", c.pace, c.env);
    ASSERT_TRUE(app.started());
    EXPECT_EQ(app.wait(kHangGuard), c.status) << app.output();
    EXPECT_THAT(app.output(), ::testing::HasSubstr(c.says));
  }
}

// A database emptied behind the program's back while its key remains is not replaced by a
// new one without a word: the start is refused and names the choices; asked for a fresh
// start, the program makes a new database and goes on.
TEST(HeadlessExit, AnEmptiedDatabaseIsRefusedUnlessAFreshStartIsAsked) {
  ::orvel::testing::FakeGoogle google;
  const HeadlessHome home;
  const fs::path client = home.client_file();
  auto first = home.run({"--connect"}, google.base_url(), client, "first.log");
  ASSERT_TRUE(first.started());
  ASSERT_EQ(first.wait(kHangGuard), 0) << first.output();

  const std::optional<fs::path> db = home.database();
  ASSERT_TRUE(db.has_value());
  fs::resize_file(*db, 0);
  fs::remove(db->string() + "-wal");
  fs::remove(db->string() + "-shm");

  auto refused = home.run({"--connect"}, google.base_url(), client, "refused.log");
  ASSERT_TRUE(refused.started());
  EXPECT_EQ(refused.wait(kHangGuard), 1) << refused.output();
  EXPECT_THAT(refused.output(), ::testing::HasSubstr("--fresh-start"));
  EXPECT_EQ(fs::file_size(*db), 0U) << "the emptied file is left as it was";

  auto fresh = home.run({"--connect", "--fresh-start"}, google.base_url(), client, "fresh.log");
  ASSERT_TRUE(fresh.started());
  EXPECT_EQ(fresh.wait(kHangGuard), 0) << fresh.output();
  EXPECT_THAT(fresh.output(), ::testing::HasSubstr("access token ready"));
  EXPECT_GT(fs::file_size(*db), 0U);
}

// One "sync account ..." line, read back.
struct ProgressLine {
  std::string phase;
  std::optional<std::int64_t> done;
  std::optional<std::int64_t> total;
  std::int64_t headers = 0;
  std::int64_t listed = 0;
  std::int64_t bodies = 0;
};

std::vector<ProgressLine> progress_lines(const std::string& output) {
  static const std::regex kLine(
      R"(^sync account 1: ([a-z_]+)(?: (\d+) / (\d+))? \([^)]*\); headers (\d+) / (\d+), bodies (\d+))");
  std::vector<ProgressLine> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, kLine)) continue;
    ProgressLine one;
    one.phase = m[1];
    if (m[2].matched) one.done = std::stoll(m[2]);
    if (m[3].matched) one.total = std::stoll(m[3]);
    one.headers = std::stoll(m[4]);
    one.listed = std::stoll(m[5]);
    one.bodies = std::stoll(m[6]);
    out.push_back(one);
  }
  return out;
}

TEST(HeadlessProgress, AFirstSyncReportsEachPhaseWithinItsTotalAndItsEnd) {
  constexpr std::size_t kMessages = 150;
  ::orvel::testing::FakeGoogle google;
  ::orvel::testing::GeneratedMailbox made;
  google.mailbox([&](::orvel::testing::FakeMailbox& box) {
    made = ::orvel::testing::generate_mailbox(box, {.seed = 3, .messages = kMessages});
  });
  const auto inbox = static_cast<std::int64_t>(made.label_counts["INBOX"]);
  ASSERT_GT(inbox, 0);

  const HeadlessHome home;
  auto app = home.run({}, google.base_url(), home.client_file(), "app.log");
  ASSERT_TRUE(app.started());
  ASSERT_TRUE(app.wait_for_output("first sync complete", kHangGuard)) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(kHangGuard), 0);
  const std::string output = app.output();

  // Each line: the phase's count within its own total, which is within the mailbox; the
  // headers within the listed messages and the bodies within the headers.
  const auto lines = progress_lines(output);
  ASSERT_FALSE(lines.empty()) << output;
  const std::vector<std::string> order = {"profile",   "ids",    "metadata",
                                          "sent_scan", "bodies", "steady"};
  std::size_t reached = 0;
  const auto size = static_cast<std::int64_t>(kMessages);
  for (const ProgressLine& line : lines) {
    SCOPED_TRACE(line.phase);
    const auto at = std::find(order.begin(), order.end(), line.phase);
    ASSERT_NE(at, order.end()) << output;
    const auto index = static_cast<std::size_t>(at - order.begin());
    EXPECT_GE(index, reached) << "phases go forward:\n" << output;
    reached = std::max(reached, index);
    EXPECT_EQ(line.done.has_value(), line.total.has_value());
    if (line.done) {
      EXPECT_LE(*line.done, *line.total) << output;
      EXPECT_LE(*line.total, size) << output;
    }
    EXPECT_LE(line.listed, size);
    EXPECT_LE(line.headers, line.listed);
    EXPECT_LE(line.bodies, line.headers);
  }
  // The last line is the steady one: every message with its headers, the recent Inbox mail
  // (all of this mailbox is recent) with its body; steady passes may fetch more bodies.
  const ProgressLine& last = lines.back();
  EXPECT_EQ(last.phase, "steady");
  EXPECT_EQ(last.headers, size);
  EXPECT_GE(last.bodies, inbox);

  const std::regex complete(R"(first sync complete: (\d+) messages, (\d+) threads in \S+ \S+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, complete)) << output;
  EXPECT_EQ(std::stoull(m[1]), kMessages);
  EXPECT_EQ(std::stoull(m[2]), made.threads);
  const auto said = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(said("first sync complete"), 1u);
}

// A run that resumes an account calls it up to date only once a pass of its own has reached
// the server: while every pass fails, the line says it is behind and what it waits to retry
// after, the moment the failure comes, and nothing calls it up to date.
TEST(HeadlessProgress, AResumedAccountIsNotUpToDateWhileItsPassesFail) {
  ::orvel::testing::FakeGoogle google;
  google.mailbox([&](::orvel::testing::FakeMailbox& box) {
    (void)::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = 20});
  });
  const HeadlessHome home;
  {
    auto first = home.run({}, google.base_url(), home.client_file(), "first.log");
    ASSERT_TRUE(first.wait_for_output("first sync complete", kHangGuard)) << first.output();
    first.signal(SIGTERM);
    ASSERT_EQ(first.wait(kHangGuard), 0) << first.output();
  }
  google.fail("GET /gmail/v1/users/me/history", {.status = 503}, 1000);
  auto again = home.run({}, google.base_url(), home.client_file(), "again.log");
  ASSERT_TRUE(again.wait_for_output("; waiting to retry after ", kHangGuard)) << again.output();
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(kHangGuard), 0) << again.output();
  const std::string output = again.output();
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("account 1 up to date")));
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("(up to date)")));
  EXPECT_THAT(output, ::testing::HasSubstr("sync account 1: steady (behind); headers "));
}

// A page of a synced database overwritten with 8 bytes: the next run says once that the
// database is damaged and how to go on, in the status's words, and after that no line says
// that the account is up to date. Asked to put a copy back with none there, it refuses.
TEST(HeadlessDamage, ADamagedDatabaseIsSaidOnceAndAResyncWithNoCopyRebuildsItFromTheServer) {
  ::orvel::testing::FakeGoogle google;
  google.mailbox([&](::orvel::testing::FakeMailbox& box) {
    ::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = 300});
  });
  const HeadlessHome home;
  auto first = home.run({}, google.base_url(), home.client_file(), "first.log");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(first.wait_for_output("first sync complete", kHangGuard)) << first.output();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(kHangGuard), 0) << first.output();

  const std::optional<fs::path> db = home.database();
  ASSERT_TRUE(db.has_value());
  ::orvel::testing::overwrite_page_at(*db, 70);

  const std::string said = "orvel's database is damaged";
  auto again = home.run({}, google.base_url(), home.client_file(), "again.log");
  ASSERT_TRUE(again.started());
  ASSERT_TRUE(again.wait_for_output(said, kHangGuard)) << again.output();
  // Two more looks of the printer, at least.
  std::this_thread::sleep_for(1s);
  again.signal(SIGTERM);
  const std::optional<int> status = again.wait(kHangGuard);
  const std::string output = again.output();
  // Stopped while it read on, or refused at once when the start itself reads the page.
  EXPECT_TRUE(status == 0 || (status == 1 && output.find("startup: " + said) != std::string::npos))
      << output;
  const auto at = output.find(said);
  EXPECT_EQ(output.find(said, at + 1), std::string::npos) << "said once:\n" << output;
  EXPECT_THAT(output.substr(at), ::testing::HasSubstr("--restore-copy"));
  EXPECT_THAT(output.substr(at), ::testing::HasSubstr("--clean-resync"));
  EXPECT_EQ(output.find("up to date", at), std::string::npos) << output;
  // Nor before it: the first look at the whole file comes before anything is called current.
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("up to date"))) << output;
  EXPECT_THAT(output, ::testing::Not(::testing::HasSubstr("background fetches done"))) << output;

  // The run after knows it from its first moment: it comes up read-only and says it again,
  // rather than refuse to start over its own start-up writes.
  if (status == 0) {
    auto next = home.run({}, google.base_url(), home.client_file(), "next.log");
    ASSERT_TRUE(next.started());
    ASSERT_TRUE(next.wait_for_output(said, kHangGuard)) << next.output();
    std::this_thread::sleep_for(1s);
    next.signal(SIGTERM);
    EXPECT_EQ(next.wait(kHangGuard), 0) << next.output();
    const std::string later = next.output();
    EXPECT_THAT(later, ::testing::HasSubstr("orvel running (headless)"));
    EXPECT_THAT(later, ::testing::Not(::testing::HasSubstr("runtime not started")));
    EXPECT_EQ(later.find("up to date", later.find(said)), std::string::npos) << later;
  }

  auto restore = home.run({"--restore-copy"}, google.base_url(), home.client_file(), "r.log");
  ASSERT_TRUE(restore.started());
  EXPECT_EQ(restore.wait(kHangGuard), 1) << restore.output();
  EXPECT_THAT(restore.output(), ::testing::HasSubstr("no copy to restore"));
  EXPECT_THAT(restore.output(), ::testing::HasSubstr("--clean-resync"));

  // The way out with no copy: the damaged file is set aside, the account is kept in a new
  // database without a new sign-in, and the whole mailbox comes down again.
  auto resync = home.run({"--clean-resync"}, google.base_url(), home.client_file(), "c.log");
  // A first sync again, not a resumed one: the carried mail was cleared.
  ASSERT_TRUE(resync.wait_for_output("first sync complete: 300 messages", kHangGuard))
      << resync.output();
  resync.signal(SIGTERM);
  EXPECT_EQ(resync.wait(kHangGuard), 0) << resync.output();
  const std::string rebuilt = resync.output();
  EXPECT_THAT(rebuilt, ::testing::Not(::testing::HasSubstr("sign-in:"))) << rebuilt;
  EXPECT_THAT(rebuilt, ::testing::Not(::testing::HasSubstr(said))) << rebuilt;
  EXPECT_THAT(rebuilt, ::testing::HasSubstr("and the mail syncs again from Gmail")) << rebuilt;
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(db->parent_path() / "set-aside")) {
    aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("damaged-db-"));
  EXPECT_TRUE(fs::exists(aside[0] / "orvel.db"));
  EXPECT_THAT(rebuilt,
              ::testing::HasSubstr("damaged database is kept untouched in " + aside[0].string()));
}

// A copy put back over a database nothing found damaged: the terminal says which copy and
// that the file it replaced was not known to be damaged, and the folder that keeps it says
// "replaced", not "damaged"; the run goes on over the copy.
TEST(HeadlessDamage, ACopyPutBackOverASoundDatabaseSaysItReplacedIt) {
  ::orvel::testing::FakeGoogle google;
  google.mailbox([&](::orvel::testing::FakeMailbox& box) {
    ::orvel::testing::generate_mailbox(box, {.seed = 7, .messages = 20});
  });
  const HeadlessHome home;
  auto first = home.run({}, google.base_url(), home.client_file(), "first.log");
  ASSERT_TRUE(first.wait_for_output("first sync complete", kHangGuard)) << first.output();
  first.signal(SIGTERM);
  ASSERT_EQ(first.wait(kHangGuard), 0) << first.output();

  const std::optional<fs::path> db = home.database();
  ASSERT_TRUE(db.has_value());
  // A copy as an upgrade would have made it: the stopped run's file, of this schema.
  const auto version =
      ::orvel::store::baseline::latest_version(::orvel::store::baseline::builtin_migrations());
  const fs::path copy = db->parent_path() / "backups" /
                        ("pre-migration-v" + std::to_string(version) + "-v" +
                         std::to_string(version) + "-1700000000000.db");
  fs::create_directories(copy.parent_path());
  fs::copy_file(*db, copy);

  auto restore = home.run({"--restore-copy"}, google.base_url(), home.client_file(), "r.log");
  ASSERT_TRUE(restore.wait_for_output("orvel running (headless)", kHangGuard)) << restore.output();
  restore.signal(SIGTERM);
  EXPECT_EQ(restore.wait(kHangGuard), 0) << restore.output();
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(db->parent_path() / "set-aside")) {
    aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_THAT(aside[0].filename().string(), ::testing::StartsWith("replaced-db-"));
  EXPECT_THAT(restore.output(),
              ::testing::AllOf(::testing::HasSubstr(copy.string() + ") was put back"),
                               ::testing::HasSubstr("not known to be damaged"),
                               ::testing::HasSubstr(aside[0].string())));
}

// Whether anything takes connections at the loopback origin "http://127.0.0.1:<port>".
bool answers(const std::string& origin) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))));
  auto* raw = reinterpret_cast<sockaddr*>(&address);  // NOLINT(*-reinterpret-cast): socket API
  const bool connected = ::connect(fd, raw, sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

// A supervisor or `kill <pid>` signals the script alone, not its process group: the script
// passes the signal on, the program stops cleanly and the fake server stops with it.
TEST(RunScript, ASignalToTheScriptAloneStopsTheProgramAndTheFakeServer) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const ::orvel::testing::TempDir home;
    ChildProcess script("/bin/bash", {ORVEL_RUN_SCRIPT},
                        {{"ORVEL_RUN_BIN", ORVEL_BIN_DIR},
                         {"ORVEL_RUN_HOME", (home.path() / "run").string()},
                         {"ORVEL_FAKE_MESSAGES", "40"},
                         {"ORVEL_GOOGLE_PACE", std::nullopt}},
                        home.path() / "run.log");
    ASSERT_TRUE(script.started());
    ASSERT_TRUE(script.wait_for_output("first sync complete", kHangGuard)) << script.output();
    const std::string output = script.output();
    static const std::regex kOrigin(R"(fake Google server at (http://127\.0\.0\.1:\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(output, m, kOrigin)) << output;
    const std::string origin = m[1];
    EXPECT_TRUE(answers(origin));
    script.signal(signal);
    EXPECT_EQ(script.wait(kHangGuard), 0) << script.output();
    EXPECT_THAT(script.output(), ::testing::HasSubstr("orvel stopped (0 service(s) timed out"));
    EXPECT_FALSE(answers(origin)) << "the fake server still runs";
  }
}

// The folders a person names relative to where they run the script (the README's own
// examples do) are taken from there: the program runs, keeps its data under that home and
// syncs the mail files of that folder.
TEST(RunScript, RelativeFoldersAreTakenFromTheFolderItRunsIn) {
  const ::orvel::testing::TempDir dir;
  fs::create_symlink(ORVEL_BIN_DIR, dir.path() / "bin");
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", std::gmtime(&now));
  fs::create_directories(dir.path() / "mail");
  for (int i = 1; i <= 3; ++i) {
    std::ofstream(dir.path() / "mail" / (std::to_string(i) + ".eml"), std::ios::binary)
        << "From: ann@example.org\r\nTo: me@example.org\r\nSubject: Note " << i
        << "\r\nDate: " << date << "\r\nMessage-ID: <" << i << "@example.org>\r\n\r\nHello.\r\n";
  }
  ChildProcess script(
      "/bin/bash",
      {"-c", "cd \"$1\" && exec /bin/bash \"$2\"", "run", dir.path().string(), ORVEL_RUN_SCRIPT},
      {{"ORVEL_RUN_BIN", "bin"},
       {"ORVEL_RUN_HOME", "homes/one"},
       {"ORVEL_FAKE_MAILDIR", "mail"},
       {"ORVEL_FAKE_OWNER", std::nullopt},
       {"ORVEL_GOOGLE_PACE", std::nullopt}},
      dir.path() / "run.log");
  ASSERT_TRUE(script.started());
  ASSERT_TRUE(script.wait_for_output("first sync complete", kHangGuard)) << script.output();
  const fs::path home = dir.path() / "homes" / "one";
  EXPECT_THAT(script.output(), ::testing::HasSubstr("; home folder " + home.string() + "\n"));
  EXPECT_THAT(script.output(), ::testing::HasSubstr("first sync complete: 3 messages"));
  EXPECT_TRUE(fs::exists(home / "data" / "org.orvel.desktop" / "orvel.db")) << script.output();
  script.signal(SIGTERM);
  EXPECT_EQ(script.wait(kHangGuard), 0) << script.output();
}

// A first sync killed while its background fetches were half done, and started again in the
// same home: what the killed run left to do is done by a later start, and the last line,
// "background fetches done", comes only once nothing recorded is left.
constexpr const char* kThreadGet = "GET /gmail/v1/users/me/threads/";
constexpr std::int64_t kResumeDayMs = 86'400'000;

// The message count of the run's "background fetches done" line; -1 without one.
long background_done_count(const std::string& output) {
  const std::regex line(R"(background fetches done \([^)]*\): (\d+) messages)");
  std::smatch m;
  if (!std::regex_search(output, m, line)) return -1;
  return std::stol(m[1]);
}

// Listings of the Sent scan the server answered so far.
int sent_listings(const ::orvel::testing::FakeGoogle& google) {
  int n = 0;
  for (const auto& request : google.requests_of("GET /gmail/v1/users/me/messages")) {
    const auto q = request.query.find("q");
    if (request.path == "/gmail/v1/users/me/messages" && q != request.query.end() &&
        q->second.starts_with("in:sent")) {
      ++n;
    }
  }
  return n;
}

// Old conversations beyond a new account's sync depth, each with one starred message: the
// starred refresh stubs the starred ones in one write, then asks for each thread and stubs the
// rest. The first run is killed while it asks for the first thread; the next run fails at the
// threads for now; the one after completes them.
TEST(HeadlessResume, StarredConversationsAKillCutShortAreCompletedBeforeTheBackgroundIsDone) {
  constexpr std::size_t kRecent = 30;
  constexpr int kOldThreads = 3;
  constexpr int kPerThread = 3;
  ::orvel::testing::FakeGoogle google;
  google.mailbox([&](FakeMailbox& box) {
    ::orvel::testing::generate_mailbox(box, {.seed = 4, .messages = kRecent});
    const std::int64_t old = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             900 * kResumeDayMs;
    for (int t = 0; t < kOldThreads; ++t) {
      for (int m = 0; m < kPerThread; ++m) {
        const std::string id = "old" + std::to_string(t) + std::to_string(m);
        box.add_message(
            {.id = id,
             .thread_id = "oldthread" + std::to_string(t),
             .label_ids = m == 0 ? std::vector<std::string>{"STARRED"} : std::vector<std::string>{},
             .raw = FakeMailbox::make_raw({{"From", "Ann <ann@example.com>"},
                                           {"To", "me@example.com"},
                                           {"Subject", "Old " + id},
                                           {"Message-ID", "<" + id + "@example.com>"}}),
             .internal_date = old + t * kResumeDayMs + m});
      }
    }
  });
  const long everything = static_cast<long>(kRecent) + kOldThreads * kPerThread;
  const HeadlessHome home;

  {
    // Shared with the server's thread, which may outlive this block if the kill never came.
    struct Kill {
      std::mutex mu;
      const ChildProcess* app = nullptr;
      bool done = false;
    };
    auto kill = std::make_shared<Kill>();
    google.hold(kThreadGet, [kill] {
      for (int n = 0; n < 1000; ++n) {
        std::lock_guard lock(kill->mu);
        if (kill->app != nullptr) {
          kill->app->signal(SIGKILL);
          kill->done = true;
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    auto first = home.run({}, google.base_url(), home.client_file(), "first.log");
    {
      std::lock_guard lock(kill->mu);
      kill->app = &first;
    }
    ASSERT_TRUE(first.started());
    EXPECT_EQ(first.wait(kHangGuard), 128 + SIGKILL) << first.output();
    std::lock_guard lock(kill->mu);
    kill->app = nullptr;
    ASSERT_TRUE(kill->done) << first.output();
    EXPECT_THAT(first.output(), ::testing::Not(::testing::HasSubstr("background fetches done")));
  }
  {
    // The threads answer nothing for now: the run goes on to the Sent scan and the bodies
    // and settles, with the threads still to do.
    google.fail(kThreadGet, {.status = 503}, 1000);
    const int sent_before = sent_listings(google);
    auto second = home.run({}, google.base_url(), home.client_file(), "second.log");
    ASSERT_TRUE(second.wait_for_output("up to date", kHangGuard)) << second.output();
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (sent_listings(google) == sent_before && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_GT(sent_listings(google), sent_before) << second.output();
    // Long past the printer's two quiet seconds once the mailbox settled.
    std::this_thread::sleep_for(6s);
    EXPECT_GT(google.count(kThreadGet), 0);
    EXPECT_EQ(background_done_count(second.output()), -1) << second.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(kHangGuard), 0) << second.output();
    google.clear_faults(kThreadGet);
  }
  auto third = home.run({}, google.base_url(), home.client_file(), "third.log");
  ASSERT_TRUE(third.wait_for_output("background fetches done", kHangGuard)) << third.output();
  EXPECT_EQ(background_done_count(third.output()), everything) << third.output();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(kHangGuard), 0) << third.output();
}

}  // namespace
}  // namespace orvel::desktop
