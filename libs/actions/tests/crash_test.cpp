// A process killed while it applies a select-all over 5,000 conversations leaves either the
// whole action or nothing: the action's journal row, its effects, its label intents and its
// timers commit in one transaction. The child is this test binary started again with a
// filter and two variables; the parent kills it at points spread over the apply.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fixture.h"
#include "orvel/testing/crash_child.h"

namespace orvel::actions::testing {
namespace {

constexpr const char* kDirVariable = "ORVEL_ACTIONS_CRASH_DIR";
constexpr const char* kFdVariable = "ORVEL_ACTIONS_CRASH_FD";
constexpr int kConversations = 5'000;

store::DbOptions crash_options(const std::filesystem::path& file) {
  return store::DbOptions(file, sync::testing::sync_test_key());
}

ActionRequest select_all(contract::types::common::ThreadListScope scope,
                         contract::actions::ActionKind kind, std::string key) {
  ActionRequest r;
  r.kind = std::move(kind);
  r.target = target::Selection{{std::move(scope), contract::wire::Rev(1'000'000'000), {}}};
  r.idempotency_key = std::move(key);
  return r;
}

// The snooze of everything, then the archive of the inbox folder (snoozed conversations
// are left out of the list views but keep their INBOX label); the archive ends the snoozes
// with their timers.
std::vector<ActionRequest> crash_actions(std::int64_t inbox) {
  contract::types::common::ScopeView all;
  all.view = contract::enums::ViewKey("all");
  contract::types::common::ScopeFolder folder{contract::ids::AccountId(1),
                                              contract::ids::LabelId(inbox)};
  return {select_all(all, kind::Snooze{std::nullopt, contract::wire::Ts(4'000'000'000'000)},
                     "crash-snooze"),
          select_all(folder, kind::Archive{}, "crash-archive")};
}

TEST(ActionsCrash, ChildAppliesSelectAll) {
  const char* dir = std::getenv(kDirVariable);
  const char* fd = std::getenv(kFdVariable);
  if (!dir || !fd) GTEST_SKIP() << "runs only as the child of the crash test";
  auto db = store::Db::open(crash_options(std::filesystem::path(dir) / "orvel.db"));
  ASSERT_TRUE(db.has_value());
  asio::io_context io;
  kernel::EventBus bus;
  auto clock = std::make_shared<kernel::SystemClock>();
  auto k = kernel::Kernel::sqlite(*db, clock, bus, io.get_executor());
  Actions actions(
      {.effects = std::make_shared<kernel::EffectRegistry>(), .timers = k.due, .clock = clock});
  auto inbox = db->read([](const store::Connection& c) {
    return c.query_int64("SELECT id FROM label WHERE remote_id = 'INBOX'");
  });
  ASSERT_TRUE(inbox && *inbox);
  const int out = std::atoi(fd);
  ASSERT_EQ(::write(out, "go", 2), 2);
  bool first = true;
  for (const auto& request : crash_actions(**inbox)) {
    auto applied = write_job(*db, [&](store::WriteTx& tx) {
      return actions.apply(tx, kernel::Caller::ui("main"), request);
    });
    ASSERT_TRUE(applied.has_value()) << applied.error().message;
    // The parent may wait for the first action to be committed.
    if (first) {
      ASSERT_EQ(::write(out, "ok", 2), 2);
    }
    first = false;
  }
  for (;;) ::pause();
}

// Killed `delay` after it began; with no delay, once it reports its first action committed.
constexpr ::orvel::testing::CrashChild kApplyChild{kDirVariable, kFdVariable,
                                                   "ActionsCrash.ChildAppliesSelectAll", "snooze"};

// One writable mailbox with 5,000 conversations of one inbox message each, written through
// the sync store; the database is closed when this returns.
void fill(const std::filesystem::path& file) {
  auto db = store::Db::open(crash_options(file));
  ASSERT_TRUE(db.has_value()) << db.error().display();
  sync::SqlStore store(*db);
  auto r = store.write_dyn({}, [&](sync::SyncTx& tx) -> sync::Result<void> {
    ORVEL_TRY_VOID(sync::testing::put_account(tx, {.labels = {}}));
    ORVEL_TRY(auto inbox, sync::testing::put_label(tx, sync::AccountId(1), "INBOX", "system"));
    for (int i = 0; i < kConversations; ++i) {
      ORVEL_TRY(auto thread, tx.conversation(sync::AccountId(1), "c" + std::to_string(i)));
      sync::MessageRow row;
      row.account_id = sync::AccountId(1);
      row.conversation_id = thread;
      row.remote_id = "m" + std::to_string(i);
      row.body_state = sync::BodyState::kMetadata;
      row.sent_at = i + 1;
      row.internal_at = i + 1;
      ORVEL_TRY(auto id, tx.insert_message(row));
      ORVEL_TRY_VOID(tx.set_message_labels(id, std::vector<sync::LabelId>{inbox}));
      tx.touch_conversation(thread);
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << sync::to_text(r.error());
}

// Every journal row agrees with the rows it made; nothing exists without its row.
// The number of archive actions found, 0 or 1.
std::int64_t expect_whole_or_absent(const std::filesystem::path& file) {
  auto db = store::Db::open(crash_options(file));
  EXPECT_TRUE(db.has_value()) << db.error().display();
  if (!db) return -1;
  auto one = [&](const std::string& sql) {
    auto v = db->read([&](const store::Connection& c) { return c.query_int64(sql); });
    return v && *v ? **v : -1;
  };
  const auto snoozes = one("SELECT count(*) FROM action WHERE kind = 'snooze'");
  const auto archives = one("SELECT count(*) FROM action WHERE kind = 'archive'");
  EXPECT_LE(snoozes, 1);
  EXPECT_LE(archives, snoozes) << "the archive runs after the snooze";
  const std::int64_t snoozed = snoozes == 1 && archives == 0 ? kConversations : 0;
  EXPECT_EQ(one("SELECT count(*) FROM label_intent"), archives * kConversations);
  EXPECT_EQ(one("SELECT count(*) FROM label_intent i WHERE NOT EXISTS (SELECT 1 FROM action a "
                "WHERE a.id = i.action_id)"),
            0);
  EXPECT_EQ(one("SELECT count(*) FROM action_effect WHERE entity = 'message_label'"),
            archives * kConversations);
  EXPECT_EQ(one("SELECT count(*) FROM action_effect WHERE field = 'snoozed_until'"),
            (snoozes + archives) * kConversations);
  EXPECT_EQ(one("SELECT count(*) FROM scheduled_job WHERE kind = 'snooze_end'"), snoozed);
  EXPECT_EQ(one("SELECT count(*) FROM conversation_state WHERE snoozed_until IS NOT NULL"),
            snoozed);
  EXPECT_EQ(one("SELECT count(*) FROM field_version"),
            snoozes * kConversations + archives * kConversations);
  return archives + snoozes;
}

TEST(ActionsCrash, KilledDuringASelectAllLeavesAllOrNothing) {
  if (std::getenv(kDirVariable)) GTEST_SKIP() << "the child does not start children";
  ::orvel::testing::TempDir dir;
  const auto base = dir.path() / "base" / "orvel.db";
  std::filesystem::create_directories(base.parent_path());
  fill(base);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  int round = 0;
  for (auto delay :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(40), std::chrono::milliseconds(150),
        std::chrono::milliseconds(400), std::chrono::milliseconds(1200)}) {
    SCOPED_TRACE(delay.count());
    expect_whole_or_absent(
        ::orvel::testing::crash_after(kApplyChild, base, dir.path(), delay, round++));
  }
  // Killed once the snooze committed, the snooze is whole whatever became of the archive.
  EXPECT_GE(expect_whole_or_absent(
                ::orvel::testing::crash_after(kApplyChild, base, dir.path(), std::nullopt, round)),
            1);
}

}  // namespace
}  // namespace orvel::actions::testing
