// A process killed at random points while the actions worker writes back: the child is this
// test binary started again with a filter; it runs the start-up recovery and then worker
// passes against the parent's fake Gmail server until it is killed. After a few such runs
// the parent starts once more and checks that every label wish ended as wished at the server
// or its action is marked, that no unsubscribe or invitation answer went out twice, and that
// no job that never ran is reported unknown.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "../writeback_fixture.h"
#include "orvel/sync/sql_store.h"
#include "orvel/testing/child_process.h"

namespace orvel::actions::testing {
namespace {

constexpr const char* kWbDir = "ORVEL_WRITEBACK_CRASH_DIR";
constexpr const char* kWbUrl = "ORVEL_WRITEBACK_CRASH_URL";
constexpr const char* kWbReady = "write-back child ready";
constexpr int kWbMessages = 40;

// The actions worker over one database file and the fake server at `url`.
struct WbPipeline {
  WbPipeline(const std::filesystem::path& file, const std::string& url)
      : db(*store::Db::open(store::DbOptions(file, sync::testing::sync_test_key()))),
        kernel(kernel::Kernel::sqlite(db, clock, bus, io.get_executor())) {
    sync::testing::point_at_url(*client, url, std::make_shared<sync::testing::FetchTokens>(),
                                std::make_shared<sync::testing::FetchGate>(), 60'000);
    auto gmail = std::make_shared<google::GmailProvider>(client, true);
    hub = std::make_shared<OutboxHub>(gmail, gmail);
    actions =
        std::make_shared<Actions>(ActionsDeps{.effects = std::make_shared<kernel::EffectRegistry>(),
                                              .timers = kernel.due,
                                              .clock = clock});
    ctx = kernel::Ctx::builder()
              .clock(clock)
              .bus(bus)
              .provide<store::Db>(std::make_shared<store::Db>(db))
              .provide<Actions>(actions)
              .provide<kernel::ProviderHub>(hub)
              .build();
  }
  std::int64_t one(const std::string& sql) {
    auto v = db.read([&](const store::Connection& c) { return c.query_int64(sql); });
    return v && *v ? **v : -1;
  }
  std::string text(const std::string& sql) {
    auto v = db.read([&](const store::Connection& c) { return c.query_text(sql); });
    return v && *v ? **v : std::string("-");
  }

  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  asio::io_context io;
  kernel::EventBus bus;
  store::Db db;
  kernel::Kernel kernel;
  std::shared_ptr<google::GoogleClient> client = std::make_shared<google::GoogleClient>();
  std::shared_ptr<OutboxHub> hub;
  std::shared_ptr<Actions> actions;
  std::optional<kernel::Ctx> ctx;
};

TEST(WritebackCrash, ChildRunsPasses) {
  const char* dir = std::getenv(kWbDir);
  if (!dir) GTEST_SKIP() << "runs only as the child of the write-back crash test";
  WbPipeline p(std::filesystem::path(dir) / "orvel.db", std::getenv(kWbUrl));
  ASSERT_TRUE(worker::recover(*p.actions, p.db).has_value());
  std::cout << kWbReady << std::endl;
  for (;;) {
    (void)::orvel::testing::run(worker::pass(*p.ctx));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class WritebackCrashTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "orvel.db"; }

  // One account with messages here and at the server, and the wishes of a few actions.
  void prepare() {
    std::filesystem::create_directories(dir_.path());
    WbPipeline p(file(), google_.base_url());
    sync::SqlStore store(p.db);
    auto made = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
      ORVEL_TRY_VOID(sync::testing::put_account(
          tx, {.labels = {{"INBOX", "system"}, {"STARRED", "system"}, {"UNREAD", "system"}}}));
      ORVEL_TRY(auto inbox, sync::testing::label_ids(tx, sync::AccountId(1), {"INBOX"}));
      for (int i = 0; i < kWbMessages; ++i) {
        ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "t" + std::to_string(i)));
        sync::MessageRow m;
        m.account_id = sync::AccountId(1);
        m.conversation_id = thread;
        m.remote_id = "m" + std::to_string(i);
        m.body_state = sync::BodyState::kMetadata;
        m.sent_at = 1'700'000'000'000 + i;
        m.internal_at = m.sent_at;
        if (i == 0) m.list_unsubscribe = "<mailto:leave@list.test>";
        ORVEL_TRY(auto id, tx.insert_message(m));
        ORVEL_TRY_VOID(tx.set_message_labels(id, inbox));
        tx.touch_conversation(thread);
      }
      return {};
    });
    ASSERT_TRUE(made.has_value()) << sync::to_text(made.error());
    google_.mailbox([](::orvel::testing::FakeMailbox& box) {
      for (int i = 0; i < kWbMessages; ++i) {
        box.add_message({.id = "m" + std::to_string(i),
                         .thread_id = "t" + std::to_string(i),
                         .label_ids = {"INBOX"},
                         .raw = "Subject: s\r\n\r\nx"});
      }
    });
    auto apply = [&](ActionRequest request) {
      auto r = write_job(p.db, [&](store::WriteTx& tx) {
        return p.actions->apply(tx, kernel::Caller::ui("main"), request);
      });
      ASSERT_TRUE(r.has_value()) << r.error().message;
    };
    target::Messages archived;
    target::Messages starred;
    for (int i = 1; i <= kWbMessages; ++i) {
      (i % 2 ? archived : starred).message_ids.emplace_back(i);
    }
    apply({kind::Archive{}, archived});
    apply({kind::Star{}, starred});
    apply({kind::Unsubscribe{contract::enums::UnsubMethod::kMailto},
           target::Threads{{contract::ids::ThreadId(p.one("SELECT conversation_id FROM message "
                                                          "WHERE remote_id = 'm0'"))}}});
  }

  // Runs the child until it is killed `after` it is ready.
  void crash(std::chrono::milliseconds after) {
    ::orvel::testing::ChildProcess child(
        std::filesystem::read_symlink("/proc/self/exe").string(),
        {"--gtest_filter=WritebackCrash.ChildRunsPasses"},
        {{kWbDir, dir_.path().string()}, {kWbUrl, google_.base_url()}}, dir_.path() / "child.log");
    ASSERT_TRUE(child.wait_for_output(kWbReady, std::chrono::seconds(30)));
    std::this_thread::sleep_for(after);
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(std::chrono::seconds(30)), 128 + SIGKILL);
  }

  std::vector<std::string> fake_labels(const std::string& id) {
    return google_.read_mailbox<std::vector<std::string>>(
        [&](const ::orvel::testing::FakeMailbox& box) { return box.messages.at(id).label_ids; });
  }
  int unsubscribe_mails() {
    return google_.read_mailbox<int>([](const ::orvel::testing::FakeMailbox& box) {
      int n = 0;
      for (const auto& [id, m] : box.messages) {
        n += id.starts_with("sent-") && m.raw.find("leave@list.test") != std::string::npos;
      }
      return n;
    });
  }

  ::orvel::testing::TempDir dir_;
  ::orvel::testing::FakeGoogle google_;
};

