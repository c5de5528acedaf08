// Label observations, history deltas and seeds of one message on a real store, with the
// LabelsObserved events they queue.
#include <string>
#include <vector>

#include "../fixture.h"
#include "ingest/label_observe.h"
#include "steps/ingest_steps.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Each test starts from account 1 with four labels and one stub message, changes that message's
// labels, mostly through observe() or delta(), and compares the outcome with what it expects. The
// outcome has three parts: the returned flag, which tells whether the change was applied, the
// links read back from the store, and the events recorded by the hooks. Both helpers write through
// write_hooked(), so a change and its events come from the same write, and the checks read the
// result after that write has returned.
class LabelObserve : public IngestTest {
 protected:
  void SetUp() override {
    // The base step seeds account 1, which the labels and the stub below are written under, so it
    // has to run first.
    IngestTest::SetUp();
    ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  for (const char* remote : {"INBOX", "STARRED", "Label_1", "Label_2"}) {
                    LabelRow label;
                    label.account_id = AccountId(1);
                    label.remote_id = remote;
                    label.name = remote;
                    // Only the two Label_ rows get the role "user"; INBOX and STARRED keep an
                    // empty one. RoleLabelPicksTheFirstExactRole depends on two labels sharing a
                    // role.
                    label.role = remote[0] == 'L' ? "user" : "";
                    ORVEL_TRY(auto id, tx.put_label(label));
                    ids_.push_back(id);
                  }
                  ORVEL_TRY(auto stub, ingest::ensure_stub(tx, AccountId(1), "m", "t"));
                  // Kept for its id and as the row argument of the calls under test. Checks of the
                  // current state go through stored(), which loads the row again.
                  row_ = stub.row;
                  return {};
                }),
                IsOk());
  }

  Result<bool> observe(std::vector<LabelId> labels, std::optional<std::uint64_t> history) {
    Result<bool> out = false;
    // The write's body returns no value, so the flag leaves through the captured out. If the write
    // fails, its error is returned here and out is never looked at.
    ORVEL_TRY_VOID(write_hooked([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, ingest::observe_labels(tx, row_, labels, history));
      return {};
    }));
    return out;
  }

  Result<bool> delta(std::vector<LabelId> added, std::vector<LabelId> removed,
                     std::uint64_t history, bool touched) {
    Result<bool> out = false;
    ORVEL_TRY_VOID(write_hooked([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(out, ingest::apply_label_delta(tx, row_, added, removed, history, touched));
      return {};
    }));
    return out;
  }

  // A failed read is reported as a test failure and gives an empty list, so the calling test
  // carries on to its own checks.
  std::vector<LabelId> links() {
    std::vector<LabelId> out;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(out, tx.message_labels(row_.id));
                  return {};
                }),
                IsOk());
    return out;
  }

  MessageRow stored() { return message("m"); }

  std::vector<kernel::LabelsObserved> observed() {
    std::vector<kernel::LabelsObserved> out;
    for (const auto& e : hooks_->of<HookEvent::LabelsObserved>()) out.push_back(e.payload);
    // Clears events of every kind, not just the label ones. Each call therefore reports only what
    // was recorded since the previous call, which lets a test check one step at a time.
    hooks_->events.clear();
    return out;
  }

  // Filled in creation order, and the tests address labels by index. The expected link lists
  // follow the same order, whatever order the labels were passed in.
  std::vector<LabelId> ids_;  // INBOX, STARRED, Label_1, Label_2
  MessageRow row_;
};

