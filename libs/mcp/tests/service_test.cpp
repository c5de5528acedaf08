// Client rows, the service's token check and sessions, the erase of an account, the send
// broker, and the client operations through the dispatcher, on a real encrypted database.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "fixture.h"
#include "orvel/mcp/request_send.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/log_capture.h"

namespace orvel::mcp::testing {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The enabled flag is judged by its exact stored text. The first check has to stay ahead of the
// set_enabled calls, because it covers the state in which no row has been written yet.
TEST_F(McpTest, EnabledOnlyForTheExactJsonTrue) {
  const auto enabled = [&] {
    return db_->read([](const store::Connection& conn) -> std::expected<bool, store::StoreError> {
      return clients::mcp_enabled(conn);
    });
  };
  EXPECT_THAT(enabled(), IsOkAndHolds(false)) << "no row";
  // Several of these would pass a looser test: " true" is valid JSON for true once leading
  // whitespace is skipped, and "1" is truthy in many readers. A switch to parsing the column
  // instead of comparing it would be caught here.
  for (const char* off : {"false", "1", " true", "\"true\"", "True"}) {
    set_enabled(off);
    EXPECT_THAT(enabled(), IsOkAndHolds(false)) << off;
  }
  set_enabled("true");
  EXPECT_THAT(enabled(), IsOkAndHolds(true));
}

// Damaged columns fall in two groups. An unknown kind or a hash of the wrong length gets a
// fallback value and the row still loads, while a list column that does not parse makes the read
// fail.
TEST_F(McpTest, RowsReadBackWithTheirFallbacks) {
  auto stored = add_client({Scope::kSend, Scope::kRead}, {AccountId(3)});
  // Both damaged values go in through raw SQL, since clients::save writes a record's typed fields
  // and could not produce an unknown kind text or a short hash.
  exec(
      "UPDATE mcp_client SET kind='other', token_hash=x'00112233445566778899aabbccddeeff' "
      "WHERE id=" +
      stored.record.id.to_string());
  auto rows = read<std::vector<ClientRecord>>(
      [](const store::Connection& conn) { return clients::all(conn); });
  ASSERT_THAT(rows, IsOk());
  // ASSERT leaves the test on a mismatch, which keeps the indexing below from running on an empty
  // vector.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].kind, McpClientKind::kCustom);
  EXPECT_EQ((*rows)[0].token_hash, Digest{}) << "a 16-byte hash reads as zeros";
  // The scopes come back in the order in which they were stored, send before read. Sorting is done
  // by the create operation and not by the row reader.
  EXPECT_THAT((*rows)[0].scopes, ElementsAre(Scope::kSend, Scope::kRead));

  // One unreadable row fails the whole read, as a database error.
  add_client();
  // A second, readable client has just been added, so the expected error shows that the bad row is
  // not skipped in favour of the good one.
  exec("UPDATE mcp_client SET accounts_json='[\"x\"]' WHERE id=" + stored.record.id.to_string());
  // The capture is set up before the read, so that the warning the read provokes falls within its
  // lifetime.
  orvel::testing::LogCapture logs;
  auto broken = read<std::vector<ClientRecord>>(
      [](const store::Connection& conn) { return clients::all(conn); });
  EXPECT_THAT(broken, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
  EXPECT_TRUE(logs.find("mcp sql error"));
}

// Every failed statement leaves as the one database error; the warning names the engine's
// result code, and 255 for a failure that did not come from the engine.
TEST(McpDbSql, TheWarningCarriesTheEngineCodeOr255) {
  // The last entry carries primary code 1 with engine set to false and still expects 255: the
  // engine flag decides which number is logged, not the presence of a code. The busy entry has the
  // flag set, so its 5 goes through.
  const struct {
    const char* name;
    store::StoreError error;
    std::string code;
  } cases[] = {
      {"busy engine", store::StoreError::sqlite({.engine = true, .primary = 5, .extended = 5}),
       "5"},
      {"query layer", store::StoreError::query("no row"), "255"},
      {"closed store", store::StoreError::closed(), "255"},
      {"not the engine's", store::StoreError::sqlite({.engine = false, .primary = 1}), "255"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps find from matching the warning that an earlier case
    // logged under the same message.
    orvel::testing::LogCapture logs;
    // The caller sees the same code and text for all four failures; only the log tells them apart.
    EXPECT_THAT(db::sql(c.error), ApiErrorIs(ErrorCode::kInternal, "database error")) << c.name;
    const auto record = logs.find("mcp sql error");
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(record->level, log::Level::kWarn) << c.name;
    EXPECT_EQ(record->target, "orvel_mcp::clients") << c.name;
    EXPECT_EQ(record->field("code"), c.code) << c.name;
  }
}

// The list columns hold compact JSON arrays: scope names, decimal ids, escaped strings.
TEST_F(McpTest, ListColumnsAreWrittenAsCompactArrays) {
  // The id lists and scopes go in through the fixture, while the allowlist is set on the record
  // afterwards and written by save, so the strings that need escaping pass through the column
  // writer.
  auto stored = add_client({Scope::kRead, Scope::kSend}, {AccountId(3), AccountId(7)});
  stored.record.send_allowlist = {"a\"b\\c@example.com", "\xC3\xB6@example.com", "@example.org"};
  ASSERT_THAT(write<bool>([&](store::WriteTx& tx) -> Result<bool> {
                ORVEL_TRY_VOID(clients::save(tx.conn(), stored.record));
                return true;
              }),
              IsOk());
  auto columns = db_->read([&](const store::Connection& conn) {
    // Joining the three columns with a space in SQL lets one comparison pin all of them byte for
    // byte, including the absence of spaces after the commas.
    return conn.query_text(
        "SELECT scopes_json || ' ' || accounts_json || ' ' || send_allowlist_json FROM "
        "mcp_client WHERE id=" +
        stored.record.id.to_string());
  });
  // The expected text is cut into pieces because escapes such as \xC3 are not processed inside a
  // raw string literal; the middle piece has to be an ordinary literal.
  EXPECT_THAT(columns, IsOkAndHolds(std::optional<std::string>(
                           R"(["read","send"] [3,7] ["a\"b\\c@example.com",")"
                           "\xC3\xB6"
                           R"(@example.com","@example.org"])")));
}

// The kind column holds its own camel-case texts, not the operations' JSON names; a text read
// back that is none of them, in any other letter case too, is a custom client.
TEST_F(McpTest, KindsAreStoredInTheirColumnTexts) {
  auto stored = add_client();
  const std::string where = " WHERE id=" + stored.record.id.to_string();
  const std::pair<McpClientKind, const char*> written[] = {
      {McpClientKind::kClaudeDesktop, "claudeDesktop"},
      {McpClientKind::kClaudeCode, "claudeCode"},
      {McpClientKind::kCodex, "codex"},
      {McpClientKind::kCustom, "custom"},
  };
  // Each kind is checked in both directions: the raw column text after a save, then the enum value
  // that get makes of that text. Checking only the round trip would not notice a changed column
  // text, which would turn existing rows into custom clients.
  for (const auto& [kind, text] : written) {
    SCOPED_TRACE(text);
    stored.record.kind = kind;
    ASSERT_THAT(write<bool>([&](store::WriteTx& tx) -> Result<bool> {
                  ORVEL_TRY_VOID(clients::save(tx.conn(), stored.record));
                  return true;
                }),
                IsOk());
    EXPECT_THAT(db_->read([&](const store::Connection& conn) {
      return conn.query_text("SELECT kind FROM mcp_client" + where);
    }),
                IsOkAndHolds(std::optional<std::string>(text)));
    auto row = read<std::optional<ClientRecord>>(
        [&](const store::Connection& conn) { return clients::get(conn, stored.record.id); });
    ASSERT_THAT(row, IsOk());
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->kind, kind);
  }
  // The underscore forms are what the operations take as input, so they must not be mistaken for
  // column texts. The others show that the match neither ignores letter case nor trims spaces.
  for (const char* other :
       {"claude_desktop", "claude_code", "ClaudeDesktop", "CODEX", " codex", ""}) {
    SCOPED_TRACE(other);
    exec(std::string("UPDATE mcp_client SET kind='") + other + "'" + where);
    auto row = read<std::optional<ClientRecord>>(
        [&](const store::Connection& conn) { return clients::get(conn, stored.record.id); });
    ASSERT_THAT(row, IsOk());
    ASSERT_TRUE(row->has_value());
    // An unknown text is no error: get still answers a row, in contrast to an unreadable list
    // column.
    EXPECT_EQ((*row)->kind, McpClientKind::kCustom);
  }
}

// Each list column must hold an array of its own element type; anything else spoils the row.
TEST_F(McpTest, ListColumnsOfAnotherShapeMakeTheRowUnreadable) {
  auto stored = add_client();
  const std::string where = " WHERE id=" + stored.record.id.to_string();
  // The list mixes texts that are not JSON at all, such as the empty string and "[1]x", with valid
  // JSON of the wrong shape: an object, null, a bare string, or an element of another type.
  // 18446744073709551615 is an integer but exceeds the signed 64-bit maximum of
  // 9223372036854775807, so it cannot be an account id.
  for (const char* bad :
       {"scopes_json='[\"bogus\"]'", "scopes_json='[\"READ\"]'", "scopes_json='{}'",
        "accounts_json='[1.5]'", "send_allowlist_json='[1]'", "send_allowlist_json='\"a@b.c\"'",
        "accounts_json='null'", "scopes_json='null'", "accounts_json='[\"1\"]'",
        "accounts_json='[18446744073709551615]'", "send_allowlist_json='[null]'",
        "accounts_json=''", "accounts_json='[1]x'", "scopes_json='[{\"read\":null}]'"}) {
    SCOPED_TRACE(bad);
    exec(std::string("UPDATE mcp_client SET ") + bad + where);
    auto rows = read<std::vector<ClientRecord>>(
        [](const store::Connection& conn) { return clients::all(conn); });
    EXPECT_THAT(rows, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
    // The three columns are put back to readable values before the next case. Without this a later
    // case would fail because of the column spoiled earlier and would prove nothing about its own.
    exec(
        "UPDATE mcp_client SET scopes_json='[\"read\"]', accounts_json='[1]', "
        "send_allowlist_json='[]'" +
        where);
  }
}

// The account's address is lower-cased beyond ASCII before it leaves the allowlists, as the
// allowlist entries were when they were saved.
TEST_F(McpTest, ErasingAnAccountFoldsItsAddressBeyondAscii) {
  // The bytes C3 96 are the capital letter and C3 B6 the small one. Lower-casing only A to Z would
  // leave C3 96 in place, and the stored allowlist entry would then not match.
  add_account(1, "\xC3\x96WNER@EXAMPLE.COM");  // ÖWNER@EXAMPLE.COM
  auto a = add_client({Scope::kRead}, {AccountId(1)});
  // The entry is written already folded, in the form a saved entry has, so only the account's
  // address still needs folding during the erase.
  exec("UPDATE mcp_client SET send_allowlist_json='[\"\xC3\xB6wner@example.com\"]' WHERE id=" +
       a.record.id.to_string());
  auto erased = write<clients::ErasedAccount>([&](store::WriteTx& tx) {
    return clients::erase_account_rows_with_address(tx.conn(), AccountId(1));
  });
  ASSERT_THAT(erased, IsOk());
  // The address handed back is the folded one and not the text in the account row. The service
  // compares it with its allowlists byte for byte, so it has to arrive in this form.
  EXPECT_EQ(erased->address, std::optional<std::string>("\xC3\xB6wner@example.com"));
  auto rows = read<std::vector<ClientRecord>>(
      [](const store::Connection& conn) { return clients::all(conn); });
  ASSERT_THAT(rows, IsOk());
  EXPECT_THAT((*rows)[0].send_allowlist, IsEmpty());
}

// A journal row whose accounts do not read (a damaged page, an older version's row) names no
// account and stays: the erase still removes the rows that name the account.
TEST_F(McpTest, ErasingAnAccountPassesOverJournalRowsThatDoNotRead) {
  add_account(1, "owner1@example.com");
  // The last argument is the row's creation time and serves as its label here: 5 names the erased
  // account, 6 holds text that is not JSON, and 7 names another account.
  journal(1, "[1]", 5);
  journal(1, "{", 6);
  journal(1, "[2]", 7);
  auto erased = write<clients::ErasedAccount>([&](store::WriteTx& tx) {
    return clients::erase_account_rows_with_address(tx.conn(), AccountId(1));
  });
  ASSERT_THAT(erased, IsOk());
  auto left = db_->read([](const store::Connection& conn) {
    // The inner select sorts the rows so that the joined text can be compared as one string. Only
    // 5 is expected to be gone, which leaves "6,7".
    return conn.query_text(
        "SELECT group_concat(created_at) FROM (SELECT created_at FROM mcp_call ORDER BY 1)");
  });
  EXPECT_THAT(left, IsOkAndHolds(std::optional<std::string>("6,7")));
}

TEST_F(McpTest, ExistingAccountsKeepOrderAndDropRemovedOnes) {
  // Of the ids asked for below, 3 exists, 4 has a row but is being removed, and 9 was never added.
  // Only 3 counts as existing.
  add_account(3, "a3@example.com");
  add_account(4, "a4@example.com", "removing");
  auto ids = read<std::vector<AccountId>>([](const store::Connection& conn) {
    return clients::existing_accounts(conn,
                                      {AccountId(3), AccountId(9), AccountId(3), AccountId(4)});
  });
  // Account 3 was asked for twice and comes back twice: the filter keeps the order and the repeats
  // of its input. A caller that needs distinct ids has to remove the duplicates itself.
  EXPECT_THAT(ids, IsOkAndHolds(ElementsAre(AccountId(3), AccountId(3))));
}

TEST_F(McpTest, SaveOfAMissingRowChangesNothing) {
  ClientRecord ghost;
  ghost.id = McpClientId(99);
  ghost.name = "ghost";
  // Saving a record whose id has no row is a success, so the result of save does not tell a caller
  // that the client exists. Code that depends on that has to look the row up first.
  auto saved = write<bool>([&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(clients::save(tx.conn(), ghost));
    return true;
  });
  EXPECT_THAT(saved, IsOk());
}

// A list that is no JSON text (an allowlist entry or name that is not UTF-8) is refused
// before any statement runs: the stored row keeps its columns and no new row appears.
TEST_F(McpTest, AListThatCannotBeWrittenAsJsonIsRefusedAndWritesNothing) {
  auto stored = add_client();
  // The copy keeps the stored client's id, so the save case aims at a row that exists and could be
  // damaged. The byte FF cannot occur in UTF-8, and one bad entry behind a good one is enough to
  // refuse the list.
  auto bad = stored.record;
  bad.send_allowlist = {"ok@example.com", "\xff@example.com"};
  const struct {
    const char* name;
    std::function<Result<void>(const store::Connection&)> run;
  } cases[] = {
      {"insert",
       [&](const store::Connection& conn) -> Result<void> {
         // The success value of insert is dropped here so that both cases fit the one function
         // type of the table, which returns no value.
         ORVEL_TRY_VOID(clients::insert(conn, bad));
         return {};
       }},
      {"save", [&](const store::Connection& conn) { return clients::save(conn, bad); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvel::testing::LogCapture logs;
    auto done = write<bool>([&](store::WriteTx& tx) -> Result<bool> {
      ORVEL_TRY_VOID(c.run(tx.conn()));
      return true;
    });
    ASSERT_FALSE(done.has_value());
    EXPECT_THAT(done.error(), ApiErrorIs(ErrorCode::kInternal, "encoding failed"));
    // The error is final: the same record would fail to encode again, so a retry could not help.
    EXPECT_FALSE(done.error().retryable);
    // An encoding failure has to stay distinct from the engine's errors; a database warning here
    // would mean that a statement had been tried or the error wrongly mapped.
    EXPECT_FALSE(logs.find("mcp sql error")) << "not a database failure";
  }
  // Read after both cases: one row means the insert added nothing, and equality with the original
  // record means the save left its columns alone.
  auto rows = read<std::vector<ClientRecord>>(
      [](const store::Connection& conn) { return clients::all(conn); });
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0], stored.record);
}

TEST_F(McpTest, AuthenticateFindsOnlyActiveClients) {
  auto active = add_client();
  // The third argument stores the client as already revoked.
  auto revoked = add_client({Scope::kRead}, {}, true);
  // The token check answers from the service's client map and not from the database. Rows added
  // straight to the database are unknown to it until a reload.
  reload();
  ASSERT_TRUE(service_->authenticate(active.token));
  EXPECT_EQ(service_->authenticate(active.token)->id, active.record.id);
  EXPECT_FALSE(service_->authenticate(revoked.token));
  // A token is the four characters "ovl_" followed by 43 more, 47 in total, so 46 characters are
  // one too few.
  EXPECT_FALSE(service_->authenticate(active.token.substr(0, 46)));
  // The prefix is matched with its letter case, even though the rest of the token is right.
  EXPECT_FALSE(service_->authenticate(std::string(active.token).replace(0, 4, "OVL_")));
  // This one has the length, prefix and characters of a token but belongs to no stored client, so
  // it gets past the shape and must fail at the lookup.
  EXPECT_FALSE(service_->authenticate("ovl_" + std::string(43, 'A')));
  // Wrong shapes built around the valid token: one byte more, a byte outside the alphabet.
  for (const auto& shaped : {active.token + "A", std::string(active.token).replace(20, 1, "+"),
                             std::string(active.token).replace(46, 1, "=")}) {
    // Position 46 is the last character of the 47, so the "=" case is a token ending in padding.
    // The "+" in the middle is a character of the standard base64 alphabet that tokens do not use.
    EXPECT_FALSE(service_->authenticate(shaped)) << shaped;
  }
}

// A reload that cannot read every row leaves the map as it was: the clients loaded before
// still pass the token check and one stored since is not taken in half-read.
TEST_F(McpTest, AFailedReloadKeepsTheMapAsItWas) {
  auto before = add_client();
  reload();
  // This row is readable and is stored ahead of the broken one. A reload that filled the map row
  // by row could take it in before reaching the failure, which the checks at the end rule out.
  auto since = add_client();
  auto broken = add_client();
  exec("UPDATE mcp_client SET scopes_json='{}' WHERE id=" + broken.record.id.to_string());
  EXPECT_THAT(drive(service_->reload_clients()),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
  ASSERT_TRUE(service_->authenticate(before.token));
  // The client loaded earlier must still be found under its own id, not merely let through.
  EXPECT_EQ(service_->authenticate(before.token)->id, before.record.id);
  EXPECT_FALSE(service_->authenticate(since.token));
  // The lookup by id is checked as well as the one by token, so that neither way shows a
  // half-finished reload.
  EXPECT_FALSE(service_->client(since.record.id));
}

// A client's caller carries its scopes and its accounts as a restriction even when the list
// is empty (it then admits nothing), no window, and its own approval flag.
TEST_F(McpTest, CallerForRestrictsToTheClientsAccounts) {
  auto none = add_client({Scope::kRead, Scope::kSend}, {});
  const auto first = service_->caller_for(none.record);
  EXPECT_EQ(first.kind, kernel::CallerKind::kMcp);
  EXPECT_EQ(first.client, std::optional<std::int64_t>(none.record.id.value()));
  EXPECT_THAT(first.scopes, ElementsAre(Scope::kRead, Scope::kSend));
  // A present but empty list differs from an absent one: absent would mean no restriction by
  // account. Dropping an empty list on the way would widen the caller from no account to no limit.
  ASSERT_TRUE(first.accounts.has_value());
  EXPECT_THAT(*first.accounts, IsEmpty());
  EXPECT_FALSE(first.window.has_value());
  // A second caller is built from the same record to show that the flag belongs to the caller and
  // not to the client; a shared one would carry an approval used in one call over to another.
  const auto second = service_->caller_for(none.record);
  EXPECT_NE(first.approval_consumed, second.approval_consumed);
}

TEST_F(McpTest, DroppingSessionsEndsOnlyThatClients) {
  auto a = add_client();
  auto b = add_client();
  kernel::CancelToken shutdown;
  // Two sessions for one client and one for another, so that the drop has to end several at once
  // and still keep to its client.
  auto a1 = service_->register_session(a.record.id, shutdown);
  auto a2 = service_->register_session(a.record.id, shutdown);
  auto b1 = service_->register_session(b.record.id, shutdown);
  service_->drop_sessions(a.record.id);
  EXPECT_TRUE(a1.cancelled() && a2.cancelled());
  EXPECT_FALSE(b1.cancelled());
  // A drop ends the sessions that are open at that moment and does not bar the client: a session
  // registered afterwards starts uncancelled.
  auto a3 = service_->register_session(a.record.id, shutdown);
  EXPECT_FALSE(a3.cancelled());
  service_->drop_sessions(McpClientId(12345));  // no sessions: nothing happens
  // The two sessions still live are cancelled without a further drop, so a single shutdown token
  // is enough to end the sessions registered under it.
  shutdown.cancel();
  EXPECT_TRUE(a3.cancelled() && b1.cancelled()) << "sessions are children of the shutdown";
}

TEST_F(McpTest, SessionRecordEndsWithRevocationOrANewToken) {
  auto stored = add_client({Scope::kRead, Scope::kDraft});
  reload();
  // The session is opened for a client id together with the token hash held at that time. Both are
  // compared with the client map on later calls, so an open session does not outlive the token it
  // began with.
  Session session(service_, stored.record.id, stored.record.token_hash);
  ASSERT_THAT(session.record(), IsOk());
  auto tools = session.list_tools();
  ASSERT_THAT(tools, IsOk());
  // The count is pinned for the read and draft scopes. Adding or removing a tool that these scopes
  // can see means changing this number along with it.
  EXPECT_EQ(tools->size(), 13u);
  for (const auto& tool : *tools) {
    EXPECT_NE(tool["name"], "apply_action");
    EXPECT_NE(tool["name"], "request_send");
  }
  auto rekeyed = stored.record;
  // Same client, other hash: the id alone would still be found, so the refusal has to come from
  // comparing the hash.
  rekeyed.token_hash = tokens::hash("ovl_other");
  // replace_clients swaps the service's map directly and leaves the database rows alone, which
  // lets the test change what the session sees without a reload.
  service_->replace_clients({rekeyed});
  EXPECT_THAT(session.record(),
              ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied, "client revoked")));
  service_->replace_clients({});
  // Listing the tools makes the same check as record, so the list obtained earlier does not keep
  // working once the client is gone from the map.
  EXPECT_THAT(session.list_tools(),
              ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied, "client revoked")));
}

TEST_F(McpTest, SendOnlyClientSeesOnlyTheSendTool) {
  auto stored = add_client({Scope::kSend});
  reload();
  // The send scope does not bring reading with it: the one tool listed is the sending one.
  auto tools = Session(service_, stored.record.id, stored.record.token_hash).list_tools();
  ASSERT_THAT(tools, IsOk());
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0]["name"], "request_send");
}

