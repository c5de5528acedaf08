// Accounts, context groups, sync cursors with their settings-held states, and the account
// lookups, on a real encrypted database through the sync store.
#include <string>
#include <vector>

#include "orvel/testing/stored_json.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Stores rows through SyncTx, or plants them with raw SQL where a test needs values in a damaged
// or foreign form, and then reads them back through a transaction. Each write or read call runs
// one transaction; results leave it through locals declared outside the lambda, and errors leave
// it through ORVEL_TRY into the surrounding assertion. A cursor is spread over two places, its
// sync_cursor row and JSON values in setting under the scope "account:" plus the id, so the cursor
// tests look at both. The exec, count and setting helpers work on the tables directly and show the
// raw stored form.
class SyncAccounts : public SyncRowsTest {
 protected:
  // The context group has the same id as the account, so a test storing the row creates that group
  // or points the row at another. scope_profile stays at its default although the scopes contain
  // gmail.modify; a comparison with a row read back has to set it first.
  AccountRow account_row(std::int64_t id, std::string address) {
    AccountRow row;
    row.id = AccountId(id);
    row.provider = "gmail";
    row.address = std::move(address);
    row.color_hue = 120;
    row.created_at = 1000;
    row.status = AccountStatus::kOk;
    row.granted_scopes = "openid https://www.googleapis.com/auth/gmail.modify";
    row.context_group_id = ContextGroupId(id);
    row.notification_kinds = {NotificationKind::kUrgent};
    return row;
  }

  std::string setting(const std::string& key, std::int64_t account = 1) {
    auto text = db().read([&](const store::Connection& c) {
      return c.query_text("SELECT value_json FROM setting WHERE scope = 'account:" +
                          std::to_string(account) + "' AND key = '" + key + "'");
    });
    // The marker is not valid JSON, so it can't be mistaken for a stored value.
    return text && *text ? **text : "<none>";
  }
};

TEST_F(SyncAccounts, AccountRowsRoundTripAndKeepTheirFirstInsertColumns) {
  exec("INSERT INTO context_group(id, name) VALUES (1, 'g')");
  auto row = account_row(1, "ann@example.com");
  row.status_code = ErrorCode::kAuthReauthRequired;
  row.sync_depth_months = 6;
  row.default_identity_id = IdentityId(4);
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_account(row); }), IsOk());
  // The profile is worked out from granted_scopes when a row is read, so the row comes back as
  // full although it was put with the default profile.
  row.scope_profile = ScopeProfile::kFull;
  std::optional<AccountRow> back;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(back, tx.account(AccountId(1)));
                return {};
              }),
              IsOk());
  EXPECT_THAT(back, Optional(row));

  auto changed = row;
  // created_at counts on the first insert alone: the second put carries 99, and the column keeps
  // 1000 while the display name changes.
  changed.created_at = 99;
  changed.display_name = "Work";
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_account(changed); }), IsOk());
  EXPECT_EQ(count("SELECT created_at FROM account WHERE id = 1"), 1000);
  EXPECT_EQ(count("SELECT count(*) FROM account WHERE display_name = 'Work' AND "
                  "channel_kind = 'email'"),
            1);

  // Another id with the same address is refused by the database itself. The group is set to the
  // existing group 1, so the address is what remains to clash.
  auto other = account_row(2, "ann@example.com");
  other.context_group_id = ContextGroupId(1);
  EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_account(other); }),
              ErrorIs(SyncStoreTextIs(kSqlite)));
}

TEST_F(SyncAccounts, StoredTextsOutsideTheirListsReadAsDefaults) {
  seed_account(1);
  // Values are handled one by one. 'paused' is a known status and is kept, 'NOPE' is no known code
  // and reads as none, and the unknown kind is dropped while "urgent" stays. The depth 5000000000
  // is beyond the unsigned 32-bit maximum of 4294967295 and reads as none instead of wrapping.
  exec(
      "UPDATE account SET status = 'paused', status_code = 'NOPE', "
      "notification_kinds_json = '[\"urgent\", \"nonsense\"]', sync_depth_months = 5000000000, "
      "granted_scopes = 'https://mail.google.com/'");
  std::vector<AccountRow> rows;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(rows, tx.accounts());
                return {};
              }),
              IsOk());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, AccountStatus::kPaused);
  EXPECT_EQ(rows[0].status_code, std::nullopt);
  EXPECT_THAT(rows[0].notification_kinds, ElementsAre(NotificationKind::kUrgent));
  EXPECT_EQ(rows[0].sync_depth_months, std::nullopt);
  EXPECT_EQ(rows[0].scope_profile, ScopeProfile::kFull);

  // The bare word has neither quotes nor brackets, so it is not JSON. With no list to pick known
  // entries from, the result is an empty list and not a failed read.
  exec("UPDATE account SET notification_kinds_json = 'urgent'");
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(rows, tx.accounts());
                return {};
              }),
              IsOk());
  EXPECT_TRUE(rows[0].notification_kinds.empty());
}

