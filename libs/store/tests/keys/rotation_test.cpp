// Key rotation: the journal's text, a full rotation with its managed backups, recovery
// after a stop at every step, restores from the backup copy, and a rotation killed at
// random points in a child process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "../fixture.h"
#include "orvel/store/backup.h"
#include "orvel/store/rotation.h"
#include "orvel/testing/child_process.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::store {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using Kind = RecoveryOutcome::Kind;

std::string error_text(const StoreError& e) { return e.display(); }

// A stamped database under generation 1 (test_key()) with its key store.
class RotationTest : public ::testing::Test {
 protected:
  // The file is made with the default test key, the same one stored as generation 1. No generation
  // is activated: without a key-active file the folder store reports 1.
  void SetUp() override {
    testing::make_db(db_, 12);
    ASSERT_THAT(keys_.store(1, testing::test_key()), IsOk());
  }

  // Takes the path a start would take: active generation, its key, then the database. A missing
  // link returns false. Counting the two parents that make_db inserted shows that the content
  // survived, not merely that the file opens.
  bool readable_with_active_key() {
    auto generation = keys_.active();
    if (!generation) return false;
    auto key = keys_.load(*generation);
    if (!key || !*key) return false;
    auto conn = open_connection(db_, **key, ConnectionRole::kReader);
    return conn && testing::count(*conn, "SELECT count(*) FROM parent") == 2;
  }

  orvel::testing::TempDir dir_;
  // Members are built in order, so the temporary folder must stay declared first; it is also
  // destroyed last, after everything that points into it.
  std::filesystem::path db_ = dir_.path() / "orvel.db";
  DirKeyStore keys_{dir_.path() / "keys", "dev"};
  // A different seed gives different bytes from the generation 1 key, so opening with one proves
  // that the other is not in use.
  DbKey new_key_ = testing::test_key(0x77);
};

TEST_F(RotationTest, FullRotationMovesTheDatabaseAndItsBackupsToTheNextGeneration) {
  auto copy = dir_.path() / "backups" / "pre-resync-1.db";
  auto already = dir_.path() / "backups" / "pre-resync-2.db";
  {
    // The block ends this connection before the rotation starts, so no second connection is open
    // on the file while it is re-keyed.
    auto conn = testing::raw_writer(db_);
    std::filesystem::create_directories(copy.parent_path());
    ASSERT_THAT(backup::backup_connection(conn, copy, testing::test_key()), IsOk());
    // This backup is under the new key before the rotation begins, as if an earlier attempt had
    // already reached it.
    ASSERT_THAT(backup::backup_connection(conn, already, new_key_), IsOk());
  }
  auto already_bytes = testing::file_bytes(already);
  // Listed but never created: a managed backup deleted in the meantime is skipped and does not
  // fail the rotation.
  auto gone = dir_.path() / "backups" / "deleted-meanwhile.db";
  auto rotated = rotation::rotate_with_backups(db_, keys_, new_key_, {copy, gone, already});
  ASSERT_THAT(rotated, IsOkAndHolds(2u));
  EXPECT_THAT(keys_.active(), IsOkAndHolds(2u));
  auto old_key = keys_.load(1);
  ASSERT_THAT(old_key, IsOk());
  EXPECT_FALSE(old_key->has_value()) << "the old key is deleted";
  // The rotation's own copy is named after the old generation and lies beside the database. It is
  // still under the old key, so it must go when that key does.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rotation-g1.backup.db"));
  EXPECT_FALSE(std::filesystem::exists(rotation::journal_path(db_)));
  EXPECT_TRUE(rotation::opens_with(db_, new_key_));
  // Opening with the new key alone would not prove much; the old key must also have stopped
  // working.
  EXPECT_FALSE(rotation::opens_with(db_, testing::test_key()));
  EXPECT_TRUE(rotation::opens_with(copy, new_key_));
  // Comparing bytes is stricter than opening the file: re-keying it again would leave it readable
  // but changed.
  EXPECT_EQ(testing::file_bytes(already), already_bytes) << "already re-keyed: left alone";
  EXPECT_TRUE(readable_with_active_key());
}

