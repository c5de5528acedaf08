// Account erasure over a real encrypted store: one run from each recorded step, the
// failures that leave a job for the next start, and the resume at start-up.
#include "orvel/runtime/erase.h"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "fixture.h"
#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/erase.h"
#include "orvel/base/expected.h"
#include "orvel/runtime/catchup.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using orvel::testing::IsOk;
using ::testing::ElementsAre;
using Step = erase::Step;

// Stands in for synchronisation: records which accounts it was asked to stop.
class StopRecorder final : public AccountService {
 public:
  std::string_view name() const override { return "recorder"; }
  void start(std::int64_t) override {}
  // Runs as a coroutine on a pool thread while the test body has its own thread, so the list is
  // filled under the mutex. Tests read it without the lock once the run they started has returned.
  asio::awaitable<void> stop(std::int64_t account) override {
    std::lock_guard lock(mutex);
    stopped.push_back(account);
    co_return;
  }
  void wake() override {}
  asio::awaitable<void> stop_all() override { co_return; }
  std::mutex mutex;
  std::vector<std::int64_t> stopped;
};

// A subsystem whose share of the erase fails.
class FailingHook final : public kernel::EraseHook {
 public:
  std::expected<void, kernel::ApiError> erase_account(store::WriteTx&, kernel::AccountId) override {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kConflict, "busy"));
  }
};

// The coordinator under test works on a real store, but its outside effects are replaced by
// recorders: token deletions go to tokens_deleted_, the calls made after the rows are gone to
// callbacks_, and stopped accounts to recorder_. Each test either drives one job directly with
// run() or goes through the start-up path with resume(), then compares these lists with the rows
// and folders left behind.
class EraseTest : public ::testing::Test {
 protected:
  EraseTest()
      // A checkpoint that a reader holds up fails after the busy wait: a short one keeps
      // that test quick.
      : db_(testing::open_store(dir_.path() / "orvel.db", 7, std::chrono::milliseconds(100))),
        recorder_(std::make_shared<StopRecorder>()),
        supervisor_(std::make_shared<Supervisor>(
            std::vector<std::shared_ptr<AccountService>>{recorder_},
            std::vector<std::function<void()>>{}, pool_.get_executor())),
        coordinator_(std::make_shared<EraseCoordinator>(
            db_,
            [this](std::int64_t account) -> std::expected<void, kernel::ApiError> {
              std::lock_guard lock(mutex_);
              // Noted before the failure check, so a refused deletion is also listed:
              // tokens_deleted_ holds attempts, not successes.
              tokens_deleted_.push_back(account);
              if (account == failing_token_) {
                return std::unexpected(
                    kernel::ApiError(kernel::ErrorCode::kInternal, "secret store unavailable"));
              }
              return {};
            },
            std::make_shared<SupervisorStopper>(supervisor_), dir_.path() / "open",
            dir_.path() / "backups")) {
    // An extra folder of copies that belongs to no single account; it shows up in an inventory
    // after the account's own folder under "open".
    coordinator_->copy_dirs({dir_.path() / "exports"});
    coordinator_->on_rows_deleted([this](std::int64_t account) {
      std::lock_guard lock(mutex_);
      callbacks_.push_back(account);
    });
  }

