// Provider labels: roles, resolution of a message's labels, import of the provider's list
// and the label list with its counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvel/base/expected.h"
#include "orvel/sync/probe.h"
#include "orvel/sync/provider_labels.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using labels::LabelKind;
using labels::RemoteLabel;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr AccountId kLabelAcct(1);

// The label rows of account 1 in the sync store; the import and resolution run in real
// write transactions, seen through the engine's Probe so that their change marks show.
class ProviderLabelStore : public SyncRowsTest {
 protected:
  ProviderLabelStore() { seed_account(kLabelAcct.value()); }

  // Stores a label whose name equals its remote id. If the write fails, the test is marked failed
  // and a default id is returned.
  LabelId put(std::string remote, std::string role, bool hidden = false) {
    LabelRow row;
    row.account_id = kLabelAcct;
    // Has to come before the next assignment, which moves `remote` away and leaves nothing
    // reliable to copy.
    row.name = remote;
    row.remote_id = std::move(remote);
    row.role = std::move(role);
    row.hidden = hidden;
    LabelId id;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(id, tx.put_label(row));
                  return {};
                }),
                IsOk());
    return id;
  }
  // The tests index into this list and count on rows coming back in the order they were created.
  std::vector<LabelRow> rows() {
    std::vector<LabelRow> out;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(out, tx.labels(kLabelAcct));
                  return {};
                }),
                IsOk());
    return out;
  }
  std::vector<std::string> remote_ids() {
    std::vector<std::string> out;
    for (const LabelRow& r : rows()) out.push_back(r.remote_id);
    return out;
  }
  // Runs `body` in one write through the Probe; the topics and accounts it marked changed.
  template <class F>
  Result<void> probed(F&& body) {
    // Cleared first, so that after the call the vectors hold the marks of this write alone.
    // Nothing here clears them when the write fails, which lets a test check that a failed step
    // marked nothing.
    topics_.clear();
    accounts_.clear();
    return write([&](SyncTx& tx) -> Result<void> {
      engine::Probe probe(tx, topics_, accounts_);
      return body(probe);
    });
  }
  void label_message(MessageId id, std::vector<LabelId> labels) {
    // ASSERT needs a function returning void, and a failure leaves only this helper: the calling
    // test goes on.
    ASSERT_THAT(write([&](SyncTx& tx) { return tx.set_message_labels(id, labels); }), IsOk());
  }

  std::vector<Topic> topics_;
  std::vector<AccountId> accounts_;
};

TEST(LabelRoles, SystemShapedIdsAndFlags) {
  struct Case {
    std::string id;
    bool system;
    std::string role;
    LabelKind kind;
  };
  // The role is the id in lower case when the flag is set or the id is system-shaped, as STARRED
  // is; otherwise it is "user". So Label_12 gives "user" without the flag and "label_12" with it,
  // and an empty id gives "user".
  const std::vector<Case> cases = {
      {"INBOX", true, "inbox", LabelKind::kSystem},
      {"CATEGORY_UPDATES", true, "category_updates", LabelKind::kCategory},
      {"STARRED", false, "starred", LabelKind::kSystem},
      {"Label_12", false, "user", LabelKind::kUser},
      {"Label_12", true, "label_12", LabelKind::kSystem},
      {"", false, "user", LabelKind::kUser},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(labels::label_role(c.id, c.system), c.role) << c.id;
    // Takes the expected role, not the one just computed, so a wrong role doesn't also fail this
    // check.
    EXPECT_EQ(labels::kind_of_role(c.role), c.kind) << c.role;
  }
  // The bare word isn't enough to make a category; "category_updates" above is one.
  EXPECT_EQ(labels::kind_of_role("category"), LabelKind::kSystem);
}

