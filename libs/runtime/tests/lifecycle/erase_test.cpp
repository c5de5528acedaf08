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

#include "../fixture.h"
#include "orvel/assist/ai_draft.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/erase.h"
#include "orvel/base/expected.h"
#include "orvel/runtime/supervisor.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "startup/catchup.h"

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
  // The supervisor calls stop from a pool thread, hence the lock. start, wake and stop_all do
  // nothing, since the tests here look at the stopped accounts alone.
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
  // Does no work before it fails, so whatever is undone in a test that uses it was done by the
  // hooks before it or by the coordinator. The code and the text are what that test expects back
  // unchanged.
  std::expected<void, kernel::ApiError> erase_account(store::WriteTx&, kernel::AccountId) override {
    return std::unexpected(kernel::ApiError(kernel::ErrorCode::kConflict, "busy"));
  }
};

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
              // Recorded before the failure is decided, so tokens_deleted_ lists attempts: an
              // account whose token cannot be deleted is in it as well.
              tokens_deleted_.push_back(account);
              if (account == failing_token_) {
                return std::unexpected(
                    kernel::ApiError(kernel::ErrorCode::kInternal, "secret store unavailable"));
              }
              return {};
            },
            std::make_shared<SupervisorStopper>(supervisor_), dir_.path() / "open",
            dir_.path() / "backups")) {
    // Adds the exports folder to each inventory, after the account's own folder under open: for
    // account 12 the folders are open/12 and then exports.
    coordinator_->copy_dirs({dir_.path() / "exports"});
    coordinator_->on_rows_deleted([this](std::int64_t account) {
      std::lock_guard lock(mutex_);
      callbacks_.push_back(account);
    });
  }

  // Enters the coordinator below begin and resume: the step and the inventory are those passed
  // here, not those stored in the job row, and a test may pass a later step than the row records.
  // The future blocks until the run has ended, so its results can be checked at once.
  std::expected<void, kernel::ApiError> run(std::int64_t job, std::int64_t account, Step step,
                                            erase::Inventory inventory) {
    return asio::co_spawn(pool_.get_executor(),
                          coordinator_->run(job, account, step, std::move(inventory)),
                          asio::use_future)
        .get();
  }
  void resume() {
    // Goes through the start-up catch-up and not straight to the coordinator, so the lines logged
    // there are tested too. This helper returns nothing: tests judge the resume by the log and by
    // the rows left.
    catchup::run_all({.db = db_,
                      .paths = {},
                      .erase = coordinator_,
                      .clock = std::make_shared<kernel::SystemClock>(),
                      .executor = pool_.get_executor(),
                      .domains = false});
  }
  std::optional<std::string> job_step(std::int64_t job) {
    auto step = db_.read([job](const store::Connection& conn) {
      return conn.query_text("SELECT step FROM erase_job WHERE id = " + std::to_string(job));
    });
    // Nullopt stands for a job that is gone and also for a read that failed.
    return step ? *step : std::nullopt;
  }
  std::int64_t count(std::string_view sql) {
    auto n = db_.read([&](const store::Connection& conn) { return conn.query_int64(sql); });
    // -1 stands for a failed query or a NULL result, such as max(id) over an empty table, so
    // neither can be taken for a count of 0.
    return n && *n ? **n : -1;
  }
  std::filesystem::path make_dir(std::string_view name) {
    const auto path = dir_.path() / name;
    // The file lies one level down, so deleting the folder has to be recursive.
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

  // The order of these members matters. db_ opens a file inside dir_; supervisor_ needs recorder_
  // and the pool; coordinator_ needs db_ and supervisor_, and its callbacks use the vectors and
  // the mutex. Members are built in declaration order and destroyed in reverse, so coordinator_
  // goes first and pool_ last.
  asio::thread_pool pool_{2};
  orvel::testing::TempDir dir_;
  store::Db db_;
  std::shared_ptr<StopRecorder> recorder_;
  std::shared_ptr<Supervisor> supervisor_;
  std::mutex mutex_;
  std::vector<std::int64_t> tokens_deleted_;
  std::vector<std::int64_t> callbacks_;
  // The tests use no account with this id, so by default no token fails.
  std::int64_t failing_token_ = -1;
  std::shared_ptr<EraseCoordinator> coordinator_;
};

TEST_F(EraseTest, InventoryListsTheAccountsCopiesAndEveryBackupFile) {
  // No backups folder yet: no files, the folders all the same.
  const auto without = coordinator_->inventory(12);
  EXPECT_TRUE(without.files.empty());
  // Both folders are listed though neither has been made: the inventory says what to delete, not
  // what exists.
  EXPECT_EQ(without.dirs.size(), 2u);

  make_file("backups/b.db");
  make_file("backups/a.db");
  make_file("backups/B.db");
  make_file("backups/\xc3\xa9.db");
  // A folder, a link to a file, a link to a folder and a link to nothing: none of them may appear,
  // so the four regular files are the whole expected list.
  std::filesystem::create_directories(dir_.path() / "backups" / "folder");
  std::filesystem::create_symlink(dir_.path() / "backups" / "a.db", dir_.path() / "backups" / "c");
  std::filesystem::create_symlink(dir_.path() / "backups" / "folder",
                                  dir_.path() / "backups" / "d");
  std::filesystem::create_symlink(dir_.path() / "nowhere", dir_.path() / "backups" / "e");
  const auto inventory = coordinator_->inventory(12);
  EXPECT_THAT(inventory.dirs, ElementsAre((dir_.path() / "open" / "12").string(),
                                          (dir_.path() / "exports").string()));
  // Names in byte order: capitals before small letters, UTF-8 after both.
  EXPECT_THAT(inventory.files, ElementsAre((dir_.path() / "backups" / "B.db").string(),
                                           (dir_.path() / "backups" / "a.db").string(),
                                           (dir_.path() / "backups" / "b.db").string(),
                                           (dir_.path() / "backups" / "\xc3\xa9.db").string()));
  auto json = erase::inventory_json(inventory);
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(json->rfind(R"({"dirs":[)", 0), 0u) << *json;
  EXPECT_EQ(erase::read_inventory(*json), inventory);

  // A path that is not UTF-8 cannot be stored.
  const auto bad = erase::inventory_json({.dirs = {"/tmp/\xff"}, .files = {"/tmp/\xff"}});
  // The byte 0xff does not occur in UTF-8, and JSON text has to be UTF-8, so the encoding must
  // report an error and not store an altered path.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "inventory encoding failed");
}

