// Removing an account end to end: account.remove through the runtime's dispatcher with every
// subsystem's erase hook wired, and an erase cut short at random points by killing the
// process that runs it.
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "../fixture.h"
#include "lifecycle/lifecycle_ops.h"
#include "orvel/actions/hooks.h"
#include "orvel/assist/erase.h"
#include "orvel/kernel/clock.h"
#include "orvel/runtime/erase.h"
#include "orvel/sync/sync_control.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// One account's mail and the work around it, spread over the tables of several subsystems.
std::string erased_account_sql(std::int64_t account, int messages) {
  // Ids are spaced by account so that two accounts' rows do not collide: account 1 gets
  // conversation 100000 and messages from 100001 on, account 2 gets 200000 and 200001 on. This
  // holds while messages stays below 100000.
  const std::string a = std::to_string(account);
  const std::string base = std::to_string(account * 100'000);
  // The last statement ends without a semicolon, so callers joining two accounts put one between
  // them. Just the first message gets a label intent and there is one outbox row, whatever
  // messages is: these are the counts of 1 and 1 that the removal tests expect.
  return "INSERT INTO conversation(id, account_id, remote_id) VALUES (" + base + ", " + a + ", 'c" +
         a +
         "');"
         "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (" +
         a + ", " + a + ", 'L" + a + "', 'l', 'user');" +
         "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
         std::to_string(messages) +
         ") INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
         "is_outgoing, body_state) SELECT " +
         base + " + i, " + a + ", " + base + ", 'm' || i, i, i, 0, 'raw' FROM k;" +
         "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
         "next_at) VALUES (" +
         base + " + 1, " + a + ", 1, 'a', 1, 'pending', 0);" +
         "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
         "send_id, payload_hash, send_at, state, action_id, created_at) VALUES ('o" +
         a + "', 'd', 1, " + a + ", 1, 'r" + a + "', 's" + a + "', x'00', 0, 'queued', 'a', 0);" +
         "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:" + a +
         "', 'notify.mail', 'true', 0);"
         "INSERT INTO style_profile(scope, account_id, profile_json, updated_at) VALUES "
         "('account:" +
         a + "', " + a + ", '{}', 0);" +
         "INSERT INTO assist_draft(draft_id, account_id, conversation_id, created_at, "
         "updated_at) VALUES ('d" +
         a + "', " + a + ", " + base + ", 0, 0)";
}

// A runtime with every subsystem assembled, no accounts started and no MCP listener.
std::expected<Runtime, StartError> erase_runtime(asio::thread_pool& pool) {
  auto builder = testing::home_builder();
  builder.mcp_listener = false;
  builder.start_accounts = false;
  return std::move(builder).build(pool.get_executor());
}

// Every table with an account column, and how many of its rows name `account`; settings by
// their scope.
std::map<std::string, std::int64_t> erased_rows_of(const store::Db& db, std::int64_t account) {
  auto read = db.read([account](const store::Connection& conn)
                          -> std::expected<std::map<std::string, std::int64_t>, store::StoreError> {
    std::vector<std::string> tables;
    // The tables are read from the schema, not from a list kept here, so a table that gains an
    // account_id column is checked without a change to this helper.
    ORVEL_TRY(auto st, conn.prepare("SELECT m.name FROM sqlite_master m, pragma_table_info(m.name) "
                                    "p WHERE m.type = 'table' AND p.name = 'account_id' "
                                    "ORDER BY m.name"));
    for (;;) {
      ORVEL_TRY(bool row, st.step());
      if (!row) break;
      tables.push_back(st.column_text(0));
    }
    std::map<std::string, std::int64_t> out;
    const std::string a = std::to_string(account);
    for (const auto& table : tables) {
      // A table name cannot be a bound parameter, so it is put into the text in double quotes.
      ORVEL_TRY(auto n,
                conn.query_int64("SELECT count(*) FROM \"" + table + "\" WHERE account_id = " + a));
      // Tables with no matching row stay in the map with 0, so comparing two maps compares the
      // same set of tables.
      out[table] = n.value_or(0);
    }
    // Settings and the account row are counted apart because they name the account in other
    // columns: scope, as in "account:1", and id.
    ORVEL_TRY(auto settings,
              conn.query_int64("SELECT count(*) FROM setting WHERE scope = 'account:" + a + "'"));
    out["setting"] = settings.value_or(0);
    ORVEL_TRY(auto account_row, conn.query_int64("SELECT count(*) FROM account WHERE id = " + a));
    out["account"] = account_row.value_or(0);
    return out;
  });
  // A failed read returns an empty map, whose total is 0 and would pass for an erased account.
  // This check makes the test fail in that case.
  EXPECT_TRUE(read.has_value());
  return read ? *read : std::map<std::string, std::int64_t>{};
}

std::int64_t erased_rows_total(const std::map<std::string, std::int64_t>& rows) {
  std::int64_t n = 0;
  for (const auto& [table, count] : rows) n += count;
  return n;
}

TEST(AccountRemove, DryRunCountsThenTheConfirmedRunLeavesNothingOfTheAccount) {
  testing::TempHome home;
  // Declared before the runtime, so destroyed after it: the runtime is built on this pool's
  // executor.
  asio::thread_pool pool(2);
  auto runtime = erase_runtime(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& db = runtime->db();
  testing::add_account(db, 1, "ann@example.com", "ok");
  testing::add_account(db, 2, "bob@example.com", "ok");
  testing::exec_sql(db, erased_account_sql(1, 20) + ";" + erased_account_sql(2, 5));
  // A correspondent of each account, whose character pairs the search palette keeps.
  testing::exec_sql(
      db,
      "INSERT INTO participant(id, kind, value_norm, display_name_seen) VALUES "
      "(901, 'email', 'carl@example.org', 'Carl'), (902, 'email', 'dora@example.org', 'Dora');"
      "UPDATE message SET from_participant = 900 + account_id");
  // Participant 901 writes to account 1 and 902 to account 2, by the 900 + account_id above. A
  // failed query gives -1, which no count can equal, so it cannot pass for "no pairs left".
  auto pairs_of = [&](int participant) {
    auto n = db.read([&](const store::Connection& conn) {
      return conn.query_int64("SELECT count(*) FROM participant_bigram WHERE participant_id = " +
                              std::to_string(participant));
    });
    return n && *n ? **n : -1;
  };
  ASSERT_GT(pairs_of(901), 0);
  const auto dora_pairs = pairs_of(902);
  // Taken before the first call: the dry run must leave this map unchanged, and the other
  // account's map must still be the same after the real removal.
  const auto before = erased_rows_of(db, 1);
  ASSERT_GE(before.at("message"), 20);
  ASSERT_GE(before.at("outbox"), 1);
  const auto other = erased_rows_of(db, 2);

  // Runs the coroutine on the pool and blocks the test thread until it has answered, so the checks
  // after a call see its finished work.
  auto call = [&](json input, std::string key) {
    return asio::co_spawn(
               pool,
               runtime->dispatcher().call_keyed("account.remove", kernel::Caller::ui("main"),
                                                std::move(input), std::move(key)),
               asio::use_future)
        .get();
  };
  auto dry = call({{"accountId", 1}, {"confirm", false}}, "dry");
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_EQ(*dry, json({{"pendingIntents", 1}, {"outboxItems", 1}, {"started", false}}));
  EXPECT_EQ(erased_rows_of(db, 1), before);

  orvel::testing::LogCapture logs;
  auto removed = call({{"accountId", 1}, {"confirm", true}}, "go");
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  // The counts are those taken before anything went.
  EXPECT_EQ(*removed, json({{"pendingIntents", 1}, {"outboxItems", 1}, {"started", true}}));
  EXPECT_TRUE(logs.find("account removal started").has_value());
  EXPECT_FALSE(logs.find("disconnect not journaled").has_value());
  for (const auto& [table, n] : erased_rows_of(db, 1)) EXPECT_EQ(n, 0) << table;
  EXPECT_EQ(erased_rows_of(db, 2), other);
  EXPECT_EQ(pairs_of(901), 0);
  EXPECT_EQ(pairs_of(902), dora_pairs);
  // The journal entry has to outlive the account row, and it names the account by its address.
  auto journaled = db.read([](const store::Connection& conn) {
    return conn.query_text(
        "SELECT params_json FROM action WHERE kind IN ('accountDisconnect', 'account_disconnect')");
  });
  ASSERT_TRUE(journaled.has_value() && journaled->has_value());
  EXPECT_NE((**journaled).find("ann@example.com"), std::string::npos) << **journaled;

  // The account is gone: asking again, or for one that never was, is the same answer, for
  // the count as for the removal.
  for (int account : {1, 9}) {
    for (bool confirm : {true, false}) {
      EXPECT_THAT(call({{"accountId", account}, {"confirm", confirm}},
                       "again" + std::to_string(account) + (confirm ? "y" : "n")),
                  testing::RefusalIs(kernel::ErrorCode::kNotFound, "account not found"));
    }
  }
  // One entry from the whole test: neither the dry run nor the four refused calls wrote one. A
  // failed read becomes nullopt, which does not equal 1.
  EXPECT_EQ(db.read([](const store::Connection& conn) {
                return conn.query_int64("SELECT count(*) FROM action");
              }).value_or(std::nullopt),
            1);
  runtime->shutdown(2s);
}

// The runtime wires every subsystem's hook in the fixed order, and the services that hold
// an account in memory forget it in theirs: images first, the sign-in state before the
// provider clients built on it.
TEST(AccountRemove, TheRuntimeWiresTheHooksAndCallbacksInOrder) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = erase_runtime(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto erase = runtime->ctx().get<RuntimeServices>()->erase;
  ASSERT_NE(erase, nullptr);
  std::vector<std::string> owners;
  for (const auto& [owner, hook] : erase->ordered_hooks()) owners.push_back(owner);
  // Comparing the full list catches both a subsystem that was not wired and one added under an
  // owner that kHookOrder lacks, since such owners are put last.
  EXPECT_EQ(owners,
            std::vector<std::string>(std::begin(erase::kHookOrder), std::end(erase::kHookOrder)));
  EXPECT_EQ(erase->rows_deleted_owners(),
            (std::vector<std::string>{"image host", "notification policy", "auth host",
                                      "provider hub", "link cache", "assist"}));
  runtime->shutdown(2s);
}

TEST(AccountRemove, ACallerHeldToOtherAccountsCannotTellTheAccountExists) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = erase_runtime(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
  auto caller = kernel::Caller::ui("main");
  // Held to account 2, this caller gets for the existing account 1 the same code and message as
  // for account 9, which has no row. A different answer would tell it that account 1 exists.
  caller.accounts = std::vector<kernel::AccountId>{kernel::AccountId{2}};
  for (int account : {1, 9}) {
    auto answer =
        asio::co_spawn(pool,
                       runtime->dispatcher().call_keyed("account.remove", caller,
                                                        {{"accountId", account}, {"confirm", true}},
                                                        "k" + std::to_string(account)),
                       asio::use_future)
            .get();
    EXPECT_THAT(answer, testing::RefusalIs(kernel::ErrorCode::kNotFound, "account not found"));
  }
  // The refusal also has to come before the work: account 1's row is still there.
  EXPECT_EQ(erased_rows_of(runtime->db(), 1).at("account"), 1);
  runtime->shutdown(2s);
}

// A journal that refuses the disconnection record leaves the removal done and says why in
// the runtime's own form of the code.
TEST(AccountRemove, AJournalThatRefusesTheRecordIsLoggedWithTheCamelCaseCode) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = erase_runtime(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  testing::add_account(runtime->db(), 1, "ann@example.com", "ok");
  // RAISE(ABORT) makes an insert into action fail. The removal still has to be reported as
  // started, and the failure shows up in the log alone.
  testing::exec_sql(runtime->db(),
                    "CREATE TRIGGER refuse_journal BEFORE INSERT ON action "
                    "BEGIN SELECT RAISE(ABORT, 'journal refused'); END");
  orvel::testing::LogCapture logs;
  auto removed =
      asio::co_spawn(pool,
                     runtime->dispatcher().call_keyed("account.remove", kernel::Caller::ui("main"),
                                                      {{"accountId", 1}, {"confirm", true}}, "k"),
                     asio::use_future)
          .get();
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_EQ((*removed)["started"], true);
  const auto record = logs.find("disconnect not journaled");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->field("code"), "Internal");
  EXPECT_EQ(record->target, "orvel_runtime::ops");
  EXPECT_EQ(logs.line("account removal started"),
            "info orvel_runtime::ops account removal started account=1");
  runtime->shutdown(2s);
}

// Without an actions service in its context the removal runs to its end and journals
// nothing, and says nothing of a journal; the counts are those before the erase.
TEST(AccountRemove, WithoutAnActionsServiceNothingIsJournaledAndNothingWarned) {
  testing::TempHome home;
  asio::thread_pool pool(2);
  auto runtime = erase_runtime(pool);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
  const auto& db = runtime->db();
  testing::add_account(db, 1, "ann@example.com", "ok");
  testing::exec_sql(db, erased_account_sql(1, 3));
  // This context is given a clock and nothing else, so no actions service can be found in it. The
  // database and the erase coordinator reach the removal through RemovalNeeds, from the fully
  // built runtime.
  auto builder = kernel::Ctx::builder();
  builder.clock(std::make_shared<kernel::ManualClock>(5000));
  kernel::frame::CallBase base{.ctx = builder.build(), .caller = kernel::Caller::ui("main")};
  contract::types::runtime::AccountRemoveInput in;
  in.account_id = contract::ids::AccountId(1);
  in.confirm = true;
  orvel::testing::LogCapture logs;
  auto removed =
      asio::co_spawn(
          pool,
          lifecycle::account_remove(
              std::move(base),
              lifecycle::RemovalNeeds{db, runtime->ctx().get<RuntimeServices>()->erase}, in),
          asio::use_future)
          .get();
  ASSERT_TRUE(removed.has_value()) << removed.error().message;
  EXPECT_TRUE(removed->started);
  EXPECT_EQ(removed->pending_intents, 1u);
  EXPECT_EQ(removed->outbox_items, 1u);
  EXPECT_TRUE(logs.find("account removal started").has_value());
  EXPECT_FALSE(logs.find("disconnect not journaled").has_value());
  EXPECT_EQ(erased_rows_of(db, 1).at("account"), 0);
  EXPECT_EQ(db.read([](const store::Connection& conn) {
                return conn.query_int64("SELECT count(*) FROM action");
              }).value_or(std::nullopt),
            0);
  runtime->shutdown(2s);
}

// ---- an erase killed part-way ----------------------------------------------------------------

constexpr const char* kEraseCrashEnv = "ORVEL_ERASE_CRASH_DIR";
// More rows make the row step longer, which gives the kill time to land inside it. The number has
// to stay below 100000, the id spacing of erased_account_sql.
constexpr int kCrashMessages = 3000;

// Tells the parent that the job is written, then lets the erase go on.
class MarkingStopper final : public AccountStopper {
 public:
  explicit MarkingStopper(std::filesystem::path marker) : marker_(std::move(marker)) {}
  // The coordinator calls this after the job row is written and before the rows are deleted, so a
  // marker on disk means that a resume has a job to find. The temporary stream is closed at the
  // end of its statement; the parent looks at whether the file exists, not at its text.
  asio::awaitable<void> stop(std::int64_t) override {
    std::ofstream(marker_) << "stopping";
    co_return;
  }

 private:
  std::filesystem::path marker_;
};

// Used by the child and by the parent's second start, so both work with the same folders and
// hooks. The token callback always succeeds. The stopper may be null, as it is for the parent's
// resume.
std::shared_ptr<EraseCoordinator> erase_crash_coordinator(const store::Db& db,
                                                          const std::filesystem::path& dir,
                                                          std::shared_ptr<AccountStopper> stopper) {
  auto coordinator = std::make_shared<EraseCoordinator>(
      db, [](std::int64_t) -> std::expected<void, kernel::ApiError> { return {}; },
      std::move(stopper), dir / "open", dir / "backups");
  coordinator->copy_dirs({dir / "exports"});
  coordinator->hooks({{"sync", std::make_shared<sync::SyncErase>()},
                      {"actions", std::make_shared<actions::ActionsErase>()},
                      {"assist", std::make_shared<assist::AssistErase>()}});
  return coordinator;
}

// Run by the parent below in a child process of this binary, and killed at some point.
TEST(EraseCrashChild, ErasesUntilKilled) {
  // In an ordinary run of the binary the variable is unset and this test skips itself; the parent
  // sets it and picks this test by filter.
  const char* dir = std::getenv(kEraseCrashEnv);
  if (dir == nullptr) GTEST_SKIP() << "run by EraseCrash.AKilledEraseCompletesAtTheNextStart";
  const std::filesystem::path folder(dir);
  auto db = testing::open_store(folder / "orvel.db");
  asio::thread_pool pool(1);
  auto coordinator =
      erase_crash_coordinator(db, folder, std::make_shared<MarkingStopper>(folder / "stopping"));
  auto done = asio::co_spawn(pool, coordinator->begin(1), asio::use_future).get();
  EXPECT_TRUE(done.has_value());
}

// One file in each place an erase clears: the account's opened copies, the backups and the
// exports. The parent later checks open/1 and exports as whole folders, and the backup as a file.
void write_erase_files(const std::filesystem::path& dir) {
  for (const char* file : {"open/1/copy.eml", "backups/orvel-1.db", "exports/auto.json"}) {
    std::filesystem::create_directories((dir / file).parent_path());
    std::ofstream(dir / file) << "x";
  }
}

TEST(EraseCrash, AKilledEraseCompletesAtTheNextStart) {
  // The fixed seed repeats the same delays in each run of the test; which step a kill lands in
  // still depends on the machine's speed.
  std::mt19937 random(20261219);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    orvel::testing::TempDir dir;
    {
      // This block closes the database before the child opens the same file.
      auto db = testing::open_store(dir.path() / "orvel.db");
      testing::add_account(db, 1, "ann@example.com", "ok");
      testing::add_account(db, 2, "bob@example.com", "ok");
      testing::exec_sql(db,
                        erased_account_sql(1, kCrashMessages) + ";" + erased_account_sql(2, 10));
    }
    write_erase_files(dir.path());
    orvel::testing::TempDir logs;
    orvel::testing::ChildProcess child(
        orvel::testing::self_binary(), {"--gtest_filter=EraseCrashChild.*"},
        {{kEraseCrashEnv, dir.path().string()}}, logs.path() / "child.log");
    ASSERT_TRUE(child.started());
    // Killed once the job is written, somewhere in the rows, the files or the compaction.
    const auto until = std::chrono::steady_clock::now() + 20s;
    // Bounded, so that a child that does not get as far as the marker cannot hang the test.
    while (!std::filesystem::exists(dir.path() / "stopping") &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    // A delay of 0 to 149999 microseconds, so under 150 ms. The erase may also be finished by
    // then; the resume has nothing left to do in that case and the same end is checked.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 150'000));
    // SIGKILL cannot be caught, so no destructor and no rollback runs in the child. A half-done
    // transaction is left for SQLite to undo when the file is next opened.
    child.signal(SIGKILL);
    // Waited for before the file is opened again, so that the child no longer holds locks on it.
    child.wait(std::chrono::seconds(60));

    // The next start.
    auto db = testing::open_store(dir.path() / "orvel.db");
    asio::thread_pool pool(1);
    auto coordinator = erase_crash_coordinator(db, dir.path(), nullptr);
    auto resumed = asio::co_spawn(pool, coordinator->resume(), asio::use_future).get();
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    EXPECT_EQ(erased_rows_total(erased_rows_of(db, 1)), 0);
    // The other account's rows show that the resume erased by account and did not empty the
    // tables.
    EXPECT_GT(erased_rows_total(erased_rows_of(db, 2)), 0);
    auto jobs = db.read(
        [](const store::Connection& c) { return c.query_int64("SELECT count(*) FROM erase_job"); });
    ASSERT_TRUE(jobs.has_value());
    EXPECT_EQ(jobs->value_or(-1), 0);
    for (const char* gone : {"open/1", "backups/orvel-1.db", "exports"}) {
      EXPECT_FALSE(std::filesystem::exists(dir.path() / gone)) << gone;
    }
  }
}

}  // namespace
}  // namespace orvel::runtime