TEST_F(LabelObserve, FirstObservationIsQuietLaterOnesReportTheirDifferences) {
  const auto [inbox, starred, one, two] = std::tuple(ids_[0], ids_[1], ids_[2], ids_[3]);
  // INBOX is passed twice and after Label_1, yet the links hold it once and in front. With no
  // earlier observation to compare against, no event is queued.
  EXPECT_THAT(observe({one, inbox, inbox}, 10), IsOkAndHolds(true));
  EXPECT_THAT(links(), ElementsAre(inbox, one));
  EXPECT_EQ(stored().labels_history_id, 10u);
  EXPECT_THAT(observed(), IsEmpty());

  // Compared with the links {INBOX, Label_1}, this adds STARRED and Label_2 and drops Label_1.
  // INBOX is in both sets, so it appears in neither list of the event.
  EXPECT_THAT(observe({two, starred, inbox}, 12), IsOkAndHolds(true));
  EXPECT_THAT(links(), ElementsAre(inbox, starred, two));
  const auto events = observed();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].message, row_.id);
  EXPECT_EQ(events[0].account, AccountId(1));
  EXPECT_THAT(events[0].added, ElementsAre(starred.value(), two.value()));
  EXPECT_THAT(events[0].removed, ElementsAre(one.value()));
  EXPECT_EQ(events[0].history_id, "12");

  // Older: refused, links kept, marked stale; the next newer one clears the mark.
  EXPECT_THAT(observe({one}, 11), IsOkAndHolds(false));
  EXPECT_THAT(links(), ElementsAre(inbox, starred, two));
  EXPECT_TRUE(stored().labels_stale);
  // Once an id is stored, an observation without one can't be placed in order, so it is refused
  // like an older one.
  EXPECT_THAT(observe({one}, std::nullopt), IsOkAndHolds(false));
  EXPECT_THAT(links(), ElementsAre(inbox, starred, two));
  // An id equal to the stored 12 is accepted, and that is enough to clear the stale mark. The set
  // matches the links already held, so there is no difference to report and no event.
  EXPECT_THAT(observe({inbox, starred, two}, 12), IsOkAndHolds(true));
  EXPECT_FALSE(stored().labels_stale);
  EXPECT_EQ(stored().labels_history_id, 12u);
  EXPECT_THAT(observed(), IsEmpty());
}

TEST_F(LabelObserve, ObservationWithoutHistoryIdAppliesOnlyBeforeTheFirstOne) {
  EXPECT_THAT(observe({ids_[0]}, std::nullopt), IsOkAndHolds(true));
  EXPECT_THAT(links(), ElementsAre(ids_[0]));
  // The labels are applied but no id is made up for them, so the message still counts as having
  // none stored.
  EXPECT_EQ(stored().labels_history_id, std::nullopt);
  EXPECT_THAT(observed(), IsEmpty());
}

TEST_F(LabelObserve, DeltasApplyInHistoryOrder) {
  const auto [inbox, starred, one, two] = std::tuple(ids_[0], ids_[1], ids_[2], ids_[3]);
  ASSERT_THAT(observe({inbox}, 20), IsOk());
  // One delta with its expected outcome: applied is the flag delta() should return, and links is
  // the full set afterwards, not the change.
  struct Step {
    std::vector<LabelId> added;
    std::vector<LabelId> removed;
    std::uint64_t history;
    bool touched;
    bool applied;
    std::vector<LabelId> links;
  };
  // The steps build on each other, so their order matters. The stored id starts at 20, where only
  // a touched delta applies. Id 21 then moves it forward and 19 is refused even though touched is
  // set. Step 23 adds a label already linked and removes one already gone, yet it still advances
  // the id, which is why 22 is refused after it.
  const std::vector<Step> steps = {
      {{starred}, {}, 20, false, false, {inbox}},  // at the stored id, untouched
      {{starred}, {}, 20, true, true, {inbox, starred}},
      {{one}, {inbox}, 21, false, true, {starred, one}},
      {{two}, {}, 19, true, false, {starred, one}},       // older
      {{one}, {inbox}, 23, false, true, {starred, one}},  // nothing changes
      {{two}, {one}, 22, false, false, {starred, one}},
  };
  for (const Step& s : steps) {
    EXPECT_THAT(delta(s.added, s.removed, s.history, s.touched), IsOkAndHolds(s.applied))
        << s.history;
    EXPECT_EQ(links(), s.links) << s.history;
  }
  EXPECT_EQ(stored().labels_history_id, 23u);
  const auto events = observed();
  // Three of the six steps apply, at 20, 21 and 23, but the one at 23 changed no link and so
  // queued no event.
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_THAT(events[0].added, ElementsAre(starred.value()));
  EXPECT_EQ(events[0].history_id, "20");
  EXPECT_THAT(events[1].added, ElementsAre(one.value()));
  EXPECT_THAT(events[1].removed, ElementsAre(inbox.value()));
  EXPECT_EQ(events[1].history_id, "21");
}

