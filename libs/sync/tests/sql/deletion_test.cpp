// Removing messages for good and erasing accounts: the trim anchor, blob references,
// full-text rows, logical messages, change sets and ids never handed out twice.
#include <string>

#include "orvel/base/expected.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

// Deletes messages and accounts through the sync store, then checks by direct SQL what stays
// behind. Messages are seeded with identical blob bytes, so two of them share one blob row, whose
// refcount shows how many claims remain. A removal runs in one write transaction and counts one
// for each listed id that still names a row when its turn comes. The message with the largest id
// of the table is replaced by a tombstoned row under that id, the anchor, so a later message gets
// a larger one. Seeding order therefore matters: what is added last leaves the anchor.
class SyncDeletion : public SyncRowsTest {
 protected:
  void SetUp() override {
    seed_account(1);
    seed_account(2);
  }

  // A message with a raw blob, one fetched attachment, an inline image and a full-text row.
  MessageId full_message(std::int64_t account, const std::string& remote_id,
                         std::optional<std::int64_t> logical = std::nullopt) {
    // Set inside the transaction through the capture, because the write itself hands back no
    // value. It means something only when the write succeeded.
    MessageId id;
    auto r = write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto thread, tx.conversation(AccountId(account), "t"));
      auto row = message_row(AccountId(account), thread, remote_id);
      row.logical_id = logical;
      // The row goes first: the blobs, the body and the full-text row below are all stored under
      // the id this returns.
      ORVEL_TRY(id, tx.insert_message(row));
      ORVEL_TRY_VOID(tx.put_raw(id, bytes_of("raw shared")));
      AttachmentRow att;
      att.part_id = "1";
      att.filename_safe = "a.txt";
      std::vector<AttachmentRow> list = {att};
      ORVEL_TRY_VOID(tx.put_attachments(id, list));
      // Names its attachment by message and part id, so it follows the call that stored part "1".
      ORVEL_TRY_VOID(tx.put_attachment_blob(id, "1", bytes_of("att shared")));
      ORVEL_TRY_VOID(tx.put_body(id, BodyRow{}));
      ORVEL_TRY_VOID(tx.put_inline_image(id, "t", "image/png", bytes_of("img shared")));
      return tx.fts_put(id, FtsRow{"findme", "", "", "", ""});
    });
    // GoogleTest evaluates the streamed text only when the check fails, so the error is read only
    // when there is one.
    EXPECT_TRUE(r.has_value()) << to_text(r.error());
    return id;
  }

  // Id 0 asks for a new row, so each call gives another logical message even though the fields are
  // the same.
  std::int64_t logical_message() {
    std::int64_t logical = 0;
    EXPECT_THAT(write([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(logical, tx.put_logical(LogicalRow{.id = 0,
                                                               .rfc_id_norm = "a@x",
                                                               .from_participant = std::nullopt,
                                                               .date_minute = 1,
                                                               .subject_norm = std::nullopt,
                                                               .body_hash = std::nullopt,
                                                               .auth_key = std::nullopt}));
                  return {};
                }),
                IsOk());
    return logical;
  }
  // Expects one blob row of the kind, which holds because each seeded message uses the same bytes.
  // The kind of an inline image carries its name and media type: "t" and "image/png" give
  // "img:t|image/png".
  std::int64_t blob_of(const std::string& kind) {
    return count("SELECT id FROM blob WHERE kind = '" + kind + "'");
  }
  // Carries the count out of the transaction. A refused deletion comes back as the store's own
  // error and the count is dropped, so callers can match on either.
  Result<std::uint64_t> remove(std::vector<MessageId> ids) {
    std::uint64_t n = 0;
    auto r = write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(n, tx.delete_messages(ids));
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return n;
  }
};