TEST(EraseInventory, StoredTextReadsStrictly) {
  using Kind = contract::DecodeErrorKind;
  // A skipped value is read over whatever its depth; only typed values spend the budget.
  const std::string deep_skipped =
      R"({"dirs":[],"x":)" + std::string(300, '[') + std::string(300, ']') + R"(,"files":[]})";
  struct Case {
    const char* text;
    // none: reads as {"/d"} and {"/f"} (or empty lists); kOther: fails, for whatever reason
    std::optional<Kind> failure;
  };
  const Case cases[] = {
      {R"({"dirs":["/d"],"files":["/f"]})", std::nullopt},
      {R"( {"files":["/f"],"dirs":["/d"]} )", std::nullopt},
      {R"({"dirs":["/d"],"files":["/f"],"more":{"x":[1]}})", std::nullopt},
      {R"([["/d"],["/f"]])", std::nullopt},
      {R"({"dirs":[],"files":[]})", std::nullopt},
      {R"({"folders":["/d"],"files":["/f"]})", Kind::kMissingField},
      {R"({"dirs":["/d"]})", Kind::kMissingField},
      {R"({"dirs":["/d"],"dirs":["/d"],"files":["/f"]})", Kind::kDuplicateField},
      {R"([["/d"]])", Kind::kInvalidLength},
      {R"([["/d"],["/f"],[]])", Kind::kOther},
      {R"({"dirs":[1],"files":[]})", Kind::kInvalidType},
      {R"({"dirs":null,"files":[]})", Kind::kInvalidType},
      {R"("dirs")", Kind::kInvalidType},
      {R"({"dirs":[],"files":[]} {})", Kind::kTrailingCharacters},
      {"not json", Kind::kSyntax},
      {"null", Kind::kInvalidType},
      {"[]", Kind::kInvalidLength},
      {R"({"dirs":"/d","files":[]})", Kind::kInvalidType},
      {R"({"dirs":[],"files":[null]})", Kind::kInvalidType},
      {R"({"dirs":["/d"],"x":1,"files":["/f"],"x":[2]})", std::nullopt},
      {"\u00a0{\"dirs\":[],\"files\":[]}", Kind::kOther},
      {"{\"dirs\":[],\"files\":[]}\u3000", Kind::kOther},
      {"\f{\"dirs\":[],\"files\":[]}", Kind::kOther},
      {"{\"dirs\":[],\"files\":[]}\v", Kind::kOther},
      {"\t\r\n {\"dirs\":[],\"files\":[]} \n", std::nullopt},
      {deep_skipped.c_str(), std::nullopt},
      // keys and paths are decoded text
      {R"({"d\u0069rs":["\/d"],"fil\u0065s":["/\u0066"]})", std::nullopt},
      {R"({"dirs":["/d"],"files":["/f"],"d\u0069rs":[]})", Kind::kDuplicateField},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = erase::read_inventory(c.text);
    if (!c.failure) {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // An empty list marks the cases written with empty arrays; for those, reading without an
      // error is the whole check.
      if (!read->dirs.empty()) {
        EXPECT_EQ(*read, (erase::Inventory{.dirs = {"/d"}, .files = {"/f"}}));
      }
      continue;
    }
    ASSERT_FALSE(read.has_value());
    if (*c.failure != Kind::kOther) {
      EXPECT_EQ(read.error().kind, *c.failure) << read.error().message;
    }
  }
}

TEST_F(EraseTest, RunFromStoppingErasesEverythingAndDeletesTheJob) {
  testing::add_account(db_, 3, "ann@example.com", "removing");
  testing::add_account(db_, 4, "bob@example.com", "ok");
  testing::add_erase_job(db_, 3, "ann@example.com");
  // One path of each kind exists and one does not: a missing entry counts as deleted, so the run
  // goes on to its end.
  const erase::Inventory inventory{
      .dirs = {make_dir("open/3").string(), (dir_.path() / "gone").string()},
      .files = {make_file("backups/copy.db").string(), (dir_.path() / "none").string()}};
  // The first job row in this test's new database has id 1.
  ASSERT_THAT(run(1, 3, Step::kStopping, inventory), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 3"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 4"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
  EXPECT_THAT(callbacks_, ElementsAre(3));
  EXPECT_THAT(tokens_deleted_, ElementsAre(3));
  EXPECT_FALSE(std::filesystem::exists(inventory.dirs[0]));
  EXPECT_FALSE(std::filesystem::exists(inventory.files[0]));
}

TEST_F(EraseTest, LaterStepsSkipWhatIsDone) {
  struct Case {
    Step step;
    bool token_deleted;
    bool folder_deleted;
  };
  // A step names the work already done, so a run goes on with what follows it: from kRowsDeleted
  // the token and the folders are left, from kSecretsDeleted the folders, from kFilesDeleted
  // neither. The callbacks run in each of the three cases.
  const Case cases[] = {
      {Step::kRowsDeleted, true, true},
      {Step::kSecretsDeleted, false, true},
      {Step::kFilesDeleted, false, false},
  };
  std::int64_t account = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(erase::step_text(c.step)));
    ++account;
    tokens_deleted_.clear();
    callbacks_.clear();
    // No account row is made: these steps come after the rows went, so they have to work from the
    // account id alone.
    testing::add_erase_job(db_, account, "x@example.com", erase::step_text(c.step));
    const auto job = count("SELECT max(id) FROM erase_job");
    const auto folder = make_dir("open/" + std::to_string(account));
    ASSERT_THAT(run(job, account, c.step, {.dirs = {folder.string()}, .files = {}}), IsOk());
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
  // Unlike the jobs above, one that is already done keeps its row.
  EXPECT_EQ(job_step(done_job), "done");
}

// A path that does not exist is gone whatever the reason: nothing there, or a file where a
// folder of the path should be. Either way the erase goes on to the backups and its end.
TEST_F(EraseTest, WhatIsAlreadyGoneFromTheInventoryDoesNotStopTheRun) {
  // Used as if it were a folder below: a path under a plain file fails with "not a directory" and
  // not with "no such file", and both have to count as gone.
  const auto plain = make_file("plain.txt");
  struct Case {
    const char* what;
    std::filesystem::path dir;
    std::filesystem::path file;
  };
  const Case cases[] = {
      {"nothing there", dir_.path() / "no-such-folder", dir_.path() / "no-such-file.db"},
      {"under a file", plain / "open", plain / "copy.db"},
  };
  std::int64_t account = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++account;
    testing::add_erase_job(db_, account, "x@example.com", "secrets_deleted");
    const auto job = count("SELECT max(id) FROM erase_job");
    const auto backup = make_file("backups/b" + std::to_string(account) + ".db");
    const erase::Inventory inventory{.dirs = {c.dir.string()},
                                     .files = {c.file.string(), backup.string()}};
    ASSERT_THAT(run(job, account, Step::kSecretsDeleted, inventory), IsOk());
    EXPECT_FALSE(std::filesystem::exists(backup));
    EXPECT_EQ(job_step(job), std::nullopt);
  }
}