TEST_F(SyncAccounts, ContextGroupsStayWhileSomethingUsesThem) {
  seed_account(1);
  ContextGroupId fresh;
  ContextGroupId chosen;
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // Id 0 asks the store to assign an id, which comes back as the result; a non-zero
                // id such as 40 is used as given.
                ORVEL_TRY(fresh, tx.put_context_group({ContextGroupId(0), "fresh"}));
                ORVEL_TRY(chosen, tx.put_context_group({ContextGroupId(40), "chosen"}));
                // A second put with the same id renames the group instead of adding one.
                ORVEL_TRY_VOID(tx.put_context_group({ContextGroupId(40), "renamed"}));
                // Deleting a group in use reports success and leaves it in place, so a caller
                // can't take success as proof that the group is gone.
                ORVEL_TRY_VOID(tx.delete_context_group(ContextGroupId(1)));  // used by account 1
                return tx.delete_context_group(fresh);
              }),
              IsOk());
  EXPECT_EQ(chosen, ContextGroupId(40));
  EXPECT_NE(fresh.value(), 0);
  std::vector<ContextGroupRow> groups;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(groups, tx.context_groups());
                return {};
              }),
              IsOk());
  // Group 1 is held by the account and 40 was not deleted; the unused group with the assigned id
  // is the one that went.
  EXPECT_THAT(groups, ElementsAre(ContextGroupRow{ContextGroupId(1), "group"},
                                  ContextGroupRow{ContextGroupId(40), "renamed"}));
}

TEST_F(SyncAccounts, CursorStatesLiveInSettingsAndAreWrittenOnlyWhenTheyChange) {
  seed_account(1);
  CursorRow cursor;
  cursor.account_id = AccountId(1);
  cursor.phase = SyncPhase::kBodies;
  // This value is above the signed 64-bit maximum of about 9.22e18, the largest integer SQLite can
  // store, but within the unsigned range. The comparison near the end of the test shows that it
  // comes back without loss.
  cursor.last_applied_record_id = 18'000'000'000'000'000'000ull;
  cursor.last_error_code = ErrorCode::kRateLimited;
  cursor.ids_role = 3;
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(cursor); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'account:1'"), 0)
      << "states at their defaults write no rows";

  // Three states leave their defaults and reconcile does not, so three setting rows are expected
  // and none for reconcile.
  cursor.sent_scan.scanned = 3;
  cursor.spam_listing.done = true;
  cursor.spam_listing.token = "p2";
  cursor.arrival_floor.at = 77;
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(cursor); }), IsOk());
  // The flag and the count are written even when they are false or zero, while optional members
  // that are unset are left out of the text.
  EXPECT_EQ(setting("runtime.sync.sentScan"), R"({"stopped":false,"scanned":3})");
  EXPECT_EQ(setting("runtime.sync.spamListing"), R"({"done":true,"token":"p2"})");
  EXPECT_EQ(setting("runtime.sync.arrivalFloor"), R"({"at":77})");
  EXPECT_EQ(setting("runtime.sync.reconcile"), "<none>");

  // The time 5 serves as a marker: a rewrite of a row would replace it with another time, so three
  // rows still at 5 mean that none was written again.
  exec("UPDATE setting SET updated_at = 5 WHERE scope = 'account:1'");
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(cursor); }), IsOk());
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'account:1' AND updated_at = 5"), 3)
      << "unchanged states are not rewritten";

  std::optional<CursorRow> back;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(back, tx.cursor(AccountId(1)));
                return {};
              }),
              IsOk());
  EXPECT_THAT(back, Optional(cursor));

  // The row exists by now, so the default has to be written over it. Skipping the write, as is
  // done when there is no row, would bring the old count of 3 back on the next read.
  cursor.sent_scan = {};
  ASSERT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(cursor); }), IsOk());
  EXPECT_EQ(setting("runtime.sync.sentScan"), R"({"stopped":false,"scanned":0})")
      << "a state back at its default is updated, not deleted";
}