TEST_F(RotationTest, ManagedBackupUnderAThirdKeyStopsTheRotationAfterTheSwitch) {
  auto stranger = dir_.path() / "stranger.db";
  {
    auto conn = testing::raw_writer(db_);
    // Seed 0x33 matches neither the old key (0x11) nor the new one (0x77), so the rotation has no
    // way to open this backup.
    ASSERT_THAT(backup::backup_connection(conn, stranger, testing::test_key(0x33)), IsOk());
  }
  auto rotated = rotation::rotate_with_backups(db_, keys_, new_key_, {stranger});
  ASSERT_THAT(rotated, ErrorIs(testing::HasKind(StoreErrorKind::kKeyStore)));
  EXPECT_EQ(error_text(rotated.error()),
            "key store: managed backup opens with neither recorded key");
  // Managed backups come after the switch, so their failure cannot undo it. Generation 2 stays
  // active although the call returns an error.
  EXPECT_THAT(keys_.active(), IsOkAndHolds(2u)) << "the database itself has moved on";
  auto journal = rotation::read_journal(db_);
  ASSERT_THAT(journal, IsOk());
  ASSERT_TRUE(journal->has_value()) << "the journal stays for the next start";
  // The journal rests at the step just before the managed backups, which is where a later recovery
  // has to continue.
  EXPECT_EQ((*journal)->step, RotationStep::kBackupDeleted);
  EXPECT_TRUE(rotation::opens_with(stranger, testing::test_key(0x33))) << "left untouched";
}