  // Runs one job from `step` on the pool and blocks the test thread until it ends; an exception in
  // the coroutine would be rethrown by get(). The step and the inventory come from the caller, so
  // a test can pass values that differ from what the job's row holds.
  std::expected<void, kernel::ApiError> run(std::int64_t job, std::int64_t account, Step step,
                                            erase::Inventory inventory) {
    return asio::co_spawn(pool_.get_executor(),
                          coordinator_->run(job, account, step, std::move(inventory)),
                          asio::use_future)
        .get();
  }
  // Takes the start-up path over the same store and coordinator, so the recorders see what it
  // does. Unlike run(), it gets no job, step or inventory: it has to find the work in the
  // erase_job and account rows.
  void resume() {
    catchup::run_all({.db = db_,
                      .paths = {},
                      .erase = coordinator_,
                      .clock = std::make_shared<kernel::SystemClock>(),
                      .executor = pool_.get_executor(),
                      .domains = false});
  }
  // None stands for a job row that is gone, which is how a finished erase looks; a failed read
  // gives none as well.
  std::optional<std::string> job_step(std::int64_t job) {
    auto step = db_.read([job](const store::Connection& conn) {
      return conn.query_text("SELECT step FROM erase_job WHERE id = " + std::to_string(job));
    });
    return step ? *step : std::nullopt;
  }
  // Gives -1 when the read fails or yields no value. No count(*) can be -1, so a broken query
  // cannot pass for an expected 0.
  std::int64_t count(std::string_view sql) {
    auto n = db_.read([&](const store::Connection& conn) { return conn.query_int64(sql); });
    return n && *n ? **n : -1;
  }
  // Puts a file one level down, so the folder goes only if the deletion is recursive. An existing
  // folder is accepted, which lets a test add copies to one made earlier.
  std::filesystem::path make_dir(std::string_view name) {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path / "inner");
    std::ofstream(path / "inner" / "copy.eml") << "x";
    return path;
  }
  std::filesystem::path make_file(std::string_view name) {
    const auto path = dir_.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    return path;
  }

  // Members are destroyed in reverse order. The pool comes first so that it outlives everything
  // that posts work to it, dir_ precedes db_ so the store closes before its folder is removed, and
  // coordinator_ comes last because its callbacks use the mutex and lists above it.
  asio::thread_pool pool_{2};
  orvel::testing::TempDir dir_;
  store::Db db_;
  std::shared_ptr<StopRecorder> recorder_;
  std::shared_ptr<Supervisor> supervisor_;
  std::mutex mutex_;
  std::vector<std::int64_t> tokens_deleted_;
  std::vector<std::int64_t> callbacks_;
  // No test uses account -1, so by default every token deletion succeeds.
  std::int64_t failing_token_ = -1;
  std::shared_ptr<EraseCoordinator> coordinator_;
};

TEST_F(EraseTest, InventoryListsTheAccountsCopiesAndEveryBackupFile) {
  // Created as b, then a, while the expected list is a, then b: the inventory must sort the
  // backups rather than return them in the order of creation.
  make_file("backups/b.db");
  make_file("backups/a.db");
  // A folder among the backups must not be listed as a backup file.
  std::filesystem::create_directories(dir_.path() / "backups" / "folder");
  const auto inventory = coordinator_->inventory(12);
  // Neither of these folders has been created here: they are listed by path, whether or not they
  // exist.
  EXPECT_THAT(inventory.folders, ElementsAre(dir_.path() / "open" / "12", dir_.path() / "exports"));
  EXPECT_THAT(inventory.files,
              ElementsAre(dir_.path() / "backups" / "a.db", dir_.path() / "backups" / "b.db"));
  auto json = erase::inventory_json(inventory);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(erase::parse_inventory(*json), inventory);
  // In turn: no JSON at all, JSON that is not an object, a folder that is not a string, and an
  // object without its folders.
  for (std::string_view bad : {"", "[]", R"({"folders":[1],"files":[]})", R"({"files":[]})"}) {
    EXPECT_FALSE(erase::parse_inventory(bad).has_value()) << bad;
  }
}