// A page token that is not UTF-8 cannot be written as JSON: the put fails with its own text
// instead of throwing out of the transaction.
TEST_F(SyncAccounts, ACursorStateThatCannotBeEncodedFailsThePut) {
  seed_account(1);
  CursorRow cursor;
  cursor.account_id = AccountId(1);
  // The byte 0xFF can't occur in UTF-8 text, so the token has no JSON string form.
  cursor.spam_listing.token = "p\xff";
  EXPECT_THAT(write([&](SyncTx& tx) { return tx.put_cursor(cursor); }),
              ErrorIs(SyncError::internal("spam listing state encoding")));
  // The listing is the one state off its default here, so no setting row is expected for the
  // others either.
  EXPECT_EQ(count("SELECT count(*) FROM setting WHERE scope = 'account:1'"), 0);
}

// Labels and the cursor are read once per transaction; each write of them in the same
// transaction is seen by the next read, and another account's are never mixed in.
TEST_F(SyncAccounts, LabelsAndCursorReadAgainInOneTransactionShowItsOwnWrites) {
  seed_account(1);
  seed_account(2);
  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // Reads the labels through the same open transaction and reduces them to their
                // remote ids, which makes the steps below easy to compare.
                auto names = [&](AccountId account) -> Result<std::vector<std::string>> {
                  ORVEL_TRY(auto rows, tx.labels(account));
                  std::vector<std::string> out;
                  for (const LabelRow& row : rows) out.push_back(row.remote_id);
                  return out;
                };
                // This first read lets the transaction hold an empty list for account 1. If
                // put_label left that list as it is, the next read would still be empty.
                EXPECT_THAT(names(AccountId(1)), IsOkAndHolds(ElementsAre()));
                LabelRow label;
                label.account_id = AccountId(1);
                label.remote_id = "INBOX";
                label.name = "INBOX";
                label.role = "inbox";
                ORVEL_TRY(const LabelId inbox, tx.put_label(label));
                EXPECT_THAT(names(AccountId(1)), IsOkAndHolds(ElementsAre("INBOX")));
                // Account 2 is read while account 1 has a label, so a list held without regard to
                // the account would show INBOX here.
                EXPECT_THAT(names(AccountId(2)), IsOkAndHolds(ElementsAre()));
                ORVEL_TRY_VOID(tx.delete_label(inbox));
                EXPECT_THAT(names(AccountId(1)), IsOkAndHolds(ElementsAre()));

                // "No cursor" is an answer that can be held as well, so the put below has to
                // replace it just like an existing cursor.
                EXPECT_THAT(tx.cursor(AccountId(1)), IsOkAndHolds(std::optional<CursorRow>()));
                CursorRow cursor;
                cursor.account_id = AccountId(1);
                cursor.phase = SyncPhase::kMetadata;
                // The scan state lives in a setting and the phase in the cursor row; the
                // comparison after the put covers both.
                cursor.sent_scan.scanned = 4;
                ORVEL_TRY_VOID(tx.put_cursor(cursor));
                EXPECT_THAT(tx.cursor(AccountId(1)), IsOkAndHolds(Optional(cursor)));
                EXPECT_THAT(tx.cursor(AccountId(2)), IsOkAndHolds(std::optional<CursorRow>()));
                // The second put changes a cursor that has already been read in this transaction,
                // where the first one created it.
                cursor.phase = SyncPhase::kBodies;
                ORVEL_TRY_VOID(tx.put_cursor(cursor));
                EXPECT_THAT(tx.cursor(AccountId(1)), IsOkAndHolds(Optional(cursor)));
                return {};
              }),
              IsOk());
}

