// A syncing application killed at random moments: the orvel program signs one account in
// against the fake Google server and syncs it headless; it is killed (SIGKILL) several
// times mid-way, and the run after that resumes from what was committed and ends with
// exactly the mailbox's messages, none twice and none lost. Another is killed a few
// milliseconds after the fake answered a batch of raw bodies, while that batch is being
// prepared and before it is committed (the store shows it was not); the restart stores that
// batch's bodies, each message once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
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

// The client file of the fake's one OAuth client, in the home folder.
fs::path write_client(const testing::TempHome& home) {
  const ::orvel::testing::FakeOAuth oauth;
  const fs::path client = home.path() / "client.json";
  std::ofstream(client) << nlohmann::json{{"installed",
                                           {{"client_id", oauth.client_id},
                                            {"client_secret", oauth.client_secret}}}}
                               .dump();
  return client;
}

// Runs the application until it logs that the whole mailbox is stored, then stops it.
void run_to_steady(const ::orvel::testing::FakeGoogle& google, const fs::path& client,
                   const fs::path& log) {
  auto app = app_run(google.base_url(), client, log);
  // "first sync complete: 240 messages, ..." or, when a killed run got that far,
  // "account 1 up to date: 240 messages, ...".
  const std::string done = ": " + std::to_string(kCrashMailbox) + " messages, ";
  ASSERT_TRUE(app.wait_for_output(done, 60s)) << app.output();
  app.signal(SIGTERM);
  EXPECT_EQ(app.wait(60s), 0) << "a clean stop on SIGTERM";
}

// The provider ids of the messages asked for in raw form by one batch request.
std::vector<std::string> raw_ids(const ::orvel::testing::RecordedRequest& batch) {
  static const std::regex kPart("/messages/([0-9a-zA-Z]+)\\?[^ \r\n]*format=raw");
  std::vector<std::string> ids;
  for (auto it = std::sregex_iterator(batch.body.begin(), batch.body.end(), kPart);
       it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1].str());
  }
  return ids;
}

constexpr const char* kBatchPrefix = "POST /batch/gmail/v1";

// How many of `ids` the store holds with their body, and how many body rows it holds.
struct Bodies {
  std::int64_t raw = 0;
  std::int64_t rows = 0;
  std::int64_t raw_messages = 0;
};

// The application's database, opened as the program opens it; none (with a failure) when it
// does not open.
std::optional<store::Db> open_app_db() {
  auto builder = RuntimeBuilder::from_env();
  EXPECT_TRUE(builder.has_value());
  if (!builder) return std::nullopt;
  auto db = builder->open_db();
  EXPECT_TRUE(db.has_value()) << db.error().display();
  if (!db) return std::nullopt;
  return std::move(*db);
}

Bodies stored_bodies(const std::vector<std::string>& ids) {
  auto db = open_app_db();
  if (!db) return {};
  auto bodies =
      db->read([&](const store::Connection& conn) -> std::expected<Bodies, store::StoreError> {
        Bodies out;
        for (const std::string& id : ids) {
          ORVEL_TRY(auto st, conn.prepare("SELECT count(*) FROM message WHERE remote_id = ?1 AND "
                                          "body_state = 'raw'"));
          ORVEL_TRY_VOID(st.bind(1, id));
          ORVEL_TRY(const bool row, st.step());
          if (row) out.raw += st.column_int64(0);
        }
        ORVEL_TRY(auto rows, conn.query_int64("SELECT count(*) FROM message_body"));
        out.rows = rows.value_or(0);
        ORVEL_TRY(auto raw,
                  conn.query_int64("SELECT count(*) FROM message WHERE body_state = 'raw'"));
        out.raw_messages = raw.value_or(0);
        return out;
      });
  EXPECT_TRUE(bodies.has_value());
  return bodies.value_or(Bodies{});
}