TEST_F(EraseTest, RunFromStoppingErasesEverythingAndDeletesTheJob) {
  testing::add_account(db_, 3, "ann@example.com", "removing");
  testing::add_account(db_, 4, "bob@example.com", "ok");
  testing::add_erase_job(db_, 3, "ann@example.com");
  coordinator_->hooks({{"failing", std::make_shared<FailingHook>()}});
  // Each list pairs a path that exists with one that does not. A missing path has to count as
  // deleted, or a job repeated after a partial run could never finish.
  const erase::Inventory inventory{.folders = {make_dir("open/3"), dir_.path() / "gone"},
                                   .files = {make_file("backups/copy.db"), dir_.path() / "none"}};
  orvel::testing::LogCapture logs;
  // Job 1 is the first row of a fresh erase_job table, the one added above.
  ASSERT_THAT(run(1, 3, Step::kStopping, inventory), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 3"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 4"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
  EXPECT_THAT(callbacks_, ElementsAre(3));
  EXPECT_THAT(tokens_deleted_, ElementsAre(3));
  EXPECT_FALSE(std::filesystem::exists(inventory.folders[0]));
  EXPECT_FALSE(std::filesystem::exists(inventory.files[0]));
  // A failing subsystem is logged; the rest of the account still goes.
  auto hook = logs.find("erase hook failed");
  ASSERT_TRUE(hook.has_value());
  EXPECT_EQ(hook->field("owner"), "failing");
  EXPECT_EQ(hook->field("code"), "CONFLICT");
}

TEST_F(EraseTest, LaterStepsSkipWhatIsDone) {
  // What a run from `step` still has to do. The step names work already recorded as finished, so
  // the run begins with the one after it.
  struct Case {
    Step step;
    bool token_deleted;
    bool folder_deleted;
  };
  // Read down the rows, one more piece of work drops out each time: after rows_deleted both the
  // token and the folder remain to be deleted, after secrets_deleted only the folder, and after
  // files_deleted neither.
  const Case cases[] = {
      {Step::kRowsDeleted, true, true},
      {Step::kSecretsDeleted, false, true},
      {Step::kFilesDeleted, false, false},
  };
  std::int64_t account = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(store::erase::step_text(c.step)));
    // The cases use accounts 11, 12 and 13, so each has its own folder under "open" and cannot
    // profit from the deletion of the case before.
    ++account;
    tokens_deleted_.clear();
    callbacks_.clear();
    testing::add_erase_job(db_, account, "x@example.com", store::erase::step_text(c.step));
    // Looked up each time instead of counted: a finished job deletes its row, so the next id does
    // not follow from the number of cases run.
    const auto job = count("SELECT max(id) FROM erase_job");
    const auto folder = make_dir("open/" + std::to_string(account));
    ASSERT_THAT(run(job, account, c.step, {.folders = {folder}, .files = {}}), IsOk());
    // The callbacks run even when the rows went in an earlier run, as here, where no account row
    // exists. What they clear may live only in memory, so a resumed job has to call them again.
    EXPECT_THAT(callbacks_, ElementsAre(account));
    EXPECT_EQ(!tokens_deleted_.empty(), c.token_deleted);
    EXPECT_EQ(!std::filesystem::exists(folder), c.folder_deleted);
    EXPECT_EQ(job_step(job), std::nullopt);
  }
  // A job that is done only runs the callbacks.
  callbacks_.clear();
  testing::add_erase_job(db_, 20, "y@example.com", "done");
  const auto done_job = count("SELECT max(id) FROM erase_job");
  ASSERT_THAT(run(done_job, 20, Step::kDone, {}), IsOk());
  EXPECT_THAT(callbacks_, ElementsAre(20));
  EXPECT_EQ(job_step(done_job), "done");
}

TEST_F(EraseTest, FailuresLeaveTheJobAtItsLastRecordedStep) {
  testing::add_account(db_, 5, "eve@example.com", "removing");
  testing::add_erase_job(db_, 5, "eve@example.com");
  // The token deletion comes after the rows are deleted, so this failure strikes between two
  // recorded steps.
  failing_token_ = 5;
  auto token = run(1, 5, Step::kStopping, {});
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message, "secret store unavailable");
  EXPECT_EQ(job_step(1), "rows_deleted");
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 5"), 0);

  // A file that cannot be deleted stops the run after every folder is gone. The system
  // would read a path with a NUL byte as a shorter one: it is never deleted.
  const auto folder = make_dir("open/5");
  const auto kept = make_file("backups/kept.db");
  const std::filesystem::path with_nul = kept.string() + std::string(1, '\0') + "x";
  // The run starts at the step passed in, although the row still says rows_deleted from the
  // failure above. As the run fails before it records anything, the row reads the same afterwards.
  auto files = run(1, 5, Step::kSecretsDeleted, {.folders = {folder}, .files = {with_nul}});
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(files.error().message, "backup delete failed");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(job_step(1), "rows_deleted");

  // Adds a file under "open" itself. Cut at its NUL byte, the path below would name this whole
  // folder, with the copies of every account in it.
  const auto open_copies = make_dir("open");
  const std::filesystem::path dir_with_nul = open_copies.string() + std::string(1, '\0') + "x";
  auto folders = run(1, 5, Step::kSecretsDeleted, {.folders = {dir_with_nul}, .files = {}});
  ASSERT_FALSE(folders.has_value());
  // Folders and backup files fail with different messages, so the result tells which of the two
  // stopped the run.
  EXPECT_EQ(folders.error().message, "cache delete failed");
  EXPECT_TRUE(std::filesystem::exists(open_copies));
}