TEST_F(SyncAccounts, CursorReadFallsBackOnUnreadableValues) {
  seed_account(1);
  seed_account(2);
  // Account 1 gets a record id that is not a number, a negative role, one state with a member
  // missing and one that is not JSON. Account 2 gets a setting but no cursor row.
  exec(
      "INSERT INTO sync_cursor(account_id, phase, last_applied_record_id, ids_role, "
      "engine_version) VALUES (1, '', 'x12', -4, 2);"
      "INSERT INTO setting VALUES ('account:1', 'runtime.sync.sentScan', '{\"stopped\":true}', 0),"
      "('account:1', 'runtime.sync.reconcile', 'not json', 0),"
      "('account:2', 'runtime.sync.sentScan', '{\"stopped\":true}', 0)");
  std::optional<CursorRow> one;
  // Starts with a value, so that nullopt after the read shows that the lookup really assigned it.
  std::optional<CursorRow> two = CursorRow{};
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(one, tx.cursor(AccountId(1)));
                ORVEL_TRY(two, tx.cursor(AccountId(2)));
                return {};
              }),
              IsOk());
  EXPECT_EQ(two, std::nullopt) << "no cursor row: no cursor, whatever the settings hold";
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->phase, SyncPhase::kProfile);
  EXPECT_EQ(one->last_applied_record_id, std::nullopt);
  EXPECT_EQ(one->ids_role, 0u);
  // The stored text has no "scanned" member. It still reads as a state with stopped set and the
  // count at its default, so a missing member does less harm than one of the wrong type.
  SentScanState stopped;
  stopped.stopped = true;
  EXPECT_EQ(one->sent_scan, stopped);
  // The broken reconcile text costs just that state; the scan state beside it was still read.
  EXPECT_EQ(one->reconcile, ReconcileState{});
}

// Stored numbers and names outside their ranges read as the defaults (phase "profile", no
// record, role 0); the largest values of a range still read as themselves.
TEST_F(SyncAccounts, CursorNamesAndNumbersReadWithinTheirRanges) {
  seed_account(1);
  struct Case {
    // The three texts are pasted into the SQL as they stand and bring their own quotes, which lets
    // a case use NULL or a bare number too.
    const char* phase;
    const char* record;
    const char* role;
    SyncPhase want_phase;
    std::optional<std::uint64_t> want_record;
    std::uint32_t want_role;
  };
  // Record ids go up to 18446744073709551615, the largest unsigned 64-bit value, and roles up to
  // 4294967295, the largest unsigned 32-bit one; one more falls back to the default. Names must
  // match exactly, so a capital letter or a trailing blank is enough to miss. Columns fall back
  // separately: the record ' 7' is dropped for its leading blank, while the phase and role 7 of
  // the same row are kept.
  const Case cases[] = {
      {"'reconcile'", "'18446744073709551615'", "4294967295", SyncPhase::kReconcile,
       18446744073709551615ull, 4294967295u},
      {"'Steady'", "'18446744073709551616'", "4294967296", SyncPhase::kProfile, std::nullopt, 0},
      {"'steady '", "'-1'", "-1", SyncPhase::kProfile, std::nullopt, 0},
      {"'sent_scan'", "' 7'", "7", SyncPhase::kSentScan, std::nullopt, 7},
      {"'ids'", "''", "0", SyncPhase::kIds, std::nullopt, 0},
      {"'bodies'", "NULL", "4", SyncPhase::kBodies, std::nullopt, 4},
  };
  for (const auto& c : cases) {
    // Account 1 has one cursor row, and replacing it keeps a case from inheriting columns of the
    // one before.
    exec(std::string("INSERT OR REPLACE INTO sync_cursor(account_id, phase, "
                     "last_applied_record_id, ids_role, engine_version) VALUES (1, ") +
         c.phase + ", " + c.record + ", " + c.role + ", 2)");
    std::optional<CursorRow> cursor;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(cursor, tx.cursor(AccountId(1)));
                  return {};
                }),
                IsOk());
    ASSERT_TRUE(cursor.has_value());
    SCOPED_TRACE(std::string(c.phase) + " " + c.record + " " + c.role);
    EXPECT_EQ(cursor->phase, c.want_phase);
    EXPECT_EQ(cursor->last_applied_record_id, c.want_record);
    EXPECT_EQ(cursor->ids_role, c.want_role);
  }
}

