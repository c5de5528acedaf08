// Labels, message label sets, counts and the stale-label listing through the sync store.
#include <limits>
#include <string>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stores labels and message label sets through the sync store and checks the listings and counts
// read back from it. A label with id 0 is matched by account and provider id, one with a real id
// is updated under that id, and deleting a label that an intent still names only hides it. Setting
// a message's labels replaces its set, and writes only where the two sets differ. Intents,
// tombstones and stale flags are put in by direct SQL between the transactions, so the store has
// to find them in the database.
class SyncLabels : public SyncRowsTest {
 protected:
  void SetUp() override { seed_account(1); }

  // Id 0 leaves the choice of row to the provider id. Color and hidden start empty and false, so
  // storing such a row over an existing label also resets those two.
  LabelRow label(const std::string& remote_id, std::string role = "user") {
    return {LabelId(0),      AccountId(1), remote_id, "name " + remote_id,
            std::move(role), std::nullopt, false};
  }
  // Reads in a transaction of its own, so it shows what earlier writes committed. The tests
  // compare the result in order, by ascending label id.
  std::vector<LabelId> labels_of(MessageId id) {
    std::vector<LabelId> out;
    EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(out, tx.message_labels(id));
                  return {};
                }),
                IsOk());
    return out;
  }
};

// The second store finds "L1" and updates it, returning the same id. The third goes by id and may
// therefore change the provider id itself, to "L1-moved". The final row shows that it also
// replaced the name, role, color and hidden flag set by the second.
TEST_F(SyncLabels, PutLabelUpsertsByRemoteIdAndUpdatesById) {
  LabelId first;
  LabelId again;
  LabelId renamed;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(first, tx.put_label(label("L1")));
                auto second = label("L1", "inbox");
                second.name = "Inbox";
                second.color = "#fff";
                second.hidden = true;
                ORVEL_TRY(again, tx.put_label(second));
                auto by_id = label("L1-moved");
                by_id.id = first;
                ORVEL_TRY(renamed, tx.put_label(by_id));
                auto ghost = label("ghost");
                // No label has this id. The call still succeeds and stores nothing, which the
                // single row listed below confirms.
                ghost.id = LabelId(999);
                return done(tx.put_label(ghost));
              }),
              IsOk());
  EXPECT_EQ(first, again);
  EXPECT_EQ(first, renamed);
  std::vector<LabelRow> rows;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(rows, tx.labels(AccountId(1)));
                return {};
              }),
              IsOk());
  EXPECT_THAT(rows, ElementsAre(LabelRow{first, AccountId(1), "L1-moved", "name L1-moved", "user",
                                         std::nullopt, false}));
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.put_label(label("L2"))); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  EXPECT_EQ(count("SELECT count(*) FROM label"), 1);
}

TEST_F(SyncLabels, MessageLabelSetsChangeOnlyByTheirDifference) {
  auto m = add_message(1, "m1");
  LabelId a;
  LabelId b;
  LabelId c;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(a, tx.put_label(label("A")));
                ORVEL_TRY(b, tx.put_label(label("B")));
                ORVEL_TRY(c, tx.put_label(label("C")));
                // Out of order and with a repeat on purpose: the message must end up with a and c,
                // once each.
                std::vector<LabelId> set = {c, a, a};
                return tx.set_message_labels(m, set);
              }),
              IsOk());
  EXPECT_THAT(labels_of(m), ElementsAre(a, c));

  // The same set in another order, with repeats, changes nothing, even in a read.
  std::vector<LabelId> same = {c, a, c};
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.set_message_labels(m, same); }), IsOk());
  // Going from {a, c} to {b} needs two removals and one insert, so the read transaction refuses
  // it. The same call then succeeds in a write.
  std::vector<LabelId> other = {b};
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.set_message_labels(m, other); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.set_message_labels(m, other); }), IsOk());
  EXPECT_THAT(labels_of(m), ElementsAre(b));
  // An empty set is a valid request and takes away the last label.
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.set_message_labels(m, {}); }), IsOk());
  EXPECT_THAT(labels_of(m), IsEmpty());
}

// Both labels sit on the message, but an intent names only one. That one keeps its row and its
// place on the message and becomes hidden, while the other loses both.
TEST_F(SyncLabels, DeletingALabelThatAnIntentNamesHidesIt) {
  auto m = add_message(1, "m1");
  LabelId kept;
  LabelId gone;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(kept, tx.put_label(label("K")));
                ORVEL_TRY(gone, tx.put_label(label("G")));
                std::vector<LabelId> both = {kept, gone};
                return tx.set_message_labels(m, both);
              }),
              IsOk());
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES (" +
      std::to_string(m.value()) + ", " + std::to_string(kept.value()) +
      ", 1, 'a', 1, 'pending', 0)");
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY_VOID(tx.delete_label(kept));
                ORVEL_TRY_VOID(tx.delete_label(gone));
                // Deleting a label that does not exist succeeds, so a repeated delete does no harm
                // to the rest of the transaction.
                return tx.delete_label(LabelId(999));
              }),
              IsOk());
  EXPECT_EQ(count("SELECT hidden FROM label WHERE id = " + std::to_string(kept.value())), 1);
  EXPECT_EQ(count("SELECT count(*) FROM label WHERE id = " + std::to_string(gone.value())), 0);
  EXPECT_THAT(labels_of(m), ElementsAre(kept));
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.delete_label(kept); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // Takes the path by id. The refusal tested for "L2" above went by provider id, and both must
  // respect a read transaction.
  auto by_id = label("K");
  by_id.id = kept;
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.put_label(by_id)); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
}