TEST_F(McpTest, ErasingAnAccountCleansRowsMemoryAndSessions) {
  // The stored address has capitals, while the allowlist entry set further down is in lower case,
  // so the erase must fold the address before comparing.
  add_account(1, "Owner1@Example.com");
  add_account(2, "owner2@example.com");
  // The three clients cover the cases of the erase: the first loses one of two accounts, the
  // second loses its only one, and the third does not hold the account at all.
  auto a = add_client({Scope::kRead}, {AccountId(1), AccountId(2)});
  auto b = add_client({Scope::kRead}, {AccountId(1)});
  auto c = add_client({Scope::kRead}, {AccountId(2)});
  // The second entry covers the erased address through its domain but is not equal to it. It must
  // stay, because it also admits other addresses of that domain.
  exec(
      "UPDATE mcp_client SET send_allowlist_json='[\"owner1@example.com\",\"@example.com\"]' "
      "WHERE id=" +
      a.record.id.to_string());
  journal(a.record.id.value(), "[1]", 5);
  journal(a.record.id.value(), "[2]", 6);
  // The reload follows the direct SQL update so that the map holds the same allowlist as the row.
  // The hook changes both places, and both are checked.
  reload();
  kernel::CancelToken shutdown;
  auto sa = service_->register_session(a.record.id, shutdown);
  auto sb = service_->register_session(b.record.id, shutdown);
  auto sc = service_->register_session(c.record.id, shutdown);
  PendingSend send;
  send.approval = contract::ids::ApprovalId(contract::Uuid::v7());
  send.account = AccountId(1);
  // The waiting send names the erased account; its draft is left unset because withdrawal goes by
  // account.
  service_->broker().insert(send);

  McpErase hook(service_);
  // The hook runs inside the write job and uses that job's transaction for the rows, then brings
  // the service's own state into line.
  auto erased = write<bool>([&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(hook.erase_account(tx, AccountId(1)));
    return true;
  });
  ASSERT_THAT(erased, IsOk());
  // The first client's session ends too, although it still holds account 2: losing one account is
  // enough.
  EXPECT_TRUE(sa.cancelled() && sb.cancelled());
  EXPECT_FALSE(sc.cancelled());
  EXPECT_TRUE(service_->broker().is_withdrawn(send.approval));
  // No reload lies between the hook and this lookup, so the map has to have been changed by the
  // hook itself.
  const auto memory = service_->client(a.record.id);
  ASSERT_TRUE(memory);
  EXPECT_THAT(memory->accounts, ElementsAre(AccountId(2)));
  EXPECT_THAT(memory->send_allowlist, ElementsAre("@example.com"));
  auto rows = read<std::vector<ClientRecord>>(
      [](const store::Connection& conn) { return clients::all(conn); });
  ASSERT_THAT(rows, IsOk());
  // Row and map must agree after the erase; a difference would show up as accounts coming back or
  // vanishing at the next reload.
  EXPECT_EQ((*rows)[0].accounts, memory->accounts);
  EXPECT_EQ((*rows)[0].send_allowlist, memory->send_allowlist);
  // The client left without an account is kept with an empty list and not deleted.
  EXPECT_THAT((*rows)[1].accounts, IsEmpty());
  auto calls = db_->read([](const store::Connection& conn) {
    return conn.query_int64("SELECT count(*) FROM mcp_call");
  });
  // Two journal rows were written, one for each account, and the one that names the erased account
  // is gone.
  EXPECT_THAT(calls, IsOkAndHolds(std::optional<std::int64_t>(1)));

  // An account whose row is already gone still leaves every client; no allowlist entry goes.
  exec("DELETE FROM account WHERE id=2");
  auto gone = write<clients::ErasedAccount>([&](store::WriteTx& tx) {
    return clients::erase_account_rows_with_address(tx.conn(), AccountId(2));
  });
  ASSERT_THAT(gone, IsOk());
  // At this point the first and third clients still list account 2 and the second lists nothing,
  // which makes two changed rows.
  EXPECT_EQ(gone->clients_changed, 2u);
  // The address is read from the account's row. With the row gone there is none to report, and so
  // nothing to match the allowlists against.
  EXPECT_FALSE(gone->address.has_value());
}