// Granted scopes are split at white space of any kind before the full-mailbox test.
TEST_F(SyncAccounts, ScopeProfileReadsEachGrantedScope) {
  seed_account(1);
  const std::pair<const char*, ScopeProfile> cases[] = {
      {"openid\u3000https://mail.google.com/", ScopeProfile::kFull},
      {"https://www.googleapis.com/auth/gmail.modify\u0085openid", ScopeProfile::kFull},
      {"openid\u00A0https://www.googleapis.com/auth/gmail.modify", ScopeProfile::kFull},
      {"https://mail.google.com", ScopeProfile::kReadonly},
      {"https://www.googleapis.com/auth/gmail.modify.x", ScopeProfile::kReadonly},
      {"https://www.googleapis.com/auth/gmail.readonly", ScopeProfile::kReadonly},
      {"", ScopeProfile::kReadonly},
  };
  for (const auto& [scopes, want] : cases) {
    // No WHERE is needed because the test has a single account.
    exec(std::string("UPDATE account SET granted_scopes = '") + scopes + "'");
    std::optional<AccountRow> row;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(row, tx.account(AccountId(1)));
                  return {};
                }),
                IsOk());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->scope_profile, want) << scopes;
  }
}

// A Sent-scan state of another shape reads as the default state as a whole: a time beyond
// the signed 64-bit range, or null where a flag or a count stands. Null for an optional
// member reads as absent.
TEST_F(SyncAccounts, SentScanStatesOfAnotherShapeReadAsTheDefault) {
  seed_account(1);
  exec("INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 2)");
  SentScanState stopped;
  stopped.stopped = true;
  SentScanState windowed;
  windowed.scanned = 2;
  windowed.window = true;
  windowed.since = -5;
  struct Case {
    const char* text;
    SentScanState want;
  };
  // Numbers just beyond the limit are covered: 9223372036854775808 is one more than the signed
  // 64-bit maximum. One bad member discards the good ones with it, so
  // {"stopped":true,"scanned":null} does not keep stopped. "window" is a flag, and null there
  // spoils the state, while "frontier" is optional, and null there leaves stopped set. The last
  // case shows that a negative time is a normal value.
  const std::vector<Case> cases = {
      {R"({"stopped":false,"scanned":0,"frontier":18446744073709551615})", {}},
      {R"({"stopped":false,"scanned":0,"until":9223372036854775808})", {}},
      {R"({"stopped":null,"scanned":4})", {}},
      {R"({"stopped":true,"scanned":null})", {}},
      {R"({"stopped":true,"scanned":0,"window":null})", {}},
      {R"({"stopped":true,"scanned":0,"frontier":null})", stopped},
      {R"({"stopped":false,"scanned":2,"window":true,"since":-5})", windowed},
  };
  for (const auto& c : cases) {
    exec(std::string("INSERT OR REPLACE INTO setting VALUES ('account:1', "
                     "'runtime.sync.sentScan', '") +
         c.text + "', 0)");
    std::optional<CursorRow> cursor;
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(cursor, tx.cursor(AccountId(1)));
                  return {};
                }),
                IsOk());
    ASSERT_TRUE(cursor.has_value());
    EXPECT_EQ(cursor->sent_scan, c.want) << c.text;
  }
}

