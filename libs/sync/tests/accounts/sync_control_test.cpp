// Sync control and the sync part of an account's erase, inside a write transaction of the
// store as the calling subsystem would hold it.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../fixture.h"
#include "orvel/store/erase.h"
#include "orvel/sync/ingest.h"
#include "orvel/sync/sql_tx.h"
#include "orvel/sync/sync_control.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

// Calls the sync control port and the erase functions the way another subsystem would, inside a
// store write transaction that in_write opens for each call. A test prepares rows through the stub
// helper, raw SQL or a tombstone, makes its call, and then counts rows in later reads, so what it
// checks is what the transaction left in the database. Accounts a_ and b_ are ids 1 and 2; the SQL
// texts and the expected log line rely on those numbers. Answers come back as ApiError, kept apart
// from the store's own result, and change records are taken from the transaction while it is still
// open.
class SyncControlTest : public OpsTest {
 protected:
  SyncControlTest() {
    a_ = connect(1, "ann@example.com");
    b_ = connect(2, "bob@example.com");
  }
  // Keeps two results apart: body's answer goes to out, while the store is told of success
  // whatever body said. A refused call is therefore not rolled back by this helper on account of
  // its error, and a test that needs a rollback cannot get it here.
  template <class F>
  std::expected<void, ApiError> in_write(F body) {
    std::expected<void, ApiError> out;
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      out = body(tx);
      return {};
    });
    EXPECT_TRUE(r.has_value());
    return out;
  }
  // A stub row of account a, as the listings leave one.
  void stub(std::string_view remote_id, std::optional<std::string_view> thread) {
    // ASSERT_THAT leaves just this helper when it fails; the calling test runs on, with the
    // failure recorded.
    ASSERT_THAT(in_write([&](store::WriteTx& tx) -> std::expected<void, ApiError> {
                  SqlTx sync_tx = SqlTx::writer(tx);
                  if (!ingest::ensure_stub(sync_tx, a_, remote_id, thread)) {
                    return std::unexpected(ApiError(ErrorCode::kInternal, "stub"));
                  }
                  return {};
                }),
                IsOk());
  }
  // Answers false for a failed read and for a missing account as well as for a read-only one, so a
  // false alone does not prove a downgrade.
  bool can_write(AccountId id) {
    auto r = engine_->access().read([&](SyncTx& tx) { return tx.account(id); });
    return r && *r && (*r)->can_write;
  }
  AccountId a_, b_;
};

TEST_F(SyncControlTest, MarkReadOnlyWritesOnceAndRefusesUnknownAccounts) {
  ::orvel::testing::LogCapture logs;
  SyncControlPort port;
  // Shows the account exists and is writable first; without it the EXPECT_FALSE below could pass
  // for an account that was never there.
  ASSERT_TRUE(can_write(a_));
  // The downgrade names the account under its topic so the account's view is refreshed.
  store::ChangeRecord first;
  EXPECT_THAT(in_write([&](store::WriteTx& tx) {
                auto done = port.mark_read_only(tx, a_);
                // The record belongs to the open transaction, so it is taken here, after the call
                // and before the body returns.
                first = tx.record();
                return done;
              }),
              IsOk());
  EXPECT_TRUE(first.topics.contains(Topic::kAccount));
  EXPECT_TRUE(first.accounts.contains(a_.value()));
  EXPECT_EQ(first.ids[Topic::kAccount], std::set<std::string>{a_.to_string()});
  // The repeated downgrade must still be a success; the log count below shows that it did nothing
  // a second time.
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.mark_read_only(tx, a_); }), IsOk());
  EXPECT_FALSE(can_write(a_));
  EXPECT_TRUE(can_write(b_));
  std::size_t downgrades = 0;
  for (const auto& record : logs.records()) {
    // The comparison adds 0 or 1, so two logged downgrades would make the sum 2 and fail the
    // check.
    downgrades += record.message == "account downgraded to read-only after a scope refusal";
  }
  EXPECT_EQ(downgrades, 1U);
  EXPECT_EQ(logs.line("account downgraded"),
            "info orvel_sync::control account downgraded to read-only after a scope refusal "
            "account=1");
  // No account 9 was connected, so the port has to say so instead of succeeding with no row
  // changed.
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.mark_read_only(tx, AccountId(9)); }),
              ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
}

TEST_F(SyncControlTest, TombstoneOfAnUnknownMessageLeavesADeletedStub) {
  SyncControlPort port;
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "m-gone"); }),
              IsOk());
  // No listing ever stored m-gone: the tombstone itself makes the row, one for account 1, and the
  // next count shows that the same row carries its deletion time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE account_id = 1 AND remote_id = 'm-gone'"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM message WHERE remote_id = 'm-gone' AND deleted_at IS NOT NULL"),
      1);
  // The account is checked before a stub is made, so an unknown account gets an error, not a row
  // without an owner.
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, AccountId(9), "m"); }),
              ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
}