// Two copies in two accounts share three blobs and one logical message. Deleting them one after
// the other takes each refcount from 2 to 1 to 0, and the logical message goes with the last copy
// that names it.
TEST_F(SyncDeletion, DeletingGivesBackEveryReferenceOnceAndLeavesAnAnchor) {
  const std::int64_t logical = logical_message();
  auto older = full_message(1, "older", logical);
  auto newest = full_message(2, "newest", logical);
  auto raw = blob_of("eml");
  auto att = blob_of("att");
  auto img = blob_of("img:t|image/png");
  EXPECT_EQ(refcount(raw), 2);
  EXPECT_EQ(refcount(att), 2);
  EXPECT_EQ(refcount(img), 2);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'findme'"), 2);

  // Subscribed after the seeding and before the deletion, so the first event received is the
  // deletion's own commit.
  auto feed = db().subscribe();
  EXPECT_THAT(remove({older}), IsOkAndHolds(1u));
  auto published = feed.try_recv();
  ASSERT_TRUE(published.has_value());
  EXPECT_TRUE((*published)->topics.contains(Topic::kMessage));
  EXPECT_EQ(refcount(raw), 1) << "no premature free: the other copy still holds it";
  EXPECT_EQ(refcount(att), 1);
  EXPECT_EQ(refcount(img), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'findme'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 1) << "the second copy names it";
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id LIKE 'orvel:trim-anchor:%'"), 0)
      << "an older message leaves no anchor";

  // Traced id by id: 999 names no row and counts 0, the first newest counts 1 and leaves its
  // anchor, the second finds that anchor and counts 1 again, which makes 2.
  auto second = remove({MessageId(999), newest, newest});
  ASSERT_THAT(second, IsOkAndHolds(2u)) << to_text(second.error());
  EXPECT_EQ(refcount(raw), 0);
  EXPECT_EQ(refcount(att), 0);
  EXPECT_EQ(refcount(img), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'findme'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachment"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_body"), 0);
  // The anchor keeps the id and account of the message, but its provider id is built from the row
  // id. The original provider id is thus no longer held by it.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = " + std::to_string(newest.value()) +
                  " AND account_id = 2 AND remote_id = 'orvel:trim-anchor:" +
                  std::to_string(newest.value()) + "' AND deleted_at IS NOT NULL"),
            1);
  // The anchor is a row like any other: deleting it leaves a new one with the same id.
  auto again = remove({newest, newest});
  ASSERT_THAT(again, IsOkAndHolds(2u)) << to_text(again.error());
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = " + std::to_string(newest.value())), 1);
  auto next = add_message(1, "later");
  EXPECT_GT(next.value(), newest.value());
}

// Ids without a row are no error, count 0 and publish no event. The write check depends on there
// being something to delete: a read transaction may ask for missing ids, but is refused once a
// listed id exists.
TEST_F(SyncDeletion, NothingToDeleteChangesNothing) {
  auto m = add_message(1, "m");
  auto feed = db().subscribe();
  EXPECT_THAT(remove({}), IsOkAndHolds(0u));
  EXPECT_THAT(remove({MessageId(500), MessageId(501)}), IsOkAndHolds(0u));
  EXPECT_FALSE(feed.try_recv().has_value());
  // Starts at 7 so that the 0 checked below must come from the call.
  std::uint64_t n = 7;
  std::vector<MessageId> none = {MessageId(500)};
  EXPECT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(n, tx.delete_messages(none));
                return {};
              }),
              IsOk());
  EXPECT_EQ(n, 0u);
  std::vector<MessageId> one = {MessageId(500), m};
  EXPECT_THAT(read([&](SyncTx& tx) { return done(tx.delete_messages(one)); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
}

// The largest id of the table counts whoever holds it: a tombstone above the deleted
// message keeps it from leaving an anchor.
TEST_F(SyncDeletion, ATombstoneAboveKeepsTheLargestId) {
  // The tombstone belongs to the other account, so the largest id is looked for across the whole
  // table and not per account. The message below it disappears without an anchor, leaving one row.
  auto m = add_message(1, "m");
  auto above = add_message(2, "above");
  exec("UPDATE message SET deleted_at = 5 WHERE id = " + std::to_string(above.value()));
  EXPECT_THAT(remove({m}), IsOkAndHolds(1u));
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = " + std::to_string(m.value())), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
}

// A refused blob release or full-text delete is "store error" whatever the store said; any
// other refused statement keeps its own error. Nothing of the call stays.
TEST_F(SyncDeletion, FailedStepsFailTheCall) {
  // Each case breaks one step of the deletion, with the SQL that repairs the schema again and the
  // error the call must report.
  struct Case {
    std::string refuse;
    std::string undo;
    std::string_view error;
  };
  // The trigger aborts the statement that fires it. The cases share the name "refuse", so each has
  // to drop it before the next can create its own.
  const auto trigger = [](const std::string& on) {
    return "CREATE TRIGGER refuse " + on + " BEGIN SELECT RAISE(ABORT, 'no'); END";
  };
  const std::vector<Case> cases = {
      {trigger("BEFORE UPDATE ON blob"), "DROP TRIGGER refuse", kStoreError},
      {trigger("BEFORE DELETE ON logical_message"), "DROP TRIGGER refuse", kSqlite},
      {trigger("BEFORE INSERT ON message"), "DROP TRIGGER refuse", kSqlite},
      {"ALTER TABLE message_fts RENAME TO fts_away", "ALTER TABLE fts_away RENAME TO message_fts",
       kStoreError},
  };
  for (const Case& c : cases) {
    // The failed deletion of the previous case left its message in place. It has to go before the
    // seeding below, since an account cannot hold the provider id "newest" twice.
    exec("DELETE FROM message");
    exec("DELETE FROM logical_message");
    auto newest = full_message(1, "newest", logical_message());
    // Applied after the seeding, which itself inserts a message and would be refused by the
    // trigger on that table. In the deletion, that same trigger hits the insert of the anchor,
    // because this message has the largest id.
    exec(c.refuse);
    EXPECT_THAT(remove({newest}), ErrorIs(SyncStoreTextIs(c.error))) << c.refuse;
    exec(c.undo);
    EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id = 'newest'"), 1) << c.refuse;
  }
}

// A batch large enough to delete what hangs on the messages table by table, not by cascade.
TEST_F(SyncDeletion, LargeBatchGivesBackReferencesAndLeavesABareAnchor) {
  auto full = full_message(1, "full");
  std::vector<MessageId> ids = {full};
  // With the full message before and the newest after, the batch has 1 + 40 + 1 = 42 ids. The
  // newest comes last in the table too, so it is the one that leaves the anchor.
  for (int i = 0; i < 40; ++i) ids.push_back(add_message(1, "m" + std::to_string(i)));
  auto newest = full_message(2, "newest");
  ids.push_back(newest);
  auto raw = blob_of("eml");
  auto att = blob_of("att");
  auto img = blob_of("img:t|image/png");
  ASSERT_EQ(refcount(raw), 2);
  // A count already at 0 stays there.
  exec("UPDATE blob SET refcount = 0 WHERE id = " + std::to_string(raw));
  EXPECT_THAT(remove(ids), IsOkAndHolds(42u));
  // Two claims are released on a count already at 0, and it must not go below. The attachment and
  // image blobs were left alone and go from 2 to 0 as usual.
  EXPECT_EQ(refcount(raw), 0);
  EXPECT_EQ(refcount(att), 0);
  EXPECT_EQ(refcount(img), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'findme'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM attachment"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message_body"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 1);
  // Account 2 has a single conversation, so this query gives one id. The anchor must stay in it,
  // while the links to the raw blob and the logical message are cleared.
  const auto thread = count("SELECT id FROM conversation WHERE account_id = 2");
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = " + std::to_string(newest.value()) +
                  " AND account_id = 2 AND conversation_id = " + std::to_string(thread) +
                  " AND sent_at = 0 AND internal_at = 0 AND is_outgoing = 0"
                  " AND body_state = 'stub' AND deleted_at > 0 AND raw_blob_id IS NULL"
                  " AND logical_id IS NULL AND subject IS NULL AND rfc_message_id IS NULL"),
            1);
}