TEST_F(RotationTest, RefusesWhileAJournalExistsOrWithoutAUsableDatabase) {
  // Written by hand at the first step, with no copy behind it. The journal's presence alone must
  // block a new rotation, even though the database and its key are sound.
  RotationJournal earlier{.old_generation = 1,
                          .new_generation = 2,
                          .backup_path = dir_.path() / "rotation-g1.backup.db",
                          .step = RotationStep::kBegin,
                          .managed_backups = {}};
  ASSERT_THAT(write_atomic(rotation::journal_path(db_), *rotation::journal_text(earlier)), IsOk());
  auto refused = rotation::rotate_with_backups(db_, keys_, new_key_, {});
  ASSERT_THAT(refused, ErrorIs(testing::HasKind(StoreErrorKind::kKeyStore)));
  EXPECT_EQ(error_text(refused.error()), "key store: a rotation journal exists: run recover first");
  EXPECT_THAT(keys_.active(), IsOkAndHolds(1u));
  // Clears the first obstacle so that the next call gets as far as the database check.
  std::filesystem::remove(rotation::journal_path(db_));

  // SQLite takes an empty file for a new database, so a plain trial open could succeed with any
  // key. The rotation must treat size zero as unusable.
  std::ofstream(db_, std::ios::trunc).close();  // size zero
  auto empty = rotation::rotate_with_backups(db_, keys_, new_key_, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(error_text(empty.error()),
            "key store: database missing or does not open with the active key");
  // Nothing was written before the refusal; a journal left here would block the next rotation for
  // no reason.
  EXPECT_FALSE(std::filesystem::exists(rotation::journal_path(db_)));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rotation-g1.backup.db"));
  EXPECT_EQ(std::filesystem::file_size(db_), 0u) << "the key test creates nothing";

  // The database is still empty at this point, yet the error names the key: the active key is
  // looked up before the database is tried.
  std::filesystem::remove(keys_.key_path(1));
  auto no_key = rotation::rotate_with_backups(db_, keys_, new_key_, {});
  ASSERT_FALSE(no_key);
  EXPECT_EQ(error_text(no_key.error()), "key store: active key generation missing");
}

TEST_F(RotationTest, InterruptedAfterEachStepRecoversToAReadableDatabase) {
  struct Case {
    RotationStep stop_after;
    RecoveryOutcome expected;
  };
  // The re-key is the dividing line. Stopped before it, the database still opens with the old key
  // and recovery returns to generation 1; stopped after it, only the new key fits and recovery
  // finishes the move to 2.
  const Case cases[] = {
      {RotationStep::kBegin, {Kind::kRolledBack, 1}},
      {RotationStep::kBackupWritten, {Kind::kRolledBack, 1}},
      {RotationStep::kCandidateSaved, {Kind::kRolledBack, 1}},
      {RotationStep::kRekeyed, {Kind::kRolledForward, 2}},
      {RotationStep::kVerified, {Kind::kRolledForward, 2}},
      {RotationStep::kSwitched, {Kind::kRolledForward, 2}},
      {RotationStep::kBackupDeleted, {Kind::kRolledForward, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(to_text(c.stop_after)));
    // A fresh folder for each case, because recovery leaves different generations behind. From the
    // fixture only the new key is used.
    orvel::testing::TempDir dir;
    auto db = dir.path() / "orvel.db";
    testing::make_db(db, 12);
    DirKeyStore keys(dir.path() / "keys", "dev");
    ASSERT_THAT(keys.store(1, testing::test_key()), IsOk());
    auto managed = dir.path() / "managed.db";
    {
      auto conn = testing::raw_writer(db);
      ASSERT_THAT(backup::backup_connection(conn, managed, testing::test_key()), IsOk());
    }
    // The last argument ends the rotation right after the given step is recorded. It returns
    // kSimulatedCrash and leaves the files as a real stop would.
    auto stopped = rotation::rotate_with_backups(db, keys, new_key_, {managed}, c.stop_after);
    ASSERT_THAT(stopped, ErrorIs(testing::HasKind(StoreErrorKind::kSimulatedCrash)));
    auto journal = rotation::read_journal(db);
    ASSERT_THAT(journal, IsOk());
    ASSERT_TRUE(journal->has_value());
    EXPECT_EQ((*journal)->step, c.stop_after);
    // This attempt must also leave everything as it was, since the recovery below still works from
    // the same files.
    EXPECT_THAT(rotation::rotate_with_backups(db, keys, testing::test_key(0x55), {}),
                ErrorIs(testing::HasKind(StoreErrorKind::kKeyStore)))
        << "no new rotation while a journal exists";

    EXPECT_THAT(rotation::recover(db, keys), IsOkAndHolds(c.expected));
    EXPECT_FALSE(std::filesystem::exists(rotation::journal_path(db)));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "rotation-g1.backup.db"));
    EXPECT_THAT(keys.active(), IsOkAndHolds(c.expected.generation));
    // Two generations are involved, so the loser is simply the one not expected: for an outcome of
    // 2 it is 1.
    std::uint32_t other = c.expected.generation == 1 ? 2 : 1;
    EXPECT_FALSE(keys.load(other)->has_value()) << "the other generation's key is deleted";
    auto active_key = keys.load(c.expected.generation);
    ASSERT_TRUE(active_key && *active_key);
    EXPECT_TRUE(rotation::opens_with(db, **active_key));
    // After a roll back the backup was never touched and still has the old key; after a roll
    // forward recovery has to re-key it. One check covers both.
    EXPECT_TRUE(rotation::opens_with(managed, **active_key)) << "managed backups follow the key";
    // With the journal gone a second recovery has nothing to do and returns the default outcome,
    // so it can run at each start.
    EXPECT_THAT(rotation::recover(db, keys), IsOkAndHolds(RecoveryOutcome{}));
  }
}

// A crash after the re-key but before its journal record: the journal says
// "candidate_saved", the database already opens only with the new key.
TEST_F(RotationTest, RekeyedBeforeItsRecordRollsForward) {
  auto managed = dir_.path() / "managed.db";
  {
    auto conn = testing::raw_writer(db_);
    ASSERT_THAT(backup::backup_connection(conn, managed, testing::test_key()), IsOk());
  }
  ASSERT_THAT(
      rotation::rotate_with_backups(db_, keys_, new_key_, {managed}, RotationStep::kCandidateSaved),
      ErrorIs(testing::HasKind(StoreErrorKind::kSimulatedCrash)));
  {
    // Opened with the old key and re-keyed by hand, which reproduces the moment between the change
    // to the file and its record. The connection is closed explicitly so that an error while
    // closing is noticed.
    auto conn = testing::raw_writer(db_);
    ASSERT_THAT(exec_key_statement(conn, new_key_, "rekey"), IsOk());
    ASSERT_THAT(conn.close(), IsOk());
  }
  // Confirms the setup. The journal is the same as in the candidate_saved case above, which rolls
  // back, so recovery must try the keys on the file and not go by the recorded step alone.
  ASSERT_FALSE(rotation::opens_with(db_, testing::test_key()));
  EXPECT_THAT(rotation::recover(db_, keys_),
              IsOkAndHolds(RecoveryOutcome{Kind::kRolledForward, 2}));
  EXPECT_THAT(keys_.active(), IsOkAndHolds(2u));
  EXPECT_FALSE(keys_.load(1)->has_value());
  EXPECT_TRUE(rotation::opens_with(managed, new_key_)) << "the listed backup follows the key";
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "rotation-g1.backup.db"));
  EXPECT_FALSE(std::filesystem::exists(rotation::journal_path(db_)));
}