TEST_F(EraseTest, AnIncompleteCompactionIsRepeatedAloneAtTheNextStart) {
  testing::add_account(db_, 6, "fay@example.com", "removing");
  const erase::Inventory inventory{.folders = {make_dir("open/6")}, .files = {}};
  const auto json = erase::inventory_json(inventory);
  ASSERT_TRUE(json.has_value());
  // The row carries the real inventory this time, because resume() is given none and works from
  // what is stored.
  testing::add_erase_job(db_, 6, "fay@example.com", "stopping", *json);
  const auto job = count("SELECT max(id) FROM erase_job");
  orvel::testing::LogCapture logs;
  {
    // A reader on its own connection inside an older snapshot: the erase's own writes
    // and the VACUUM land after it, so the truncating checkpoint finds the log busy.
    std::promise<void> reading, done;
    std::thread reader([&] {
      (void)db_.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
        // SQLite takes a read snapshot at the first query, not when the transaction is opened. The
        // signal therefore has to follow this query, or the erase could start before there is an
        // old snapshot to hold up its checkpoint.
        ORVEL_TRY_VOID(conn.query_int64("SELECT count(*) FROM erase_job"));
        reading.set_value();
        done.get_future().wait();
        return {};
      });
    });
    reading.get_future().wait();
    auto erased = run(job, 6, Step::kStopping, inventory);
    // The reader is released and joined before the result is asserted. ASSERT_THAT returns from
    // the test on failure, and destroying a thread that is still joinable ends the whole process.
    done.set_value();
    reader.join();
    // An unfinished compaction is not an error of the run: the account's data is already deleted,
    // and only the log line and the remaining job row tell of it.
    ASSERT_THAT(erased, IsOk());
  }
  EXPECT_EQ(logs.line("erase vacuum incomplete"),
            "warning orvel_runtime::erase erase vacuum incomplete; retried at next start "
            "account=6");
  // The row stays at the last step before compaction, which is what makes the next start repeat
  // that part and nothing earlier.
  EXPECT_EQ(job_step(job), "files_deleted");
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 6"), 0);
  EXPECT_THAT(tokens_deleted_, ElementsAre(6));
  EXPECT_FALSE(std::filesystem::exists(inventory.folders[0]));

  // The next start compacts again and finishes the job, without repeating the token or
  // the folders: a folder that came back under the old path stays.
  make_dir("open/6");
  tokens_deleted_.clear();
  callbacks_.clear();
  orvel::testing::LogCapture next_start;
  resume();
  EXPECT_FALSE(next_start.find("erase vacuum incomplete").has_value());
  auto resumed = next_start.find("erase jobs resumed");
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->field("jobs"), "1");
  EXPECT_EQ(job_step(job), std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
  EXPECT_THAT(callbacks_, ElementsAre(6));
  EXPECT_TRUE(tokens_deleted_.empty());
  EXPECT_TRUE(std::filesystem::exists(inventory.folders[0]));
  // This covers both runs, including the first, which began at kStopping: run() does not stop the
  // account itself, and resume() had no job at "stopping".
  EXPECT_TRUE(recorder_->stopped.empty());
}

TEST_F(EraseTest, StartUpResumesJobsInOrderAndAccountsMarkedWithoutAJob) {
  testing::add_account(db_, 1, "a@example.com", "removing");
  testing::add_account(db_, 3, "c@example.com", "removing");
  testing::add_account(db_, 4, "d@example.com", "ok");
  // Account 2's rows went before the last quit; its inventory cannot be read.
  testing::add_erase_job(db_, 2, "b@example.com", "rows_deleted", "not json");
  // Jobs 1, 2 and 3 belong to accounts 2, 1 and 9, so an order by account would differ from the
  // order by job id that is expected below.
  testing::add_erase_job(db_, 1, "a@example.com", "stopping");
  testing::add_erase_job(db_, 9, "z@example.com", "done");
  // Account 3 has no job and so no stored inventory; its folder can only go if the resume makes an
  // inventory for it.
  const auto leftover = make_dir("open/3");
  orvel::testing::LogCapture logs;
  resume();
  auto line = logs.find("erase jobs resumed");
  ASSERT_TRUE(line.has_value());
  // Three job rows, the finished one included, plus account 3, which is marked "removing" without
  // a job.
  EXPECT_EQ(line->field("jobs"), "4");
  EXPECT_FALSE(logs.find("erase recovery failed; retried at next start").has_value());
  // Jobs by id, then the account without one; only those at "stopping" were stopped.
  EXPECT_THAT(callbacks_, ElementsAre(2, 1, 9, 3));
  EXPECT_THAT(recorder_->stopped, ElementsAre(1, 3));
  // Only account 4 is left, the one whose status is not "removing".
  EXPECT_EQ(count("SELECT count(*) FROM account"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM erase_job WHERE step != 'done'"), 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(EraseTest, FirstFailureEndsTheResumeAndNothingToResumeLogsNothing) {
  {
    // The inner scope ends this capture before the second half of the test starts its own.
    orvel::testing::LogCapture quiet;
    resume();
    EXPECT_TRUE(quiet.records().empty());
  }
  testing::add_account(db_, 1, "a@example.com", "removing");
  testing::add_account(db_, 2, "b@example.com", "removing");
  testing::add_erase_job(db_, 1, "a@example.com", "rows_deleted");
  testing::add_erase_job(db_, 2, "b@example.com", "stopping");
  // Job 1 has its rows behind it, so its first work is the token deletion, which fails. Job 2
  // would succeed, so its untouched step and account row show that the resume ended before
  // reaching it.
  failing_token_ = 1;
  orvel::testing::LogCapture logs;
  resume();
  auto line = logs.find("erase recovery failed; retried at next start");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->field("code"), "INTERNAL");
  // The summary line is left out altogether when a job fails, not written with a smaller number.
  EXPECT_FALSE(logs.find("erase jobs resumed").has_value());
  EXPECT_EQ(job_step(1), "rows_deleted");
  EXPECT_EQ(job_step(2), "stopping");
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 2"), 1);
}

}  // namespace
}  // namespace orvel::runtime