std::multiset<std::string> stored_ids() {
  auto db = open_app_db();
  if (!db) return {};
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
  EXPECT_TRUE(stored.has_value());
  return stored.value_or(std::multiset<std::string>{});
}

std::multiset<std::string> mailbox_ids(const ::orvel::testing::FakeGoogle& google) {
  return google.read_mailbox<std::multiset<std::string>>([](const FakeMailbox& box) {
    std::multiset<std::string> out;
    for (const auto& [id, message] : box.messages) out.insert(id);
    return out;
  });
}

// A home folder, the fake Google server with the generated mailbox, and its client file.
class SyncCrash : public ::testing::Test {
 protected:
  SyncCrash() {
    google_.mailbox([](FakeMailbox& box) {
      ::orvel::testing::generate_mailbox(box, {.seed = 5, .messages = kCrashMailbox});
    });
  }

  testing::TempHome home_;
  ::orvel::testing::FakeGoogle google_;
  const fs::path client_ = write_client(home_);
};

TEST_F(SyncCrash, KilledBetweenPreparingAndCommittingABodiesBatch) {
  // Each run is killed shortly after the fake has answered a raw batch it had not seen,
  // until a kill lands before that batch's commit.
  std::vector<std::string> killed;
  for (int run = 0; run < 6 && killed.empty(); ++run) {
    // Only requests that arrive after the start are read while the sync runs: parsing every
    // earlier batch on each look made the kill late on a busy machine, so that the sync could
    // store every body before one landed.
    std::size_t looked = google_.requests_of(kBatchPrefix).size();
    auto app = app_run(google_.base_url(), client_,
                       home_.path() / ("run-" + std::to_string(run) + ".log"));
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> fresh;
    while (fresh.empty() && std::chrono::steady_clock::now() < until) {
      const auto requests = google_.requests_of(kBatchPrefix);
      for (; looked < requests.size() && fresh.empty(); ++looked) fresh = raw_ids(requests[looked]);
      if (fresh.empty()) std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * (run + 1)));
    app.signal(SIGKILL);
    app.wait(60s);
    ASSERT_FALSE(fresh.empty()) << "the sync asked for no raw bodies";
    const Bodies after_kill = stored_bodies(fresh);
    if (after_kill.raw < static_cast<std::int64_t>(fresh.size())) killed = fresh;
  }
  ASSERT_FALSE(killed.empty()) << "no kill landed between a fetch and its commit";

  run_to_steady(google_, client_, home_.path() / "last.log");
  EXPECT_EQ(stored_ids(), mailbox_ids(google_));
  const Bodies bodies = stored_bodies(killed);
  EXPECT_EQ(bodies.raw, static_cast<std::int64_t>(killed.size())) << "the killed batch's bodies";
  EXPECT_EQ(bodies.rows, bodies.raw_messages) << "one body row per message with its body";
}

TEST_F(SyncCrash, KilledRunsResumeToExactlyTheMailbox) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("kill seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment_ms(150, 1500);
  for (int run = 0; run < 4; ++run) {
    auto app = app_run(google_.base_url(), client_,
                       home_.path() / ("run-" + std::to_string(run) + ".log"));
    ASSERT_TRUE(app.started());
    std::this_thread::sleep_for(std::chrono::milliseconds(moment_ms(random)));
    app.signal(SIGKILL);
    app.wait(60s);
  }

  run_to_steady(google_, client_, home_.path() / "last.log");
  EXPECT_EQ(stored_ids(), mailbox_ids(google_));
  auto builder = RuntimeBuilder::from_env();
  ASSERT_TRUE(builder.has_value());
  auto db = builder->open_db();
  ASSERT_TRUE(db.has_value()) << db.error().display();
  auto accounts = db->read([](const store::Connection& conn) {
    return conn.query_int64("SELECT count(*) FROM account");
  });
  ASSERT_TRUE(accounts.has_value());
  EXPECT_EQ(accounts->value_or(0), 1);
}

}  // namespace
}  // namespace orvel::runtime