TEST_F(EraseTest, FailuresLeaveTheJobAtItsLastRecordedStep) {
  testing::add_account(db_, 5, "eve@example.com", "removing");
  testing::add_erase_job(db_, 5, "eve@example.com");
  failing_token_ = 5;
  auto token = run(1, 5, Step::kStopping, {});
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().message, "secret store unavailable");
  // The rows go first and are recorded, then the token is tried. So the account row is already
  // gone although the run failed, and the next run starts at the token.
  EXPECT_EQ(job_step(1), "rows_deleted");
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 5"), 0);

  // A file that cannot be deleted stops the run after every folder is gone. The system
  // would read a path with a NUL byte as a shorter one: it is never deleted.
  const auto folder = make_dir("open/5");
  const auto kept = make_file("backups/kept.db");
  // Handed to a system call, this path would end at the NUL and name kept.db itself, so a delete
  // that went ahead would remove a file this inventory does not list. The check that kept.db still
  // exists covers this.
  const std::filesystem::path with_nul = kept.string() + std::string(1, '\0') + "x";
  auto files =
      run(1, 5, Step::kSecretsDeleted, {.dirs = {folder.string()}, .files = {with_nul.string()}});
  ASSERT_FALSE(files.has_value());
  EXPECT_EQ(files.error().code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(files.error().message, "backup delete failed");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(kept));
  // The run was started from kSecretsDeleted while the row said rows_deleted. The failed run
  // recorded nothing, so the row still says so.
  EXPECT_EQ(job_step(1), "rows_deleted");
  // A folder where a backup file was listed is not a file that is gone: it stops the run.
  const auto in_place = make_dir("backups/in-place.db");
  auto not_a_file = run(1, 5, Step::kSecretsDeleted, {.dirs = {}, .files = {in_place.string()}});
  ASSERT_FALSE(not_a_file.has_value());
  EXPECT_EQ(not_a_file.error().message, "backup delete failed");
  EXPECT_TRUE(std::filesystem::is_directory(in_place));

  const auto open_copies = make_dir("open");
  // Cut at the NUL this would name the whole open folder, with whatever copies it holds. Folders
  // fail with "cache delete failed" and files with "backup delete failed", so the message tells
  // which half stopped.
  const std::filesystem::path dir_with_nul = open_copies.string() + std::string(1, '\0') + "x";
  auto folders = run(1, 5, Step::kSecretsDeleted, {.dirs = {dir_with_nul.string()}, .files = {}});
  ASSERT_FALSE(folders.has_value());
  EXPECT_EQ(folders.error().message, "cache delete failed");
  EXPECT_TRUE(std::filesystem::exists(open_copies));
}

// The first folder that cannot be deleted ends the disk step there: the folders after it and
// every listed file are left for the next run.
TEST_F(EraseTest, TheFirstFailingFolderLeavesTheRestOfTheInventory) {
  testing::add_erase_job(db_, 6, "fay@example.com", "secrets_deleted");
  const auto job = count("SELECT max(id) FROM erase_job");
  const auto first = make_dir("open/6");
  const auto later = make_dir("exports");
  const auto backup = make_file("backups/fay.db");
  // Sits between two good folders. The first is deleted, this one fails, and neither the later
  // folder nor the backup is touched. The step stays at secrets_deleted, so the next run takes up
  // the disk work again, with the first folder already gone.
  const std::filesystem::path bad = first.string() + std::string(1, '\0') + "x";
  auto r =
      run(job, 6, Step::kSecretsDeleted,
          {.dirs = {first.string(), bad.string(), later.string()}, .files = {backup.string()}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, kernel::ErrorCode::kInternal);
  EXPECT_EQ(r.error().message, "cache delete failed");
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(later));
  EXPECT_TRUE(std::filesystem::exists(backup));
  EXPECT_EQ(job_step(job), "secrets_deleted");
}

// A step whose work is done but whose record fails ends the run with the store's error and
// leaves the job at the step before; the next run does that work again and ends.
TEST_F(EraseTest, AFailedRecordLeavesTheJobAtTheStepBeforeAndTheNextRunEnds) {
  struct Case {
    const char* refused;  // the trigger's event on erase_job and its condition
    Step from;
    const char* stays;
    bool token_deleted;
    bool folder_deleted;
  };
  // Each trigger refuses the write that would record the work just done. In the first case the
  // token is deleted, writing secrets_deleted fails and the job stays at rows_deleted with its
  // folder untouched. In the second the folder goes and files_deleted is refused. In the third
  // both steps are past already and the refused write is the deletion of the job.
  const Case cases[] = {
      {"UPDATE ON erase_job WHEN NEW.step = 'secrets_deleted'", Step::kRowsDeleted, "rows_deleted",
       true, false},
      {"UPDATE ON erase_job WHEN NEW.step = 'files_deleted'", Step::kSecretsDeleted,
       "secrets_deleted", false, true},
      {"DELETE ON erase_job", Step::kFilesDeleted, "files_deleted", false, false},
  };
  std::int64_t account = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    ++account;
    testing::add_erase_job(db_, account, "x@example.com", erase::step_text(c.from));
    const auto job = count("SELECT max(id) FROM erase_job");
    const auto folder = make_dir("open/" + std::to_string(account));
    const erase::Inventory inventory{.dirs = {folder.string()}, .files = {}};
    testing::exec_sql(db_, std::string("CREATE TRIGGER refuse_record BEFORE ") + c.refused +
                               " BEGIN SELECT RAISE(ABORT, 'record refused'); END");
    tokens_deleted_.clear();
    auto failed = run(job, account, c.from, inventory);
    ASSERT_FALSE(failed.has_value());
    // Neither disk message may appear: the error has to come from the refused record, since the
    // token and folder work went through.
    EXPECT_NE(failed.error().message, "cache delete failed");
    EXPECT_NE(failed.error().message, "backup delete failed");
    EXPECT_EQ(job_step(job), c.stays);
    EXPECT_EQ(!tokens_deleted_.empty(), c.token_deleted);
    EXPECT_EQ(!std::filesystem::exists(folder), c.folder_deleted);

    testing::exec_sql(db_, "DROP TRIGGER refuse_record");
    // Runs the same step over what the failed run left. The token is deleted a second time in the
    // first case and the folder is missing in the second, and both have to pass.
    ASSERT_THAT(run(job, account, c.from, inventory), IsOk());
    EXPECT_EQ(job_step(job), std::nullopt);
  }
}

