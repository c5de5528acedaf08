// A process killed while a send is under way never loses the send nor sends it twice. The
// child is this test binary started again with a filter; it dispatches one due row through
// the fake Gmail server of the parent, which takes the message and never answers; the parent
// kills the child there, starts the pipeline again over the same file, and checks that the
// row turned unknown and that verification finds the one copy the server holds. A child
// killed before its claim commits leaves a row that still goes out, once.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "../outbox_fixture.h"
#include "orvel/testing/child_process.h"

namespace orvel::actions::testing {
namespace {

constexpr const char* kDir = "ORVEL_OUTBOX_CRASH_DIR";
constexpr const char* kUrl = "ORVEL_OUTBOX_CRASH_URL";
constexpr const char* kFd = "ORVEL_OUTBOX_CRASH_FD";
constexpr const char* kRow = "ORVEL_OUTBOX_CRASH_ROW";
constexpr const char* kIdle = "ORVEL_OUTBOX_CRASH_IDLE";
constexpr const char* kSend = "POST /gmail/v1/users/me/messages/send";

// The actions' send pipeline over one database file and the fake server at `url`.
struct Pipeline {
  Pipeline(const std::filesystem::path& file, const std::string& url)
      : db(*store::Db::open(store::DbOptions(file, sync::testing::sync_test_key()))),
        kernel(kernel::Kernel::sqlite(db, clock, bus, io.get_executor())),
        drafts(std::make_shared<::orvel::testing::TestDrafts>(db)) {
    sync::testing::point_at_url(*client, url, std::make_shared<sync::testing::FetchTokens>(),
                                std::make_shared<sync::testing::FetchGate>(), 60'000);
    auto gmail = std::make_shared<google::GmailProvider>(client, true);
    hub = std::make_shared<OutboxHub>(gmail, gmail);
    actions =
        std::make_shared<Actions>(ActionsDeps{.effects = std::make_shared<kernel::EffectRegistry>(),
                                              .timers = kernel.due,
                                              .clock = clock,
                                              .drafts = drafts});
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

  std::shared_ptr<kernel::SystemClock> clock = std::make_shared<kernel::SystemClock>();
  asio::io_context io;
  kernel::EventBus bus;
  store::Db db;
  kernel::Kernel kernel;
  std::shared_ptr<::orvel::testing::TestDrafts> drafts;
  std::shared_ptr<google::GoogleClient> client = std::make_shared<google::GoogleClient>();
  std::shared_ptr<OutboxHub> hub;
  std::shared_ptr<Actions> actions;
  std::optional<kernel::Ctx> ctx;
};

TEST(OutboxCrash, ChildDispatches) {
  const char* dir = std::getenv(kDir);
  if (!dir) GTEST_SKIP() << "runs only as the child of the outbox crash test";
  Pipeline p(std::filesystem::path(dir) / "orvel.db", std::getenv(kUrl));
  auto id = contract::Uuid::parse(std::getenv(kRow));
  ASSERT_TRUE(id.has_value());
  const int out = std::atoi(std::getenv(kFd));
  ASSERT_EQ(::write(out, "go", 2), 2);
  if (std::getenv(kIdle) == nullptr) {
    (void)::orvel::testing::run(outbox::dispatch(*p.ctx, OutboxId(*id)));
  }
  for (;;) ::pause();
}

class OutboxCrashTest : public ::testing::Test {
 protected:
  // One account and one due send of a draft, written by a pipeline that is closed after.
  OutboxId prepare() {
    std::filesystem::create_directories(dir_.path());
    Pipeline p(file(), google_.base_url());
    auto seeded = p.db.write([](store::WriteTx& tx) {
      return tx.conn().exec(
          "INSERT INTO context_group(id, name) VALUES (1, 'group');"
          "INSERT INTO account(id, channel_kind, provider, address, color_hue, ord, status, "
          "granted_scopes, can_write, context_group_id, created_at) VALUES (1, 'email', "
          "'gmail', 'owner1@example.com', 200, 0, 'ok', '', 1, 1, 0)");
    });
    EXPECT_TRUE(seeded.has_value());
    const auto d = p.drafts->insert({});
    auto applied = write_job(p.db, [&](store::WriteTx& tx) {
      return p.actions->apply(tx, kernel::Caller::ui("main"),
                              ActionRequest{kind::Send{d, 1}, target::Draft{d}});
    });
    EXPECT_TRUE(applied.has_value());
    auto row =
        p.db.read([](const store::Connection& c) { return c.query_text("SELECT id FROM outbox"); });
    auto due = p.db.write(
        [](store::WriteTx& tx) { return tx.conn().exec("UPDATE outbox SET send_at = 0"); });
    EXPECT_TRUE(due.has_value());
    return OutboxId(*contract::Uuid::parse(**row));
  }

  std::filesystem::path file() const { return dir_.path() / "orvel.db"; }

  // Starts the child on the file and kills it once `ready` holds (after its "go").
  template <class Ready>
  void crash(const OutboxId& row, bool idle, Ready ready) {
    ::orvel::testing::ChildReport report;
    std::optional<std::string> idle_text;
    if (idle) idle_text = "1";
    ::orvel::testing::ChildProcess child(::orvel::testing::self_binary(),
                                         {"--gtest_filter=OutboxCrash.ChildDispatches"},
                                         {{kDir, dir_.path().string()},
                                          {kUrl, google_.base_url()},
                                          {kFd, report.child_end()},
                                          {kRow, row.to_string()},
                                          {kIdle, idle_text}},
                                         dir_.path() / "child.log");
    ASSERT_TRUE(child.started());
    report.close_child_end();
    EXPECT_EQ(report.next(), 2) << child.output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(std::chrono::seconds(60)), 128 + SIGKILL);
  }

  // Start-up after the crash: the actions' recovery in its own write job.
  static outbox::Recovered restart(Pipeline& p) {
    auto s = outbox::clone_services(*p.actions);
    auto r = write_job(p.db, [&](store::WriteTx& tx) { return outbox::recover(s, tx, tx.now()); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(outbox::Recovered{});
  }

  int sent_copies() {
    return google_.read_mailbox<int>([](const ::orvel::testing::FakeMailbox& m) {
      int n = 0;
      for (const auto& [id, msg] : m.messages) n += id.starts_with("sent-");
      return n;
    });
  }

  ::orvel::testing::TempDir dir_;
  ::orvel::testing::FakeGoogle google_;
};

TEST_F(OutboxCrashTest, KilledBetweenClaimAndAnswer) {
  if (std::getenv(kDir)) GTEST_SKIP() << "the child does not start children";
  const auto row = prepare();
  // The server stores the message, then holds the answer back.
  google_.fail(kSend, {.hang = std::chrono::seconds(60), .apply_then_hang = true});
  crash(row, false, [&] { return sent_copies() == 1; });
  ASSERT_EQ(sent_copies(), 1);

  Pipeline p(file(), google_.base_url());
  EXPECT_EQ(restart(p), (outbox::Recovered{1, 0}));
  const std::string where = " FROM outbox WHERE id = '" + row.to_string() + "'";
  EXPECT_EQ(p.one("SELECT state = 'unknown'" + where), 1);
  EXPECT_EQ(p.one("SELECT attempts" + where), 1);
  // The first verification finds the message by its Message-ID and send id.
  auto fired = ::orvel::testing::run(
      ActionsDue{}.fire(*p.ctx, kernel::DueKind::kSendVerify, row.to_string(), 0));
  ASSERT_TRUE(fired.has_value()) << fired.error().message;
  EXPECT_EQ(p.one("SELECT state = 'sent'" + where), 1);
  EXPECT_EQ(p.one("SELECT sent_remote_id IS NOT NULL" + where), 1);
  EXPECT_EQ(google_.count(kSend), 1);
  EXPECT_EQ(sent_copies(), 1);
}

TEST_F(OutboxCrashTest, KilledBeforeTheClaimCommits) {
  if (std::getenv(kDir)) GTEST_SKIP() << "the child does not start children";
  const auto row = prepare();
  crash(row, true, [] { return true; });
  EXPECT_EQ(google_.count(kSend), 0);

  Pipeline p(file(), google_.base_url());
  // Its time passed while nothing ran: the user decides, and it goes out once.
  EXPECT_EQ(restart(p), (outbox::Recovered{0, 1}));
  auto s = outbox::clone_services(*p.actions);
  ASSERT_TRUE(outbox::review_tx(p.db, s, std::nullopt, row,
                                contract::actions::OutboxReviewDecision::kSendNow)
                  .has_value());
  auto sent = ::orvel::testing::run(outbox::dispatch(*p.ctx, row));
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  auto again = ::orvel::testing::run(outbox::dispatch(*p.ctx, row));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(p.one("SELECT state = 'sent' FROM outbox WHERE id = '" + row.to_string() + "'"), 1);
  EXPECT_EQ(google_.count(kSend), 1);
  EXPECT_EQ(sent_copies(), 1);
}

}  // namespace
}  // namespace orvel::actions::testing
