// A labels-only fetch applied under the reconcile generation fence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/phases.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Checks what applying a labels-only fetch does to a stored message: when it replaces the label
// links, when it is skipped, and which history id it leaves behind. The constructor stores one
// account, a cursor at reconcile generation 4 and a stub for message "m1" that has no labels yet.
// Tests call refresh() with labels, a history id and a generation, then read the store back
// through labels_of_message(), row() and label_rows(). Reads and writes alike go through
// write_tx(), so each helper call is a transaction of its own and sees what earlier calls left.
class LabelRefreshTest : public SyncStoreTest {
 protected:
  static constexpr AccountId kAccount{3};

  LabelRefreshTest() {
    seed_account(kAccount.value());
    auto seeded = write_tx([&](SyncTx& tx) -> Result<void> {
      CursorRow cursor;
      cursor.account_id = kAccount;
      cursor.reconcile_generation = 4;
      ORVEL_TRY_VOID(tx.put_cursor(cursor));
      ORVEL_TRY(auto stub, ingest::ensure_stub(tx, kAccount, "m1", std::string_view("t1")));
      message_ = stub.row.id;
      return {};
    });
    EXPECT_THAT(seeded, IsOk());
  }

  // Carries a typed result out of a store call whose own callback can return only success or an
  // error. The body's result is kept in `out`, and its error is also passed on to the store.
  template <class F, class R = std::invoke_result_t<F&, SyncTx&>>
  R write_tx(F&& body) {
    std::optional<R> out;
    auto done = store().write_dyn({}, [&](SyncTx& tx) -> Result<void> {
      out.emplace(body(tx));
      if (!*out) return std::unexpected(out->error());
      return {};
    });
    // A body that returns an error is allowed here, since tests may want to inspect it. What fails
    // the check is the store reporting an error although the body succeeded or never ran.
    EXPECT_TRUE(done.has_value() || (out && !*out));
    return out ? std::move(*out) : R(std::unexpected(SyncError::internal(kWriteNotRun)));
  }

  Result<ingest::Applied> refresh(std::vector<std::string> label_ids, std::string history_id,
                                  std::int64_t generation, std::string id = "m1") {
    kernel::provider::RemoteMessage m;
    m.id = std::move(id);
    m.label_ids = std::move(label_ids);
    m.history_id = std::move(history_id);
    return write_tx(
        [&](SyncTx& tx) { return phases::apply_label_refresh(tx, kAccount, m, generation); });
  }

  // The remote ids of the message's labels, in label id order.
  std::vector<std::string> labels_of_message() {
    auto names = write_tx([&](SyncTx& tx) -> Result<std::vector<std::string>> {
      ORVEL_TRY(auto ids, tx.message_labels(message_));
      ORVEL_TRY(auto rows, tx.labels(kAccount));
      std::vector<std::string> out;
      for (LabelId id : ids) {
        for (const auto& row : rows) {
          if (row.id == id) out.push_back(row.remote_id);
        }
      }
      return out;
    });
    EXPECT_TRUE(names.has_value());
    return names.value_or(std::vector<std::string>{});
  }

  // A failed read and a missing message both come back as a default row.
  MessageRow row() {
    auto found = write_tx([&](SyncTx& tx) { return tx.message(message_); });
    return found && *found ? **found : MessageRow{};
  }

  std::size_t label_rows() {
    auto rows = write_tx([&](SyncTx& tx) { return tx.labels(kAccount); });
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }

  MessageId message_{};
};

TEST_F(LabelRefreshTest, AppliedUnderTheCurrentGeneration) {
  // Generation 4 equals the cursor's, so the result counts as current.
  EXPECT_THAT(refresh({"INBOX", "STARRED"}, "120", 4),
              IsOkAndHolds(ingest::Applied::written(message_)));
  EXPECT_THAT(labels_of_message(), ElementsAre("INBOX", "STARRED"));
  EXPECT_EQ(row().labels_history_id, 120u);
}

TEST_F(LabelRefreshTest, AnOlderGenerationChangesNothing) {
  EXPECT_THAT(refresh({"INBOX", "Label_new"}, "120", 3), IsOkAndHolds(ingest::Applied::skipped()));
  EXPECT_THAT(labels_of_message(), IsEmpty());
  EXPECT_FALSE(row().labels_history_id.has_value());
  EXPECT_EQ(label_rows(), 0u) << "no label is made for a skipped result";
}

TEST_F(LabelRefreshTest, MissingOrDeletedMessagesAreSkipped) {
  EXPECT_THAT(refresh({"INBOX"}, "120", 4, "other"), IsOkAndHolds(ingest::Applied::skipped()));
  EXPECT_EQ(label_rows(), 0u) << "no label is made for a message not stored";
  // The message is marked deleted but its row stays, so this second skip is a different case from
  // the unknown id "other" above.
  ASSERT_THAT(write_tx([&](SyncTx& tx) -> Result<void> {
                MessageRow r = *tx.message(message_).value();
                r.deleted_at = 5;
                return tx.update_message(r);
              }),
              IsOk());
  EXPECT_THAT(refresh({"INBOX"}, "120", 4), IsOkAndHolds(ingest::Applied::skipped()));
  EXPECT_THAT(labels_of_message(), IsEmpty());
  EXPECT_EQ(label_rows(), 0u) << "no label is made for a deleted message";
}

// A history id that is not a number is no fence: it cannot override links that have one.
TEST_F(LabelRefreshTest, UnreadableHistoryIdCountsAsAbsent) {
  ASSERT_THAT(refresh({"INBOX"}, "120", 4), IsOk());
  // The last text is 2^64, one more than an unsigned 64-bit number can hold, so it counts as
  // unreadable too. Each round must leave both the INBOX link and the stored 120 in place.
  for (const char* text : {"", "+", "-", "12a", "18446744073709551616"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(refresh({"TRASH"}, text, 4), IsOk());
    EXPECT_THAT(labels_of_message(), ElementsAre("INBOX"));
    EXPECT_EQ(row().labels_history_id, 120u);
  }
  // A leading plus sign is accepted when digits follow: "+121" reads as 121, which is newer than
  // 120, so TRASH replaces INBOX.
  EXPECT_THAT(refresh({"TRASH"}, "+121", 4), IsOk());
  EXPECT_THAT(labels_of_message(), ElementsAre("TRASH"));
}

}  // namespace
}  // namespace orvel::sync::testing