TEST_F(ProviderLabelStore, ResolveMapsKnownIdsAndCreatesMissingOnesInOrder) {
  const LabelId inbox = put("INBOX", "inbox");
  const LabelId user = put("Label_5", "user");
  // STARRED and Label_9 aren't stored yet, and STARRED is asked for twice. The result has one
  // entry for each id asked, in the same positions, while only two rows are added: 2 + 2 = 4.
  const std::vector<std::string> ids = {"Label_5", "STARRED", "INBOX", "STARRED", "Label_9"};
  std::vector<LabelId> resolved;
  ASSERT_THAT(probed([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(resolved, labels::resolve_labels(tx, kLabelAcct, ids));
                return {};
              }),
              IsOk());
  ASSERT_EQ(resolved.size(), 5u);
  EXPECT_EQ(resolved[0], user);
  EXPECT_EQ(resolved[2], inbox);
  EXPECT_EQ(resolved[1], resolved[3]);  // the store's upsert gives the same id twice
  const auto stored = rows();
  ASSERT_EQ(stored.size(), 4u);
  EXPECT_EQ(stored[2].remote_id, "STARRED");
  // A label created here gets its role from the id alone, since a message's label list carries no
  // system flag.
  EXPECT_EQ(stored[2].role, "starred");
  EXPECT_EQ(stored[2].name, "STARRED");
  EXPECT_EQ(stored[3].remote_id, "Label_9");
  EXPECT_EQ(stored[3].role, "user");

  // Nothing asked, nothing read or written.
  exec("CREATE TRIGGER refuse_labels BEFORE INSERT ON label BEGIN SELECT RAISE(ABORT, 'no'); END");
  // `resolved` still holds five ids from above, so finding it empty shows that the call returned
  // an empty list. With the trigger in place, an attempted insert would have failed the write.
  ASSERT_THAT(probed([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(resolved, labels::resolve_labels(tx, kLabelAcct, {}));
                return {};
              }),
              IsOk());
  EXPECT_THAT(resolved, IsEmpty());
  EXPECT_THAT(topics_, IsEmpty());
}

TEST_F(ProviderLabelStore, ImportUpdatesKeepsLocalStateAndDropsStaleUserLabels) {
  put("INBOX", "inbox");
  const LabelId hidden = put("Label_1", "user", true);
  put("Label_2", "user");
  put("CATEGORY_SOCIAL", "category_social");
  // Label_2 and CATEGORY_SOCIAL are both absent from this list, but only Label_2 is dropped,
  // because its role is "user". Labels with other roles stay even when the provider doesn't name
  // them.
  const std::vector<RemoteLabel> remote = {
      {.id = "Label_1", .name = "Renamed", .color = "#ff0000"},
      {.id = "INBOX", .name = "INBOX", .system = true},
      {.id = "Label_7", .name = "New"},
  };
  ASSERT_THAT(probed([&](SyncTx& tx) { return labels::import(tx, kLabelAcct, remote); }), IsOk());
  EXPECT_THAT(remote_ids(), ElementsAre("INBOX", "Label_1", "CATEGORY_SOCIAL", "Label_7"));
  const auto stored = rows();
  // The row is updated in place: it keeps its id, and also its position, although the provider
  // lists it first.
  EXPECT_EQ(stored[1].id, hidden);
  EXPECT_EQ(stored[1].name, "Renamed");
  EXPECT_EQ(stored[1].color, "#ff0000");
  EXPECT_EQ(stored[1].role, "user");
  EXPECT_TRUE(stored[1].hidden) << "the user's own choice is kept";
  EXPECT_FALSE(stored[3].hidden);
  EXPECT_THAT(topics_, Contains(Topic::kLabel));
  EXPECT_THAT(accounts_, Contains(kLabelAcct));

  // An empty list is taken at its word: both remaining user labels go, the hidden one included,
  // and the system and category labels stay.
  ASSERT_THAT(probed([&](SyncTx& tx) { return labels::import(tx, kLabelAcct, {}); }), IsOk());
  EXPECT_THAT(remote_ids(), ElementsAre("INBOX", "CATEGORY_SOCIAL"));
}

TEST_F(ProviderLabelStore, StoreErrorEndsTheImportAndRollsItBack) {
  put("INBOX", "inbox");
  exec("CREATE TRIGGER refuse_labels BEFORE INSERT ON label BEGIN SELECT RAISE(ABORT, 'no'); END");
  const std::vector<RemoteLabel> remote = {{.id = "A"}, {.id = "B"}};
  // The insert of A is refused, and that error is returned unchanged.
  EXPECT_THAT(probed([&](SyncTx& tx) { return labels::import(tx, kLabelAcct, remote); }),
              ErrorIs(SyncError::store(kSqlite)));
  // A label change is marked only after the store has accepted the row, so a refused insert leaves
  // no mark behind.
  EXPECT_THAT(topics_, IsEmpty());
  EXPECT_THAT(remote_ids(), ElementsAre("INBOX"));
}