TEST_F(LabelObserve, DeletedMessagesRefuseDeltas) {
  ASSERT_THAT(write([&](SyncTx& tx) { return ingest::tombstone(tx, row_, 5, 1); }), IsOk());
  // Id 100 with touched set would pass the ordering rule on a live message, so the refusal comes
  // from the tombstone alone.
  EXPECT_THAT(delta({ids_[0]}, {}, 100, true), IsOkAndHolds(false));
  EXPECT_THAT(links(), IsEmpty());
}

TEST_F(LabelObserve, SeedsHoldOnlyUntilTheFirstObservation) {
  std::vector<LabelId> listed;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(auto seen,
                          ingest::list_observation(tx, AccountId(1), "n", std::nullopt, "Label_1"));
                EXPECT_TRUE(seen.created);
                // Read before the second listing adds its label, so listed holds just the first
                // seed.
                ORVEL_TRY(listed, tx.message_labels(seen.row.id));
                ORVEL_TRY(auto again,
                          ingest::list_observation(tx, AccountId(1), "n", std::nullopt, "Label_2"));
                // The second listing finds the row made by the first. With no observation of "n"
                // so far, its label is added beside the earlier seed, hence the count of 2 below.
                EXPECT_FALSE(again.created);
                ORVEL_TRY(auto fresh,
                          ingest::list_observation(tx, AccountId(1), "k", std::nullopt, "NEW_ONE"));
                ORVEL_TRY(auto fresh_links, tx.message_labels(fresh.row.id));
                // "NEW_ONE" is not among the labels of SetUp. Listing under it creates a label,
                // which is then found by the lower-cased name as its role.
                ORVEL_TRY(auto made, ingest::role_label(tx, AccountId(1), "new_one"));
                EXPECT_THAT(fresh_links, ElementsAre(*made));
                return {};
              }),
              IsOk());
  EXPECT_EQ(listed, std::vector<LabelId>{ids_[2]});
  EXPECT_EQ(count("SELECT count(*) FROM message_label WHERE message_id = (SELECT id FROM "
                  "message WHERE remote_id = 'n')"),
            2);
  ASSERT_THAT(observe({ids_[0]}, 3), IsOk());
  // After the observation at id 3 the links are known, so seeding Label_2 succeeds as a call but
  // leaves them alone.
  ASSERT_THAT(write([&](SyncTx& tx) { return ingest::seed_label(tx, row_, ids_[3]); }), IsOk());
  EXPECT_THAT(links(), ElementsAre(ids_[0]));
}

TEST_F(LabelObserve, RoleLabelPicksTheFirstExactRole) {
  std::optional<LabelId> user;
  std::optional<LabelId> none;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(user, ingest::role_label(tx, AccountId(1), "user"));
                ORVEL_TRY(none, ingest::role_label(tx, AccountId(1), "User"));
                return {};
              }),
              IsOk());
  // Label_1 and Label_2 both have the role "user" and the earlier one is returned. The match is
  // case-sensitive, so "User" finds nothing.
  EXPECT_EQ(user, ids_[2]);
  EXPECT_EQ(none, std::nullopt);
}