// A tombstone of a stored message records its deletion in the caller's transaction: the
// message topic for its account and its conversation touched, its full-text row gone. A
// second tombstone of the same message changes nothing and is still a success.
TEST_F(SyncControlTest, TombstoneOfAStoredMessageIsRecordedOnceInTheCallersTransaction) {
  SyncControlPort port;
  stub("live", std::string_view("t-live"));
  // The full-text row takes the message's id as its rowid, which is what lets the tombstone find
  // it. It is the one row put there, so the table's count falls from 1 to 0.
  exec(
      "INSERT INTO message_fts(rowid, subject) SELECT id, 'hello' FROM message WHERE remote_id = "
      "'live'");
  // Read before the tombstone, to compare with the conversation named in the first change record.
  const std::int64_t conversation =
      count("SELECT conversation_id FROM message WHERE remote_id = 'live'");
  std::vector<store::ChangeRecord> records;
  // Each round has a transaction and so a record of its own; records[1] holds what the second
  // tombstone did and nothing from the first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_THAT(in_write([&](store::WriteTx& tx) {
                  auto done = port.tombstone(tx, a_, "live");
                  records.push_back(tx.record());
                  return done;
                }),
                IsOk());
  }
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM message WHERE remote_id = 'live' AND deleted_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts"), 0);
  ASSERT_EQ(records.size(), 2U);
  EXPECT_TRUE(records[0].topics.contains(Topic::kMessage));
  EXPECT_TRUE(records[0].accounts.contains(a_.value()));
  EXPECT_TRUE(records[0].touched_conversations.contains(conversation));
  EXPECT_FALSE(records[1].has_changes());
}

// A tombstone another subsystem asks for hands what its steps record to the hooks inside
// the caller's transaction, and a hook's error is the tombstone's answer.
TEST_F(SyncControlTest, TombstoneDeliversItsEventsToTheHooks) {
  // Notes the draft before looking at fail, so a refused delivery is counted too. While fail is
  // empty the hook accepts what it gets.
  struct Drafts final : kernel::IngestHooks {
    std::vector<std::pair<std::string, bool>> seen;
    std::optional<ApiError> fail;
    std::expected<void, ApiError> on_draft(store::WriteTx&,
                                           const kernel::IngestedDraft& draft) override {
      seen.emplace_back(draft.remote_message_id, draft.removed);
      if (fail) return std::unexpected(*fail);
      return {};
    }
  };
  // The fixed label id 90 lets the inserts below link the messages to the draft label without
  // looking it up.
  exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (90, 1, 'DRAFT', "
      "'Drafts', 'draft')");
  for (const char* id : {"d1", "d2"}) {
    // Declared outside the write because the id is needed after it, to build the message_label
    // insert.
    MessageId message;
    ASSERT_THAT(engine_->access().write([&](SyncTx& tx) -> Result<void> {
      ORVEL_TRY(auto conversation, tx.conversation(a_, "t-drafts"));
      MessageRow row;
      row.account_id = a_;
      row.conversation_id = conversation;
      row.remote_id = id;
      row.body_state = BodyState::kMetadata;
      ORVEL_TRY(message, tx.insert_message(row));
      return {};
    }),
                IsOk());
    exec("INSERT INTO message_label(message_id, label_id) VALUES (" +
         std::to_string(message.value()) + ", 90)");
  }
  auto drafts = std::make_shared<Drafts>();
  // The host and the test share the hook, so the test can read seen and set fail after the port
  // was built.
  SyncControlPort port(HookHost(HookList{drafts}));
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "d1"); }), IsOk());
  EXPECT_EQ(drafts->seen, (std::vector<std::pair<std::string, bool>>{{"d1", true}}));
  // A second draft is needed for the refusal: d1 is already deleted, and tombstoning it again
  // would change nothing.
  drafts->fail = ApiError(ErrorCode::kConflict, "draft link refused");
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "d2"); }),
              ErrorIs(ApiError(ErrorCode::kConflict, "draft link refused")));
  EXPECT_EQ(drafts->seen.size(), 2U);
}

// A hook that refuses removed drafts, noting what it was given.
class RefusingDraftHook final : public kernel::IngestHooks {
 public:
  // Keeps the whole draft before refusing, so the test can tell a refusal by this hook from an
  // error raised before it was asked.
  std::expected<void, ApiError> on_draft(store::WriteTx&, const kernel::IngestedDraft& d) override {
    seen.push_back(d);
    return std::unexpected(ApiError(ErrorCode::kConflict, "draft still open"));
  }
  std::vector<kernel::IngestedDraft> seen;
};

TEST_F(SyncControlTest, TombstoneOfADraftRunsTheHooksAndReturnsTheirError) {
  auto hook = std::make_shared<RefusingDraftHook>();
  SyncControlPort port(HookHost(HookList{hook}));
  // OR IGNORE tolerates a draft label the account may already have; its id is therefore looked up
  // by role in the next insert.
  exec(
      "INSERT OR IGNORE INTO label(account_id, remote_id, name, role) "
      "VALUES (1, 'DRAFT', 'Drafts', 'draft')");
  stub("d1", std::nullopt);
  exec(
      "INSERT INTO message_label(message_id, label_id) SELECT m.id, l.id FROM message m, label l "
      "WHERE m.remote_id = 'd1' AND l.account_id = 1 AND l.role = 'draft'");
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "d1"); }),
              ErrorIs(ApiError(ErrorCode::kConflict, "draft still open")));
  // Must stop the test when nothing was delivered, since the next lines index the first element.
  ASSERT_EQ(hook->seen.size(), 1U);
  EXPECT_EQ(hook->seen[0].remote_message_id, "d1");
  EXPECT_TRUE(hook->seen[0].removed);
}

