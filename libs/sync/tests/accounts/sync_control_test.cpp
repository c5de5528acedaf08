// Sync control and the sync part of an account's erase, inside a write transaction of the
// store as the calling subsystem would hold it.
#include <cstdint>
#include <set>
#include <string>

#include "../fixture.h"
#include "orvel/store/erase.h"
#include "orvel/sync/sync_control.h"
#include "orvel/testing/log_capture.h"

namespace orvel::sync::testing {
namespace {

class SyncControlTest : public OpsTest {
 protected:
  SyncControlTest() {
    a_ = connect(1, "ann@example.com");
    b_ = connect(2, "bob@example.com");
  }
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
  bool can_write(AccountId id) {
    auto r = engine_->access().read([&](SyncTx& tx) { return tx.account(id); });
    return r && *r && (*r)->can_write;
  }
  AccountId a_, b_;
};

TEST_F(SyncControlTest, MarkReadOnlyWritesOnceAndRefusesUnknownAccounts) {
  ::orvel::testing::LogCapture logs;
  SyncControlPort port;
  ASSERT_TRUE(can_write(a_));
  // The downgrade names the account under its topic so the account's view is refreshed.
  store::ChangeRecord first;
  EXPECT_THAT(in_write([&](store::WriteTx& tx) {
                auto done = port.mark_read_only(tx, a_);
                first = tx.record();
                return done;
              }),
              IsOk());
  EXPECT_TRUE(first.topics.contains(Topic::kAccount));
  EXPECT_TRUE(first.accounts.contains(a_.value()));
  EXPECT_EQ(first.ids[Topic::kAccount], std::set<std::string>{a_.to_string()});
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.mark_read_only(tx, a_); }), IsOk());
  EXPECT_FALSE(can_write(a_));
  EXPECT_TRUE(can_write(b_));
  std::size_t downgrades = 0;
  for (const auto& record : logs.records()) {
    downgrades += record.message == "account downgraded to read-only after a scope refusal";
  }
  EXPECT_EQ(downgrades, 1U);
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.mark_read_only(tx, AccountId(9)); }),
              ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
}

TEST_F(SyncControlTest, TombstoneOfAnUnknownMessageLeavesADeletedStub) {
  SyncControlPort port;
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "m-gone"); }),
              IsOk());
  EXPECT_EQ(count("SELECT COUNT(*) FROM message WHERE account_id = 1 AND remote_id = 'm-gone'"), 1);
  EXPECT_EQ(
      count("SELECT COUNT(*) FROM message WHERE remote_id = 'm-gone' AND deleted_at IS NOT NULL"),
      1);
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, AccountId(9), "m"); }),
              ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
}

// A tombstone another subsystem asks for hands what its steps record to the hooks inside
// the caller's transaction, and a hook's error is the tombstone's answer.
TEST_F(SyncControlTest, TombstoneDeliversItsEventsToTheHooks) {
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
  exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (90, 1, 'DRAFT', "
      "'Drafts', 'draft')");
  for (const char* id : {"d1", "d2"}) {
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
  SyncControlPort port(HookHost(HookList{drafts}));
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "d1"); }), IsOk());
  EXPECT_EQ(drafts->seen, (std::vector<std::pair<std::string, bool>>{{"d1", true}}));
  drafts->fail = ApiError(ErrorCode::kConflict, "draft link refused");
  EXPECT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, "d2"); }),
              ErrorIs(ApiError(ErrorCode::kConflict, "draft link refused")));
  EXPECT_EQ(drafts->seen.size(), 2U);
}

TEST_F(SyncControlTest, StoreFailuresAreInternalNotCancelled) {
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
  for (const char* id : {"a1", "a2"}) {
    ASSERT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, a_, id); }), IsOk());
  }
  ASSERT_THAT(in_write([&](store::WriteTx& tx) { return port.tombstone(tx, b_, "b1"); }), IsOk());
  // One logical message held by both accounts.
  exec("INSERT INTO message_fts(rowid, subject) SELECT id, 'hello' FROM message");
  exec("INSERT INTO logical_message(id, rfc_id_norm, date_minute) VALUES (50, '<x@y>', 0)");
  exec("UPDATE message SET logical_id = 50 WHERE remote_id IN ('a1', 'b1')");
  const std::int64_t shared = count("SELECT conversation_id FROM message WHERE remote_id = 'b1'");

  std::set<std::int64_t> refresh;
  ASSERT_THAT(in_write([&](store::WriteTx& tx) { return erase_sync_rows(tx, a_, refresh); }),
              IsOk());
  EXPECT_EQ(refresh, (std::set<std::int64_t>{shared}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts WHERE rowid IN "
                  "(SELECT id FROM message WHERE account_id = 1)"),
            0);

  // The hook, then the account row: nothing of the account stays in the sync tables.
  SyncErase hook;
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
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_fts"), 1);
}

}  // namespace
}  // namespace orvel::sync::testing
