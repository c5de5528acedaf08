// The orvel program killed while its background fetches were half done, and started again
// in the same home: what the killed run left to do is done by a later start, and the last
// line, "background fetches done", comes only once nothing recorded is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app_home.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/fake_google.h"
#include "orvel/testing/mailbox_gen.h"

namespace orvel::desktop {
namespace {

using namespace std::chrono_literals;
using ::orvel::testing::ChildProcess;
using ::orvel::testing::FakeMailbox;

// Only keeps a hung program from hanging the suite; no case needs anywhere near as long.
constexpr auto kHangGuard = 90s;
constexpr const char* kThreadGet = "GET /gmail/v1/users/me/threads/";
constexpr std::int64_t kDayMs = 86'400'000;

// The program headless in its home, without a session bus.
ChildProcess run_in(const AppHome& home, const std::string& origin, const std::string& log) {
  return home.run({}, origin, home.client_file(), log,
                  {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}});
}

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
                             900 * kDayMs;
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
             .internal_date = old + t * kDayMs + m});
      }
    }
  });
  const long everything = static_cast<long>(kRecent) + kOldThreads * kPerThread;
  const AppHome home;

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
    auto first = run_in(home, google.base_url(), "first.log");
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
    auto second = run_in(home, google.base_url(), "second.log");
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
  auto third = run_in(home, google.base_url(), "third.log");
  ASSERT_TRUE(third.wait_for_output("background fetches done", kHangGuard)) << third.output();
  EXPECT_EQ(background_done_count(third.output()), everything) << third.output();
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(kHangGuard), 0) << third.output();
}

}  // namespace
}  // namespace orvel::desktop
