// Provider labels: roles, resolution of a message's labels, import of the provider's list
// and the label list with its counts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "memory_tx.h"
#include "orvel/sync/provider_labels.h"

namespace orvel::sync::testing {
namespace {

using labels::LabelKind;
using labels::RemoteLabel;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr AccountId kLabelAcct(1);

LabelRow row(std::int64_t id, std::string remote, std::string role, bool hidden = false) {
  return label_row(id, kLabelAcct, std::move(remote), std::move(role), hidden);
}

TEST(LabelRoles, SystemShapedIdsAndFlags) {
  struct Case {
    std::string id;
    bool system;
    std::string role;
    LabelKind kind;
  };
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
    EXPECT_EQ(labels::kind_of_role(c.role), c.kind) << c.role;
  }
  EXPECT_EQ(labels::kind_of_role("category"), LabelKind::kSystem);
}

TEST(LabelResolve, KnownIdsMappedMissingCreatedInOrder) {
  MemoryTx tx;
  tx.label_rows = {row(1, "INBOX", "inbox"), row(2, "Label_5", "user")};
  const std::vector<std::string> ids = {"Label_5", "STARRED", "INBOX", "STARRED", "Label_9"};
  auto r = labels::resolve_labels(tx, kLabelAcct, ids);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 5u);
  EXPECT_EQ((*r)[0], LabelId(2));
  EXPECT_EQ((*r)[2], LabelId(1));
  EXPECT_EQ((*r)[1], (*r)[3]);  // the store's upsert gives the same id twice
  ASSERT_EQ(tx.label_rows.size(), 4u);
  EXPECT_EQ(tx.label_rows[2].role, "starred");
  EXPECT_EQ(tx.label_rows[2].name, "STARRED");
  EXPECT_EQ(tx.label_rows[3].role, "user");

  MemoryTx empty;
  EXPECT_THAT(labels::resolve_labels(empty, kLabelAcct, {}), IsOkAndHolds(IsEmpty()));
  EXPECT_THAT(empty.calls, IsEmpty());
}

TEST(LabelImport, UpdatesKeepsLocalStateAndDropsStaleUserLabels) {
  MemoryTx tx;
  tx.label_rows = {row(1, "INBOX", "inbox"), row(2, "Label_1", "user", true),
                   row(3, "Label_2", "user"), row(4, "CATEGORY_SOCIAL", "category_social")};
  const std::vector<RemoteLabel> remote = {
      {.id = "Label_1", .name = "Renamed", .color = "#ff0000"},
      {.id = "INBOX", .name = "INBOX", .system = true},
      {.id = "Label_7", .name = "New"},
  };
  ASSERT_THAT(labels::import(tx, kLabelAcct, remote), IsOk());
  std::vector<std::string> left;
  for (const LabelRow& r : tx.label_rows) left.push_back(r.remote_id);
  EXPECT_THAT(left, ElementsAre("INBOX", "Label_1", "CATEGORY_SOCIAL", "Label_7"));
  LabelRow renamed = row(2, "Label_1", "user", true);
  renamed.name = "Renamed";
  renamed.color = "#ff0000";
  EXPECT_EQ(tx.label_rows[1], renamed);
  EXPECT_FALSE(tx.label_rows[3].hidden);
  EXPECT_THAT(tx.changes, ElementsAre(std::pair(Topic::kLabel, std::optional(kLabelAcct))));

  ASSERT_THAT(labels::import(tx, kLabelAcct, {}), IsOk());
  left.clear();
  for (const LabelRow& r : tx.label_rows) left.push_back(r.remote_id);
  EXPECT_THAT(left, ElementsAre("INBOX", "CATEGORY_SOCIAL"));
}

TEST(LabelImport, StoreErrorEndsTheImport) {
  MemoryTx tx;
  tx.fail_on = SyncError::store(kStoreError);
  tx.fail_name = "put_label";
  const std::vector<RemoteLabel> remote = {{.id = "A"}, {.id = "B"}};
  EXPECT_THAT(labels::import(tx, kLabelAcct, remote), ErrorIs(SyncError::store(kStoreError)));
  EXPECT_THAT(tx.changes, IsEmpty());
}

TEST(LabelList, HiddenLeftOutCountsAgainstUnread) {
  MemoryTx tx;
  tx.label_rows = {row(1, "INBOX", "inbox"), row(2, "UNREAD", "unread"),
                   row(3, "Label_1", "user", true), row(4, "CATEGORY_SOCIAL", "category_social")};
  tx.counts[1] = {.with_second = 3, .total = 10};
  tx.counts[2] = {.with_second = 4, .total = 4};
  tx.counts[4] = {.with_second = 1, .total = 2};
  auto r = labels::list(tx, kLabelAcct);
  ASSERT_THAT(r, IsOk());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0], (labels::Label{.label_id = LabelId(1),
                                    .account_id = kLabelAcct,
                                    .remote_id = "INBOX",
                                    .name = "INBOX",
                                    .kind = LabelKind::kSystem,
                                    .unread = 3,
                                    .total = 10}));
  EXPECT_EQ((*r)[2].kind, LabelKind::kCategory);

  MemoryTx no_unread;
  no_unread.label_rows = {row(1, "INBOX", "inbox")};
  no_unread.counts[1] = {.with_second = 0, .total = 6};
  auto n = labels::list(no_unread, kLabelAcct);
  ASSERT_THAT(n, IsOk());
  EXPECT_EQ((*n)[0].unread, 0u);
  EXPECT_EQ((*n)[0].total, 6u);
}

TEST(LabelRefreshWrite, StampsTheCursorWhenThereIsOne) {
  MemoryTx tx;
  const std::vector<RemoteLabel> remote = {{.id = "INBOX", .name = "INBOX", .system = true}};
  ASSERT_THAT(labels::stamp_labels_synced(tx, kLabelAcct, remote, 123), IsOk());
  EXPECT_TRUE(tx.cursors.empty());
  tx.cursors[kLabelAcct] = cursor_row(kLabelAcct);
  ASSERT_THAT(labels::stamp_labels_synced(tx, kLabelAcct, remote, 456), IsOk());
  EXPECT_EQ(tx.cursors[kLabelAcct].labels_synced_at, 456);
}

}  // namespace
}  // namespace orvel::sync::testing