// A stored state or colour list that is not a JSON text reads as the default (no hue), even
// where a document parser would take it for the value it was made from.
TEST_F(SyncAccounts, StoredStatesAndColoursThatAreNotJsonReadAsDefaults) {
  seed_account(1);
  exec("INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES (1, 'steady', 2)");
  struct Case {
    const char* scope;
    const char* key;
    const char* text;  // reads as a value other than the default
  };
  // Four keys hold cursor states of the account and the fifth holds the global colour list, so a
  // read-back has to cover the cursor and the hue.
  const Case cases[] = {
      {"account:1", "runtime.sync.sentScan", R"({"stopped":true,"scanned":3})"},
      {"account:1", "runtime.sync.spamListing", R"({"done":true,"token":"p2"})"},
      {"account:1", "runtime.sync.reconcile", R"({"started":true,"expired":false})"},
      {"account:1", "runtime.sync.arrivalFloor", R"({"at":500})"},
      {"global", "runtime.account.colors", R"({"ann@example.com":210})"},
  };
  // ASSERT_THAT leaves a function by a plain return, which needs a void result; the values
  // therefore go out through the reference parameters. A failed assertion ends this lambda, not
  // the test around it.
  auto read_back = [&](CursorRow& cursor, std::optional<std::int64_t>& hue) {
    ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                  ORVEL_TRY(auto row, tx.cursor(AccountId(1)));
                  if (row) cursor = *row;
                  ORVEL_TRY(hue, tx.remembered_hue("ann@example.com"));
                  return {};
                }),
                IsOk());
  };
  // Read while no setting has been stored, this cursor is the measure for "default" in the
  // comparisons below.
  CursorRow fresh;
  std::optional<std::int64_t> no_hue;
  read_back(fresh, no_hue);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The text goes through sql_text because the damaged copies may hold characters that a plain
    // quoted SQL string can't carry as they are.
    auto store = [&](const std::string& text) {
      exec(std::string("INSERT OR REPLACE INTO setting VALUES ('") + c.scope + "', '" + c.key +
           "', " + orvel::testing::sql_text(text) + ", 0)");
    };
    // JSON white space around the text is no damage.
    store(std::string(" \t\r\n") + c.text + "\r\n");
    CursorRow cursor;
    std::optional<std::int64_t> hue;
    read_back(cursor, hue);
    const bool changed = cursor.sent_scan != fresh.sent_scan ||
                         cursor.spam_listing != fresh.spam_listing ||
                         cursor.reconcile != fresh.reconcile ||
                         cursor.arrival_floor != fresh.arrival_floor || hue != no_hue;
    // Without this check the loop below would prove nothing: a sample that already read as the
    // default would make the damaged copies pass whatever the reader did.
    ASSERT_TRUE(changed) << "the sample reads as a value";
    for (const auto& damaged : orvel::testing::not_json_copies(c.text)) {
      SCOPED_TRACE(damaged.what);
      store(damaged.text);
      read_back(cursor, hue);
      // The states are compared one by one, so damage to one key must not disturb the others
      // either.
      EXPECT_EQ(cursor.sent_scan, fresh.sent_scan);
      EXPECT_EQ(cursor.spam_listing, fresh.spam_listing);
      EXPECT_EQ(cursor.reconcile, fresh.reconcile);
      EXPECT_EQ(cursor.arrival_floor, fresh.arrival_floor);
      EXPECT_EQ(hue, std::nullopt);
    }
    // Removes the last damaged copy, so the next key is tried against the same settings that the
    // fresh cursor was read with.
    exec(std::string("DELETE FROM setting WHERE key = '") + c.key + "'");
  }
}

