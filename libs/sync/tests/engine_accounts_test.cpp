// The engine's account methods on a real store: address normalisation, the reconnect
// notice reset, name validation before any write, the cursor upgrade and the Sent scan
// widening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvel/base/expected.h"
#include "orvel/kernel/clock.h"
#include "orvel/sync/engine.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace engine_accounts {

using engine::Grant;
using engine::Patch;

// The engine is built with no provider hub, so these tests suit methods that do their work in the
// store and need no mail or calendar provider.
class EngineAccounts : public SyncStoreTest {
 protected:
  std::shared_ptr<kernel::ManualClock> clock_ =
      std::make_shared<kernel::ManualClock>(1'700'000'000'000);
  // The engine gets its own SqlStore object made from the fixture's, and count() and exec() still
  // work on the same rows. clock_ is declared first because this initialiser uses it.
  std::shared_ptr<engine::SyncEngine> engine_ =
      engine::SyncEngine::builder(std::make_shared<SqlStore>(store()), nullptr, clock_).build();

  // The grant's id becomes the account's row id, which is why the queries below can look for
  // account 4 directly.
  Result<AccountRow> connect(std::int64_t id, std::string address) {
    return engine_->register_connected(Grant{id, std::move(address), false, true},
                                       "https://www.googleapis.com/auth/gmail.modify");
  }
};

TEST_F(EngineAccounts, ConnectNormalisesTheAddress) {
  auto row = connect(4, "  <Ann.Lee@Example.COM> ");
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->address, "ann.lee@example.com");
  // The creation time comes from the manual clock, so it can be compared exactly.
  EXPECT_EQ(row->created_at, 1'700'000'000'000);
  // The returned row could be right while the stored one is not, so the table is read as well.
  // Connecting also creates the account's cursor, in its first phase.
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 4 AND address = 'ann.lee@example.com'"),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_cursor WHERE account_id = 4 AND phase = 'profile'"),
            1);
}

// Any white space around and inside the brackets, brackets repeated, and letters beyond
// ASCII all reduce to the one stored form.
TEST_F(EngineAccounts, ConnectNormalisesUnicodeSpacesBracketsAndCase) {
  struct Case {
    std::int64_t id;
    std::string given;
    std::string stored;
  };
  const Case cases[] = {
      {11, "\u3000<<Bo@Example.com>>\u00a0", "bo@example.com"},
      {12, "\t< Cy@Example.com >\u2028", "cy@example.com"},
      {13, "\u2007\u0085\u00D6ZDEM@\u00C7ARSI.example\f", "\u00F6zdem@\u00E7arsi.example"},
      {14, "<>\u03A3IGMA@Example.com<>", "\u03C3igma@example.com"},
  };
  for (const Case& c : cases) {
    auto row = connect(c.id, c.given);
    ASSERT_THAT(row, IsOk()) << c.given;
    EXPECT_EQ(row->address, c.stored) << c.given;
  }
}

TEST_F(EngineAccounts, ReconnectLetsALaterLossBeToldAgain) {
  ASSERT_THAT(connect(4, "ann@example.com"), IsOk());
  ASSERT_THAT(engine_->record_failure(AccountId(4), SyncError::provider(PError::reauth_required())),
              IsOk());
  // Recording the failure has already used the account's one notice, so asking again gives false
  // until a reconnect resets it.
  EXPECT_FALSE(engine_->failures().book().first_reauth_notice(AccountId(4)));
  // The address differs from the stored one only in case, and the reconnect still succeeds.
  ASSERT_THAT(engine_->register_reconnected(AccountId(4), Grant{4, "ANN@example.com", false, true},
                                            "x/gmail.modify"),
              IsOk());
  EXPECT_TRUE(engine_->failures().book().first_reauth_notice(AccountId(4)));
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 4 AND status = 'syncing'"), 1);
}

TEST_F(EngineAccounts, NamesAreCheckedBeforeAnyWrite) {
  ASSERT_THAT(connect(4, "ann@example.com"), IsOk());
  engine::AccountSettingsPatch patch;
  patch.account = AccountId(4);
  patch.display_name = Patch<std::string>::set("  Ана  ");
  // A tab inside a name is refused, whereas the spaces around the display name are merely trimmed.
  patch.sender_name = Patch<std::string>::set("Ann\tLee");
  patch.ord = 9;
  auto refused = engine_->account_update_as(engine::every_account(), patch);
  EXPECT_THAT(refused, ErrorIs(SyncError::api(ApiError::fields({{"senderName", "invalid_name"}}))));
  // The display name and order in the same patch were valid, yet the order is still 0: one bad
  // field keeps the whole patch from being written.
  EXPECT_EQ(count("SELECT ord FROM account WHERE id = 4"), 0);

  // A name of spaces alone trims to nothing and is stored as no name, not refused. The other
  // fields are still in the patch, so this time they are written too.
  patch.sender_name = Patch<std::string>::set("   ");
  auto row = engine_->account_update_as(engine::every_account(), patch);
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ(row->display_name, std::optional<std::string>("Ана"));
  EXPECT_EQ(row->sender_name, std::nullopt);
  EXPECT_EQ(row->ord, 9);
}

TEST_F(EngineAccounts, CursorUpgradeAndSentWidening) {
  ASSERT_THAT(connect(4, "ann@example.com"), IsOk());
  // Puts the cursor straight into the state of engine version 1, which connecting does not
  // produce.
  exec(
      "UPDATE sync_cursor SET phase = 'steady', engine_version = 1, history_id = '55' "
      "WHERE account_id = 4");
  auto upgraded = engine_->upgrade_cursor(AccountId(4));
  ASSERT_THAT(upgraded, IsOk());
  // A steady cursor of the older version is sent to reconcile and stamped with version 2, with the
  // expired mark left unset.
  EXPECT_EQ(upgraded->phase, SyncPhase::kReconcile);
  EXPECT_EQ(upgraded->engine_version, 2);
  EXPECT_FALSE(upgraded->reconcile.expired);

  // No scan state has been stored for the account yet, so there is nothing to widen.
  EXPECT_THAT(engine_->scan_older_sent(AccountId(4)), IsOkAndHolds(false));
  // Stores a stopped scan that was limited to a window. REPLACE lets the insert work even if a row
  // with this key is already there.
  exec(R"(INSERT OR REPLACE INTO setting(scope, key, value_json, updated_at) VALUES ('account:4',
          'runtime.sync.sentScan', '{"stopped":true,"scanned":3,"window":true,"since":1000}', 0))");
  EXPECT_THAT(engine_->scan_older_sent(AccountId(4)), IsOkAndHolds(true));
  // The first call changed the stored state, so repeating it finds nothing left to widen and
  // returns false.
  EXPECT_THAT(engine_->scan_older_sent(AccountId(4)), IsOkAndHolds(false));
}

}  // namespace engine_accounts
}  // namespace orvel::sync::testing