TEST_F(RotationTest, DatabaseDamagedDuringTheRekeyIsRestoredFromTheBackupCopy) {
  // By this step the copy of the database exists and the re-key has not begun, so the damage below
  // imitates a re-key that broke off midway.
  ASSERT_THAT(
      rotation::rotate_with_backups(db_, keys_, new_key_, {}, RotationStep::kCandidateSaved),
      ErrorIs(testing::HasKind(StoreErrorKind::kSimulatedCrash)));
  auto size = std::filesystem::file_size(db_);
  // The file keeps its size but loses all its content, so neither key opens it and only the copy
  // is left to use.
  std::ofstream(db_, std::ios::binary | std::ios::trunc) << std::string(size, '\x5A');
  // These side files belong to the damaged database. If they stayed, SQLite could consult them for
  // the restored file, so recovery has to remove both.
  std::ofstream(db_.string() + "-wal") << "stale log";
  std::ofstream(db_.string() + "-shm") << "stale index";
  // The copy was made under the old key, so a restore ends at generation 1 and the candidate key
  // is dropped.
  EXPECT_THAT(rotation::recover(db_, keys_), IsOkAndHolds(RecoveryOutcome{Kind::kRestored, 1}));
  EXPECT_FALSE(std::filesystem::exists(db_.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(db_.string() + "-shm"));
  // The name used while the copy is put in place; nothing may remain under it.
  EXPECT_FALSE(std::filesystem::exists(db_.string() + ".restore"));
  EXPECT_FALSE(std::filesystem::exists(rotation::journal_path(db_)));
  EXPECT_FALSE(keys_.load(2)->has_value());
  EXPECT_TRUE(readable_with_active_key());
}

TEST_F(RotationTest, RecoveryWithoutAUsableCopyFailsAndKeepsTheJournal) {
  struct Case {
    const char* name;
    RotationStep stop_after;
    bool remove_copy;
  };
  // Two ways to have no copy: it was deleted after being written, or the rotation stopped before
  // making one.
  const Case cases[] = {{"copy missing", RotationStep::kCandidateSaved, true},
                        {"journal at begin", RotationStep::kBegin, false}};
  for (const auto& c : cases) {
    orvel::testing::TempDir dir;
    auto db = dir.path() / "orvel.db";
    testing::make_db(db, 12);
    DirKeyStore keys(dir.path() / "keys", "dev");
    ASSERT_THAT(keys.store(1, testing::test_key()), IsOk());
    // The call fails by design here, with the simulated crash; a success would mean that the stop
    // was ignored.
    ASSERT_FALSE(rotation::rotate_with_backups(db, keys, new_key_, {}, c.stop_after)) << c.name;
    if (c.remove_copy) std::filesystem::remove(dir.path() / "rotation-g1.backup.db");
    std::ofstream(db, std::ios::binary | std::ios::trunc) << std::string(8192, '\x5A');
    auto failed = rotation::recover(db, keys);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(error_text(failed.error()),
              "key store: rotation recovery failed: no recorded key opens the database")
        << c.name;
    // Keeping the journal leaves the recorded generations and the copy's path available for
    // another attempt, for example once the copy has been put back.
    EXPECT_TRUE(std::filesystem::exists(rotation::journal_path(db))) << c.name;
  }
}

// Pins the exact text: field order, two-space indent, the step by name and no line end after the
// last brace. A journal may be read by a later start of the program, so a change here affects
// files already on disk.
TEST(RotationJournal, TextHasTheFixedLayout) {
  RotationJournal journal{.old_generation = 1,
                          .new_generation = 2,
                          .backup_path = "/data/rotation-g1.backup.db",
                          .step = RotationStep::kCandidateSaved,
                          .managed_backups = {"/data/a.db", "/data/b.db"}};
  auto text = rotation::journal_text(journal);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text,
            "{\n  \"old_generation\": 1,\n  \"new_generation\": 2,\n  \"backup_path\": "
            "\"/data/rotation-g1.backup.db\",\n  \"step\": \"candidate_saved\",\n  "
            "\"managed_backups\": [\n    \"/data/a.db\",\n    \"/data/b.db\"\n  ]\n}");
  EXPECT_THAT(rotation::parse_journal(*text), IsOkAndHolds(journal));
  // An empty list stays on one line, unlike the filled one above.
  journal.managed_backups.clear();
  EXPECT_THAT(rotation::journal_text(journal),
              IsOkAndHolds(::testing::HasSubstr("\"managed_backups\": []\n}")));
  // A path that is not valid UTF-8 is refused instead of being altered to fit, because an altered
  // path would send recovery to a different file.
  journal.backup_path = "/data/\xff.db";
  auto bad = rotation::journal_text(journal);
  ASSERT_THAT(bad, ErrorIs(testing::HasKind(StoreErrorKind::kJson)));
  EXPECT_EQ(error_text(bad.error()), "json: path contains invalid UTF-8 characters");
}