// The erase hook's database step fails (a client row does not read): the error comes back
// and the service's memory, sessions and waiting sends are as they were.
TEST_F(McpTest, AFailedEraseStepLeavesMemoryAlone) {
  add_account(1, "owner1@example.com");
  auto a = add_client({Scope::kRead}, {AccountId(1)});
  auto broken = add_client();
  exec("UPDATE mcp_client SET send_allowlist_json='[\"owner1@example.com\"]' WHERE id=" +
       a.record.id.to_string());
  // The reload has to come before the next statement spoils a row; afterwards it would fail, and
  // the map would not hold the state that the checks compare with.
  reload();
  exec("UPDATE mcp_client SET scopes_json='{}' WHERE id=" + broken.record.id.to_string());
  kernel::CancelToken shutdown;
  auto session = service_->register_session(a.record.id, shutdown);
  PendingSend send;
  send.approval = contract::ids::ApprovalId(contract::Uuid::v7());
  send.account = AccountId(1);
  service_->broker().insert(send);

  // The row work comes first and the service's memory follows only on success. In the other order,
  // a failed step would leave clients in memory without an account that their rows still name.
  McpErase hook(service_);
  auto erased = write<bool>([&](store::WriteTx& tx) -> Result<bool> {
    ORVEL_TRY_VOID(hook.erase_account(tx, AccountId(1)));
    return true;
  });
  EXPECT_THAT(erased, ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
  // The session, the waiting send and the map entry are checked one by one, since each is a
  // separate piece of state that a failed erase could have touched too early.
  EXPECT_FALSE(session.cancelled());
  EXPECT_FALSE(service_->broker().is_withdrawn(send.approval));
  const auto memory = service_->client(a.record.id);
  ASSERT_TRUE(memory);
  EXPECT_THAT(memory->accounts, ElementsAre(AccountId(1)));
  EXPECT_THAT(memory->send_allowlist, ElementsAre("owner1@example.com"));
}

// A request in the broker is pending while it carries neither the handled nor the withdrawn mark.
// Marks do not remove an entry; only forget does, and inserting it again clears them.
TEST_F(McpTest, BrokerMarks) {
  SendBroker broker;
  PendingSend a;
  a.approval = contract::ids::ApprovalId(contract::Uuid::v7());
  a.draft = contract::ids::DraftId::generate();
  a.account = AccountId(1);
  // The copy is then given its own approval, account and draft, so the two requests share none of
  // the keys used for lookup below.
  PendingSend b = a;
  b.approval = contract::ids::ApprovalId(contract::Uuid::v7());
  b.account = AccountId(2);
  b.draft = contract::ids::DraftId::generate();
  broker.insert(a);
  broker.insert(b);
  broker.withdraw_account(AccountId(1));
  EXPECT_FALSE(broker.waiting_for(a.draft));
  // The withdrawn request no longer waits but is still listed for its draft, so a caller can tell
  // a withdrawn request from one that never existed.
  EXPECT_EQ(broker.entries_for(a.draft).size(), 1u);
  EXPECT_EQ(broker.pending(), std::vector<PendingSend>{b});
  broker.mark_handled(b.approval);
  EXPECT_TRUE(broker.pending().empty());
  broker.insert(a);  // the same approval again: pending once more
  EXPECT_EQ(broker.waiting_for(a.draft), a);
  broker.forget(a.approval);
  // The second forget finds nothing and must do no harm.
  broker.forget(a.approval);
  EXPECT_TRUE(broker.entries_for(a.draft).empty());
  // The one entry left is the handled request, which pending hides but all still counts.
  EXPECT_EQ(broker.all().size(), 1u);

  // Unmarking brings a handled request back; forgetting takes its marks along.
  broker.unmark_handled(b.approval);
  EXPECT_EQ(broker.waiting_for(b.draft), b);
  broker.withdraw_account(AccountId(2));
  EXPECT_TRUE(broker.is_withdrawn(b.approval));
  broker.forget(b.approval);
  // The withdrawn mark must go together with the entry; left behind, it would still be reported
  // for an approval the broker no longer holds.
  EXPECT_FALSE(broker.is_withdrawn(b.approval));
  EXPECT_TRUE(broker.all().empty());

  // Two requests of one draft: the one waiting is the pending one, whatever the other's
  // marks; a request both handled and withdrawn comes back pending when inserted anew, and an
  // insert under the same id replaces the entry.
  PendingSend c = a;
  // Only the approval is new, so this request shares draft and account with the first one.
  c.approval = contract::ids::ApprovalId(contract::Uuid::v7());
  broker.insert(a);
  broker.insert(c);
  broker.mark_handled(a.approval);
  // The first request of the draft is already handled, so the search has to go past it and return
  // the second, not stop at the first entry that matches the draft.
  EXPECT_EQ(broker.waiting_for(a.draft), c);
  broker.mark_handled(c.approval);
  EXPECT_FALSE(broker.waiting_for(a.draft));
  EXPECT_EQ(broker.entries_for(a.draft).size(), 2u);
  // Both requests are already handled, so now they carry both marks, the state the insert below
  // has to undo for one of them.
  broker.withdraw_account(AccountId(1));
  EXPECT_TRUE(broker.pending().empty());
  // The changed revision makes the new version differ from the stored one, so the equality check
  // proves that the entry was replaced and not merely unmarked.
  c.revision = 7;
  broker.insert(c);
  EXPECT_EQ(broker.pending(), std::vector<PendingSend>{c});
  EXPECT_FALSE(broker.is_withdrawn(c.approval));
  EXPECT_TRUE(broker.is_withdrawn(a.approval));
  // Still the two approvals: inserting under a known id adds no third entry, and the other request
  // keeps its withdrawn mark.
  EXPECT_EQ(broker.all().size(), 2u);
}

// ---- the client operations ------------------------------------------------------------------

json created(const json& answer) { return answer.at("client"); }
// A reading client of account 1 that may send to one domain.
json codex_client() {
  // The JSON library turns an inner list such as {"read"} into the array ["read"]. An empty list
  // has to be written as json::array(), since empty braces would not give an array.
  return {{"name", "c"},
          {"kind", "codex"},
          {"scopes", {"read"}},
          {"accountIds", {1}},
          {"sendAllowlist", {"@x.org"}}};
}

TEST_F(McpTest, CreateShowsTheTokenOnceAndListShowsLastUse) {
  add_account(1, "one@example.com");
  add_account(2, "two@example.com", "removing");
  // The input is untidy on purpose: the name and address have spaces around them, the scopes are
  // out of order with "read" twice, and account 1 is repeated. The answer must show "Desk",
  // ["read","send"], [1] and the address trimmed and in lower case.
  auto answer = call("mcpClient.create", {{"name", "  Desk  "},
                                          {"kind", "claude_desktop"},
                                          {"scopes", {"send", "read", "read"}},
                                          {"accountIds", {1, 1}},
                                          {"sendAllowlist", {" Ann@Example.com "}}});
  ASSERT_THAT(answer, IsOk());
  const std::string token = (*answer)["token"];
  EXPECT_TRUE(tokens::well_formed(token));
  EXPECT_EQ(created(*answer)["name"], "Desk");
  EXPECT_EQ(created(*answer)["scopes"], json({"read", "send"}));
  EXPECT_EQ(created(*answer)["accountIds"], json({1}));
  EXPECT_EQ(created(*answer)["sendAllowlist"], json({"ann@example.com"}));
  EXPECT_EQ(created(*answer)["lastUsedAt"], nullptr);
  EXPECT_EQ(created(*answer)["revoked"], false);
  EXPECT_EQ((*answer)["snippet"]["format"], "json");
  // The snippet can carry the token only because the plain text is still at hand when the client
  // is made; later only its digest is stored.
  EXPECT_NE((*answer)["snippet"]["text"].get<std::string>().find(token), std::string::npos);
  const auto id = created(*answer)["mcpClientId"].get<std::int64_t>();
  // Stored as its digest only; the service knows the client at once.
  auto row = read<std::optional<ClientRecord>>(
      [&](const store::Connection& conn) { return clients::get(conn, McpClientId(id)); });
  ASSERT_THAT(row, IsOk());
  EXPECT_EQ((*row)->token_hash, tokens::hash(token));
  // There is no reload before this check: the create operation itself brings the new client into
  // the service's map.
  EXPECT_TRUE(service_->authenticate(token));

  // The last use is derived from the client's journal rows. Of the times 111 and 222 the later one
  // is reported, where the fresh client above had null.
  journal(id, "[1]", 111);
  journal(id, "[1]", 222);
  auto listed = call("mcpClient.list", json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ((*listed)["clients"].size(), 1u);
  EXPECT_EQ((*listed)["clients"][0]["lastUsedAt"], 222);
  // Searching the whole answer as text finds the token under any key, not just the ones the test
  // knows about.
  EXPECT_EQ(listed->dump().find(token), std::string::npos);
  EXPECT_EQ((*listed)["clients"][0].contains("tokenHash"), false);

  // Account 2 has a row but is being removed, so it is refused with the same message as one that
  // does not exist. The other fields are acceptable, which leaves the account as the one reason to
  // refuse.
  auto removing = call("mcpClient.create", {{"name", "x"},
                                            {"kind", "codex"},
                                            {"scopes", json::array()},
                                            {"accountIds", {2}},
                                            {"sendAllowlist", json::array()}});
  EXPECT_THAT(removing, ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "unknown account")));
  auto listed_again = call("mcpClient.list", json::object());
  EXPECT_EQ((*listed_again)["clients"].size(), 1u) << "nothing created";
}