// The erased account holds the largest message, conversation and attachment ids, which makes reuse
// visible. Those ids are read before the erasure, as their rows are gone afterwards.
TEST_F(SyncDeletion, ErasingAnAccountKeepsItsIdsTakenAndFreesItsClaims) {
  full_message(1, "keep");
  auto gone = full_message(2, "gone");
  auto thread =
      count("SELECT conversation_id FROM message WHERE id = " + std::to_string(gone.value()));
  auto attachment = count("SELECT max(id) FROM attachment");
  auto img = blob_of("img:t|image/png");
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.delete_account(AccountId(2)); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 2"), 0);
  EXPECT_EQ(refcount(img), 1) << "the account's claim was given back, the other stays";
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'findme'"), 1);

  auto next = full_message(1, "next");
  EXPECT_GT(next.value(), gone.value());
  EXPECT_GT(count("SELECT conversation_id FROM message WHERE id = " + std::to_string(next.value())),
            0);
  // The message just added went into the existing conversation "t" of account 1. A conversation
  // under a new name is needed to see which id is handed out next.
  ThreadId fresh;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(fresh, tx.conversation(AccountId(1), "fresh"));
                return {};
              }),
              IsOk());
  EXPECT_GT(fresh.value(), thread);
  EXPECT_GT(count("SELECT max(id) FROM attachment"), attachment);
}

// The table-by-table batch counts as one id at a time would: a repeated message that is gone
// counts once, a repeated newest message finds its anchor and counts again; a logical message
// that a surviving copy still names stays until that copy goes too.
TEST_F(SyncDeletion, ALargeBatchCountsAsOneIdAtATimeAndKeepsALogicalMessageStillNamed) {
  // The batch has 43 entries and counts 42: "first" counts once and its repeat 0, the 40 small
  // messages count 40, and the repeat of the last one finds its anchor and counts 1.
  const std::int64_t logical = logical_message();
  auto survivor = full_message(1, "survivor", logical);
  auto first = full_message(1, "first", logical);
  std::vector<MessageId> ids = {first, first};
  for (int i = 0; i < 40; ++i) ids.push_back(add_message(1, "m" + std::to_string(i)));
  ids.push_back(ids.back());
  EXPECT_THAT(remove(ids), IsOkAndHolds(42u));
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id LIKE 'orvel:trim-anchor:%'"), 1);
  // The survivor has a smaller id than the anchor, so removing it adds no second anchor. It was
  // the last copy naming the logical message, which now goes as well.
  EXPECT_THAT(remove({survivor}), IsOkAndHolds(1u));
  EXPECT_EQ(count("SELECT count(*) FROM logical_message"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id LIKE 'orvel:trim-anchor:%'"), 1);
}

}  // namespace
}  // namespace orvel::sync::testing