TEST(RotationJournal, ReadsObjectsAndArraysAndRefusesTheRest) {
  RotationJournal expected{.old_generation = 3,
                           .new_generation = 4,
                           .backup_path = "b.db",
                           .step = RotationStep::kSwitched,
                           .managed_backups = {"m.db"}};
  // Fields may come in any order, and an unknown one such as "extra" is ignored.
  EXPECT_THAT(
      rotation::parse_journal(R"({"step":"switched","extra":true,"managed_backups":["m.db"],)"
                              R"("backup_path":"b.db","new_generation":4,"old_generation":3})"),
      IsOkAndHolds(expected));
  // The array form goes by position: old generation, new generation, backup path, step, managed
  // backups. White space after the end is allowed, while other text there is refused below.
  EXPECT_THAT(rotation::parse_journal(R"([3, 4, "b.db", "switched", ["m.db"]]  )"),
              IsOkAndHolds(expected));
  // One object, split over lines: every field is sound but the step.
  constexpr const char* kUnknownStep = R"({"old_generation":3,"new_generation":4,)"
                                       R"("backup_path":"b.db","step":"later",)"
                                       R"("managed_backups":[]})";
  // In order: no fields, an array one element short, an unknown step, a negative generation, text
  // after the end, and a literal cut short. All give kJson; none is filled in with defaults.
  for (const char* bad :
       {"{}", R"([3, 4, "b.db", "switched"])", kUnknownStep, R"([-1, 4, "b.db", "switched", []])",
        R"([3, 4, "b.db", "switched", []] x)", "nul"}) {
    EXPECT_THAT(rotation::parse_journal(bad), ErrorIs(testing::HasKind(StoreErrorKind::kJson)))
        << bad;
  }
}

TEST_F(RotationTest, JournalThatIsNotJsonStopsRecovery) {
  // An empty object is well formed but lacks the fields. An unreadable journal must stop recovery,
  // since treating it as absent would hide a rotation in progress.
  std::ofstream(rotation::journal_path(db_)) << "{}";
  EXPECT_THAT(rotation::recover(db_, keys_), ErrorIs(testing::HasKind(StoreErrorKind::kJson)));
  // The journal always has the same name beside the database, so a bare file name gives a bare
  // journal name.
  EXPECT_THAT(rotation::journal_path("orvel.db"), std::filesystem::path("rotation.json"));
}

// Environment variables through which the kill test hands its child the folder and the descriptor
// to report on.
constexpr const char* kRotationDir = "ORVEL_ROTATION_CRASH_DIR";
constexpr const char* kRotationFd = "ORVEL_ROTATION_CRASH_FD";