// A busy checkpoint leaves the file unshrunk: the job waits at its last step for the next
// start to compact again.
TEST_F(EraseTest, AnIncompleteCompactionIsRepeatedAloneAtTheNextStart) {
  testing::add_account(db_, 6, "fay@example.com", "removing");
  const erase::Inventory inventory{.dirs = {make_dir("open/6").string()}, .files = {}};
  const auto json = erase::inventory_json(inventory);
  ASSERT_TRUE(json.has_value());
  // The inventory is stored in the row as well as passed to run: the resume further down reads it
  // from there.
  testing::add_erase_job(db_, 6, "fay@example.com", "stopping", *json);
  const auto job = count("SELECT max(id) FROM erase_job");
  orvel::testing::LogCapture logs;
  {
    // A reader on its own connection inside an older snapshot: the erase's own writes
    // and the VACUUM land after it, so the truncating checkpoint finds the log busy.
    std::promise<void> reading, done;
    std::thread reader([&] {
      (void)db_.read([&](const store::Connection& conn) -> std::expected<void, store::StoreError> {
        // SQLite takes a read transaction's snapshot at its first query, so the query has to come
        // before reading is signalled; otherwise the erase could start with no snapshot to hold
        // the log.
        ORVEL_TRY_VOID(conn.query_int64("SELECT count(*) FROM erase_job"));
        reading.set_value();
        done.get_future().wait();
        return {};
      });
    });
    reading.get_future().wait();
    auto erased = run(job, 6, Step::kStopping, inventory);
    // Released and joined before the result is asserted: a failing ASSERT returns from the test,
    // and destroying a thread that has not been joined ends the process.
    done.set_value();
    reader.join();
    ASSERT_THAT(erased, IsOk());
  }
  EXPECT_EQ(logs.line("erase vacuum incomplete"),
            "warning orvel_runtime::erase erase vacuum incomplete; retried at next start "
            "account=6");
  // run() reported success although the compaction was not complete: the rows, the token and the
  // folder are gone, and keeping the job at files_deleted is what makes the next start compact
  // again.
  EXPECT_EQ(job_step(job), "files_deleted");
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 6"), 0);
  EXPECT_THAT(tokens_deleted_, ElementsAre(6));
  EXPECT_FALSE(std::filesystem::exists(inventory.dirs[0]));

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
  EXPECT_TRUE(std::filesystem::exists(inventory.dirs[0]));
  // run() does not call the stopper itself, which is why nothing is recorded even though the first
  // run began at kStopping; stopping belongs to begin and to the resume of a job at "stopping".
  EXPECT_TRUE(recorder_->stopped.empty());
}

TEST_F(EraseTest, StartUpResumesJobsInOrderAndAccountsMarkedWithoutAJob) {
  testing::add_account(db_, 1, "a@example.com", "removing");
  testing::add_account(db_, 3, "c@example.com", "removing");
  testing::add_account(db_, 4, "d@example.com", "ok");
  // Account 2's rows went before the last quit; its inventory cannot be read.
  testing::add_erase_job(db_, 2, "b@example.com", "rows_deleted", "not json");
  testing::add_erase_job(db_, 1, "a@example.com", "stopping");
  testing::add_erase_job(db_, 9, "z@example.com", "done");
  // A step this build does not know (the table's check refuses it; a damaged file can still
  // hold one): left alone, neither counted nor given a new job.
  testing::add_account(db_, 5, "e@example.com", "removing");
  testing::exec_sql(db_,
                    "PRAGMA ignore_check_constraints = ON; INSERT INTO erase_job(account_id, "
                    "address, token_ref, inventory_json, step, created_at, updated_at) VALUES(5, "
                    "'e@example.com', 'account:5', '{}', 'Stopping', 0, 0); "
                    "PRAGMA ignore_check_constraints = OFF");
  // Account 3 has no job, so its inventory is drawn up during the resume and includes this folder.
  const auto leftover = make_dir("open/3");
  orvel::testing::LogCapture logs;
  resume();
  auto line = logs.find("erase jobs resumed");
  ASSERT_TRUE(line.has_value());
  // Jobs 1, 2 and 3 are resumed and account 3 gets a new one, which makes 4. Job 4, with the
  // unknown step, is not counted.
  EXPECT_EQ(line->field("jobs"), "4");
  EXPECT_EQ(job_step(4), "Stopping");
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 5"), 1);
  EXPECT_FALSE(logs.find("erase recovery failed; retried at next start").has_value());
  // Jobs by id, then the account without one; only those at "stopping" were stopped.
  EXPECT_THAT(callbacks_, ElementsAre(2, 1, 9, 3));
  EXPECT_THAT(recorder_->stopped, ElementsAre(1, 3));
  // Account 4 is the one left: 1 and 3 were erased, and 2 and 9 had no row in this test.
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id != 5"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM erase_job WHERE step NOT IN ('done', 'Stopping')"), 0);
  EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST_F(EraseTest, FirstFailureEndsTheResumeAndNothingToResumeLogsNothing) {
  {
    orvel::testing::LogCapture quiet;
    resume();
    EXPECT_TRUE(quiet.records().empty());
  }
  testing::add_account(db_, 1, "a@example.com", "removing");
  testing::add_account(db_, 2, "b@example.com", "removing");
  testing::add_erase_job(db_, 1, "a@example.com", "rows_deleted");
  testing::add_erase_job(db_, 2, "b@example.com", "stopping");
  // Job 1 starts at the token and fails on it, which ends the resume. Job 2 is therefore not
  // begun: it still says "stopping" and its account row is still there.
  failing_token_ = 1;
  orvel::testing::LogCapture logs;
  resume();
  auto line = logs.find("erase recovery failed; retried at next start");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->field("code"), "Internal");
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
  auto written = db_.write([](store::WriteTx& tx) {
    return tx.conn().exec(
        "INSERT INTO style_profile(scope, account_id, profile_json, updated_at) VALUES "
        "('account:3', 3, '{}', 0), ('account:4', 4, '{}', 0);"
        "INSERT INTO assist_draft(draft_id, account_id, conversation_id, created_at, updated_at) "
        "VALUES ('d3', 3, 1, 0, 0), ('d4', 4, 2, 0, 0)");
  });
  ASSERT_TRUE(written.has_value());
  auto assist = std::make_shared<assist::Assist>(nullptr, nullptr, nullptr);
  coordinator_->hooks({{"assist", std::make_shared<assist::AssistErase>()}});
  // The callback holds its own reference to assist, so the object lives as long as the coordinator
  // keeps the callback. The rows go through the hook inside the transaction; the memory is cleared
  // from here, once they are gone.
  coordinator_->on_rows_deleted(
      [assist](std::int64_t account) { assist->forget_account(account); });

  // A reply draft of each account is mid-stream: its run waits on the model until cancelled.
  kernel::CancelToken erased_job;
  kernel::CancelToken kept_job;
  // The token handed to JobState and the one the coroutine below waits on are both made from
  // erased_job, so cancelling the job has to end that wait. The first argument is the account,
  // which is what forget_account goes by.
  assist->jobs().insert(
      kernel::JobId::generate(),
      std::make_shared<assist::JobState>(3, contract::ids::DraftId::generate(), erased_job));
  assist->jobs().insert(
      kernel::JobId::generate(),
      std::make_shared<assist::JobState>(4, contract::ids::DraftId::generate(), kept_job));
  std::promise<void> stopped;
  // Stands in for the model run: it ends when the token is cancelled, and its completion handler
  // fulfils the promise.
  asio::co_spawn(
      pool_.get_executor(), [erased_job]() -> asio::awaitable<void> { co_await erased_job.wait(); },
      [&stopped](std::exception_ptr) { stopped.set_value(); });
  auto research = assist->waiters().get(7, 3);

  ASSERT_THAT(run(1, 3, Step::kStopping, {}), IsOk());
  // The waiting coroutine ends on a pool thread, possibly after run() has returned, so the test
  // waits for it, with a limit of 10 seconds.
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