// A client registered so that it can see no account, or with send among its scopes and no
// one to send to, is made as asked; the answer holds the client, its token and its snippet,
// and nothing else (the console says what such a client cannot do).
TEST_F(McpTest, CreateAnswersOnlyTheClientTokenAndSnippetWhateverItCanReach) {
  add_account(1, "one@example.com");
  struct Case {
    const char* name;
    json scopes;
    json accounts;
    json allowlist;
  };
  // Each combination of a missing account or recipient list is paired with a complete client, so
  // that an extra key that appeared only for incomplete clients would stand out.
  const Case cases[] = {
      {"no account", {"read", "draft"}, json::array(), {"@example.com"}},
      {"no recipient", {"read", "send"}, {1}, json::array()},
      {"neither", {"read", "send"}, json::array(), json::array()},
      {"complete", {"read", "send"}, {1}, {"@example.com"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = call("mcpClient.create", {{"name", c.name},
                                            {"kind", "custom"},
                                            {"scopes", c.scopes},
                                            {"accountIds", c.accounts},
                                            {"sendAllowlist", c.allowlist}});
    ASSERT_THAT(answer, IsOk());
    EXPECT_TRUE(tokens::well_formed((*answer)["token"].get<std::string>()));
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    // The keys are sorted before comparing, so the check does not depend on the order in which the
    // JSON object yields them.
    std::ranges::sort(keys);
    EXPECT_EQ(keys, (std::vector<std::string>{"client", "snippet", "token"})) << *answer;
    EXPECT_EQ((*answer)["client"]["accountIds"], c.accounts);
    const auto id = (*answer)["client"]["mcpClientId"].get<std::int64_t>();
    // Rotation returns the same three members as creation, and must not add a notice about the
    // client's reach either.
    auto rotated = call("mcpClient.rotateToken", {{"mcpClientId", id}});
    ASSERT_THAT(rotated, IsOk());
    EXPECT_FALSE(rotated->contains("warnings")) << *rotated;
    EXPECT_EQ(rotated->size(), 3u) << *rotated;
  }
}

TEST_F(McpTest, CreateChecksInOrderAndRefusesMcpCallers) {
  // The name, the scopes and the allowlist are all wrong at once. Putting them right one after
  // another makes the next check speak up, which fixes the order: name, scopes, allowlist.
  const json base = {{"name", ""},
                     {"kind", "codex"},
                     {"scopes", {"admin"}},
                     {"accountIds", json::array()},
                     {"sendAllowlist", {"nope"}}};
  EXPECT_THAT(call("mcpClient.create", base),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "client name must be 1-80 printable characters")));
  json named = base;
  named["name"] = "ok";
  EXPECT_THAT(call("mcpClient.create", named),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "admin scope cannot be granted to an MCP client")));
  named["scopes"] = json::array();
  EXPECT_THAT(call("mcpClient.create", named),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "allowlist entry must be an address or @domain")));
  // The allowlist is still wrong here, yet the message is the schema's: an unknown key is refused
  // before the fields are looked at.
  named["extra"] = 1;
  EXPECT_THAT(call("mcpClient.create", named),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                 "input does not match the operation schema")));
  auto stored = add_client();
  // A caller built for a client is turned away even from listing, whatever its scopes, so a client
  // cannot manage the registrations.
  EXPECT_FALSE(call("mcpClient.list", json::object(), service_->caller_for(stored.record)));
  EXPECT_FALSE(call("mcpClient.create", named, kernel::Caller::ui("compose:1")));
}