TEST_F(SyncAccounts, LookupsOfIntentsHuesGateAndSentArchive) {
  seed_account(1);
  auto message = add_message(1, "m1");
  // Sets up four labels for the intents below, a colour list with one fractional and one oversized
  // hue, and two archive rows for the same sent message, one per participant, with the times 300
  // and 500.
  exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES (5, 1, 'A', 'A', 'user'), "
      "(6, 1, 'B', 'B', 'user'), (7, 1, 'C', 'C', 'user'), (8, 1, 'D', 'D', 'user');"
      "INSERT INTO setting VALUES ('global', 'runtime.account.colors', "
      "'{\"ann@example.com\": 210, \"bob@example.com\": 12.5, \"élise@example.com\": 33, "
      "\"big@example.com\": 9223372036854775808}', 0);"
      "INSERT INTO sent_archive(account_id, remote_id, participant_id, role, from_participant, "
      "sent_at, internal_at, archived_at) VALUES (1, 'r1', 1, 'to', 1, 0, 0, 300), "
      "(1, 'r1', 2, 'to', 1, 0, 0, 500)");
  int label = 5;
  // The label counter moves on with the state, giving label 5 to "pending", 6 to "in_flight", 7 to
  // "delivered" and 8 to "failed", so the message has one intent in each of these states.
  for (const char* state : {"pending", "in_flight", "delivered", "failed"}) {
    exec(std::string("INSERT INTO label_intent(message_id, label_id, desired, action_id, "
                     "version, state, next_at) VALUES (") +
         std::to_string(message.value()) + ", " + std::to_string(label++) + ", 1, 'a', 1, '" +
         state + "', 0)");
  }
  std::uint32_t intents = 0;
  std::optional<std::int64_t> hue;
  // The lookups expected to find nothing start with 1 here and below; the check for nullopt would
  // otherwise pass even if nothing had been assigned.
  std::optional<std::int64_t> fractional = 1;
  std::optional<std::int64_t> accented;     // keys are lower-cased beyond ASCII too
  std::optional<std::int64_t> too_big = 1;  // past the signed 64-bit range: no hue, no wrap
  std::optional<Ts> archived;
  std::optional<Ts> unknown = 1;
  ASSERT_THAT(read([&](SyncTx& tx) -> Result<void> {
                ORVEL_TRY(intents, tx.pending_intents(AccountId(1)));
                // The stored key is in lower case, so the lookup has to lower-case the address it
                // is given to find 210.
                ORVEL_TRY(hue, tx.remembered_hue("Ann@Example.COM"));
                ORVEL_TRY(fractional, tx.remembered_hue("bob@example.com"));
                ORVEL_TRY(accented, tx.remembered_hue("ÉLISE@Example.com"));
                ORVEL_TRY(too_big, tx.remembered_hue("big@example.com"));
                ORVEL_TRY(archived, tx.sent_archived_at(AccountId(1), "r1"));
                ORVEL_TRY(unknown, tx.sent_archived_at(AccountId(1), "r2"));
                return {};
              }),
              IsOk());
  // Two of the four intents count, so the state of an intent decides whether it is pending and not
  // its mere presence.
  EXPECT_EQ(intents, 2u);
  EXPECT_EQ(hue, 210);
  // 12.5 is refused as a whole; it is not rounded or cut to 12.
  EXPECT_EQ(fractional, std::nullopt);
  EXPECT_EQ(accented, 33);
  EXPECT_EQ(too_big, std::nullopt);
  // With two rows for one message the later time is the answer, 500 and not 300.
  EXPECT_EQ(archived, 500);
  EXPECT_EQ(unknown, std::nullopt);

  ASSERT_THAT(write([&](SyncTx& tx) -> Result<void> {
                // The first recorded time stands: the second call succeeds but leaves 1234 in
                // place, so callers may repeat it without moving the start.
                ORVEL_TRY_VOID(tx.record_gate_since(AccountId(1), 1234));
                return tx.record_gate_since(AccountId(1), 9999);
              }),
              IsOk());
  EXPECT_EQ(setting("runtime.gate.since"), "1234");
}

TEST_F(SyncAccounts, WritesInAReadTransactionAreRefused) {
  seed_account(1);
  CursorRow cursor;
  cursor.account_id = AccountId(1);
  auto account = account_row(1, "x@example.com");
  // The operations share one signature so that a single loop can run them; a new writing method
  // belongs in this list too.
  const std::vector<std::pair<const char*, std::function<Result<void>(SyncTx&)>>> writes = {
      {"put_account", [&](SyncTx& tx) { return tx.put_account(account); }},
      {"delete_account", [](SyncTx& tx) { return tx.delete_account(AccountId(1)); }},
      {"put_context_group(0)",
       [](SyncTx& tx) {
         // The put returns the group id, and done drops it to fit the list's Result<void>. Id 0
         // asks for a new id and 9 names one, so both ways of storing a group are tried.
         return done(tx.put_context_group({ContextGroupId(0), "g"}));
       }},
      {"put_context_group(9)",
       [](SyncTx& tx) {
         return done(tx.put_context_group({ContextGroupId(9), "g"}));
       }},
      {"delete_context_group",
       [](SyncTx& tx) { return tx.delete_context_group(ContextGroupId(1)); }},
      {"put_cursor", [&](SyncTx& tx) { return tx.put_cursor(cursor); }},
      {"record_gate_since", [](SyncTx& tx) { return tx.record_gate_since(AccountId(1), 5); }},
  };
  for (auto& [name, op] : writes) {
    SCOPED_TRACE(name);
    // Each operation gets a read transaction of its own, so a refusal can't be left over from the
    // one before. The error is checked by its text, because a different failure, such as one from
    // the database, would not show that the write was stopped for being in a read.
    EXPECT_THAT(read(op), ErrorIs(SyncStoreTextIs(kWriteInReadOnly)));
  }
  // The returned errors alone would not rule out a change; the counts show that the account
  // outlived delete_account and that no cursor was added.
  EXPECT_EQ(count("SELECT count(*) FROM account"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM sync_cursor"), 0);
}

}  // namespace
}  // namespace orvel::sync::testing