namespace orvel::runtime {
namespace {

// A subsystem that notes when its share of the erase runs.
class OrderHook final : public kernel::EraseHook {
 public:
  // calls is shared with the test body, which reads it once run() has returned. It has no lock, as
  // the hooks of one erase run one after another.
  OrderHook(std::string owner, std::shared_ptr<std::vector<std::string>> calls)
      : owner_(std::move(owner)), calls_(std::move(calls)) {}
  std::expected<void, kernel::ApiError> erase_account(store::WriteTx&, kernel::AccountId) override {
    calls_->push_back(owner_);
    return {};
  }

 private:
  std::string owner_;
  std::shared_ptr<std::vector<std::string>> calls_;
};

// Holds every stop until it is let go.
class GateStopper final : public AccountStopper {
 public:
  // The two tokens are used as one-shot signals: cancelling entered tells the test that the stop
  // has begun, and the test cancels gate to let it end. The count goes up before entered is
  // signalled, so it is not behind what the test has seen.
  asio::awaitable<void> stop(std::int64_t) override {
    ++stops;
    entered.cancel();
    co_await gate.wait();
  }
  kernel::CancelToken entered;
  kernel::CancelToken gate;
  std::atomic<int> stops{0};
};

std::string colors_of(const store::Db& db) {
  auto text = db.read([](const store::Connection& conn) {
    return conn.query_text(
        "SELECT value_json FROM setting WHERE scope = 'global' AND key = 'runtime.account.colors'");
  });
  // A missing setting and a failed read both give an empty string, which is not valid JSON: where
  // a test parses the result, a colour that was not saved makes the parse throw.
  return text && *text ? **text : "";
}

// The hooks run in the one fixed order, whatever order they were added in; owners the order
// does not know come last.
TEST_F(EraseTest, HooksRunInTheirFixedOrder) {
  testing::add_account(db_, 3, "ann@example.com", "removing");
  testing::add_erase_job(db_, 3, "ann@example.com");
  auto calls = std::make_shared<std::vector<std::string>>();
  std::vector<std::string> expected(std::begin(erase::kHookOrder), std::end(erase::kHookOrder));
  std::vector<EraseCoordinator::Hook> hooks;
  // "extra" is added first and the known owners from last to first, so a coordinator that kept the
  // order of adding would fail on the whole list.
  hooks.emplace_back("extra", std::make_shared<OrderHook>("extra", calls));
  for (auto owner = expected.rbegin(); owner != expected.rend(); ++owner) {
    hooks.emplace_back(*owner, std::make_shared<OrderHook>(*owner, calls));
  }
  coordinator_->hooks(std::move(hooks));
  expected.emplace_back("extra");
  ASSERT_THAT(run(1, 3, Step::kStopping, {}), IsOk());
  EXPECT_EQ(*calls, expected);
  EXPECT_EQ(expected.front(), "mcp");
  // With "extra" appended at the end, the last known owner is at size - 2. These two checks pin
  // the ends of the order in plain text, since the comparison above takes its expectation from
  // kHookOrder itself.
  EXPECT_EQ(expected[expected.size() - 2], "sync");
}

// No hook is skipped: the last one failing takes back what every earlier hook and the
// settings step did, and the job waits at "stopping" to call them all again.
TEST_F(EraseTest, AFailingLastHookRollsBackTheWholeTransaction) {
  testing::add_account(db_, 3, "ann@example.com", "removing");
  testing::add_erase_job(db_, 3, "ann@example.com");
  // Together with the account itself this makes one row for each of the four queries below, so the
  // loop can expect a count of 1 throughout.
  testing::exec_sql(db_,
                    "INSERT INTO style_profile(scope, account_id, profile_json, updated_at) VALUES "
                    "('account:3', 3, '{}', 0);"
                    "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
                    "('account:3', 'notify.mail', 'true', 0);"
                    "INSERT INTO field_version(entity, entity_key, field, version) VALUES "
                    "('setting', 'account:3|notify.mail', 'value', 1)");
  // "sync" comes last in the fixed order, so the assist hook has already deleted the style_profile
  // row when this one fails. That the row is still there afterwards shows it was one transaction.
  coordinator_->hooks({{"sync", std::make_shared<FailingHook>()},
                       {"assist", std::make_shared<assist::AssistErase>()}});
  orvel::testing::LogCapture logs;
  auto erased = run(1, 3, Step::kStopping, {});
  ASSERT_THAT(erased, testing::RefusalIs(kernel::ErrorCode::kConflict, "busy"));
  EXPECT_EQ(logs.line("erase hook failed"),
            "warning orvel_runtime::erase erase hook failed owner=sync code=Conflict");
  EXPECT_EQ(job_step(1), "stopping");
  for (std::string_view kept :
       {"SELECT count(*) FROM account WHERE id = 3",
        "SELECT count(*) FROM style_profile WHERE account_id = 3",
        "SELECT count(*) FROM setting WHERE scope = 'account:3'",
        "SELECT count(*) FROM field_version WHERE entity_key = 'account:3|notify.mail'"}) {
    EXPECT_EQ(count(kept), 1) << kept;
  }
  // The colour is saved within the same transaction, so it is undone as well. The callbacks and
  // the token deletion come after the commit, so neither has run.
  EXPECT_EQ(colors_of(db_), "");
  EXPECT_TRUE(callbacks_.empty());
  EXPECT_TRUE(tokens_deleted_.empty());
}

TEST_F(EraseTest, TheColourIsKeptUnderTheLowerCasedAddress) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::vector<std::pair<std::string, std::int64_t>> erased;  // in order
    std::string colors;
  };
  // A stored value that is not a JSON object is replaced by a new object with the one entry; a
  // stored object keeps its other entries. Addresses are lowered beyond ASCII too, and one
  // character may become two: U+0130 turns into i followed by U+0307.
  const std::vector<Case> cases = {
      {"first entry", std::nullopt, {{"Ann@Example.com", 40}}, R"({"ann@example.com":40})"},
      {"others kept",
       R"({"bob@example.com":7})",
       {{"ann@example.com", 40}},
       R"({"ann@example.com":40,"bob@example.com":7})"},
      {"not an object", "[1,2]", {{"ann@example.com", 40}}, R"({"ann@example.com":40})"},
      {"not JSON", "{", {{"ann@example.com", 40}}, R"({"ann@example.com":40})"},
      {"case differs: one entry, the later wins",
       std::nullopt,
       {{"Ann@Example.com", 40}, {"ann@EXAMPLE.com", 90}},
       R"({"ann@example.com":90})"},
      {"beyond ASCII", std::nullopt, {{"ÉLISE@Example.com", 12}}, R"({"élise@example.com":12})"},
      {"full mapping: İ lowers to i and a combining dot",
       std::nullopt,
       {{"\u0130LKE@Example.com", 3}},
       "{\"i\u0307lke@example.com\":3}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::exec_sql(db_, "DELETE FROM setting");
    if (c.stored) {
      testing::exec_sql(db_,
                        "INSERT INTO setting(scope, key, value_json, updated_at) VALUES('global', "
                        "'runtime.account.colors', '" +
                            *c.stored + "', 0)");
    }
    for (const auto& [address, hue] : c.erased) {
      testing::add_account(db_, 50, address, "removing");
      // No WHERE is needed, as account 50 is the only row in the table; it is deleted again below
      // so that the next address can reuse the id.
      testing::exec_sql(db_, "UPDATE account SET color_hue = " + std::to_string(hue));
      ASSERT_TRUE(db_.write([](store::WriteTx& tx) { return erase::remember_color(tx, 50); }));
      testing::exec_sql(db_, "DELETE FROM account");
    }
    // Both sides are parsed, so the order of members and the spacing in the stored text do not
    // matter.
    EXPECT_EQ(nlohmann::json::parse(colors_of(db_)), nlohmann::json::parse(c.colors));
  }
  // An account whose row is already gone leaves the setting as it was.
  ASSERT_TRUE(db_.write([](store::WriteTx& tx) { return erase::remember_color(tx, 51); }));
  EXPECT_EQ(nlohmann::json::parse(colors_of(db_)), nlohmann::json::parse(cases.back().colors));
}

// The account's settings go with their history; another account's whose id shares the
// first digits keeps its own, and an action that also changed something else stays.
TEST_F(EraseTest, SettingsGoWithTheirHistory) {
  testing::add_account(db_, 1, "ann@example.com", "removing");
  testing::add_account(db_, 12, "bob@example.com", "ok");
  testing::add_erase_job(db_, 1, "ann@example.com");
  std::string sql =
      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES "
      "('account:1', 'notify.mail', 'true', 0), ('account:12', 'notify.mail', 'true', 0);"
      "INSERT INTO field_version(entity, entity_key, field, version) VALUES "
      "('setting', 'account:1|notify.mail', 'value', 1), "
      "('setting', 'account:12|notify.mail', 'value', 1);";
  for (std::string_view id : {"only1", "mixed", "undo", "other"}) {
    sql +=
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES('" +
        std::string(id) +
        "', (SELECT count(*) + 1 FROM action), 'settingsPatch', 'user', "
        "'ui', '[]', '{}', '{}', 'reversible', 'applied', 'd', 0);";
  }
  // What the effects set up: only1 changed one setting of account 1; mixed changed that one and a
  // global one; undo points at only1 but changed the global one; other changed account 12's.
  sql +=
      "UPDATE action SET undo_of = 'only1' WHERE id = 'undo';"
      "INSERT INTO action_effect(action_id, ord, entity, entity_key, field, after_version) "
      "VALUES ('only1', 0, 'setting', 'account:1|notify.mail', 'value', 1), "
      "('mixed', 0, 'setting', 'account:1|notify.mail', 'value', 2), "
      "('mixed', 1, 'setting', 'global|reading.textSize', 'value', 1), "
      "('undo', 0, 'setting', 'global|reading.textSize', 'value', 2), "
      "('other', 0, 'setting', 'account:12|notify.mail', 'value', 1)";
  testing::exec_sql(db_, sql);
  ASSERT_THAT(run(1, 1, Step::kStopping, {}), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'account:1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'account:12'"), 1);
  // The bar ends the account id, so 'account:1|%' does not match the keys of account 12.
  EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE entity_key LIKE 'account:1|%'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM field_version WHERE entity_key LIKE 'account:12|%'"), 1);
  // only1 has no effect left once the account's settings history is taken out, so the action goes
  // too. mixed and undo still have their effect on the global setting and stay.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = 'only1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE id IN ('mixed', 'undo', 'other')"), 3);
  // undo stays but the action it undid is gone, so its undo_of has to be cleared and not left
  // pointing at a missing row.
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE undo_of IS NOT NULL"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE action_id = 'mixed'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM action_effect WHERE action_id = 'other'"), 1);
}

TEST_F(EraseTest, PreviewCountsUnfinishedProviderWorkAndNothingForAFailedCount) {
  testing::add_account(db_, 1, "ann@example.com", "removing");
  testing::add_account(db_, 2, "bob@example.com", "ok");
  std::string sql =
      "INSERT INTO conversation(id, account_id, remote_id) VALUES (1, 1, 'c1'), (2, 2, 'c2');"
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (1, 1, 'L1', 'a', "
      "'user'), (2, 2, 'L2', 'b', 'user');";
  // Label changes: counted while pending or in flight.
  const std::pair<const char*, bool> intents[] = {
      {"pending", true}, {"in_flight", true}, {"delivered", false}, {"failed", false}};
  // Runs on through both loops, so messages get ids 1 to 8 and outbox rows 9 to 24.
  int id = 0;
  for (const auto& [state, counted] : intents) {
    for (int account : {1, 2}) {
      ++id;
      sql +=
          "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
          "internal_at, is_outgoing, body_state) VALUES (" +
          std::to_string(id) + ", " + std::to_string(account) + ", " + std::to_string(account) +
          ", 'm" + std::to_string(id) +
          "', 0, 0, 0, 'raw');"
          "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
          "next_at) VALUES (" +
          std::to_string(id) + ", " + std::to_string(account) + ", 1, 'a', 1, '" + state + "', 0);";
    }
  }
  // Outbox items: counted unless sent, cancelled or failed.
  const std::pair<const char*, bool> outbox[] = {
      {"holding", true},      {"queued", true}, {"sending", true},    {"unknown", true},
      {"needs_review", true}, {"sent", false},  {"cancelled", false}, {"failed", false}};
  for (const auto& [state, counted] : outbox) {
    for (int account : {1, 2}) {
      ++id;
      const std::string n = std::to_string(id);
      sql +=
          "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, "
          "rfc_message_id, send_id, payload_hash, send_at, state, action_id, created_at) "
          "VALUES ('o" +
          n + "', 'd', 1, " + std::to_string(account) + ", 1, 'r" + n + "', 's" + n +
          "', x'00', 0, '" + state + "', 'a', 0);";
    }
  }
  testing::exec_sql(db_, sql);
  auto counted = [](const auto& table) {
    return static_cast<std::uint32_t>(std::count_if(std::begin(table), std::end(table),
                                                    [](const auto& row) { return row.second; }));
  };
  // For account 1 this gives 2 label changes (pending, in_flight) and 5 outbox items (holding,
  // queued, sending, unknown, needs_review). Account 2 has the same set of rows, so counts not
  // limited to one account would be 4 and 10.
  auto preview = coordinator_->preview(1);
  ASSERT_TRUE(preview.has_value()) << preview.error().message;
  EXPECT_EQ(*preview, (erase::ErasePreview{.pending_intents = counted(intents),
                                           .outbox_items = counted(outbox)}));
  EXPECT_THAT(coordinator_->preview(9),
              testing::RefusalIs(kernel::ErrorCode::kNotFound, "account not found"));
  // A count that cannot be taken counts as 0; the other count is still reported.
  testing::exec_sql(db_, "DROP TABLE outbox");
  auto no_outbox = coordinator_->preview(1);
  ASSERT_TRUE(no_outbox.has_value()) << no_outbox.error().message;
  EXPECT_EQ(*no_outbox, (erase::ErasePreview{.pending_intents = counted(intents)}));
  testing::exec_sql(db_, "DROP TABLE label_intent");
  EXPECT_EQ(coordinator_->preview(1), (erase::ErasePreview{}));
  // The account is looked up apart from the counts: with both tables gone, an unknown account is
  // still refused and not reported as 0 and 0.
  EXPECT_THAT(coordinator_->preview(9),
              testing::RefusalIs(kernel::ErrorCode::kNotFound, "account not found"));
}

TEST_F(EraseTest, BeginCreatesOrCarriesOnTheAccountsOneJob) {
  // No account row: nothing is written.
  EXPECT_THAT(asio::co_spawn(pool_.get_executor(), coordinator_->begin(8), asio::use_future).get(),
              testing::RefusalIs(kernel::ErrorCode::kNotFound, "account not found"));
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);

  // An existing job goes on from its step with the inventory stored with it.
  testing::add_account(db_, 3, "ann@example.com", "ok");
  const auto stored = make_dir("stored");
  // A new inventory for account 3 would list this folder. It is still there afterwards and the
  // stored one is gone, which shows that begin used the inventory in the row.
  const auto fresh = make_dir("open/3");
  testing::add_erase_job(db_, 3, "ann@example.com", "stopping",
                         erase::inventory_json({.dirs = {stored.string()}, .files = {}}).value());
  ASSERT_THAT(asio::co_spawn(pool_.get_executor(), coordinator_->begin(3), asio::use_future).get(),
              IsOk());
  EXPECT_THAT(recorder_->stopped, ElementsAre(3));
  EXPECT_FALSE(std::filesystem::exists(stored));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM account"), 0);
}

// Every erase deletes every backup file and the whole automatic-exports folder, those of the
// accounts that remain included: a copy of the database holds every account.
TEST_F(EraseTest, EveryEraseTakesAllBackupsAndExportsWithIt) {
  testing::add_account(db_, 3, "ann@example.com", "ok");
  testing::add_account(db_, 4, "bob@example.com", "ok");
  const auto backup = make_file("backups/orvel-backup-1.db");
  const auto exports = make_dir("exports");
  // Opened copies are kept per account, so the folder of account 4 is not in this inventory.
  const auto kept = make_dir("open/4");
  ASSERT_THAT(asio::co_spawn(pool_.get_executor(), coordinator_->begin(3), asio::use_future).get(),
              IsOk());
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_FALSE(std::filesystem::exists(exports));
  EXPECT_TRUE(std::filesystem::exists(kept));
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 4"), 1);
}

// The files to delete are fixed when the job is made: a backup written while it waits for the
// next start holds only the accounts that remain, and outlives the job.
TEST_F(EraseTest, ABackupMadeAfterTheJobBeganOutlivesIt) {
  testing::add_account(db_, 3, "ann@example.com", "ok");
  const auto before = make_file("backups/orvel-backup-1.db");
  // The hook is asked after a step is recorded; returning true ends the run there with the error
  // "simulated crash" and leaves the job as a crash would.
  coordinator_->step_hook([](Step step) { return step == Step::kRowsDeleted; });
  ASSERT_THAT(asio::co_spawn(pool_.get_executor(), coordinator_->begin(3), asio::use_future).get(),
              testing::RefusalIs(kernel::ErrorCode::kInternal, "simulated crash"));
  coordinator_->step_hook(nullptr);
  // The inventory stored when the job began names the first backup alone. The resume reads that
  // and does not list the folder again, so this file is not in it.
  const auto after = make_file("backups/orvel-backup-2.db");
  resume();
  EXPECT_FALSE(std::filesystem::exists(before));
  EXPECT_TRUE(std::filesystem::exists(after));
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
}

TEST_F(EraseTest, TwoBeginsForOneAccountRunOnce) {
  testing::add_account(db_, 3, "ann@example.com", "ok");
  auto gate = std::make_shared<GateStopper>();
  // A coordinator of its own, because the fixture's one stops accounts through the supervisor;
  // this one takes the gate, which holds the first begin inside its stop.
  auto coordinator = std::make_shared<EraseCoordinator>(
      db_,
      [this](std::int64_t account) -> std::expected<void, kernel::ApiError> {
        std::lock_guard lock(mutex_);
        tokens_deleted_.push_back(account);
        return {};
      },
      gate, dir_.path() / "open", dir_.path() / "backups");
  coordinator->on_rows_deleted([this](std::int64_t account) {
    std::lock_guard lock(mutex_);
    callbacks_.push_back(account);
  });
  auto first = asio::co_spawn(pool_.get_executor(), coordinator->begin(3), asio::use_future);
  // The first holds the account in its stop; the second comes while it does.
  std::promise<void> entered;
  gate->entered.on_cancel([&entered] { entered.set_value(); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto second = asio::co_spawn(pool_.get_executor(), coordinator->begin(3), asio::use_future);
  // After 50 ms the second call is still waiting: it neither returns early nor fails while the
  // first one runs.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  gate->gate.cancel();
  EXPECT_THAT(first.get(), IsOk());
  // The account is gone by now, yet the second call succeeds: it shares the outcome of the first.
  // A begin of its own would have been refused with "account not found".
  EXPECT_THAT(second.get(), IsOk());
  EXPECT_EQ(gate->stops.load(), 1);
  EXPECT_THAT(callbacks_, ElementsAre(3));
  EXPECT_THAT(tokens_deleted_, ElementsAre(3));
  EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
}

// A run stopped right after each recorded step, then resumed at the next start, ends where an
// uninterrupted erase ends.
TEST_F(EraseTest, ARunStoppedAfterAnyStepResumesToTheSameEnd) {
  // The state compared after each run. The defaults describe a store with nothing left of the
  // account, so the last check names just the two members that differ: the token was deleted and
  // the colour kept.
  struct End {
    std::int64_t accounts = 0;
    std::int64_t jobs = 0;
    std::int64_t settings = 0;
    bool copies = false;
    bool backup = false;
    bool token_deleted = false;
    std::string color;
    bool operator==(const End&) const = default;
  };
  // The run without a stop comes first and sets first_end; the three stopped runs are then
  // compared with it.
  const std::optional<Step> stops[] = {std::nullopt, Step::kRowsDeleted, Step::kSecretsDeleted,
                                       Step::kFilesDeleted};
  std::optional<End> first_end;
  std::int64_t account = 30;
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop ? std::string(erase::step_text(*stop)) : "no stop");
    ++account;
    const std::string address = "user" + std::to_string(account) + "@example.com";
    testing::add_account(db_, account, address, "ok");
    testing::exec_sql(db_,
                      "INSERT INTO setting(scope, key, value_json, updated_at) VALUES ('account:" +
                          std::to_string(account) + "', 'notify.mail', 'true', 0)");
    const auto copies = make_dir("open/" + std::to_string(account));
    const auto backup = make_file("backups/copy.db");
    tokens_deleted_.clear();
    coordinator_->step_hook([stop](Step step) { return stop && step == *stop; });
    auto begun =
        asio::co_spawn(pool_.get_executor(), coordinator_->begin(account), asio::use_future).get();
    coordinator_->step_hook(nullptr);
    if (stop) {
      ASSERT_THAT(begun, testing::RefusalIs(kernel::ErrorCode::kInternal, "simulated crash"));
      EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 1);
      EXPECT_EQ(job_step(count("SELECT max(id) FROM erase_job")), erase::step_text(*stop));
      resume();
    } else {
      ASSERT_THAT(begun, IsOk());
    }
    // The colours of earlier accounts stay in this setting from pass to pass, so the entry is
    // looked up by this pass's address.
    const auto colors = nlohmann::json::parse(colors_of(db_));
    const End end{.accounts = count("SELECT count(*) FROM account"),
                  .jobs = count("SELECT count(*) FROM erase_job"),
                  .settings = count("SELECT count(*) FROM setting WHERE scope LIKE 'account:%'"),
                  .copies = std::filesystem::exists(copies),
                  .backup = std::filesystem::exists(backup),
                  .token_deleted = std::find(tokens_deleted_.begin(), tokens_deleted_.end(),
                                             account) != tokens_deleted_.end(),
                  .color = colors.contains(address) ? colors[address].dump() : ""};
    if (!first_end) first_end = end;
    EXPECT_EQ(end, *first_end);
  }
  // Checked against fixed values as well: four runs that ended alike but wrongly would pass the
  // comparisons in the loop.
  EXPECT_EQ(first_end, (End{.token_deleted = true, .color = "10"}));
}

}  // namespace
}  // namespace orvel::runtime