TEST_F(ProviderLabelStore, ListLeavesHiddenOutAndCountsAgainstUnread) {
  const LabelId inbox = put("INBOX", "inbox");
  const LabelId unread = put("UNREAD", "unread");
  const LabelId hidden = put("Label_1", "user", true);
  const LabelId social = put("CATEGORY_SOCIAL", "category_social");
  // Ten in the inbox, three of them unread; one more unread elsewhere; two social, one unread.
  for (int i = 1; i <= 12; ++i) {
    const MessageId id = add_message(kLabelAcct.value(), "m" + std::to_string(i));
    std::vector<LabelId> on;
    // The conditions overlap on purpose: m1 is in the inbox, unread and social, m11 is unread
    // only, and m12 is social only and read.
    if (i <= 10) on.push_back(inbox);
    if (i <= 3 || i == 11) on.push_back(unread);
    if (i == 1 || i == 12) on.push_back(social);
    // The hidden label has a message, so it is left out of the list for being hidden, not for
    // being empty. m2 still counts for the inbox.
    if (i == 2) on.push_back(hidden);
    label_message(id, on);
  }
  // A deleted message counts nowhere.
  label_message(add_message(kLabelAcct.value(), "gone"), {inbox, unread});
  // The row and its labels stay in the store; only the deletion stamp keeps it out. Were it
  // counted, the inbox would show 11 in total and 4 unread.
  exec("UPDATE message SET deleted_at = 5 WHERE remote_id = 'gone'");

  std::vector<labels::Label> listed;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(listed, labels::list(tx, kLabelAcct));
                return {};
              }),
              IsOk());
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0], (labels::Label{.label_id = inbox,
                                      .account_id = kLabelAcct,
                                      .remote_id = "INBOX",
                                      .name = "INBOX",
                                      .kind = LabelKind::kSystem,
                                      .unread = 3,
                                      .total = 10}));
  // For the UNREAD label itself both numbers are the same, here m1, m2, m3 and m11.
  EXPECT_EQ(listed[1].unread, 4u);
  EXPECT_EQ(listed[1].total, 4u);
  EXPECT_EQ(listed[2].kind, LabelKind::kCategory);
  // Of m1 and m12, only m1 also carries UNREAD.
  EXPECT_EQ(listed[2].unread, 1u);
  EXPECT_EQ(listed[2].total, 2u);
}

// A message is unread when it carries the account's UNREAD label. With no such label stored, the
// count is 0 for all six messages and the listing still succeeds.
TEST_F(ProviderLabelStore, ListWithoutAnUnreadLabelCountsNothingUnread) {
  const LabelId inbox = put("INBOX", "inbox");
  for (int i = 1; i <= 6; ++i) {
    label_message(add_message(kLabelAcct.value(), "n" + std::to_string(i)), {inbox});
  }
  std::vector<labels::Label> listed;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(listed, labels::list(tx, kLabelAcct));
                return {};
              }),
              IsOk());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].unread, 0u);
  EXPECT_EQ(listed[0].total, 6u);
}

// The first call finds no cursor row: it succeeds, and its time, 123, is stored nowhere. Once a
// row exists, the second call writes 456 into it.
TEST_F(ProviderLabelStore, RefreshStampsTheCursorWhenThereIsOne) {
  const std::vector<RemoteLabel> remote = {{.id = "INBOX", .name = "INBOX", .system = true}};
  ASSERT_THAT(
      write([&](SyncTx& tx) { return labels::stamp_labels_synced(tx, kLabelAcct, remote, 123); }),
      IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM sync_cursor"), 0) << "no cursor is made";
  // Only the account is set, so the stamp found at the end can't have come from the test's own
  // row.
  CursorRow cursor;
  cursor.account_id = kLabelAcct;
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(cursor); }), IsOk());
  ASSERT_THAT(
      write([&](SyncTx& tx) { return labels::stamp_labels_synced(tx, kLabelAcct, remote, 456); }),
      IsOk());
  std::optional<CursorRow> stamped;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(stamped, tx.cursor(kLabelAcct));
                return {};
              }),
              IsOk());
  ASSERT_TRUE(stamped.has_value());
  EXPECT_EQ(stamped->labels_synced_at, 456);
}

}  // namespace
}  // namespace orvel::sync::testing