// The child of the test below: one rotation of the fixture's database in the folder it is
// given, saying when it begins.
TEST(RotationCrash, Child) {
  const char* dir = std::getenv(kRotationDir);
  const char* fd = std::getenv(kRotationFd);
  // In an ordinary run of all tests the variables are not set, and the test skips instead of
  // rotating.
  if (dir == nullptr || fd == nullptr) GTEST_SKIP() << "runs only as the child of the kill test";
  // The folder names and the prefix must match the fixture's, or the child would find no key.
  DirKeyStore keys(std::filesystem::path(dir) / "keys", "dev");
  auto key = DbKey::generate();
  ASSERT_TRUE(key.has_value());
  // Sent right before the rotation, after the process start and the key generation, so the
  // parent's delay is spent on the rotation itself.
  ASSERT_EQ(::write(std::atoi(fd), "go", 2), 2);
  auto rotated =
      rotation::rotate_with_backups(std::filesystem::path(dir) / "orvel.db", keys, *key, {});
  ASSERT_TRUE(rotated.has_value()) << rotated.error().display();
}

// Runs rotations in a child process killed after a random delay; after each kill the
// next start's recovery must leave a database that opens with the active key.
TEST_F(RotationTest, KilledAtRandomPointsAlwaysRecoversToAReadableDatabase) {
  // The child's exit status (128 + the signal when killed); the kill comes `kill_after` after
  // the child began its rotation (at `began`), none when negative.
  std::chrono::steady_clock::time_point began;
  // Each call runs one child from start to exit. The filter selects only the child test, so the
  // same binary does not start the kill test again.
  auto rotate_in_child = [&](std::chrono::microseconds kill_after) {
    orvel::testing::ChildReport report;
    orvel::testing::ChildProcess child(
        orvel::testing::self_binary(), {"--gtest_filter=RotationCrash.Child"},
        {{kRotationDir, dir_.path().string()}, {kRotationFd, report.child_end()}},
        dir_.path() / "child.log");
    EXPECT_TRUE(child.started());
    // The child has to be started first, as it needs this end open. After that the parent has no
    // use for its own copy.
    report.close_child_end();
    // Waits for the two bytes of "go". The clock below starts only then, so the start of the
    // process does not count.
    EXPECT_EQ(report.next(), 2) << child.output();
    began = std::chrono::steady_clock::now();
    if (kill_after.count() >= 0) {
      std::this_thread::sleep_for(kill_after);
      child.signal(SIGKILL);
    }
    // A child that gives no status within a minute yields -1, which equals neither success nor the
    // killed status.
    return child.wait(std::chrono::seconds(60)).value_or(-1);
  };
  // One whole rotation measures how long the window is.
  int status = rotate_in_child(std::chrono::microseconds(-1));
  ASSERT_EQ(status, 0);
  // Measured up to the child's exit, so it is slightly longer than the rotation. Some delays
  // therefore fall after the work is done, and those rounds may end normally.
  auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - began);
  // A fixed seed repeats the sequence of random numbers, but the range depends on the measured
  // time and the kill on scheduling, so the exact points still vary between runs.
  std::mt19937 rng(20261217);
  std::uniform_int_distribution<std::int64_t> delay(0, whole.count());
  int killed = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each round starts from the database and generation the previous recovery left, so the
    // generation number may climb over the rounds.
    status = rotate_in_child(std::chrono::microseconds(delay(rng)));
    // A killed child reports 128 + 9 = 137; a child that finished first is not counted.
    if (status == 128 + SIGKILL) ++killed;
    // Run after rounds that completed as well, where no journal is left and recovery must change
    // nothing.
    auto outcome = rotation::recover(db_, keys_);
    ASSERT_THAT(outcome, IsOk());
    // An assertion, not an expectation, because later rounds build on this database and would only
    // repeat the failure.
    ASSERT_TRUE(readable_with_active_key());
    ASSERT_FALSE(std::filesystem::exists(rotation::journal_path(db_)));
  }
  // Without this the test would pass even if every child finished before its kill and no recovery
  // was ever put to work.
  EXPECT_GT(killed, 0) << "at least some rotations were cut short";
}

}  // namespace
}  // namespace orvel::store
