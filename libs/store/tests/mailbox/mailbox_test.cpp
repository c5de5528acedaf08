// The mailbox writes on the real schema, each inside one write job: what each leaves in the
// rows, the label a still-named row keeps (hidden), and the rows other tables guard.
#include "orvel/store/mailbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "../mail_fixture.h"
#include "orvel/base/expected.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/expected.h"

namespace orvel::store {
namespace {

using orvel::testing::IsOk;
using testing::MailDb;

// Runs `f(conn)` in one write job and answers what it answered.
template <class F>
auto in_write(MailDb& mail, F&& f) {
  using R = std::invoke_result_t<F&, const Connection&>;
  // Carries f's answer out of the job, since the callback given to write() answers only void or a
  // StoreError. The optional also spares R from needing a default constructor.
  std::optional<R> out;
  // The callback succeeds whatever f answers, so an error from f reaches the test as a value in
  // `out` rather than as a failed job. The check on `done` covers the write job itself, and each
  // caller checks f's own answer.
  auto done = mail.db().write([&](WriteTx& tx) -> std::expected<void, StoreError> {
    out.emplace(f(tx.conn()));
    return {};
  });
  // An EXPECT, because the fatal ASSERT macros return without a value and so compile only in
  // functions returning void.
  EXPECT_THAT(done, IsOk());
  return std::move(*out);
}

// The rows `sql` gives, each row's columns joined with "|".
std::vector<std::string> rows(MailDb& mail, const std::string& sql) {
  // Rows are read through mail.read(), outside any write job, so a test that checks with this sees
  // what the finished jobs left.
  return mail.read([&](const Connection& c) -> std::vector<std::string> {
    std::vector<std::string> out;
    auto st = c.prepare(sql);
    // A statement that does not prepare is reported with its text. The loop tests `st` again, so
    // the helper then answers an empty list instead of using a missing statement.
    EXPECT_TRUE(st.has_value()) << sql;
    while (st && st->step().value_or(false)) {
      std::string row;
      for (int i = 0; i < st->column_count(); ++i) {
        if (i > 0) row += '|';
        // NULL prints as the word NULL and an empty text as nothing, so "a", NULL and '' give
        // "a|NULL|". A stored text 'NULL' would print the same as a real one, so queries that must
        // tell types apart use typeof() or quote().
        row += st->is_null(i) ? "NULL" : st->column_text(i);
      }
      out.push_back(row);
    }
    return out;
  });
}

// Three puts that must all end on one row: the first two carry id 0 and are matched by the remote
// id, the third carries the row's id and may therefore change the remote id itself.
TEST(MailboxLabels, PutInsertsOnceByRemoteIdAndUpdatesById) {
  MailDb mail;
  // Id 0 stands for a label whose row id the caller does not know. Label_9 is new, so the first
  // put inserts, and the second, still with id 0, must find that row and answer its id.
  mailbox::Label label{0, 1, "Label_9", "Travel", "user", "#ff0000", false};
  auto first = in_write(mail, [&](const Connection& c) { return mailbox::put_label(c, label); });
  ASSERT_THAT(first, IsOk());
  label.name = "Trips";
  label.color = std::nullopt;
  auto again = in_write(mail, [&](const Connection& c) { return mailbox::put_label(c, label); });
  EXPECT_EQ(again.value_or(0), *first);
  // From here the row is named by id. With id 0, the new remote id Label_10 would match nothing
  // and make a second row.
  label.id = *first;
  label.remote_id = "Label_10";
  label.hidden = true;
  auto renamed = in_write(mail, [&](const Connection& c) { return mailbox::put_label(c, label); });
  EXPECT_EQ(renamed.value_or(0), *first);
  // One element proves that no put added a second row. Label 7 is left out because the fixture
  // brings it along as a user label of its own. The color reads NULL, so a put clears a column
  // whose value is now absent instead of keeping #ff0000.
  EXPECT_THAT(rows(mail,
                   "SELECT remote_id, name, color, hidden FROM label WHERE account_id = 1 "
                   "AND role = 'user' AND id <> 7"),
              ::testing::ElementsAre("Label_10|Trips|NULL|1"));
}

// Both labels sit on message 1, but only label 7 is also named by an intent. That one difference
// decides between hiding the row and removing it.
TEST(MailboxLabels, DeleteHidesALabelAnIntentStillNamesAndRemovesAFreeOne) {
  MailDb mail;
  mail.conversation(10);
  mail.message({.id = 1,
                .conversation = 10,
                .labels = {testing::kInbox, testing::kUserLabel, testing::kStarred}});
  // This pending intent names label 7 (kUserLabel). Nothing names label 3 (kStarred) except the
  // message's own label row, which does not keep a label alive.
  mail.run(
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES (1, 7, 0, 'a1', 1, 'pending', 0)");
  // Each delete runs in its own write job and must succeed in both cases: hiding a label instead
  // of removing it is not an error to the caller.
  for (std::int64_t id : {testing::kUserLabel, testing::kStarred}) {
    EXPECT_THAT(in_write(mail, [&](const Connection& c) { return mailbox::delete_label(c, id); }),
                IsOk())
        << id;
  }
  // Label 3 is gone and label 7 remains with hidden = 1.
  EXPECT_THAT(rows(mail, "SELECT id, hidden FROM label WHERE id IN (3, 7)"),
              ::testing::ElementsAre("7|1"));
  // The removed label takes its message row with it, while the hidden one stays on the message. Of
  // 1, 3 and 7, only 3 disappears; the inbox label was never touched.
  EXPECT_THAT(rows(mail, "SELECT label_id FROM message_label WHERE message_id = 1 ORDER BY 1"),
              ::testing::ElementsAre("1", "7"));
}

// The lists hold the awkward inputs on purpose: a label to remove that the message lacks, a label
// to add that it already has, and one to add that is given twice. None of them may fail the call
// or leave a duplicate row.
TEST(MailboxLabels, ChangeRemovesThenAddsEachLabelOnce) {
  MailDb mail;
  mail.conversation(10);
  mail.message({.id = 1, .conversation = 10, .labels = {testing::kInbox, testing::kUnread}});
  // Unread is on the message and goes. Trash is not, so removing it must simply change nothing.
  const std::vector<std::int64_t> removed = {testing::kUnread, testing::kTrash};
  // Inbox is already there and starred comes twice. Starting from inbox and unread, the result is
  // inbox and starred, ids 1 and 3, each once.
  const std::vector<std::int64_t> added = {testing::kStarred, testing::kInbox, testing::kStarred};
  EXPECT_THAT(in_write(mail,
                       [&](const Connection& c) {
                         return mailbox::change_message_labels(c, 1, removed, added);
                       }),
              IsOk());
  EXPECT_THAT(rows(mail, "SELECT label_id FROM message_label WHERE message_id = 1 ORDER BY 1"),
              ::testing::ElementsAre("1", "3"));
}

// The common starting message of the tests below. It belongs to conversation 10 of account 1,
// which a test creates before inserting it. Several optional fields, such as the snippet,
// language, body hash and sender, stay unset so that the update cases can go from NULL to a value
// as well as from a value to NULL.
mailbox::Message full_message() {
  mailbox::Message m;
  m.account_id = 1;
  m.conversation_id = 10;
  m.remote_id = "r1";
  m.rfc_message_id = "<a@example.com>";
  m.refs_json = R"(["<z@example.com>"])";
  m.from_name = "Ann";
  m.sent_at = 5;
  m.internal_at = 6;
  m.subject = "Hello";
  m.size = 1200;
  m.has_attachments = true;
  m.body_state = "metadata";
  m.labels_history_id = "77";
  m.labels_stale = true;
  m.send_id = "s1";
  return m;
}

// Inserts row 40, then updates it with a message whose account and remote id differ too. Those two
// must be ignored while the other changes are stored.
TEST(MailboxMessages, InsertWritesEveryColumnAndUpdateKeepsAccountAndRemoteId) {
  MailDb mail;
  mail.conversation(10);
  mail.conversation(11);
  auto m = full_message();
  ASSERT_THAT(
      in_write(mail, [&](const Connection& c) { return mailbox::insert_message(c, 40, m); }),
      IsOk());
  // Used before and after the update, so the two expected rows can be compared column by column.
  const std::string columns =
      "SELECT account_id, conversation_id, remote_id, rfc_message_id, refs_json, from_name, "
      "sent_at, internal_at, subject, size, has_attachments, body_state, labels_history_id, "
      "labels_stale, send_id, deleted_at FROM message WHERE id = 40";
  EXPECT_THAT(rows(mail, columns),
              ::testing::ElementsAre("1|10|r1|<a@example.com>|[\"<z@example.com>\"]|Ann|5|6|Hello|"
                                     "1200|1|metadata|77|1|s1|NULL"));
  // These two values must not reach the row: after the update it still begins with account 1 and
  // keeps remote id r1. The assignments that follow must all be stored.
  m.account_id = 2;
  m.remote_id = "other";
  m.conversation_id = 11;
  m.body_state = "raw";
  m.labels_stale = false;
  m.deleted_at = 9;
  ASSERT_THAT(
      in_write(mail, [&](const Connection& c) { return mailbox::update_message(c, 40, m); }),
      IsOk());
  EXPECT_THAT(rows(mail, columns),
              ::testing::ElementsAre("1|11|r1|<a@example.com>|[\"<z@example.com>\"]|Ann|5|6|Hello|"
                                     "1200|1|raw|77|0|s1|9"));
}

// Every column an update may write, typed (quote() tells NULL, '' and 0 apart).
constexpr const char* kUpdatedColumnsSql =
    "SELECT quote(conversation_id), quote(rfc_message_id), quote(in_reply_to), "
    "quote(refs_json), quote(logical_id), quote(from_participant), quote(from_name), "
    "quote(sent_at), quote(internal_at), quote(subject), quote(snippet), quote(size), "
    "quote(has_attachments), quote(is_outgoing), quote(list_id), quote(list_unsubscribe), "
    "quote(list_unsubscribe_post), quote(auto_submitted), quote(precedence), quote(auth_json), "
    "quote(dkim_domain), quote(lang), quote(body_state), quote(labels_history_id), "
    "quote(deleted_at), quote(deleted_history_id), quote(labels_stale), quote(body_hash), "
    "quote(send_id) FROM message WHERE id = ";

// An update writes only what changed, so each case changes little of the stored row: after
// it, row 40 (updated) must hold what a fresh insert of the same values holds (row 41),
// whichever columns changed, the first, the last, none, to or from NULL or the empty text.
TEST(MailboxMessages, UpdateStoresWhatAnInsertOfTheSameValuesStores) {
  // Each entry changes the message after it was inserted and before it is updated. The name goes
  // into the trace, so a failure tells which combination of changed columns broke.
  const std::vector<std::pair<const char*, std::function<void(mailbox::Message&)>>> cases = {
      {"nothing", [](mailbox::Message&) {}},
      {"first column only", [](mailbox::Message& m) { m.conversation_id = 11; }},
      {"last column only", [](mailbox::Message& m) { m.send_id = "s2"; }},
      {"last column to NULL", [](mailbox::Message& m) { m.send_id.reset(); }},
      {"text to NULL and NULL to text",
       [](mailbox::Message& m) {
         // One column goes to NULL and another comes from NULL in the same update, so a value
         // bound to the wrong column would show in either of them.
         m.subject.reset();
         m.lang = "de";
       }},
      {"NULL to the empty text", [](mailbox::Message& m) { m.snippet = ""; }},
      {"integers and flags",
       [](mailbox::Message& m) {
         // Size goes from 1200 to NULL but sent_at from 5 to 0. Zero and false are real values
         // here and must be stored as 0, which quote() shows apart from NULL.
         m.size.reset();
         m.sent_at = 0;
         m.has_attachments = false;
         m.is_outgoing = true;
         m.deleted_at = 3;
       }},
      {"a stub becoming a message",
       [](mailbox::Message& m) {
         // Several columns change together, among them the sender, which points at the participant
         // 7 made for each case.
         m.body_state = "raw";
         m.from_participant = 7;
         m.refs_json = "[]";
         m.body_hash = "h";
       }},
  };
  // Every case gets a database of its own, so rows 40 and 41 are free each time and no change
  // carries over into the next case.
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    MailDb mail;
    mail.conversation(10);
    mail.conversation(11);
    // Needed by the case that sets from_participant to 7; the other cases leave it unused.
    mail.participant(7, "ann@example.com");
    auto m = full_message();
    ASSERT_THAT(
        in_write(mail, [&](const Connection& c) { return mailbox::insert_message(c, 40, m); }),
        IsOk());
    change(m);
    ASSERT_THAT(
        in_write(mail, [&](const Connection& c) { return mailbox::update_message(c, 40, m); }),
        IsOk());
    // Row 40 is read before row 41 exists, so what is compared is the result of the update alone.
    auto updated = rows(mail, std::string(kUpdatedColumnsSql) + "40");
    ASSERT_THAT(in_write(mail,
                         [&](const Connection& c) {
                           auto copy = m;
                           // Row 40 already holds r1 in this account. The remote id is not among
                           // the compared columns, so a different one does not disturb the
                           // comparison.
                           copy.remote_id = "r2";
                           return mailbox::insert_message(c, 41, copy);
                         }),
                IsOk());
    // Must be fatal: the next check indexes updated[0], which does not exist if the query gave no
    // row.
    ASSERT_THAT(updated, ::testing::SizeIs(1));
    EXPECT_THAT(rows(mail, std::string(kUpdatedColumnsSql) + "41"),
                ::testing::ElementsAre(updated[0]));
    // The comparison above leaves out the account and the remote id, as an update does not write
    // them. They are checked here against the values first inserted.
    EXPECT_THAT(rows(mail, "SELECT account_id, remote_id FROM message WHERE id = 40"),
                ::testing::ElementsAre("1|r1"));
  }
}

// The archive rows of a message go when a write names its sender, changed or not, and the
// per-state message tally follows the state: both are kept by triggers on the update.
TEST(MailboxMessages, UpdateKeepsTheArchiveAndTallyTriggersFiring) {
  // Two updates in turn: the first repeats the stored message unchanged and must still clear the
  // archives, the second changes only the body state and must move the tally.
  MailDb mail;
  mail.conversation(10);
  mail.participant(7, "ann@example.com");
  auto m = full_message();
  m.from_participant = 7;
  ASSERT_THAT(
      in_write(mail, [&](const Connection& c) { return mailbox::insert_message(c, 40, m); }),
      IsOk());
  // One row in each archive, both for remote id r1 of account 1 and both with participant 7 as the
  // sender: in participant_id for the received row, in from_participant for the sent one.
  mail.run(
      "INSERT INTO received_archive(account_id, remote_id, participant_id, sent_at, "
      "internal_at) VALUES (1, 'r1', 7, 1, 1); INSERT INTO sent_archive(account_id, remote_id, "
      "participant_id, role, from_participant, sent_at, internal_at, archived_at) VALUES (1, "
      "'r1', 8, 'to', 7, 1, 1, 1)");
  // Here m is exactly what was inserted. An update that skipped its statement when no value
  // differs, or left the sender out of it, would fire no trigger and leave both archive rows.
  ASSERT_THAT(
      in_write(mail, [&](const Connection& c) { return mailbox::update_message(c, 40, m); }),
      IsOk());
  // The sum starts at 2, so 0 means that both tables were emptied, not just one.
  EXPECT_THAT(rows(mail,
                   "SELECT (SELECT count(*) FROM received_archive) + (SELECT count(*) "
                   "FROM sent_archive)"),
              ::testing::ElementsAre("0"));
  // The message moves from metadata to raw, so one tally must fall from 1 to 0 as the other rises
  // from 0 to 1.
  m.body_state = "raw";
  ASSERT_THAT(
      in_write(mail, [&](const Connection& c) { return mailbox::update_message(c, 40, m); }),
      IsOk());
  // The condition n > 0 hides a state whose tally has dropped to zero, so the check holds whether
  // or not such a row is kept. A tally that failed to fall would show up as a second element,
  // metadata|1.
  EXPECT_THAT(rows(mail, "SELECT body_state, n FROM message_count WHERE account_id = 1 AND n > 0"),
              ::testing::ElementsAre("raw|1"));
}

// Messages 1 and 2 share the first logical message and message 3 alone has the second. Deleting 1
// and 3 leaves the first still named by message 2 and the second named by nobody.
TEST(MailboxMessages, DeletedMessagesLeaveTheAnchorAndOnlyUnnamedLogicalMessages) {
  MailDb mail;
  mail.conversation(10);
  std::vector<std::int64_t> logical;
  for (const char* rfc : {"a@x", "b@x"}) {
    auto id = in_write(mail, [&](const Connection& c) {
      return mailbox::put_logical(c, {0, rfc, std::nullopt, 1, std::nullopt, "hash", "k"});
    });
    ASSERT_THAT(id, IsOk());
    logical.push_back(*id);
  }
  mail.message({.id = 1, .conversation = 10});
  mail.message({.id = 2, .conversation = 10});
  mail.run("UPDATE message SET logical_id = " + std::to_string(logical[0]) + " WHERE id IN (1, 2)");
  mail.message({.id = 3, .conversation = 10});
  mail.run("UPDATE message SET logical_id = " + std::to_string(logical[1]) + " WHERE id = 3");
  EXPECT_THAT(in_write(mail,
                       [&](const Connection& c) -> std::expected<void, StoreError> {
                         // The ids come as a JSON array. This step has to be first: it frees id 3
                         // for the anchor and takes away the references that decide which logical
                         // messages are unused.
                         ORVEL_TRY_VOID(mailbox::delete_messages(c, "[1, 3]"));
                         // Takes the id 3 that was just freed. The anchor is a row in the message
                         // table itself, a stub with its own remote id and deleted_at 99, and it
                         // names no logical message.
                         ORVEL_TRY_VOID(mailbox::insert_id_anchor(c, 3, 1, 10, "anchor", 99));
                         // Asked for both logical messages. The call succeeds for the one still in
                         // use and simply leaves it in place; a failure would end the job before
                         // the second was tried.
                         for (auto id : logical)
                           ORVEL_TRY_VOID(mailbox::delete_unused_logical(c, id));
                         return {};
                       }),
              IsOk());
  // Message 2 is untouched, message 1 is gone, and id 3 now belongs to the stub.
  EXPECT_THAT(rows(mail, "SELECT id, remote_id, body_state, deleted_at FROM message ORDER BY id"),
              ::testing::ElementsAre("2|m2|metadata|NULL", "3|anchor|stub|99"));
  // Only a@x survives, through message 2. The hash was given as a string, yet its type is blob: it
  // is stored as bytes, not as text.
  EXPECT_THAT(rows(mail, "SELECT rfc_id_norm, typeof(body_hash) FROM logical_message"),
              ::testing::ElementsAre("a@x|blob"));
}

// Id 0 inserts and a set id updates that row, as with labels. The hash is taken from a value to
// none, the auth key from none to a value.
TEST(MailboxLogical, UpdateKeepsTheIdAndStoresTheHashAsBytesOrNull) {
  MailDb mail;
  mailbox::Logical row{0, "a@x", std::nullopt, 1, "subject", "h1", std::nullopt};
  auto id = in_write(mail, [&](const Connection& c) { return mailbox::put_logical(c, row); });
  ASSERT_THAT(id, IsOk());
  row.id = *id;
  row.rfc_id_norm = "b@x";
  // An absent hash must be stored as a true NULL. An empty blob would give typeof 'blob' in the
  // check below.
  row.body_hash = std::nullopt;
  row.auth_key = "dkim";
  EXPECT_EQ(
      in_write(mail, [&](const Connection& c) { return mailbox::put_logical(c, row); }).value_or(0),
      *id);
  EXPECT_THAT(rows(mail,
                   "SELECT rfc_id_norm, subject_norm, typeof(body_hash), auth_key FROM "
                   "logical_message"),
              ::testing::ElementsAre("b@x|subject|null|dkim"));
}

// The same values are put twice, first over the fixture's account 2 and then as the new account 3,
// so the two rows differ exactly where an update keeps what was stored.
TEST(MailboxAccounts, PutUpdatesAnAccountButKeepsItsChannelAndCreationTime) {
  MailDb mail;
  mailbox::Account account;
  account.id = 2;
  account.provider = "gmail";
  account.address = "renamed@other.example";
  account.status = "syncing";
  account.granted_scopes = "mail";
  account.can_write = true;
  account.sync_depth_months = 6;
  account.context_group_id = 1;
  // Stored for account 3, which is new, but not for account 2, whose row keeps the creation time 0
  // it already had.
  account.created_at = 12345;
  account.notification_kinds_json = "[\"mail\"]";
  ASSERT_THAT(in_write(mail, [&](const Connection& c) { return mailbox::put_account(c, account); }),
              IsOk());
  // No account 3 exists yet, so this put inserts, under the id given by the caller.
  account.id = 3;
  account.address = "new@example.org";
  ASSERT_THAT(in_write(mail, [&](const Connection& c) { return mailbox::put_account(c, account); }),
              IsOk());
  // Account 1 is left out as it plays no part here. The channel is email in both rows although the
  // test never sets one.
  EXPECT_THAT(rows(mail,
                   "SELECT id, channel_kind, address, status, sync_depth_months, created_at, "
                   "notification_kinds_json FROM account WHERE id > 1 ORDER BY id"),
              ::testing::ElementsAre("2|email|renamed@other.example|syncing|6|0|[\"mail\"]",
                                     "3|email|new@example.org|syncing|6|12345|[\"mail\"]"));
}

// Group 1 is in use by the fixture's accounts, and the added group by none, so the same delete
// call must keep one and remove the other. Id 0 adds a group; id 1 renames the existing one and
// answers 1.
TEST(MailboxAccounts, ContextGroupsInUseStayAndDefaultIdentitiesClear) {
  MailDb mail;
  auto added =
      in_write(mail, [](const Connection& c) { return mailbox::put_context_group(c, 0, "work"); });
  ASSERT_THAT(added, IsOk());
  EXPECT_EQ(
      in_write(mail, [](const Connection& c) { return mailbox::put_context_group(c, 1, "home"); })
          .value_or(0),
      1);
  mail.run("UPDATE account SET default_identity_id = 5 WHERE id = 1");
  EXPECT_THAT(in_write(mail,
                       [&](const Connection& c) -> std::expected<void, StoreError> {
                         // Must answer success although it deletes nothing: an error would leave
                         // the job's function here, and neither the second delete nor the clearing
                         // would run.
                         ORVEL_TRY_VOID(mailbox::delete_unused_context_group(c, 1));
                         ORVEL_TRY_VOID(mailbox::delete_unused_context_group(c, *added));
                         return mailbox::clear_default_identity(c, 5);
                       }),
              IsOk());
  EXPECT_THAT(rows(mail, "SELECT id, name FROM context_group"), ::testing::ElementsAre("1|home"));
  // Identity 5 was set on account 1 just before, so a count of 0 shows that it was cleared.
  EXPECT_THAT(rows(mail, "SELECT count(*) FROM account WHERE default_identity_id IS NOT NULL"),
              ::testing::ElementsAre("0"));
}

// The participant starts without a seen name. The id from the insert is the only handle the rename
// uses, which is why the expected row is built from it rather than from a fixed number.
TEST(MailboxParticipants, InsertAnswersTheNewIdAndRenameSetsTheSeenName) {
  MailDb mail;
  auto id = in_write(mail, [](const Connection& c) {
    return mailbox::insert_email_participant(c, "ann@example.com", "example.com", "example.com",
                                             std::nullopt);
  });
  ASSERT_THAT(id, IsOk());
  EXPECT_THAT(
      in_write(mail,
               [&](const Connection& c) { return mailbox::set_participant_name(c, *id, "Ann"); }),
      IsOk());
  EXPECT_THAT(
      rows(mail,
           "SELECT id, kind, value_norm, registrable_domain, display_name_seen FROM "
           "participant"),
      ::testing::ElementsAre(std::to_string(*id) + "|email|ann@example.com|example.com|Ann"));
}

// The conversation is made and given its subject inside one job; the insert has to come first,
// since the subject is set on the row with id 20.
TEST(MailboxConversations, SubjectIsSetOnConversationsOfTheirAccount) {
  MailDb mail;
  EXPECT_THAT(in_write(mail,
                       [](const Connection& c) -> std::expected<void, StoreError> {
                         ORVEL_TRY_VOID(mailbox::insert_conversation(c, 20, 2, "t20"));
                         return mailbox::set_conversation_subject(c, 20, "plans");
                       }),
              IsOk());
  EXPECT_THAT(rows(mail, "SELECT id, account_id, remote_id, subject_norm FROM conversation"),
              ::testing::ElementsAre("20|2|t20|plans"));
}

// A message's recipients are replaced whole: what the last call gave is all that is left, a
// repeated role and place keeps its last row, and another message's recipients stay.
TEST(MailboxRecipients, ReplaceLeavesExactlyTheGivenRowsOfThatMessage) {
  // Message 1 is rewritten by every case, while message 2 is written once and must come through
  // all of them unchanged.
  MailDb mail;
  mail.conversation(10);
  mail.message({.id = 1, .conversation = 10});
  mail.message({.id = 2, .conversation = 10});
  mail.participant(21, "ann@example.com");
  mail.participant(22, "bob@example.com");
  using R = mailbox::Recipient;
  ASSERT_THAT(in_write(mail,
                       [](const Connection& c) {
                         // The row to be preserved. It has the same role, place and participant as
                         // a row of message 1, so a delete that did not look at the message would
                         // remove it.
                         const R other[] = {{"to", 0, 21, "Ann"}};
                         return mailbox::replace_message_recipients(c, 2, other);
                       }),
              IsOk());
  struct Case {
    const char* name;
    std::vector<R> rows;
    std::vector<std::string> stored;
  };
  // The cases share one database and their order matters: each starts from the rows the one before
  // it left. "fewer" shows that the cc and to rows go, and "none" that an empty list clears the
  // last row instead of being skipped. "same place twice" gives to/0 first to 21, then to 22, and
  // only 22 stays.
  const Case cases[] = {
      {"first",
       {{"to", 0, 21, "Ann"}, {"cc", 0, 22, std::nullopt}},
       {"cc|0|22|NULL", "to|0|21|Ann"}},
      {"fewer", {{"bcc", 1, 22, "Bob"}}, {"bcc|1|22|Bob"}},
      {"same place twice", {{"to", 0, 21, "Ann"}, {"to", 0, 22, "Bob"}}, {"to|0|22|Bob"}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(in_write(mail,
                         [&](const Connection& conn) {
                           return mailbox::replace_message_recipients(conn, 1, c.rows);
                         }),
                IsOk());
    // Sorted by role and place, so the expected lists are in that order, cc before to, and not in
    // the order given.
    EXPECT_EQ(rows(mail,
                   "SELECT role, ord, participant_id, name FROM message_recipient WHERE "
                   "message_id = 1 ORDER BY role, ord"),
              c.stored);
  }
  // By now the last case has emptied message 1, so the single row of message 2 is all the table
  // holds.
  EXPECT_THAT(rows(mail, "SELECT message_id, role, participant_id FROM message_recipient"),
              ::testing::ElementsAre("2|to|21"));
}

// A part put again under another id is the same attachment: its id, bytes and digest stay
// and only its description changes; the sent counts widen to every moment counted.
TEST(MailboxAttachments, PutAgainKeepsIdAndBytesAndSentCountsWiden) {
  MailDb mail;
  mail.conversation(10);
  mail.message({.id = 1, .conversation = 10});
  mail.participant(21, "ann@example.com");
  // The blob with id 5 that the attachment is linked to below. Its sha256 is the same three bytes
  // as `digest`.
  mail.run(
      "INSERT INTO blob(id, sha256, kind, size, state, refcount, created_at) "
      "VALUES(5, x'010203', 'att', 3, 'complete', 1, 0)");
  mailbox::Attachment part{.part_id = "2",
                           .filename_raw = "a.pdf",
                           .filename_safe = "a.pdf",
                           .mime_declared = "application/pdf",
                           .size = 10,
                           .danger = "in_app"};
  const std::uint8_t digest[] = {1, 2, 3};
  // One job does the whole sequence: put, link the bytes, put the changed part again, then count.
  // The second put has to follow the link, or there would be no bytes for it to lose.
  ASSERT_THAT(in_write(mail,
                       [&](const Connection& c) -> std::expected<void, StoreError> {
                         ORVEL_TRY_VOID(mailbox::put_attachment(c, 100, 1, part));
                         // The attachment is found by message 1 and part "2", not by its id 100.
                         ORVEL_TRY_VOID(mailbox::set_attachment_blob(c, 1, "2", 5, digest));
                         part.filename_safe = "b.pdf";
                         part.size = 12;
                         // Offers id 101 for the same message and part. The row must keep id 100,
                         // its blob and its digest, and take only the new file name and the size
                         // 12.
                         ORVEL_TRY_VOID(mailbox::put_attachment(c, 101, 1, part));
                         // Out of order on purpose. The first and last moments go 50/50, then
                         // 30/50, then 30/70, and the count 1, 2, 3, so both ends have to be able
                         // to move.
                         for (std::int64_t at : {50, 30, 70}) {
                           ORVEL_TRY_VOID(mailbox::count_sent_recipient(c, 1, 21, at));
                         }
                         return {};
                       }),
              IsOk());
  EXPECT_THAT(rows(mail,
                   "SELECT id, part_id, filename_safe, size, danger, blob_id IS NOT NULL, "
                   "hex(sha256) FROM attachment"),
              ::testing::ElementsAre("100|2|b.pdf|12|in_app|1|010203"));
  EXPECT_THAT(rows(mail, "SELECT first_at, last_at, count FROM sent_recipient"),
              ::testing::ElementsAre("30|70|3"));
  EXPECT_THAT(
      in_write(mail, [](const Connection& c) { return mailbox::delete_attachment(c, 1, "2"); }),
      IsOk());
  EXPECT_THAT(rows(mail, "SELECT count(*) FROM attachment"), ::testing::ElementsAre("0"));
}

// Other areas read the mailbox through its published views, which every connection makes as
// it opens: each gives every column of its table, in the table's order, and every row, so a
// reader moved onto a view reads the same; the writer's statements can use them too.
TEST(MailboxViews, EachPublishedViewGivesEveryColumnAndRowOfItsTable) {
  MailDb mail;
  mail.conversation(10);
  // Puts a message and a participant in place so that the row comparison has real rows to work on
  // for those tables.
  ASSERT_THAT(in_write(mail,
                       [&](const Connection& c) -> std::expected<void, StoreError> {
                         ORVEL_TRY_VOID(mailbox::insert_message(c, 40, full_message()));
                         ORVEL_TRY(auto id, mailbox::insert_email_participant(
                                                c, "ann@example.com", "example.com", "example.com",
                                                std::nullopt));
                         (void)id;
                         return {};
                       }),
              IsOk());
  for (const std::string table :
       {"context_group", "account", "label", "conversation", "participant", "logical_message",
        "message", "message_label", "conv_index"}) {
    SCOPED_TRACE(table);
    // Lists the column names of a table or a view alike, in their declared order, so one helper
    // serves both sides.
    const auto columns = [&](const std::string& relation) {
      return rows(mail, "SELECT name FROM pragma_table_info('" + relation + "')");
    };
    EXPECT_THAT(columns(table), ::testing::Not(::testing::IsEmpty()));
    EXPECT_EQ(columns("v_" + table), columns(table));
    // Whole rows with their columns joined in order, so a missing row, a missing column or two
    // swapped columns whose values differ would each show.
    EXPECT_EQ(rows(mail, "SELECT * FROM v_" + table), rows(mail, "SELECT * FROM " + table));
  }
  // Confirms that the comparison above was not between two empty results, at least for messages.
  EXPECT_THAT(rows(mail, "SELECT count(*) FROM v_message"), ::testing::ElementsAre("1"));
  // The views live in each connection's temporary schema, so the writer must have its own. The
  // nested matchers unwrap first the call's success and then the value of the row.
  EXPECT_THAT(in_write(mail,
                       [](const Connection& c) {
                         return c.query_int64("SELECT count(*) FROM v_message WHERE id = 40");
                       }),
              ::testing::Optional(::testing::Optional(1)));
}

// Every area's views, on every connection: each names every column of its table, in order,
// so a column added to a table cannot go missing from what other areas read.
TEST(PublishedViews, EachAreasViewNamesEveryColumnOfItsTable) {
  MailDb mail;
  // The escape makes the underscore literal. Unescaped, LIKE takes it for any one character, and a
  // name such as "views" would match too.
  const auto views = rows(mail,
                          "SELECT name FROM sqlite_temp_master WHERE type = 'view' AND name LIKE "
                          "'v\\_%' ESCAPE '\\' ORDER BY name");
  // A floor, so that a connection which made few views or none cannot pass by giving the loop
  // nothing to check.
  EXPECT_GT(views.size(), 40u);
  for (const std::string& view : views) {
    SCOPED_TRACE(view);
    // Drops the "v_" prefix: "v_message" is checked against the table "message".
    const std::string table = view.substr(2);
    // Unlike table_info, table_xinfo also lists generated columns, which a view shows as ordinary
    // ones. Columns with hidden = 1, the hidden ones of virtual tables, are left out.
    auto expected =
        rows(mail, "SELECT name FROM pragma_table_xinfo('" + table + "') WHERE hidden <> 1");
    ASSERT_THAT(expected, ::testing::Not(::testing::IsEmpty())) << "no table under the view";
    // Appended last, so this view must give rowid after all the columns of the table.
    if (table == "draft") expected.push_back("rowid");  // the order drafts were made in
    EXPECT_EQ(rows(mail, "SELECT name FROM pragma_table_info('" + view + "')"), expected);
  }
  // The writer has them too.
  EXPECT_THAT(in_write(mail,
                       [](const Connection& c) {
                         // Counts every temporary view of the writer, whatever its name, against
                         // the reader's views beginning with "v_". A view the writer lacks, or an
                         // extra one under another name, breaks the equality.
                         return c.query_int64(
                             "SELECT count(*) FROM sqlite_temp_master WHERE type = 'view'");
                       }),
              ::testing::Optional(::testing::Optional(static_cast<std::int64_t>(views.size()))));
}

}  // namespace
}  // namespace orvel::store