TEST_F(SyncControlTest, StoreFailuresAreInternalNotCancelled) {
  // Store and internal errors share kInternal and keep their text; not found and cancelled keep
  // codes of their own, so a caller can tell a broken store from a stopped run.
  const std::pair<SyncError, ApiError> cases[] = {
      {SyncError::store("sqlite"), ApiError(ErrorCode::kInternal, "sqlite")},
      {SyncError::internal("broken"), ApiError(ErrorCode::kInternal, "broken")},
      {SyncError::not_found(), ApiError(ErrorCode::kNotFound, "not found")},
      {SyncError::cancelled(), ApiError(ErrorCode::kCancelled, "cancelled")},
  };
  for (const auto& [error, want] : cases) {
    EXPECT_EQ(control_error(error), want) << to_text(error);
  }
}

TEST_F(SyncControlTest, EraseLeavesNoSyncRowsAndSparesSharedConversations) {
  SyncControlPort port;
  // Tombstones of unknown messages are a short way to get rows: a1 and a2 for account 1, then b1
  // for account 2.
  for (const char* id : {"a1", "a2"}) {
    ASSERT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, id); }), IsOk());
  }
  ASSERT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, b_, "b1"); }), IsOk());
  // One logical message held by both accounts.
  exec("INSERT INTO message_fts(rowid, subject) SELECT id, 'hello' FROM message");
  exec("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (50, '<x@y>', 0)");
  // Ties a1 and b1 to logical message 50; a2 stays outside it, so its conversation must not turn
  // up in refresh.
  exec("UPDATE message SET logical_id = 50 WHERE remote_id IN ('a1', 'b1')");
  const std::int64_t shared = count("SELECT conversation_id FROM message WHERE remote_id = 'b1'");

  std::set<std::int64_t> refresh;
  ASSERT_THAT(in_write([&](store::WriteTx& tx) { return erase_sync_rows(tx, a_, refresh); }),
              IsOk());
  // The erase reports the conversations that outlive the account but lost a copy of a message:
  // here b1's alone.
  EXPECT_EQ(refresh, (std::set<std::int64_t>{shared}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts WHERE rowid IN "
                  "(SELECT id FROM message WHERE account_id = 1)"),
            0);

  // The hook, then the account row: nothing of the account stays in the sync tables.
  SyncErase hook;
  // Both steps share one transaction, the hook first. The hook's error is passed on as it is; a
  // failure of the row delete becomes "rows".
  ASSERT_THAT(in_write([&](store::WriteTx& tx) -> std::expected<void, ApiError> {
                auto erased = hook.erase_account(tx, a_);
                if (!erased) return erased;
                if (auto rows = store::erase::delete_account_rows(tx, 1, false); !rows) {
                  return std::unexpected(ApiError(ErrorCode::kInternal, "rows"));
                }
                return {};
              }),
              IsOk());
  for (const char* table : {"message", "sync_cursor", "label", "identity", "conversation"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE account_id = 1"), 0)
        << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM account WHERE id = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE remote_id = 'b1'"), 1);
  // Three full-text rows went in, for a1, a2 and b1; the one left is b1's, so the erase neither
  // missed a row nor took the other account's.
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts"), 1);
}

// Each step breaks one more statement: the full-text delete alone fails quietly; the
// shared-conversation read and the account check log the engine's code first.
TEST_F(SyncControlTest, StatementFailuresEndInSyncEraseFailed) {
  SyncControlPort port;
  SyncErase hook;
  struct Case {
    const char* breaks;
    bool erase;  // else a tombstone
    // Empty where no warning is expected, which is what the log lookup has to give back then.
    std::string warning;
  };
  // The order matters, because nothing restores what a case drops: the second case runs without
  // message_fts and v_message, the third without v_account too.
  const Case cases[] = {
      {"DROP TABLE message_fts", true, ""},
      {"DROP VIEW v_message", true,
       "warning orvel_sync::control sync erase statement failed code=1"},
      {"DROP VIEW v_account", false,
       "warning orvel_sync::control sync erase statement failed code=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.breaks);
    exec(c.breaks);
    ::orvel::testing::LogCapture logs;
    auto failed = in_write([&](store::WriteTx& tx) {
      return c.erase ? hook.erase_account(tx, a_) : port.tombstone(tx, a_, "m-gone");
    });
    // The caller gets the same error in the three cases; which statement failed shows in the log
    // alone.
    EXPECT_THAT(failed, ErrorIs(ApiError(ErrorCode::kInternal, "sync erase failed")));
    EXPECT_EQ(logs.line("sync erase statement failed"), c.warning);
  }
}

}  // namespace
}  // namespace orvel::sync::testing