// A client's creation and revocation times are the MCP service's clock's, whatever clock the
// call was dispatched with.
TEST_F(McpTest, CreationAndRevocationTimesComeFromTheServicesClock) {
  add_account(1, "one@example.com");
  // The dispatching clock stands 60,000 behind the service's. Had it been used, createdAt would be
  // kNow - 60000 instead of kNow.
  call_clock_ = std::make_shared<kernel::ManualClock>(kNow - 60'000);
  auto answer = call("mcpClient.create", codex_client());
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(created(*answer)["createdAt"], kNow);
  const auto id = created(*answer)["mcpClientId"];
  clock_->advance(5);
  ASSERT_THAT(call("mcpClient.revoke", {{"mcpClientId", id}}), IsOk());
  auto row = db_->read([&](const store::Connection& conn) {
    // The id is kept as a JSON number, whose dump is the bare digits that the SQL text needs.
    return conn.query_int64("SELECT revoked_at FROM mcp_client WHERE id=" + id.dump());
  });
  EXPECT_THAT(row, IsOkAndHolds(std::optional<std::int64_t>(kNow + 5)));
}

TEST_F(McpTest, UpdateRevokeAndRotate) {
  add_account(1, "one@example.com");
  auto answer = call("mcpClient.create", codex_client());
  ASSERT_THAT(answer, IsOk());
  const auto id = created(*answer)["mcpClientId"];
  const std::string first = (*answer)["token"];
  EXPECT_EQ((*answer)["snippet"]["format"], "toml");

  // An update that names only the client changes nothing and answers its present state; a field is
  // touched only when the input holds a set or clear for it.
  auto same = call("mcpClient.update", {{"mcpClientId", id}});
  ASSERT_THAT(same, IsOk());
  EXPECT_EQ((*same)["name"], "c");
  // A client must have a name, so clear is refused for it, while the two lists in the next call
  // may be cleared and become empty arrays.
  EXPECT_THAT(call("mcpClient.update", {{"mcpClientId", id}, {"name", {{"type", "clear"}}}}),
              ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, "these fields cannot be cleared")));
  auto changed = call("mcpClient.update", {{"mcpClientId", id},
                                           {"name", {{"type", "set"}, {"value", " d "}}},
                                           {"sendAllowlist", {{"type", "clear"}}},
                                           {"accountIds", {{"type", "clear"}}}});
  ASSERT_THAT(changed, IsOk());
  EXPECT_EQ((*changed)["name"], "d");
  EXPECT_EQ((*changed)["sendAllowlist"], json::array());
  EXPECT_EQ((*changed)["accountIds"], json::array());
  // The new name is in the service's map without a reload, trimmed as it is on creation.
  EXPECT_EQ(service_->client(McpClientId(id.get<std::int64_t>()))->name, "d");

  // Rotation: the old token stops working and open sessions end.
  kernel::CancelToken shutdown;
  auto open = service_->register_session(McpClientId(id.get<std::int64_t>()), shutdown);
  auto rotated = call("mcpClient.rotateToken", {{"mcpClientId", id}});
  ASSERT_THAT(rotated, IsOk());
  const std::string second = (*rotated)["token"];
  EXPECT_NE(first, second);
  // The new snippet is for the client's own kind and carries the new token.
  EXPECT_EQ((*rotated)["snippet"]["format"], "toml");
  EXPECT_NE((*rotated)["snippet"]["text"].get<std::string>().find(second), std::string::npos);
  EXPECT_TRUE(open.cancelled());
  EXPECT_FALSE(service_->authenticate(first));
  EXPECT_TRUE(service_->authenticate(second));

  // The requested kind decides the format: this client was created with a kind that gives toml,
  // and asking for custom gives json.
  auto snippet = call("mcpClient.configSnippet", {{"mcpClientId", id}, {"kind", "custom"}});
  ASSERT_THAT(snippet, IsOk());
  EXPECT_EQ((*snippet)["format"], "json");
  // The service holds only the token's digest and cannot show the token again, so a later snippet
  // carries a placeholder to be filled in.
  EXPECT_NE((*snippet)["text"].get<std::string>().find(config::kTokenPlaceholder),
            std::string::npos);
  EXPECT_EQ(snippet->dump().find(second), std::string::npos);

  // The earlier session was ended by the rotation, so a new one is needed to see that revoking
  // ends sessions too.
  auto again = service_->register_session(McpClientId(id.get<std::int64_t>()), shutdown);
  auto revoked = call("mcpClient.revoke", {{"mcpClientId", id}});
  ASSERT_THAT(revoked, IsOk());
  EXPECT_EQ((*revoked)["revoked"], true);
  EXPECT_TRUE(again.cancelled());
  EXPECT_FALSE(service_->authenticate(second));
  // The clock is moved so that a second write would be visible: the row would then hold kNow +
  // 1000 instead of kNow.
  clock_->advance(1000);
  // Revoking twice is accepted, so a repeated request does no harm and needs no check beforehand.
  EXPECT_THAT(call("mcpClient.revoke", {{"mcpClientId", id}}), IsOk());
  auto row = db_->read([&](const store::Connection& conn) {
    return conn.query_int64("SELECT revoked_at FROM mcp_client WHERE id=" + id.dump());
  });
  EXPECT_THAT(row, IsOkAndHolds(std::optional<std::int64_t>(kNow))) << "the first time stays";

  const auto stored_hash = [&] {
    return db_->read([&](const store::Connection& conn) {
      return conn.query_text("SELECT hex(token_hash) FROM mcp_client WHERE id=" + id.dump());
    });
  };
  // The digest is taken after the revocation and compared again after the refused calls. The error
  // alone would not show whether a new hash had been written before the refusal.
  const auto hash_before = stored_hash();
  ASSERT_THAT(hash_before, IsOk());
  for (const char* op : {"mcpClient.update", "mcpClient.rotateToken"}) {
    EXPECT_THAT(call(op, {{"mcpClientId", id}}),
                ErrorIs(ApiErrorIs(ErrorCode::kConflict, "client revoked")))
        << op;
  }
  // The row's state is judged before the accounts it would be given.
  EXPECT_THAT(call("mcpClient.update",
                   {{"mcpClientId", id}, {"accountIds", {{"type", "set"}, {"value", {9}}}}}),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "client revoked")));
  EXPECT_THAT(stored_hash(), IsOkAndHolds(*hash_before)) << "a refused rotation keeps the hash";
  EXPECT_THAT(call("mcpClient.configSnippet", {{"mcpClientId", id}, {"kind", "codex"}}),
              ErrorIs(ApiErrorIs(ErrorCode::kConflict, "client revoked")));
  EXPECT_THAT(call("mcpClient.revoke", {{"mcpClientId", 777}}),
              ErrorIs(ApiErrorIs(ErrorCode::kNotFound, "client not found")));
}