namespace orvel::runtime {
namespace {

// A job whose stored inventory does not read (one written with the older "folders" member,
// or damaged text) deletes nothing from disk and still finishes: listing the folders again
// would take backups made since the job began, which hold other accounts' mail.
TEST_F(EraseTest, AnUnreadableStoredInventoryDeletesNothing) {
  // The first text lacks dirs, the second is not JSON and the third lacks files, so read_inventory
  // fails on each one and there is no half-read list to act on.
  const std::string stored[] = {R"({"folders":["/nowhere"],"files":[]})", "not json",
                                R"({"dirs":["/nowhere"]})"};
  std::int64_t account = 60;
  for (const auto& text : stored) {
    SCOPED_TRACE(text);
    ++account;
    testing::add_erase_job(db_, account, "x@example.com", "secrets_deleted", text);
    const auto copies = make_dir("open/" + std::to_string(account));
    const auto exports = make_dir("exports");
    const auto backup = make_file("backups/copy.db");
    resume();
    // These are the three places a new listing for this account would name, so if the resume made
    // one in place of the unreadable text, something here would be missing.
    EXPECT_TRUE(std::filesystem::exists(copies));
    EXPECT_TRUE(std::filesystem::exists(exports));
    EXPECT_TRUE(std::filesystem::exists(backup));
    EXPECT_EQ(count("SELECT count(*) FROM erase_job"), 0);
  }
}

}  // namespace
}  // namespace orvel::runtime