// The account's label list read inside a write answers what that write has stored so far,
// hidden labels included.
TEST_F(SyncLabels, TheLabelListFollowsTheWritesOfItsTransaction) {
  auto m = add_message(1, "m1");
  LabelId kept;
  std::vector<LabelRow> before;
  std::vector<LabelRow> added;
  std::vector<LabelRow> after;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(kept, tx.put_label(label("K")));
                std::vector<LabelId> one = {kept};
                return tx.set_message_labels(m, one);
              }),
              IsOk());
  // The intent asks for the label to be taken off, desired 0. It holds the label row just as one
  // with desired 1 does, so the delete below hides the label.
  exec(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES (" +
      std::to_string(m.value()) + ", " + std::to_string(kept.value()) +
      ", 0, 'a', 1, 'pending', 0)");
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // This first listing comes before the writes on purpose: a list kept from here and
                // not renewed would miss "N" and later show the deleted label as visible.
                ORVEL_TRY(before, tx.labels(AccountId(1)));
                ORVEL_TRY_VOID(done(tx.put_label(label("N"))));
                ORVEL_TRY(added, tx.labels(AccountId(1)));
                ORVEL_TRY_VOID(tx.delete_label(kept));
                ORVEL_TRY(after, tx.labels(AccountId(1)));
                return {};
              }),
              IsOk());
  EXPECT_EQ(before.size(), 1U);
  ASSERT_EQ(added.size(), 2U);
  EXPECT_EQ(added[1].remote_id, "N");
  // Still two rows, because the delete turned into a hide. The deleted label keeps its id and its
  // place in front of "N".
  ASSERT_EQ(after.size(), 2U);
  EXPECT_EQ(after[0].id, kept);
  EXPECT_TRUE(after[0].hidden);
}

TEST_F(SyncLabels, CountsIgnoreTombstones) {
  LabelId inbox;
  LabelId unread;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(inbox, tx.put_label(label("INBOX", "inbox")));
                ORVEL_TRY(unread, tx.put_label(label("UNREAD", "unread")));
                return {};
              }),
              IsOk());
  auto m1 = add_message(1, "m1");
  auto m2 = add_message(1, "m2");
  auto m3 = add_message(1, "m3");
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                std::vector<LabelId> both = {inbox, unread};
                std::vector<LabelId> one = {inbox};
                ORVEL_TRY_VOID(tx.set_message_labels(m1, both));
                ORVEL_TRY_VOID(tx.set_message_labels(m2, one));
                return tx.set_message_labels(m3, both);
              }),
              IsOk());
  // Tombstoned only after it got both labels. If it were counted, the first case below would give
  // {2, 3} where {1, 2} is expected.
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m3.value()));
  // A tombstone keeps its label set, and it is read like any other.
  EXPECT_THAT(labels_of(m3), ElementsAre(inbox, unread));
  // The first number wanted counts live messages carrying both labels, the second those carrying
  // the first label. With m1 in both and m2 in the inbox alone, inbox and unread give 1 and 2, and
  // the inbox paired with itself gives 2 and 2.
  struct Case {
    LabelId label;
    LabelId second;
    LabelCounts want;
  };
  const Case cases[] = {
      {inbox, unread, {1, 2}},
      {inbox, inbox, {2, 2}},
      {inbox, LabelId(999), {0, 2}},
      {LabelId(999), unread, {0, 0}},
  };
  for (const auto& c : cases) {
    LabelCounts got;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(got, tx.label_counts(c.label, c.second));
                  return {};
                }),
                IsOk());
    EXPECT_EQ(got, c.want) << c.label.value() << "/" << c.second.value();
  }
}

// Four messages, of which three are flagged stale and one of those is tombstoned, so m1 and m3
// remain. The limit of 1 must give m1, which fixes the order as well.
TEST_F(SyncLabels, StaleListingSkipsTombstonesAndHonoursTheLimit) {
  auto m1 = add_message(1, "m1");
  auto m2 = add_message(1, "m2");
  auto m3 = add_message(1, "m3");
  add_message(1, "fresh");
  exec("UPDATE message SET labels_stale = 1 WHERE remote_id IN ('m1', 'm2', 'm3')");
  exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m2.value()));
  // A limit of 0 means no rows, not all of them. The largest 64-bit unsigned value is beyond what
  // SQLite can hold as an integer, and it must act as a limit that is never reached.
  for (auto [limit, want] : {std::pair<std::uint64_t, std::vector<MessageId>>{10, {m1, m3}},
                             {1, {m1}},
                             {0, {}},
                             {std::numeric_limits<std::uint64_t>::max(), {m1, m3}}}) {
    std::vector<MessageRow> rows;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(rows, tx.stale_label_messages(AccountId(1), limit));
                  return {};
                }),
                IsOk());
    std::vector<MessageId> ids;
    ids.reserve(rows.size());
    // Keeps the order of the listing, as the comparison below is between whole vectors.
    for (const auto& row : rows) ids.push_back(row.id);
    EXPECT_EQ(ids, want) << "limit " << limit;
  }
}

}  // namespace
}  // namespace orvel::sync::testing
