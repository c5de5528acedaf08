// Send-as identities and remote contacts through the sync store.
#include <functional>
#include <string>

#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;

// Two accounts are seeded so that the tests can store the same address or contact id under both
// and show that a write for one leaves the other alone.
class SyncIdentities : public SyncRowsTest {
 protected:
  void SetUp() override {
    seed_account(1);
    seed_account(2);
  }
  // The row has no id, so put_identity has to find an existing one by account and address. Tests
  // that want to address a particular row set the id themselves.
  IdentityRow identity(std::int64_t account, std::string address) {
    IdentityRow row;
    row.account_id = AccountId(account);
    row.address = std::move(address);
    row.verified = true;
    return row;
  }
};

TEST_F(SyncIdentities, IdentitiesUpsertByAddressAndLeaveNoDanglingDefault) {
  IdentityId first;
  IdentityId again;
  IdentityId other;
  IdentityId ghost;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(first, tx.put_identity(identity(1, "me@example.com")));
                auto named = identity(1, "me@example.com");
                named.name = "Me";
                named.fetched_at = 5;
                // Same account and address without an id: the stored row is updated and its id
                // comes back, which is why first equals again.
                ORVEL_TRY(again, tx.put_identity(named));
                ORVEL_TRY(other, tx.put_identity(identity(2, "me@example.com")));
                auto missing = identity(1, "x@example.com");
                missing.id = IdentityId(999);
                // No row has the id 999. The call hands the id back without an error but creates
                // nothing, as the single row read below confirms.
                ORVEL_TRY(ghost, tx.put_identity(missing));
                // With the id set, the row is found by id, so its address can change without the
                // identity becoming a new one.
                auto moved = named;
                moved.id = first;
                moved.address = "alias@example.com";
                return done(tx.put_identity(moved));
              }),
              IsOk());
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(ghost, IdentityId(999));
  std::vector<IdentityRow> rows;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(rows, tx.identities(AccountId(1)));
                return {};
              }),
              IsOk());
  auto want = identity(1, "alias@example.com");
  want.id = first;
  want.name = "Me";
  want.fetched_at = 5;
  EXPECT_THAT(rows, ElementsAre(want));

  // The default is set directly in SQL so that the deletion below has a reference to clear.
  exec("UPDATE account SET default_identity_id = " + std::to_string(first.value()) +
       " WHERE id = 1");
  // The refused deletion has to come first, while the identity still exists; the same call then
  // succeeds in a write transaction.
  EXPECT_THAT(read([&](SyncTx& tx) { return tx.delete_identity(first); }),
              ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.delete_identity(first); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE id = 1 AND default_identity_id IS NULL"), 1);
  // The row left over is account 2's identity, which had the same address as the deleted one
  // before that was renamed.
  EXPECT_EQ(count("SELECT count(*) FROM identity"), 1);
}

TEST_F(SyncIdentities, WritesFailInReadsAndAnUpdateOntoATakenAddressFails) {
  IdentityId a;
  IdentityId b;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(a, tx.put_identity(identity(1, "a@example.com")));
                ORVEL_TRY(b, tx.put_identity(identity(1, "b@example.com")));
                return {};
              }),
              IsOk());
  // Each operation is run inside a read transaction and must be refused with the same text. The
  // contact deletion is refused although c1 was never stored, so the check does not depend on
  // there being something to delete.
  const std::function<Result<void>(SyncTx&)> writes[] = {
      [](SyncTx& tx) {
        return done(
            tx.put_identity(IdentityRow{.account_id = AccountId(1), .address = "c@example.com"}));
      },
      [&](SyncTx& tx) { return tx.delete_identity(a); },
      [](SyncTx& tx) { return tx.put_remote_contact(AccountId(1), "c1", "other", "{}"); },
      [](SyncTx& tx) { return tx.delete_remote_contact(AccountId(1), "c1"); },
  };
  for (const auto& op : writes) EXPECT_THAT(read(op), ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  // This is b's id with a's address, so the update collides with another row of the same account.
  // The database error is passed on, and both rows are still there afterwards.
  auto clash = identity(1, "a@example.com");
  clash.id = b;
  EXPECT_THAT(write([&](SyncTx& tx) { return done(tx.put_identity(clash)); }),
              ErrorIs(SyncStoreTextIs("sqlite")));
  EXPECT_EQ(count("SELECT count(*) FROM identity WHERE account_id = 1"), 2);
}

TEST_F(SyncIdentities, RemoteContactsAreRewrittenOnlyWhenChangedAndRetainedBySet) {
  ASSERT_THAT(
      write([&](SyncTx& tx) -> Result<void> {
        ORVEL_TRY_VOID(tx.put_remote_contact(AccountId(1), "c1", "connections", R"({"n":1})"));
        ORVEL_TRY_VOID(tx.put_remote_contact(AccountId(1), "c2", "other", R"({"n":2})"));
        ORVEL_TRY_VOID(tx.put_remote_contact(AccountId(1), "c3", "other", R"({"n":3})"));
        return tx.put_remote_contact(AccountId(2), "c1", "other", "{}");
      }),
      IsOk());
  // The trigger leaves one setting per rewritten contact, named after its id, so the test can tell
  // which contact was touched. A TEMP trigger exists only on the connection that created it, so
  // exec and the writes have to share one.
  exec(
      "CREATE TEMP TRIGGER contact_rewritten AFTER UPDATE ON remote_contact BEGIN "
      "INSERT INTO setting VALUES ('global', 'rewritten.' || NEW.remote_id, '1', 0); END");
  ASSERT_THAT(
      write([&](SyncTx& tx) -> Result<void> {
        ORVEL_TRY_VOID(tx.put_remote_contact(AccountId(1), "c1", "connections", R"({"n":1})"));
        ORVEL_TRY_VOID(tx.put_remote_contact(AccountId(1), "c2", "other", R"({"n":22})"));
        return {};
      }),
      IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'rewritten.c1'"), 0)
      << "an unchanged contact is not rewritten";
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE key = 'rewritten.c2'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM remote_contact WHERE payload_json = '{\"n\":22}'"), 1);

  // The start value 9 cannot be mistaken for the expected 0. All of account 1's contacts are in
  // the set, so nothing has to be deleted and the call succeeds even in a read transaction.
  std::uint64_t kept_all = 9;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(kept_all, tx.retain_remote_contacts(AccountId(1), {"c1", "c2", "c3"}));
                return {};
              }),
              IsOk());
  EXPECT_EQ(kept_all, 0u);
  // Keeping only c1 would delete c2 and c3, and that is the point at which the read transaction
  // refuses.
  EXPECT_THAT(
      read([&](SyncTx& tx) { return done(tx.retain_remote_contacts(AccountId(1), {"c1"})); }),
      ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));

  std::uint64_t removed = 0;
  std::uint64_t left = 0;
  std::uint64_t none = 9;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // Retaining c1 removes c2 and c3, hence 2. Deleting c1 then leaves account 1 with
                // 0 contacts, while account 2's own c1 still counts as 1.
                ORVEL_TRY(removed, tx.retain_remote_contacts(AccountId(1), {"c1"}));
                ORVEL_TRY_VOID(tx.delete_remote_contact(AccountId(1), "c1"));
                ORVEL_TRY(left, tx.remote_contact_count(AccountId(2)));
                ORVEL_TRY(none, tx.remote_contact_count(AccountId(1)));
                return {};
              }),
              IsOk());
  EXPECT_EQ(removed, 2u);
  EXPECT_EQ(left, 1u);
  EXPECT_EQ(none, 0u);
}

}  // namespace
}  // namespace orvel::sync::testing