namespace orvel::runtime {
namespace {

// The assist share of an erase: the account's assist rows go with the account, and once
// they are gone the AI work it still had in memory stops: a reply draft waiting on the model
// is cancelled, a research run waiting for approval ends; another account's work runs on.
TEST_F(EraseTest, AssistRowsGoAndTheAccountsRunningAiWorkStops) {
  testing::add_account(db_, 3, "ann@example.com", "removing");
  testing::add_account(db_, 4, "bob@example.com", "ok");
  testing::add_erase_job(db_, 3, "ann@example.com");
  // Both accounts get the same kinds of rows, so the counts at the end show that the deletion is
  // limited to account 3.
  auto written = db_.write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO style_profile(scope, account_id, profile_json, updated_at) VALUES "
        "('account:3', 3, '{}', 0), ('account:4', 4, '{}', 0);"
        "INSERT INTO assist_draft(draft_id, account_id, conversation_id, created_at, updated_at) "
        "VALUES ('d3', 3, 1, 0, 0), ('d4', 4, 2, 0, 0)");
  });
  ASSERT_TRUE(written.has_value());
  auto assist = std::make_shared<assist::Assist>(nullptr, nullptr, nullptr);
  // The hook covers the stored rows and receives the write transaction; the callback below covers
  // the work in memory, which has no part in that transaction.
  coordinator_->hooks({{"assist", std::make_shared<assist::AssistErase>()}});
  coordinator_->on_rows_deleted(
      [assist](std::int64_t account) { assist->forget_account(account); });

  // A reply draft of each account is mid-stream: its run waits on the model until cancelled.
  kernel::CancelToken erased_job;
  kernel::CancelToken kept_job;
  assist->jobs().insert(
      kernel::JobId::generate(),
      std::make_shared<assist::JobState>(3, contract::ids::DraftId::generate(), erased_job));
  assist->jobs().insert(
      kernel::JobId::generate(),
      std::make_shared<assist::JobState>(4, contract::ids::DraftId::generate(), kept_job));
  std::promise<void> stopped;
  // The lambda itself is passed, not the awaitable it returns: asio keeps the function object
  // alive for as long as the coroutine runs, and the captured token lives in that object. Copies
  // of a token share one state, so a cancel through the job table's copy wakes this one.
  asio::co_spawn(
      pool_.get_executor(), [erased_job]() -> asio::awaitable<void> { co_await erased_job.wait(); },
      [&stopped](std::exception_ptr) { stopped.set_value(); });
  // Registered before the erase, so that there is a waiter for forget_account to end.
  auto research = assist->waiters().wait_for(7, 3);

  ASSERT_THAT(run(1, 3, Step::kStopping, {}), IsOk());
  // The wait has a limit, so a cancel that never arrives shows as a failed expectation here
  // instead of blocking the test.
  EXPECT_EQ(stopped.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(kept_job.cancelled());
  EXPECT_EQ(research->how(), assist::Waiters::Wake::kGone);
  EXPECT_EQ(count("SELECT count(*) FROM style_profile WHERE account_id = 3"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft WHERE account_id = 3"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM style_profile WHERE account_id = 4"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft WHERE account_id = 4"), 1);
  kept_job.cancel();
}

}  // namespace
}  // namespace orvel::runtime