// A revocation or rotation that is stored but cannot be taken into the client map (another
// client's row does not read) fails, and its client leaves the map: the old token never stays
// in force, and the open sessions end. The next reload that succeeds brings the client back.
TEST_F(McpTest, AChangeTheMapCannotTakeInLeavesNoOldTokenInForce) {
  add_account(1, "one@example.com");
  for (const char* op : {"mcpClient.rotateToken", "mcpClient.revoke"}) {
    auto answer = call("mcpClient.create", codex_client());
    ASSERT_THAT(answer, IsOk());
    const auto id = created(*answer)["mcpClientId"];
    const McpClientId client(id.get<std::int64_t>());
    const std::string token = (*answer)["token"];
    // The other client is added and spoiled only after the create call, which has to take its own
    // client into the map and needs readable rows for that.
    auto other = add_client();
    exec("UPDATE mcp_client SET accounts_json='[\"x\"]' WHERE id=" + other.record.id.to_string());
    kernel::CancelToken shutdown;
    auto open = service_->register_session(client, shutdown);
    // The change itself is stored; the error comes from reading all clients back afterwards. A
    // caller that sees it cannot conclude that nothing happened.
    EXPECT_THAT(call(op, {{"mcpClientId", id}}),
                ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")))
        << op;
    EXPECT_FALSE(service_->authenticate(token)) << op;
    EXPECT_TRUE(open.cancelled()) << op;
    // Removing the unreadable row lets the reload succeed, and also gives the next pass of the
    // loop a table it can read.
    exec("DELETE FROM mcp_client WHERE id=" + other.record.id.to_string());
    reload();
    // This holds after the revoke as well: a revoked client is back in the map and can be looked
    // up by id, although its token is not accepted.
    EXPECT_TRUE(service_->client(client)) << op;
  }
}

// A refused update changes nothing: the checks of the input come before the row's, and a
// refusal inside the write job leaves the other fields of the same update unwritten.
TEST_F(McpTest, RefusedUpdatesWriteNothing) {
  add_account(1, "one@example.com");
  add_account(2, "two@example.com", "removing");
  auto answer = call("mcpClient.create", codex_client());
  ASSERT_THAT(answer, IsOk());
  const auto id = created(*answer)["mcpClientId"];
  // The valid rename travels with several bad inputs, so a partial write would show up as the name
  // "renamed" in the checks after the loop.
  const json rename = {{"type", "set"}, {"value", "renamed"}};
  struct Case {
    const char* what;
    json input;
    ErrorCode code;
    const char* message;
  };
  // Where an entry has two things wrong, the expected message tells which check runs first: clear,
  // then the fields of the input with the allowlist ahead of the accounts, then the row, then
  // whether the accounts exist. In the removed-account case, account 1 is fine and account 2 is
  // not, and the whole update is refused.
  const Case cases[] = {
      {"missing row",
       {{"mcpClientId", 777}, {"name", rename}},
       ErrorCode::kNotFound,
       "client not found"},
      {"bad name before a missing row",
       {{"mcpClientId", 777}, {"name", {{"type", "set"}, {"value", " "}}}},
       ErrorCode::kValidationFailed,
       "client name must be 1-80 printable characters"},
      {"clear before any other check",
       {{"mcpClientId", 777},
        {"name", {{"type", "set"}, {"value", ""}}},
        {"scopes", {{"type", "clear"}}}},
       ErrorCode::kValidationFailed,
       "these fields cannot be cleared"},
      {"name before scopes",
       {{"mcpClientId", id},
        {"name", {{"type", "set"}, {"value", "a\tb"}}},
        {"scopes", {{"type", "set"}, {"value", {"admin"}}}}},
       ErrorCode::kValidationFailed,
       "client name must be 1-80 printable characters"},
      {"allowlist before accounts",
       {{"mcpClientId", id},
        {"sendAllowlist", {{"type", "set"}, {"value", {"nope"}}}},
        {"accountIds", {{"type", "set"}, {"value", std::vector<int>(65, 1)}}}},
       ErrorCode::kValidationFailed,
       "allowlist entry must be an address or @domain"},
      {"an account being removed",
       {{"mcpClientId", id},
        {"name", rename},
        {"sendAllowlist", {{"type", "clear"}}},
        {"accountIds", {{"type", "set"}, {"value", {1, 2}}}}},
       ErrorCode::kValidationFailed,
       "unknown account"},
      {"an account that never was",
       {{"mcpClientId", id}, {"name", rename}, {"accountIds", {{"type", "set"}, {"value", {9}}}}},
       ErrorCode::kValidationFailed,
       "unknown account"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(call("mcpClient.update", c.input), ErrorIs(ApiErrorIs(c.code, c.message)))
        << c.what;
  }
  // The stored state is read once after the whole table: name "c", account 1 and the domain entry
  // are what creation wrote. The last check asks the service's map too, so neither side may have
  // taken in part of a refusal.
  auto listed = call("mcpClient.list", json::object());
  ASSERT_THAT(listed, IsOk());
  ASSERT_EQ((*listed)["clients"].size(), 1u);
  EXPECT_EQ((*listed)["clients"][0]["name"], "c");
  EXPECT_EQ((*listed)["clients"][0]["accountIds"], json({1}));
  EXPECT_EQ((*listed)["clients"][0]["sendAllowlist"], json({"@x.org"}));
  EXPECT_EQ(service_->client(McpClientId(id.get<std::int64_t>()))->name, "c");
}

TEST_F(McpTest, WriteConfigTakesOnlyTheClientsOwnToken) {
  ::unsetenv("XDG_CONFIG_HOME");
  auto answer = call("mcpClient.create", {{"name", "c"},
                                          {"kind", "claude_code"},
                                          {"scopes", {"read"}},
                                          {"accountIds", json::array()},
                                          {"sendAllowlist", json::array()}});
  ASSERT_THAT(answer, IsOk());
  const auto id = created(*answer)["mcpClientId"];
  const std::string token = (*answer)["token"];
  // This token is genuine but belongs to another client, so a check that only asked whether the
  // token is valid would let it through.
  auto other = add_client();
  std::string upper = token;
  // The cast to unsigned char is needed because std::toupper has undefined behaviour for negative
  // values other than EOF, which a signed char can hold.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The truncated token and the upper-case one show that the comparison takes the whole text and
  // respects letter case.
  for (const std::string& wrong : {other.token, token.substr(0, 46), upper}) {
    EXPECT_THAT(
        call("mcpClient.writeConfig",
             {{"mcpClientId", id}, {"kind", "claude_code"}, {"token", wrong}}),
        ErrorIs(ApiErrorIs(ErrorCode::kPermissionDenied, "token does not belong to this client")));
  }
  // The client is judged before the token: a missing or revoked client whatever the token.
  auto revoked = add_client({Scope::kRead}, {AccountId(1)}, true);
  const std::pair<std::int64_t, ApiError> client_first[] = {
      {777, ApiError(ErrorCode::kNotFound, "client not found")},
      {revoked.record.id.value(), ApiError(ErrorCode::kConflict, "client revoked")},
  };
  for (const auto& [client, error] : client_first) {
    // The second value is the revoked client's own token, so even the right token gets the answer
    // about the client's state and not one about the token.
    for (const std::string& given : {std::string("x"), revoked.token}) {
      EXPECT_THAT(call("mcpClient.writeConfig",
                       {{"mcpClientId", client}, {"kind", "claude_code"}, {"token", given}}),
                  ErrorIs(ApiErrorIs(error.code, error.message)))
          << client;
    }
  }
  auto written = call("mcpClient.writeConfig",
                      {{"mcpClientId", id}, {"kind", "claude_code"}, {"token", token}});
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ((*written)["written"], true);
  const std::string path = (*written)["path"];
  // The path lies in the home directory below the test's temporary directory, so the test writes
  // no configuration of the user who runs it.
  EXPECT_EQ(path, (dir_.path() / "home" / ".claude.json").string());
  std::ifstream in(path);
  const json file = json::parse(in);
  // The file is parsed again instead of trusting the answer, which says only that something was
  // written and where.
  EXPECT_EQ(file["mcpServers"]["orvel-dev"]["env"]["ORVEL_MCP_TOKEN"], token);
  EXPECT_EQ(file["mcpServers"]["orvel-dev"]["type"], "stdio");
  // The kind in the request is what counts: the client was created with another kind and the token
  // is right, yet custom has no file to write to.
  EXPECT_THAT(
      call("mcpClient.writeConfig", {{"mcpClientId", id}, {"kind", "custom"}, {"token", token}}),
      ErrorIs(ApiErrorIs(ErrorCode::kUnsupported, "custom clients have no known config file")));
}

}  // namespace
}  // namespace orvel::mcp::testing

