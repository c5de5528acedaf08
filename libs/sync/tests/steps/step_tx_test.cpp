// Cursor and phase transactions of the sync steps and the history page write, on a real
// sync store: phase moves, the reconcile generation, the Sent scan stop and the record by
// record history apply with its cursor move.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/sync/step_tx.h"
#include "orvel/sync/work_select.h"

namespace orvel::sync::testing::cursor_steps {
namespace {

using kernel::provider::HistoryChange;
using kernel::provider::HistoryEntry;
using kernel::provider::HistoryPage;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The steps take the time as an argument, so the tests can compare stored times exactly.
constexpr Ts kStepNow = 1'700'000'000'000;

using CursorStep = std::function<Result<bool>(SyncTx&)>;

// One step run on an account with or without a cursor, and the phase it must leave behind.
struct PhaseMove {
  std::string name;
  std::optional<SyncPhase> stored;  // none: the account has no cursor
  CursorStep step;
  std::optional<SyncPhase> after;  // none: the not-found error and no cursor written
  // For enter_reconcile, true means that the stored history can't be continued, because the cursor
  // has no history id or is marked expired.
  bool result = true;
};

class StepCursorMoves : public StepTxTest {};

// The profile, bodies and restart steps create a missing cursor. Entering a reconcile and expiring
// the history need an existing one and report not found without it.
TEST_F(StepCursorMoves, EachTransactionMovesThePhase) {
  const auto profile = [](SyncTx& tx) {
    return phases::finish_profile(tx, kAccount, "900", kStepNow);
  };
  const auto bodies = [](SyncTx& tx) { return phases::enter_bodies_phase(tx, kAccount); };
  const auto restart = [](SyncTx& tx) { return phases::restart_reconcile(tx, kAccount); };
  const auto enter = [](SyncTx& tx) { return phases::enter_reconcile(tx, kAccount); };
  const auto expire = [](SyncTx& tx) { return phases::expire_history(tx, kAccount); };
  // The seeded cursors have no history id, which is why entering from steady expects the default
  // result of true.
  const std::vector<PhaseMove> cases = {
      {"profile, no cursor", std::nullopt, profile, SyncPhase::kIds},
      {"profile again", SyncPhase::kSteady, profile, SyncPhase::kIds},
      {"bodies, no cursor", std::nullopt, bodies, SyncPhase::kBodies},
      {"bodies from sent_scan", SyncPhase::kSentScan, bodies, SyncPhase::kBodies},
      {"bodies from metadata", SyncPhase::kMetadata, bodies, SyncPhase::kBodies},
      {"restart, no cursor", std::nullopt, restart, SyncPhase::kReconcile},
      {"restart from steady", SyncPhase::kSteady, restart, SyncPhase::kReconcile},
      {"enter, no cursor", std::nullopt, enter, std::nullopt},
      {"enter from steady, no history id", SyncPhase::kSteady, enter, SyncPhase::kReconcile},
      {"expire, no cursor", std::nullopt, expire, std::nullopt},
      {"expire from metadata", SyncPhase::kMetadata, expire, SyncPhase::kReconcile},
  };
  for (const PhaseMove& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one store, so the row left by the previous case has to go first.
    exec("DELETE FROM sync_cursor");
    if (c.stored) seed_cursor(*c.stored);
    const auto result = write_step(c.step);
    if (!c.after) {
      EXPECT_THAT(result, ErrorIs(SyncError::not_found()));
      // A step that fails must not leave a new cursor behind, or the next step would find an
      // account that seems to have begun.
      EXPECT_FALSE(cursor());
      continue;
    }
    EXPECT_THAT(result, IsOkAndHolds(c.result));
    // Stops the test before the lines below dereference an empty optional.
    ASSERT_TRUE(cursor());
    EXPECT_EQ(cursor()->phase, *c.after);
    // Holds for rows a step created and for rows it found.
    EXPECT_EQ(cursor()->engine_version, 2);
  }
}

// The profile's history id becomes both the start and the current position. What an earlier run
// left has to go: with last_applied_record_id still at 55, apply_history_page would skip records
// numbered 55 or lower. The generation stays, because work begun earlier is compared with it.
TEST_F(StepCursorMoves, FinishProfileStartsTheIdsListingFromTheProfile) {
  CursorRow stored = seed_cursor(SyncPhase::kReconcile);
  stored.history_page_token = "hp";
  stored.last_applied_record_id = 55;
  stored.ids_role = 3;
  stored.ids_page_token = "ip";
  stored.reconcile_generation = 4;
  put_cursor(stored);

  ASSERT_THAT(
      write_step([](SyncTx& tx) { return phases::finish_profile(tx, kAccount, "900", kStepNow); }),
      IsOkAndHolds(true));
  const CursorRow row = *cursor();
  EXPECT_EQ(row.start_history_id, "900");
  EXPECT_EQ(row.history_id, "900");
  EXPECT_EQ(row.history_page_token, std::nullopt);
  EXPECT_EQ(row.last_applied_record_id, std::nullopt);
  EXPECT_EQ(row.ids_role, 0u);
  EXPECT_EQ(row.ids_page_token, std::nullopt);
  EXPECT_EQ(row.labels_synced_at, kStepNow);
  EXPECT_EQ(row.identities_synced_at, kStepNow);
  EXPECT_EQ(row.reconcile_generation, 4);  // untouched
}

// The three steps run in sequence on one row, each starting from the state the previous one left.
TEST_F(StepCursorMoves, ExpireAndRestartSetTheReconcileState) {
  CursorRow stored = seed_cursor(SyncPhase::kSteady);
  stored.history_id = "70";
  stored.history_page_token = "next";
  put_cursor(stored);
  ASSERT_THAT(write_step([](SyncTx& tx) { return phases::expire_history(tx, kAccount); }),
              IsOkAndHolds(true));
  EXPECT_EQ(cursor()->history_page_token, std::nullopt);
  EXPECT_EQ(cursor()->history_id, "70");
  // Expiry keeps history id 70 but drops the page token. With started false, the next
  // enter_reconcile counts as a new start.
  EXPECT_EQ(cursor()->reconcile, (ReconcileState{.started = false, .expired = true}));

  // Returns true although a history id is stored, because the expired mark overrides it. The mark
  // stays set after the start.
  ASSERT_THAT(write_step([](SyncTx& tx) { return phases::enter_reconcile(tx, kAccount); }),
              IsOkAndHolds(true));  // expired
  EXPECT_EQ(cursor()->reconcile, (ReconcileState{.started = true, .expired = true}));

  ASSERT_THAT(write_step([](SyncTx& tx) { return phases::restart_reconcile(tx, kAccount); }),
              IsOkAndHolds(true));
  // A restart clears both marks, so the reconcile that follows no longer counts as caused by
  // expired history.
  EXPECT_EQ(cursor()->reconcile, ReconcileState{});
  EXPECT_EQ(cursor()->phase, SyncPhase::kReconcile);
}

class StepGenerationFence : public StepTxTest {};

// Work that spans transactions can note the generation, then ask generation_unchanged before it
// writes. A reconcile started in between, here from 3 to 4, makes the answer false.
TEST_F(StepGenerationFence, RaisedOncePerReconcileStart) {
  CursorRow stored = seed_cursor(SyncPhase::kSteady);
  stored.history_id = "70";
  stored.reconcile_generation = 3;
  put_cursor(stored);
  const auto enter = [](SyncTx& tx) { return phases::enter_reconcile(tx, kAccount); };
  // Reads the stored generation anew at each call, so the same question can be asked before and
  // after a step.
  const auto unchanged_since = [&](std::int64_t generation) {
    return read_step(
        [&](SyncTx& tx) { return phases::generation_unchanged(tx, kAccount, generation); });
  };
  EXPECT_THAT(unchanged_since(3), IsOkAndHolds(true));

  EXPECT_THAT(write_step(enter), IsOkAndHolds(false));  // history id, not expired
  EXPECT_EQ(cursor()->reconcile_generation, 4);
  EXPECT_THAT(unchanged_since(3), IsOkAndHolds(false));
  // The cursor is already marked as started, so the number stays at 4. Raising it again would turn
  // away work done since the first attempt of the same reconcile.
  EXPECT_THAT(write_step(enter), IsOkAndHolds(false));  // a retried start
  EXPECT_EQ(cursor()->reconcile_generation, 4);

  // A new reconcile after a periodic restart raises it again.
  ASSERT_THAT(write_step([](SyncTx& tx) { return phases::restart_reconcile(tx, kAccount); }),
              IsOk());
  // The restart cleared the started mark, so this counts as a new start, and restart and entry
  // together raise the number by one.
  EXPECT_THAT(write_step(enter), IsOkAndHolds(false));
  EXPECT_EQ(cursor()->reconcile_generation, 5);
  EXPECT_THAT(unchanged_since(5), IsOkAndHolds(true));
}

// Matches read_generation, which gives 0 without a cursor. A generation noted before the first
// cursor exists thus still compares as unchanged while there is none.
TEST_F(StepGenerationFence, NoCursorComparesAsZero) {
  const auto unchanged_since = [&](std::int64_t generation) {
    return read_step(
        [&](SyncTx& tx) { return phases::generation_unchanged(tx, kAccount, generation); });
  };
  EXPECT_THAT(unchanged_since(0), IsOkAndHolds(true));
  EXPECT_THAT(unchanged_since(1), IsOkAndHolds(false));
}

class StepSentScanStop : public StepTxTest {
 protected:
  // Reads the gate time straight from the setting table, for account 1 only. Without such a row
  // the result is -1, which ACompleteScanRecordsNoGate relies on.
  std::int64_t gate_since() {
    return count(
        "SELECT CAST(value_json AS INTEGER) FROM setting WHERE scope = 'account:1' AND key = "
        "'runtime.gate.since'");
  }
  // Runs the step in its own write transaction. A test can name another account to reach the case
  // where none exists.
  Result<bool> stop(bool stopped, Ts now, AccountId account = kAccount) {
    return write_step(
        [&](SyncTx& tx) { return phases::set_sent_scan_stopped(tx, account, stopped, now); });
  }
};

// The account has no cursor at first, so the step creates one, in the first phase, to hold the
// stop mark.
TEST_F(StepSentScanStop, StoppingAnUnfinishedScanStartsTheGateOnce) {
  ASSERT_THAT(stop(true, kStepNow), IsOkAndHolds(true));
  EXPECT_TRUE(cursor()->sent_scan.stopped);
  EXPECT_EQ(cursor()->phase, SyncPhase::kProfile);  // a fresh cursor
  EXPECT_EQ(gate_since(), kStepNow);

  // Lifting the stop clears the mark but not the gate time. The second stop, 20 ms after the
  // first, therefore finds a time and leaves it.
  ASSERT_THAT(stop(false, kStepNow + 10), IsOkAndHolds(true));
  EXPECT_FALSE(cursor()->sent_scan.stopped);
  ASSERT_THAT(stop(true, kStepNow + 20), IsOkAndHolds(true));
  EXPECT_EQ(gate_since(), kStepNow);  // recorded once per account
}

// The stop mark is stored all the same, but a finished scan has nothing left to hold back, so no
// start time is written.
TEST_F(StepSentScanStop, ACompleteScanRecordsNoGate) {
  CursorRow stored = seed_cursor(SyncPhase::kSteady);
  stored.sent_scan_complete = true;
  put_cursor(stored);
  ASSERT_THAT(stop(true, kStepNow), IsOkAndHolds(true));
  EXPECT_TRUE(cursor()->sent_scan.stopped);
  EXPECT_EQ(gate_since(), -1);
}

// A known account without a cursor gets a fresh one, while an unknown account must get an error.
// The count covers the whole table, so a row written under another id would show too.
TEST_F(StepSentScanStop, UnknownAccountWritesNothing) {
  EXPECT_THAT(stop(true, kStepNow, AccountId(99)), ErrorIs(SyncError::not_found()));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_cursor"), 0);
}

// ---- history pages --------------------------------------------------------------------

HistoryChange added(std::string id, std::vector<std::string> labels = {"INBOX"}) {
  // The thread id is the same for each added message, as these tests tell messages apart by id
  // alone.
  return {HistoryChange::Added{std::move(id), "thread-h", std::move(labels)}};
}
HistoryChange deleted(std::string id) { return {HistoryChange::Deleted{std::move(id)}}; }
// Carries only the labels that change, while an addition carries the labels the new message starts
// with.
HistoryChange labels_added(std::string id, std::vector<std::string> labels) {
  return {HistoryChange::LabelsAdded{std::move(id), std::move(labels)}};
}
HistoryChange labels_removed(std::string id, std::vector<std::string> labels) {
  return {HistoryChange::LabelsRemoved{std::move(id), std::move(labels)}};
}

class StepHistoryPages : public StepTxTest {
 protected:
  // GoogleTest calls SetUp after the constructor, so the store must be usable once the base class
  // is constructed.
  StepHistoryPages() {
    CursorRow row = seed_cursor(SyncPhase::kSteady);
    // A known position to start from. TheCursorFollowsThePages checks that it stays until the last
    // page.
    row.history_id = "1";
    put_cursor(row);
  }
  // Changes one field of the stored row and keeps the rest. An empty value means that no record
  // has been applied, so none is skipped as old.
  void set_last_applied(std::optional<std::uint64_t> id) {
    CursorRow row = *cursor();
    row.last_applied_record_id = id;
    put_cursor(row);
  }
  // Applies one page in one transaction and returns the messages still to fetch, keyed by id with
  // the number of the record that added them. An empty next marks the last page, the only kind
  // whose page_history is taken into the cursor.
  Result<phases::PendingFetches> apply(std::vector<HistoryEntry> entries,
                                       std::optional<std::string> next = std::nullopt,
                                       std::string page_history = "100") {
    HistoryPage page{std::move(entries), std::move(page_history), std::move(next)};
    return write_step([&](SyncTx& tx) {
      return phases::apply_history_page(tx, ingest_, kAccount, page, kStepNow);
    });
  }
};

// The limit moves within the page. Record 5 stores "a" and raises the limit to 5, so the second 5
// and the 4 are skipped with all their changes, and "+7" reads as 7 and is applied.
TEST_F(StepHistoryPages, RecordsNotAfterTheLastAppliedOneAreSkipped) {
  const auto result =
      apply({{"5", {added("a")}}, {"5", {added("b")}}, {"4", {added("c")}}, {"+7", {added("d")}}});
  EXPECT_THAT(result, IsOkAndHolds(ElementsAre(Pair("a", 5u), Pair("d", 7u))));
  EXPECT_EQ(cursor()->last_applied_record_id, 7u);
  EXPECT_FALSE(message("b"));
  EXPECT_FALSE(message("c"));
  // The message remembers the record its labels came from, so later label changes can be compared
  // with it.
  EXPECT_EQ(message("d")->labels_history_id, 7u);
  EXPECT_THAT(labels_of("d"), ElementsAre("INBOX"));
}

// A record id that can't be read becomes 0. With no last applied record there is nothing to
// compare with, so it is applied; after record 3 it is skipped, since 0 is not greater than 3.
// 99999999999999999999 does not fit 64 bits and ends the same way.
TEST_F(StepHistoryPages, UnreadableRecordIdsCountAsZero) {
  struct Case {
    std::optional<std::uint64_t> last;
    std::string record;
    bool applied;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "abc", true},
      {std::nullopt, "", true},
      {3, "abc", false},
      {3, "+", false},
      {3, "99999999999999999999", false},
      {3, "-5", false},
      {3, "4", true},
      {3, "++4", false},
      {3, " 4", false},
      {3, "4 ", false},
      {3, "\u0664", false},  // an Arabic-Indic four is not a decimal digit here
      {18446744073709551614u, "+18446744073709551615", true},
      {18446744073709551615u, "18446744073709551616", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    // An applied case moves the stored record id, so each case sets its own starting point.
    set_last_applied(c.last);
    // A new id for each case, because a message stored by an earlier one would not be listed for
    // fetching again.
    const std::string id = "m" + std::to_string(n++);
    const auto result = apply({{c.record, {added(id)}}});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->contains(id), c.applied);
    // A skipped record must leave no row either, not just stay out of the fetch list.
    EXPECT_EQ(message(id).has_value(), c.applied);
  }
}

// The deletion in record 11 takes "a" off the list that record 10 put it on. Its row stays, marked
// as deleted, and only "b" is left to fetch.
TEST_F(StepHistoryPages, AMessageAddedAndDeletedInOnePageIsNotFetched) {
  const auto result = apply({{"10", {added("a"), added("b")}}, {"11", {deleted("a")}}});
  EXPECT_THAT(result, IsOkAndHolds(ElementsAre(Pair("b", 10u))));
  EXPECT_EQ(message("a")->deleted_at, kStepNow);
  EXPECT_EQ(message("a")->deleted_history_id, 11u);
}

// The row keeps the number of the deletion, so an addition from record 10 or earlier that arrives
// later can't bring the message back.
TEST_F(StepHistoryPages, ADeletionOfAnUnknownMessageLeavesATombstone) {
  ASSERT_THAT(apply({{"10", {deleted("gone")}}}), IsOkAndHolds(IsEmpty()));
  ASSERT_TRUE(message("gone"));
  EXPECT_EQ(message("gone")->deleted_history_id, 10u);
}

// With the deletion at 9, record 12 is newer and restores the message, while 9 and 8 are not and
// leave it deleted.
TEST_F(StepHistoryPages, AnOlderDeletionIsUndoneByALaterAddition) {
  struct Case {
    std::string record;
    bool restored;
    std::optional<std::uint64_t> deleted_history_id = 9;
  };
  // A deletion of unknown age is never undone.
  for (const Case& c :
       {Case{"12", true}, Case{"9", false}, Case{"8", false}, Case{"13", false, std::nullopt}}) {
    SCOPED_TRACE(c.record);
    // Without this, record 12 of the first case would cause 9 and 8 to be skipped as old, and the
    // comparison with the deletion would never be reached.
    set_last_applied(std::nullopt);
    const std::string id = "x" + c.record;
    seed_message(id, BodyState::kMetadata);
    change_message(id, [&](MessageRow& row) {
      row.deleted_at = 5;
      row.deleted_history_id = c.deleted_history_id;
    });
    const auto result = apply({{c.record, {added(id)}}});
    ASSERT_THAT(result, IsOk());
    EXPECT_EQ(result->contains(id), c.restored);
    const MessageRow row = *message(id);
    EXPECT_EQ(row.deleted_at.has_value(), !c.restored);
    EXPECT_EQ(row.deleted_history_id, c.restored ? std::nullopt : c.deleted_history_id);
    // A restored message goes back to a stub and onto the fetch list, so its content is read
    // again. A message that stays deleted keeps its state.
    EXPECT_EQ(row.body_state, c.restored ? BodyState::kStub : BodyState::kMetadata);
  }
}

// Both additions are applied, but only the message without a row goes on the fetch list, so a
// stored raw body is not downloaded again.
TEST_F(StepHistoryPages, StoredMessagesAreNotFetchedAgain) {
  seed_message("known", BodyState::kRaw);
  EXPECT_THAT(apply({{"10", {added("known"), added("new")}}}),
              IsOkAndHolds(ElementsAre(Pair("new", 10u))));
  EXPECT_THAT(labels_of("known"), ElementsAre("INBOX"));
}

// The change for "ghost" creates no row, since a label change does not describe a whole message.
// For "m", records 10 and 11 apply in order and the higher number is kept.
TEST_F(StepHistoryPages, LabelChangesApplyToStoredMessagesOnly) {
  seed_message("m", BodyState::kMetadata, {"INBOX", "UNREAD"});
  // Lower than both records, so that each change counts as newer than the stored labels.
  change_message("m", [](MessageRow& row) { row.labels_history_id = 5; });
  ASSERT_THAT(apply({{"10", {labels_added("m", {"STARRED"}), labels_added("ghost", {"STARRED"})}},
                     {"11", {labels_removed("m", {"UNREAD"})}}}),
              IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(labels_of("m"), ElementsAre("INBOX", "STARRED"));
  EXPECT_EQ(message("m")->labels_history_id, 11u);
  EXPECT_FALSE(message("ghost"));
}

// Both changes belong to record 10. The addition stores 10 as the label history id, so a test for
// strictly newer numbers alone would drop STARRED.
TEST_F(StepHistoryPages, ADeltaAfterAnAdditionInThePageIsMarkedTouched) {
  ASSERT_THAT(apply({{"10", {added("m"), labels_added("m", {"STARRED"})}}}), IsOk());
  // The delta at the history id the addition stored is still applied.
  EXPECT_THAT(labels_of("m"), ElementsAre("INBOX", "STARRED"));
}

// While a next page exists, only the token and the last applied record move, and history_id stays
// at 1. It moves to 140 with the last page, so the position never claims changes from pages not
// yet applied.
TEST_F(StepHistoryPages, TheCursorFollowsThePages) {
  ASSERT_THAT(apply({{"10", {}}}, "page-2"), IsOk());
  EXPECT_EQ(cursor()->history_page_token, "page-2");
  EXPECT_EQ(cursor()->history_id, "1");
  EXPECT_EQ(cursor()->last_applied_record_id, 10u);

  ASSERT_THAT(apply({{"11", {}}}, std::nullopt, "140"), IsOk());
  EXPECT_EQ(cursor()->history_page_token, std::nullopt);
  EXPECT_EQ(cursor()->history_id, "140");
  EXPECT_EQ(cursor()->last_applied_record_id, 11u);

  // An empty page keeps the last applied record.
  ASSERT_THAT(apply({}, std::nullopt, "150"), IsOk());
  EXPECT_EQ(cursor()->last_applied_record_id, 11u);
  EXPECT_EQ(cursor()->history_id, "150");

  // A last page that names no history id leaves the stored one, so the next delta can start.
  ASSERT_THAT(apply({{"12", {}}}, std::nullopt, ""), IsOk());
  EXPECT_EQ(cursor()->history_id, "150");
  EXPECT_EQ(cursor()->last_applied_record_id, 12u);
}

// Record 10 succeeds before record 11 fails, so "a" was already written inside the transaction.
// Message and cursor must be undone together: with the cursor moved and "a" gone, a retry would
// skip record 10 and lose the message.
TEST_F(StepHistoryPages, AFailingRecordRollsThePageBack) {
  // The trigger makes the insert of "b" fail inside SQLite, so the error comes from a real write
  // halfway through the page.
  exec(
      "CREATE TRIGGER refuse_b BEFORE INSERT ON message WHEN NEW.remote_id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The store refuses the second record's message.
  EXPECT_FALSE(apply({{"10", {added("a")}}, {"11", {added("b")}}}, "page-2").has_value());
  EXPECT_FALSE(message("a"));
  EXPECT_EQ(cursor()->last_applied_record_id, std::nullopt);
  EXPECT_EQ(cursor()->history_page_token, std::nullopt);
}

// Removes the row the fixture's constructor stored. Messages must not be written without a cursor
// to record how far the history was applied.
TEST_F(StepHistoryPages, NoCursorIsNotFound) {
  exec("DELETE FROM sync_cursor");
  EXPECT_THAT(apply({{"10", {added("a")}}}), ErrorIs(SyncError::not_found()));
  EXPECT_FALSE(message("a"));
}

}  // namespace
}  // namespace orvel::sync::testing::cursor_steps