// History ids are unsigned 64-bit: ids past the signed range keep their order through the
// store and reach the event as their decimal text; ids repeated in a delta count once.
TEST_F(LabelObserve, HistoryIdsPastTheSignedRange) {
  const auto [inbox, starred, one, two] = std::tuple(ids_[0], ids_[1], ids_[2], ids_[3]);
  // This is 2^64 - 2, so kHigh + 1 below is the largest 64-bit value and does not wrap to 0.
  constexpr std::uint64_t kHigh = 18446744073709551614ull;
  EXPECT_THAT(observe({inbox}, kHigh), IsOkAndHolds(true));
  // The same id with a different set still applies, and Label_1 is reported as added.
  EXPECT_THAT(observe({inbox, one}, kHigh), IsOkAndHolds(true));
  auto events = observed();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].history_id, "18446744073709551614");
  // INBOX is already linked, so it is left out of the event's added list; the repeated ids give
  // one entry each.
  EXPECT_THAT(delta({two, two, inbox}, {one, one}, kHigh + 1, false), IsOkAndHolds(true));
  EXPECT_THAT(links(), ElementsAre(inbox, two));
  events = observed();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_THAT(events[0].added, ElementsAre(two.value()));
  EXPECT_THAT(events[0].removed, ElementsAre(one.value()));
  EXPECT_EQ(events[0].history_id, "18446744073709551615");
  EXPECT_EQ(stored().labels_history_id, kHigh + 1);
  // A small id is older than every one of them: refused, the links kept, marked stale.
  EXPECT_THAT(observe({starred}, 5), IsOkAndHolds(false));
  EXPECT_TRUE(stored().labels_stale);
  EXPECT_THAT(links(), ElementsAre(inbox, two));
}

// A history page written by the step transaction over the real ingest: the deltas apply in
// record order and each change of the observed message reaches the hooks.
TEST_F(LabelObserve, HistoryPageDeltasReachTheHooksInOrder) {
  using kernel::provider::HistoryChange;
  // Without this first observation there would be no known set for the page's changes to differ
  // from. Its id matches the cursor's "5", and all three records come after it.
  ASSERT_THAT(observe({ids_[0]}, 5), IsOk());
  ASSERT_THAT(write([](SyncTx& tx) {
                CursorRow cursor;
                cursor.account_id = AccountId(1);
                cursor.phase = SyncPhase::kSteady;
                cursor.history_id = "5";
                return tx.put_cursor(cursor);
              }),
              IsOk());
  const kernel::provider::HistoryPage page{
      {{"7", {{HistoryChange::LabelsAdded{"m", {"STARRED"}}}}},
       {"8", {{HistoryChange::LabelsRemoved{"m", {"INBOX"}}}}},
       {"9", {{HistoryChange::LabelsAdded{"m", {"Label_1"}}}}}},
      "9",
      std::nullopt};
  const ingest::IngestSteps steps;
  ASSERT_THAT(write_hooked([&](SyncTx& tx) {
                return done(phases::apply_history_page(tx, steps, AccountId(1), page, 1000));
              }),
              IsOk());
  // From {INBOX}, record 7 adds STARRED, 8 removes INBOX and 9 adds Label_1, which leaves STARRED
  // and Label_1.
  EXPECT_THAT(links(), ElementsAre(ids_[1], ids_[2]));
  EXPECT_EQ(stored().labels_history_id, 9u);
  const auto events = observed();
  ASSERT_THAT(events, SizeIs(3));
  // Each event carries the id of its own record, not the page's closing id "9".
  EXPECT_EQ(events[0].history_id, "7");
  EXPECT_THAT(events[0].added, ElementsAre(ids_[1].value()));
  EXPECT_EQ(events[1].history_id, "8");
  EXPECT_THAT(events[1].removed, ElementsAre(ids_[0].value()));
  EXPECT_EQ(events[2].history_id, "9");
  EXPECT_THAT(events[2].added, ElementsAre(ids_[2].value()));
}

}  // namespace
}  // namespace orvel::sync::testing