namespace orvel::mcp::testing {
namespace {

// The decision handler's refusals, in their order: an unknown request, a changed payload,
// a missing drafts service.
TEST_F(McpTest, DecisionsOnRequestsThatNoLongerStandAreRefusedInOrder) {
  PendingSend waiting;
  waiting.approval = contract::ids::ApprovalId(contract::Uuid::v7());
  waiting.draft = contract::ids::DraftId::generate();
  waiting.account = AccountId(1);
  // The digest is filled with 7 so that changing one byte to 8 further down makes a payload that
  // differs in a single place.
  waiting.payload_digest.fill(7);
  service_->broker().insert(waiting);
  // The two null arguments leave the handler without its other services, so an approval that
  // passes the earlier checks ends at the missing drafts service.
  const auto handler = request_send::on_decision(service_, nullptr, nullptr);
  struct Case {
    const char* name;
    bool known;
    bool same_payload;
    kernel::ApprovalDecision decision;
    std::optional<std::pair<ErrorCode, std::string>> error;
  };
  const auto reject = kernel::ApprovalDecision::kReject;
  const auto approve = kernel::ApprovalDecision::kApprove;
  // Rejecting an unknown request succeeds, as there is nothing left to stop, while approving it is
  // a conflict because nothing can be sent. A changed payload is refused even for a rejection, so
  // the digest is checked before the decision is acted on.
  const std::vector<Case> cases = {
      {"unknown, rejected", false, true, reject, std::nullopt},
      {"unknown, approved", false, true, approve,
       std::pair{ErrorCode::kConflict, std::string("this send request is no longer available")}},
      {"another payload, rejected", true, false, reject,
       std::pair{ErrorCode::kConflict, std::string("approval binds a different payload")}},
      {"no drafts service", true, true, approve,
       std::pair{ErrorCode::kInternal, std::string("drafts not wired")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ApprovalDecided decided;
    decided.approval_id =
        c.known ? waiting.approval : contract::ids::ApprovalId(contract::Uuid::v7());
    decided.decision = c.decision;
    decided.payload_hash = waiting.payload_digest;
    if (!c.same_payload) decided.payload_hash[0] = 8;
    // The write job can return only a store error, so the handler's own error is carried out
    // through this variable. The job itself returns success, and the assertion after it covers the
    // database alone.
    std::optional<ApiError> failed;
    auto done = db_->write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      if (auto r = handler(tx, decided); !r) failed = r.error();
      return {};
    });
    ASSERT_TRUE(done.has_value());
    if (c.error) {
      ASSERT_TRUE(failed.has_value());
      EXPECT_EQ(failed->code, c.error->first);
      EXPECT_EQ(failed->message, c.error->second);
      EXPECT_FALSE(failed->retryable);
    } else {
      // The message is read only when the expectation fails, which is when there is an error to
      // read it from; on success the empty optional is not dereferenced.
      EXPECT_FALSE(failed.has_value()) << failed->message;
    }
  }
}

// Without an approval host nothing can be restored; the start goes on, and says so once.
TEST_F(McpTest, RestoringSendRequestsWithoutAnApprovalHostWarnsAndSucceeds) {
  // The context is given the clock and the service but no approval host, which is the condition
  // under test.
  auto ctx = kernel::Ctx::builder().clock(clock_).provide<McpService>(service_).build();
  orvel::testing::LogCapture logs;
  EXPECT_THAT(drive(request_send::rebuild_pending(service_, ctx)), IsOk());
  EXPECT_TRUE(service_->broker().pending().empty());
  // Exactly one record is expected, so a warning repeated or joined by another would fail the test
  // as well as a missing one.
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::kWarn);
  EXPECT_EQ(logs.records()[0].target, "orvel_mcp::request_send");
  EXPECT_EQ(logs.records()[0].message, "approval host missing: mcp send requests not restored");
  EXPECT_TRUE(logs.records()[0].fields.empty());
}

// Forgetting an account takes every occurrence of it from a client's accounts and only the
// allowlist entries equal to its address byte for byte; the other clients' sessions stay.
// A session registered under a shutdown that already fired is ended at once.
TEST_F(McpTest, ForgettingAnAccountMatchesItsAddressExactly) {
  // Account 1 is listed twice, so removing only the first match would leave the client still
  // holding it.
  auto a = add_client({Scope::kRead}, {AccountId(1), AccountId(2), AccountId(1)});
  auto b = add_client({Scope::kRead}, {AccountId(2)});
  auto listed = a.record;
  // The address appears twice in its exact form, once with a capital letter and once as a domain
  // entry. Only the two exact ones may go.
  listed.send_allowlist = {"Owner1@example.com", "owner1@example.com", "owner1@example.com",
                           "@example.com"};
  // The edited record is put into the map only; its row in the database still has the allowlist it
  // was created with.
  service_->replace_clients({listed, b.record});
  kernel::CancelToken fired;
  fired.cancel();
  EXPECT_TRUE(service_->register_session(a.record.id, fired).cancelled());
  kernel::CancelToken live;
  auto kept = service_->register_session(b.record.id, live);
  // The service does not fold the address itself. Its caller has to pass the lower-case form, as
  // the database step of an erase returns it.
  service_->forget_account(AccountId(1), std::string("owner1@example.com"));
  const auto memory = service_->client(a.record.id);
  ASSERT_TRUE(memory);
  EXPECT_THAT(memory->accounts, ElementsAre(AccountId(2)));
  // The entries that remain keep their order, and the one with the capital letter stays because it
  // differs in one byte.
  EXPECT_THAT(memory->send_allowlist, ElementsAre("Owner1@example.com", "@example.com"));
  EXPECT_FALSE(kept.cancelled());
}

TEST(McpErrorJson, OneErrorMemberWithItsFourKeysInOrder) {
  struct Case {
    ApiError error;
    const char* want;
  };
  // The expected texts have their keys in ascending order, and details appears as null when there
  // are none, so a client can rely on the four keys being present. The wait of
  // 18446744073709551615 is the largest unsigned 64-bit value; passing it through a double or a
  // signed integer would change its digits.
  const Case cases[] = {
      {ApiError(ErrorCode::kNotFound, "no such thing"),
       R"({"error":{"code":"NOT_FOUND","details":null,"message":"no such thing","retryable":false}})"},
      {ApiError(ErrorCode::kRateLimited, "slow down", true),
       R"({"error":{"code":"RATE_LIMITED","details":null,"message":"slow down","retryable":true}})"},
      // Details in their JSON form, inner keys ascending too, the whole 64-bit wait kept.
      {ApiError(ErrorCode::kRateLimited, "slow down", true)
           .with_details(contract::error::details::RetryAfter{18446744073709551615ULL}),
       R"({"error":{"code":"RATE_LIMITED","details":{"ms":18446744073709551615,"type":"retryAfter"},)"
       R"("message":"slow down","retryable":true}})"},
  };
  // The comparison is on the dumped text and not on parsed JSON, since parsing would hide a change
  // in key order.
  for (const auto& c : cases) EXPECT_EQ(error_json(c.error).dump(), c.want);
}

}  // namespace
}  // namespace orvel::mcp::testing
