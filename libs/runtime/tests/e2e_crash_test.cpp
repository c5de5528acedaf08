// A syncing application killed at random moments: the orvel program signs one account in
// against the fake Google server and syncs it headless; it is killed (SIGKILL) several
// times mid-way, and the run after that resumes from what was committed and ends with
// exactly the mailbox's messages, none twice and none lost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/runtime/builder.h"
#include "orvel/store/connection.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

extern char** environ;

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::FakeMailbox;
namespace fs = std::filesystem;

constexpr std::size_t kCrashMailbox = 240;

// One run of the application with the fake named; its output goes to `log`.
class AppRun {
 public:
  AppRun(const std::string& origin, const fs::path& client, const fs::path& log) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("ORVEL_GOOGLE_ORIGIN=" + origin);
    env.push_back("ORVEL_GOOGLE_CLIENT_FILE=" + client.string());
    env.emplace_back("ORVEL_GOOGLE_PACE=none");
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = ORVEL_APP_BINARY;
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
    const int failed = posix_spawn(&pid_, program.c_str(), &files, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    EXPECT_EQ(failed, 0) << program;
    if (failed != 0) pid_ = -1;
  }
  ~AppRun() {
    if (pid_ > 0) stop(SIGKILL);
  }

  // Sends the signal and waits for the end; the exit status, or -1 after a signal.
  int stop(int signal_number) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, signal_number);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

bool log_holds(const fs::path& file, const std::string& text) {
  std::ifstream in(file);
  std::stringstream all;
  all << in.rdbuf();
  return all.str().find(text) != std::string::npos;
}

TEST(SyncCrash, KilledRunsResumeToExactlyTheMailbox) {
  testing::TempHome home;
  ::orvel::testing::FakeGoogle google;
  google.mailbox([](FakeMailbox& box) {
    ::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = kCrashMailbox});
  });
  const ::orvel::testing::FakeOAuth oauth;
  const fs::path client = home.path() / "client.json";
  std::ofstream(client) << nlohmann::json{{"installed",
                                           {{"client_id", oauth.client_id},
                                            {"client_secret", oauth.client_secret}}}}
                               .dump();

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(150, 1500);
  for (int run = 0; run < 4; ++run) {
    AppRun app(google.base_url(), client, home.path() / ("run-" + std::to_string(run) + ".log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    app.stop(SIGKILL);
  }

  const fs::path last = home.path() / "last.log";
  {
    AppRun app(google.base_url(), client, last);
    const std::string done = "Steady, " + std::to_string(kCrashMailbox) + " / " +
                             std::to_string(kCrashMailbox) + " messages stored";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!log_holds(last, done) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(log_holds(last, done));
    EXPECT_EQ(app.stop(SIGTERM), 0) << "a clean stop on SIGTERM";
  }

  auto builder = RuntimeBuilder::from_env();
  ASSERT_TRUE(builder.has_value());
  auto db = builder->open_db();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto stored = db->read([](const store::Connection& conn)
                             -> std::expected<std::multiset<std::string>, store::StoreError> {
    std::multiset<std::string> out;
    ORVEL_TRY(auto st, conn.prepare("SELECT remote_id FROM message WHERE deleted_at IS NULL"));
    for (;;) {
      ORVEL_TRY(const bool row, st.step());
      if (!row) return out;
      out.insert(st.column_text(0));
    }
  });
  ASSERT_TRUE(stored.has_value());
  const auto expected = google.read_mailbox<std::multiset<std::string>>([](const FakeMailbox& box) {
    std::multiset<std::string> out;
    for (const auto& [id, message] : box.messages) out.insert(id);
    return out;
  });
  EXPECT_EQ(*stored, expected);
  auto accounts = db->read([](const store::Connection& conn) {
    return conn.query_int64("SELECT count(*) FROM account");
  });
  ASSERT_TRUE(accounts.has_value());
  EXPECT_EQ(accounts->value_or(0), 1);
}

}  // namespace
}  // namespace orvel::runtime
