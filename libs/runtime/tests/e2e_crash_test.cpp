// A syncing application killed at random moments: the orvel program signs one account in
// against the fake Google server and syncs it headless; it is killed (SIGKILL) several
// times mid-way, and the run after that resumes from what was committed and ends with
// exactly the mailbox's messages, none twice and none lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/runtime/builder.h"
#include "orvel/store/connection.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::FakeMailbox;
namespace fs = std::filesystem;

constexpr std::size_t kCrashMailbox = 240;

// One run of the application with the fake named; its output goes to `log`.
::orvel::testing::ChildProcess app_run(const std::string& origin, const fs::path& client,
                                       const fs::path& log) {
  return {ORVEL_APP_BINARY,
          {},
          {{"ORVEL_GOOGLE_ORIGIN", origin},
           {"ORVEL_GOOGLE_CLIENT_FILE", client.string()},
           {"ORVEL_GOOGLE_PACE", "none"}},
          log};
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
    auto app =
        app_run(google.base_url(), client, home.path() / ("run-" + std::to_string(run) + ".log"));
    ASSERT_TRUE(app.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    app.signal(SIGKILL);
    app.wait(60s);
  }

  {
    auto app = app_run(google.base_url(), client, home.path() / "last.log");
    // "first sync complete: 240 messages, ..." or, when a killed run got that far,
    // "account 1 up to date: 240 messages, ...".
    const std::string done = ": " + std::to_string(kCrashMailbox) + " messages, ";
    ASSERT_TRUE(app.wait_for_output(done, 60s)) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(60s), 0) << "a clean stop on SIGTERM";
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