TEST_F(WritebackCrashTest, KilledAtRandomPointsEveryWishEndsAsWishedOrMarked) {
  if (std::getenv(kWbDir)) GTEST_SKIP() << "the child does not start children";
  prepare();
  std::mt19937 random(20261218);
  for (int run = 0; run < 6; ++run) crash(std::chrono::milliseconds(random() % 60));

  WbPipeline p(file(), google_.base_url());
  ASSERT_TRUE(worker::recover(*p.actions, p.db).has_value());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(::orvel::testing::run(worker::pass(*p.ctx)).has_value());
  EXPECT_EQ(p.one("SELECT count(*) FROM label_intent WHERE state IN ('pending', 'in_flight')"), 0);
  for (int i = 1; i <= kWbMessages; ++i) {
    const auto labels = fake_labels("m" + std::to_string(i - 1));
    const bool marked = p.one(
                            "SELECT count(*) FROM label_intent li JOIN action a ON a.id = "
                            "li.action_id WHERE li.message_id = " +
                            std::to_string(i) + " AND a.status = 'partially_failed'") > 0;
    const bool inbox = std::find(labels.begin(), labels.end(), "INBOX") != labels.end();
    const bool star = std::find(labels.begin(), labels.end(), "STARRED") != labels.end();
    if (i % 2) {
      EXPECT_TRUE(!inbox || marked) << "message " << i;
    } else {
      EXPECT_TRUE(star || marked) << "message " << i;
    }
  }
  // The request to leave the list went out at most once; a job only claimed when a child
  // died ran later instead of being reported unknown.
  EXPECT_LE(unsubscribe_mails(), 1);
  const auto state = p.text("SELECT state FROM remote_job");
  if (state == "done") {
    EXPECT_EQ(unsubscribe_mails(), 1);
  }
  EXPECT_EQ(p.one("SELECT count(*) FROM remote_job WHERE result_code = 'claimed'"), 0);
  EXPECT_NE(state, "running");
  EXPECT_NE(state, "pending");
}

}  // namespace
}  // namespace orvel::actions::testing
