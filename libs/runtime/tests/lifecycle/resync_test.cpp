// The clean of a clean resync on a real encrypted store: the preview's counts, the refusal
// while work is pending, what is parked, withdrawn, expired and deleted, the anchor rows,
// and re-attachment as the messages come back under new ids through ReattachHook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include <string>

#include "../fixture.h"
#include "lifecycle/lifecycle_ops.h"
#include "orvel/contract/types/runtime_ops.h"
#include "orvel/kernel/clock.h"
#include "orvel/runtime/resync.h"
#include "orvel/runtime/store_queries.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using nlohmann::json;
using resync::CleanResyncOutput;

// Ends in VALUES so that draft() can append one tuple. The tuple is matched by position, so its 17
// values must keep this column order.
constexpr std::string_view kDraftCols =
    "INSERT INTO draft(id, account_id, conversation_id, reply_to_message_id, kind, to_json, "
    "cc_json, bcc_json, doc_json, doc_version, attachments_json, origin, state, remote_state, "
    "local_rev, untouched_by_user, updated_at) VALUES";

// Two accounts; account 1 has messages 1-3 in conversations 10 and 11 (message 3 with an
// attachment 30), account 2 message 4 in conversation 12.
class CleanResync : public ::testing::Test {
 protected:
  // Rows go in parents first: accounts, conversations, messages, then the attachment. The tests
  // rely on the fixed ids. 4 is the highest message id and 30 the highest attachment id, so those
  // are the two the anchor has to hold after a clean.
  CleanResync() {
    // Tests read this time back: an expired suggestion gets decided_at 5000, and the anchor
    // message gets deleted_at 5000.
    db_.set_now(5000);
    db_.add_account(1);
    db_.add_account(2);
    conversation(10, 1);
    conversation(11, 1);
    conversation(12, 2);
    message(1, 1, 10, "r1");
    message(2, 1, 10, "r2");
    message(3, 1, 11, "r3");
    message(4, 2, 12, "r4");
    // The part id '1.2' and message 3's remote id 'r3' are together what a draft waiting for
    // attachment 30 must get as its pendingPart.
    db_.exec(
        "INSERT INTO attachment(id, message_id, part_id, filename_safe, is_inline, danger) "
        "VALUES(30, 3, '1.2', 'plan.pdf', 0, 'save_only')");
    db_.exec("INSERT INTO sync_cursor(account_id, phase, engine_version) VALUES(1, 'steady', 2)");
  }

  // The remote id is built from the local one (10 gives 'c10'). The subject is set so that a later
  // count of threads with a subject can show that the clean left none.
  void conversation(std::int64_t id, std::int64_t account) const {
    db_.exec("INSERT INTO conversation(id, account_id, remote_id, subject_norm) VALUES(" +
             std::to_string(id) + ", " + std::to_string(account) + ", 'c" + std::to_string(id) +
             "', 'plans')");
  }
  // The values are spliced into the SQL as they stand, so a remote id must not hold a single
  // quote.
  void message(std::int64_t id, std::int64_t account, std::int64_t conversation,
               const std::string& remote) const {
    db_.exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
        "is_outgoing, body_state) VALUES(" +
        std::to_string(id) + ", " + std::to_string(account) + ", " + std::to_string(conversation) +
        ", '" + remote + "', 1, 1, 0, 'metadata')");
  }
  // `reply` goes into the SQL unquoted: "NULL" becomes a real NULL and "2" an integer. The other
  // strings land between single quotes and must not contain one. The row is put in account 1 and
  // conversation 10; a test that needs another account updates it afterwards.
  void draft(const std::string& id, const std::string& origin, const std::string& state,
             int untouched, const std::string& reply = "NULL", const std::string& doc = "{}",
             const std::string& attachments = "[]") const {
    db_.exec(std::string(kDraftCols) + "('" + id + "', 1, 10, " + reply +
             ", 'reply', '[]', '[]', '[]', '" + doc + "', 1, '" + attachments + "', '" + origin +
             "', '" + state + "', 'local_only', 1, " + std::to_string(untouched) + ", 0)");
  }
  // A query that gives no text yields -1, which no COUNT can return, so a failed read cannot pass
  // for an expected 0.
  std::int64_t count(const std::string& sql) const {
    auto text = db_.text(sql);
    return text ? std::stoll(*text) : -1;
  }
  // The read callback may only fail with a StoreError, so the preview's own error is replaced by a
  // general one and then by kInternal. A test can tell from this helper that the preview failed,
  // but not why.
  resync::ApiResult<CleanResyncOutput> preview() const {
    auto read = db_.db().read(
        [](const store::Connection& conn) -> std::expected<CleanResyncOutput, store::StoreError> {
          auto counts = resync::preview(conn);
          if (!counts) return std::unexpected(store::StoreError::invalid("read failed"));
          return *counts;
        });
    if (!read) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "read"));
    return *read;
  }
  // Runs the clean in a single write job. A refusal comes back as the ApiError itself, so tests
  // can match its code and message.
  resync::ApiResult<CleanResyncOutput> clean() const {
    return queries::write_job<CleanResyncOutput>(
        db_.db(), [](store::WriteTx& tx) { return resync::clean(tx); });
  }
  // A message coming back from the provider under a new local id, with the hook run in the
  // same transaction as sync ingest runs it.
  void returns(std::int64_t id, std::int64_t account, std::int64_t conversation,
               const std::string& remote) const {
    // The row is inserted before the hook runs, so the new id already exists when references are
    // moved to it. An error from either step leaves the lambda as the job's error and is printed
    // by the ASSERT below. That ASSERT ends only this helper, not the test that called it.
    auto done =
        queries::write_job<bool>(db_.db(), [&](store::WriteTx& tx) -> resync::ApiResult<bool> {
          auto inserted = tx.conn().exec(
              "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, "
              "internal_at, is_outgoing, body_state) VALUES(" +
              std::to_string(id) + ", " + std::to_string(account) + ", " +
              std::to_string(conversation) + ", '" + remote + "', 1, 1, 0, 'metadata')");
          if (!inserted) return std::unexpected(store::to_api_error(inserted.error()));
          kernel::IngestedMessage ingested;
          ingested.remote_id = remote;
          ingested.account = kernel::AccountId(account);
          ingested.message = kernel::MessageId(id);
          ingested.conversation = kernel::ThreadId(conversation);
          resync::ReattachHook hook;
          auto ran = hook.on_message(tx, ingested);
          if (!ran) return std::unexpected(ran.error());
          return true;
        });
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // Returns the parked keys in sorted order, which lets tests list them with ElementsAre. With no
  // such key group_concat gives NULL, and the result is an empty vector. Keys are joined with a
  // space, so a remote id containing one would be split in two.
  std::vector<std::string> parked() const {
    auto text = db_.text(
        "SELECT group_concat(key, ' ') FROM (SELECT key FROM meta WHERE key LIKE 'resync.%' "
        "ORDER BY key)");
    if (!text) return {};
    std::vector<std::string> out;
    std::string rest = *text;
    // Each turn cuts off the part before the first space: "a b c" gives a, then b. The last key
    // has no space after it, so it is added once the loop ends.
    for (auto at = rest.find(' '); at != std::string::npos; at = rest.find(' ')) {
      out.push_back(rest.substr(0, at));
      rest = rest.substr(at + 1);
    }
    out.push_back(rest);
    return out;
  }

  // GoogleTest builds a new fixture for each test, so every test starts from its own database with
  // just the constructor's rows.
  testing::TempDb db_;
};

// Messages and threads come from the fixture (4 and 3). Of the drafts, "kept" and "edited-ai" are
// counted; "sent" is no longer open, and "untouched-ai" is one the clean withdraws. That gives 2.
TEST_F(CleanResync, PreviewCountsWhatGoesAndWhatStays) {
  draft("kept", "user", "editing", 0);
  draft("sent", "user", "sent", 0);
  draft("untouched-ai", "ai", "ai_proposed", 1);
  draft("edited-ai", "ai", "editing", 0);
  db_.exec(
      "INSERT INTO conversation_state(conversation_id, pinned_at, device_id, updated_at) "
      "VALUES(10, 1, 'd', 0)");
  // Two of these count as going: the pending archive, which has no draft, and the deferred reply
  // whose draft is withdrawn. The pending reply to "edited-ai" stays with its draft, and the
  // accepted one is already decided.
  db_.exec(
      "INSERT INTO suggestion(account_id, conversation_id, kind, draft_id, source_version, "
      "status, created_at) VALUES (1, 10, 'archive', NULL, 1, 'pending', 0), (1, 10, 'reply', "
      "'edited-ai', 1, 'pending', 0), (1, 10, 'reply', 'untouched-ai', 1, 'deferred', 0), "
      "(1, 10, 'archive', NULL, 1, 'accepted', 0)");
  auto counts = preview();
  ASSERT_TRUE(counts.has_value());
  // Comparing the whole struct also checks the fields that must stay zero or empty: nothing
  // started, nothing pending, no backup.
  EXPECT_EQ(*counts, (CleanResyncOutput{.started = false,
                                        .messages = 4,
                                        .threads = 3,
                                        .suggestions = 2,
                                        .thread_states = 1,
                                        .drafts = 2,
                                        .pending_sends = 0,
                                        .pending_changes = 0,
                                        .backup_path = std::nullopt}));
}

// Mail carrying a deletion mark is not counted, and a thread counts while one of its messages
// is not marked; only an integer source gets a pending part.
TEST_F(CleanResync, CountsLeaveOutDeletedMailAndOnlyIntegerSourcesGetParts) {
  // Conversation 10 still has message 1 and conversation 11 has message 3, while conversation 12
  // loses its only message. So 2 messages and 2 threads remain in the count.
  db_.exec("UPDATE message SET deleted_at = 1 WHERE id IN (2, 4)");
  auto counts = preview();
  ASSERT_TRUE(counts.has_value());
  EXPECT_EQ(counts->messages, 2u);
  EXPECT_EQ(counts->threads, 2u);
  // Four elements that differ only in shape: 30 as a string, as a real, as an integer, and a bare
  // number that is no object. The checks go by index, so elements that gain nothing must keep
  // their place.
  draft("user-draft", "user", "editing", 0, "NULL", "{}",
        R"([{"pendingSource":"30"},{"pendingSource":30.0},{"pendingSource":30},7])");
  // The capture has to exist before the clean runs, because the line it looks for is written
  // during the clean.
  orvel::testing::LogCapture logs;
  auto cleared = clean();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  // The answer is the preview's count; the log has the rows deleted.
  EXPECT_EQ(cleared->messages, 2u);
  EXPECT_EQ(logs.line("mail cleared"),
            "info orvel_runtime::resync clean and resync: mail cleared messages=4 suggestions=0 "
            "blobs=0");
  auto parts = json::parse(*db_.text("SELECT attachments_json FROM draft WHERE id='user-draft'"));
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_FALSE(parts[0].contains("pendingPart"));
  EXPECT_FALSE(parts[1].contains("pendingPart"));
  EXPECT_EQ(parts[2]["pendingPart"], json({{"remote", "r3"}, {"part", "1.2"}}));
  EXPECT_EQ(parts[3], 7);
}

// The attachment list is JSON text: JSON's own white space around it reads and gains its part;
// a list nested past the shared limit, or with a mark, NUL or other white space about it, does
// not read and is left exactly as it was.
TEST_F(CleanResync, OnlyAttachmentListsThatReadAsJsonGetParts) {
  const std::string list = R"([{"pendingSource":30}])";
  // Inside the list these arrays sit one level deeper. The case with 100 of them is 101 levels
  // deep and must read; this one is 201 deep and must not, so the limit lies between the two.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string sql;  // an SQL expression for attachments_json
    bool reads;
  };
  const Case cases[] = {
      {"' \t\r\n" + list + " \n'", true},
      {"'[{\"pendingSource\":30}," + std::string(100, '[') + std::string(100, ']') + "]'", true},
      {"'[{\"pendingSource\":30}," + deep + "]'", false},
      {"'" + list + "' || char(12288)", false},
      {"'" + list + "' || char(160)", false},
      {"char(65279) || '" + list + "'", false},
      {"'" + list + "' || char(0) || 'x'", false},
  };
  // draft() puts its argument inside quotes and could not take an expression such as char(0) ||
  // 'x'. The row is therefore made with the default list and then updated with the case's SQL.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "d" + std::to_string(i);
    draft(id, "user", "editing", 0);
    db_.exec("UPDATE draft SET attachments_json = " + cases[i].sql + " WHERE id = '" + id + "'");
  }
  // hex() covers the stored bytes one by one, so bytes after a NUL and marks that do not print are
  // part of the comparison.
  std::vector<std::optional<std::string>> before;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    before.push_back(db_.text("SELECT hex(attachments_json) FROM draft WHERE id = 'd" +
                              std::to_string(i) + "'"));
  }
  // One clean handles all the drafts together, so a list that does not read must neither fail the
  // clean nor keep the other drafts from getting their part.
  ASSERT_TRUE(clean().has_value());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "d" + std::to_string(i);
    if (cases[i].reads) {
      auto parts =
          json::parse(*db_.text("SELECT attachments_json FROM draft WHERE id = '" + id + "'"));
      // The attachment object comes first in both readable cases, so index 0 is the one to check;
      // in the nested case index 1 is the deep array.
      EXPECT_EQ(parts[0]["pendingPart"], json({{"remote", "r3"}, {"part", "1.2"}})) << cases[i].sql;
    } else {
      EXPECT_EQ(db_.text("SELECT hex(attachments_json) FROM draft WHERE id = '" + id + "'"),
                before[i])
          << cases[i].sql;
    }
  }
}

// Each row is tried alone, which shows that a single unfinished row of any of the three tables is
// enough to refuse the clean, while a finished one is not counted.
TEST_F(CleanResync, PendingSendsOrProviderChangesRefuseTheCleanAndChangeNothing) {
  db_.exec(
      "INSERT INTO label(id, account_id, remote_id, name, role) VALUES(1, 1, 'L', 'L', 'user')");
  struct Case {
    std::string row;
    bool refuses;
  };
  // The three prefixes stop inside an open quote, right before the state. Each case supplies the
  // state, the closing quote and the remaining columns: `queued', 'a', 0)` completes an outbox
  // row.
  const std::string outbox =
      "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
      "send_id, payload_hash, send_at, state, action_id, created_at) VALUES('o', 'd', 1, 1, 1, "
      "'<r>', 's', x'00', 0, '";
  const std::string intent =
      "INSERT INTO label_intent(message_id, label_id, desired, action_id, version, state, "
      "next_at) VALUES(1, 1, 1, 'a', 1, '";
  const std::string job =
      "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
      "VALUES(1, 'k', '{}', 'a', '";
  // For the outbox, holding, queued and sending refuse; for label intents, pending and in_flight;
  // for remote jobs, pending and running. The end states sent, delivered and done do not.
  const Case cases[] = {
      {outbox + "holding', 'a', 0)", true}, {outbox + "queued', 'a', 0)", true},
      {outbox + "sending', 'a', 0)", true}, {outbox + "sent', 'a', 0)", false},
      {intent + "pending', 0)", true},      {intent + "in_flight', 0)", true},
      {intent + "delivered', 0)", false},   {job + "pending', 0)", true},
      {job + "running', 0)", true},         {job + "done', 0)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    db_.exec(c.row);
    if (c.refuses) {
      EXPECT_THAT(clean(), testing::RefusalIs(kernel::ErrorCode::kConflict,
                                              "sends or Gmail changes are still pending; try "
                                              "again when they finish"));
      // After a refusal all 4 messages must still be there and no key parked, so a refused clean
      // leaves no half-done parking behind.
      EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 4);
      EXPECT_TRUE(parked().empty());
    } else {
      // Finished rows are checked through the preview, not by a real clean: that would delete the
      // mail, and the refusing cases that follow expect to find 4 messages.
      auto counts = preview();
      ASSERT_TRUE(counts.has_value());
      EXPECT_EQ(counts->pending_sends + counts->pending_changes, 0u);
    }
    // A row left over from one case would decide the next: a 'sending' row still present would
    // make the 'sent' case count a pending send.
    db_.exec("DELETE FROM outbox; DELETE FROM label_intent; DELETE FROM remote_job");
  }
}

TEST_F(CleanResync, ReturningMessagesGetTheirReferencesSortingAndPendingPartsBack) {
  // A user draft replying to message 2 that quotes message 3 and waits for attachment 30.
  draft("user-draft", "user", "editing", 0, "2", R"({"blocks":[{"quote":{"messageId":3}}]})",
        R"([{"pendingSource":30,"name":"plan.pdf"},{"blobId":9}])");
  // The revision names message 3 as well, so a saved revision has to be repointed along with the
  // live document.
  db_.exec(
      "INSERT INTO draft_revision(draft_id, rev, doc_json, headers_json, source, created_at) "
      "VALUES('user-draft', 1, '{\"messageId\":3}', '{}', 'local', 0)");
  db_.exec(
      "INSERT INTO conversation_state(conversation_id, track_until, track_message_id, "
      "device_id, updated_at) VALUES(10, 9, 2, 'd', 0)");
  // Only message 1's classification is expected to be parked. Message 2's was decided by
  // 'fallback', and neither the parked keys nor the rows read back at the end include it.
  db_.exec(
      "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, why, "
      "decided_by, created_at) VALUES (1, 'people', 1, 0.75, '{\"people\":0.75}', 'known', "
      "'llm', 7), (2, 'updates', 0, NULL, NULL, NULL, 'fallback', 8)");
  // One membership is a yes with a reason, the other a no with NULLs. Both belong to message 1, so
  // they share one parked entry, and the no must come back too.
  db_.exec(
      "INSERT INTO view_membership(view_id, message_id, yes, confidence, why, source_version) "
      "VALUES (5, 1, 1, 0.5, 'fits', 3), (6, 1, 0, NULL, NULL, 3)");
  auto cleared = clean();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(cleared->messages, 4u);
  EXPECT_FALSE(cleared->started);

  // Everything downloaded is gone; the anchor holds the old highest ids.
  EXPECT_EQ(db_.text("SELECT group_concat(id || ':' || remote_id) FROM message"),
            "4:orvel:resync-anchor");
  // The id 30 is still taken although plan.pdf is gone, so an attachment downloaded later cannot
  // get the number that the draft's pendingSource still holds.
  EXPECT_EQ(db_.text("SELECT id FROM attachment"), "30");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_cursor"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation WHERE subject_norm IS NOT NULL"), 0);
  // A key is made of the kind, the account and the remote id. r2 is used by both a reply and a
  // tracked thread, and r3 by a document and a revision, yet each has one reattach entry. Nothing
  // points at r4, so it has none.
  EXPECT_THAT(parked(), ::testing::ElementsAre("resync.category:1:r1", "resync.reattach:1:r2",
                                               "resync.reattach:1:r3", "resync.views:1:r1"));
  auto parts = json::parse(*db_.text("SELECT attachments_json FROM draft WHERE id='user-draft'"));
  // The local id 30 no longer leads to plan.pdf, so the draft now names it by the message's remote
  // id and the part id, which do not depend on local ids.
  EXPECT_EQ(parts[0]["pendingPart"], json({{"remote", "r3"}, {"part", "1.2"}}));
  EXPECT_FALSE(parts[1].contains("pendingPart"));

  // The mail comes back under new ids, above every id used before.
  returns(5, 1, 10, "r1");
  // Message 2 returns as 6 and message 3 as 7. The draft's reply and the tracked message must
  // therefore go from 2 to 6, and the quote and the revision from 3 to 7.
  returns(6, 1, 10, "r2");
  returns(7, 1, 11, "r3");
  EXPECT_EQ(db_.text("SELECT reply_to_message_id FROM draft WHERE id='user-draft'"), "6");
  EXPECT_EQ(db_.text("SELECT track_message_id FROM conversation_state"), "6");
  EXPECT_EQ(db_.text("SELECT json_extract(doc_json, '$.blocks[0].quote.messageId') FROM draft "
                     "WHERE id='user-draft'"),
            "7");
  EXPECT_EQ(db_.text("SELECT json_extract(doc_json, '$.messageId') FROM draft_revision"), "7");
  EXPECT_EQ(db_.text("SELECT category || '/' || urgent || '/' || confidence || '/' || "
                     "scores_json || '/' || decided_by || '/' || created_at FROM "
                     "classification"),
            R"(people/1/0.75/{"people":0.75}/llm/7)");
  // Each item reads view:message:yes:why. In "5:5:1:fits" the first 5 is the view and the second
  // the new id of message 1; "6:5:0:-" is the no without a reason.
  EXPECT_EQ(db_.text("SELECT group_concat(view_id || ':' || message_id || ':' || yes || ':' || "
                     "COALESCE(why, '-')) FROM (SELECT * FROM view_membership ORDER BY view_id)"),
            "5:5:1:fits,6:5:0:-");
  // An entry is removed once it has been applied, so nothing stays parked after the three messages
  // are back.
  EXPECT_TRUE(parked().empty());
}

// A draft document or a revision whose JSON does not read (a damaged page, an older
// version's row) points at no message: the clean still parks what the documents that read
// point at, and their message coming back under a new id still repoints them.
TEST_F(CleanResync, DocumentsThatDoNotReadPointAtNothing) {
  draft("good", "user", "editing", 0, "NULL", R"({"blocks":[{"messageId":3}]})");
  draft("bad", "user", "editing", 0, "NULL", "{\"blocks\": [");
  // Revision 1 reads and revision 2 does not. They belong to the same draft, so one bad revision
  // must not stop its neighbour from being repointed.
  db_.exec(
      "INSERT INTO draft_revision(draft_id, rev, doc_json, headers_json, source, created_at) "
      "VALUES('good', 1, '{\"messageId\":3}', '{}', 'local', 0), "
      "('good', 2, 'not json', '{}', 'local', 0)");
  auto cleared = clean();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_THAT(parked(), ::testing::Contains("resync.reattach:1:r3"));
  returns(7, 1, 11, "r3");
  EXPECT_EQ(db_.text("SELECT json_extract(doc_json, '$.blocks[0].messageId') FROM draft "
                     "WHERE id='good'"),
            "7");
  // Limited to revision 1 because json_extract raises an error on text that is not JSON, which
  // revision 2 still is.
  EXPECT_EQ(db_.text("SELECT json_extract(doc_json, '$.messageId') FROM draft_revision "
                     "WHERE rev = 1"),
            "7");
  EXPECT_EQ(db_.text("SELECT doc_json FROM draft WHERE id='bad'"), "{\"blocks\": [");
}

// Every "messageId" member is repointed at its own path, also under member names that a
// path has to quote, and in a draft of any state once an open draft parked the message.
TEST_F(CleanResync, DocumentMembersAreRepointedWhateverTheirPath) {
  // The first three blocks put messageId under names with a dot, a double quote and a space; block
  // 3 has it directly. Blocks 4 and 5 hold 3.0 and "3", which look like the id but are not
  // integers.
  const std::string doc =
      R"({"blocks":[{"a.b":{"messageId":3}},{"we\"ird":{"messageId":3}},)"
      R"({"sp ace":[{"messageId":3}]},{"messageId":3},{"messageId":3.0},{"messageId":"3"}]})";
  draft("open", "user", "editing", 0, "NULL", doc);
  draft("sent", "user", "sent", 0, "NULL", R"({"messageId":3})");
  ASSERT_TRUE(clean().has_value());
  returns(7, 1, 11, "r3");
  // The path is placed between single quotes in the SQL, so it may contain double quotes but no
  // single ones.
  const auto at = [&](const std::string& id, const std::string& path) {
    return db_.text("SELECT json_extract(doc_json, '" + path + "') FROM draft WHERE id = '" + id +
                    "'");
  };
  EXPECT_EQ(at("open", R"($.blocks[0]."a.b".messageId)"), "7");
  // The member name in this block contains a double quote. json_each hands over the member's value
  // directly, so the check does not need a path that spells that name.
  EXPECT_EQ(db_.text("SELECT json_extract(j.value, '$.messageId') FROM draft d, "
                     "json_each(d.doc_json, '$.blocks[1]') j WHERE d.id = 'open'"),
            "7")
      << *db_.text("SELECT doc_json FROM draft WHERE id = 'open'");
  EXPECT_EQ(at("open", R"($.blocks[2]."sp ace"[0].messageId)"), "7");
  EXPECT_EQ(at("open", "$.blocks[3].messageId"), "7");
  // Only integer members name a message.
  EXPECT_EQ(at("open", "$.blocks[4].messageId"), "3.0");
  // The expected text of blocks 4 and 5 is what was stored: the real still prints as 3.0 and the
  // string as 3, where a repointed member would print 7.
  EXPECT_EQ(at("open", "$.blocks[5].messageId"), "3");
  EXPECT_EQ(at("sent", "$.messageId"), "7");
  EXPECT_TRUE(parked().empty());
}

// The same when the documents stop reading between the clean and the message's return.
TEST_F(CleanResync, DocumentsThatStopReadingAfterTheCleanAreLeftAsTheyAre) {
  draft("good", "user", "editing", 0, "NULL", R"({"blocks":[{"messageId":3}]})");
  ASSERT_TRUE(clean().has_value());
  // Added only after the clean, so the parking step saw nothing but readable documents. The
  // unreadable draft and revision are first met when the message returns.
  draft("bad", "user", "editing", 0, "NULL", "{");
  db_.exec(
      "INSERT INTO draft_revision(draft_id, rev, doc_json, headers_json, source, created_at) "
      "VALUES('good', 1, 'not json', '{}', 'local', 0)");
  returns(7, 1, 11, "r3");
  EXPECT_EQ(db_.text("SELECT json_extract(doc_json, '$.blocks[0].messageId') FROM draft "
                     "WHERE id='good'"),
            "7");
  EXPECT_EQ(db_.text("SELECT doc_json FROM draft WHERE id='bad'"), "{");
}

TEST_F(CleanResync, UntouchedAiDraftsAreWithdrawnAndTheirSuggestionsExpire) {
  // The withdrawn draft replies to message 1 and the edited one to message 2, so the last check
  // can follow the reference of the draft that stays open.
  draft("untouched-ai", "ai", "ai_proposed", 1, "1");
  draft("edited-ai", "ai", "editing", 0, "2");
  db_.exec(
      "INSERT INTO draft_lease(draft_id, window_label, generation, lease_until) "
      "VALUES('untouched-ai', 'main', 1, 9)");
  db_.exec(
      "INSERT INTO assist_draft(draft_id, account_id, conversation_id, status, created_at, "
      "updated_at) VALUES ('untouched-ai', 1, 10, 'ready', 0, 0), ('edited-ai', 1, 10, "
      "'ready', 0, 0)");
  // Suggestion 1 belongs to the withdrawn draft and 3 has no draft, so both expire, though one is
  // pending and the other deferred. Suggestion 2 keeps its edited draft, and 4 was already
  // rejected.
  db_.exec(
      "INSERT INTO suggestion(id, account_id, conversation_id, kind, draft_id, source_version, "
      "status, created_at) VALUES (1, 1, 10, 'reply', 'untouched-ai', 1, 'pending', 0), (2, 1, "
      "10, 'reply', 'edited-ai', 1, 'pending', 0), (3, 1, 10, 'archive', NULL, 1, 'deferred', "
      "0), (4, 1, 10, 'archive', NULL, 1, 'rejected', 0)");
  auto cleared = clean();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(cleared->suggestions, 2u);
  EXPECT_EQ(cleared->drafts, 1u);
  // The withdrawn draft is marked discarded, not deleted, while its lease row is removed.
  EXPECT_EQ(db_.text("SELECT group_concat(id || ':' || state) FROM (SELECT * FROM draft ORDER "
                     "BY id)"),
            "edited-ai:editing,untouched-ai:discarded");
  EXPECT_EQ(count("SELECT COUNT(*) FROM draft_lease"), 0);
  EXPECT_EQ(db_.text("SELECT status FROM assist_draft WHERE draft_id = 'untouched-ai'"),
            "withdrawn:resync");
  EXPECT_EQ(db_.text("SELECT status FROM assist_draft WHERE draft_id = 'edited-ai'"), "ready");
  // Expired rows get the store's time, 5000, as decided_at. Rows 2 and 4 keep their NULL, shown
  // here as '-', so the clean does not stamp rows it leaves alone.
  EXPECT_EQ(db_.text("SELECT group_concat(id || ':' || status || ':' || COALESCE(decided_at, "
                     "'-')) FROM (SELECT * FROM suggestion ORDER BY id)"),
            "1:expired:5000,2:pending:-,3:expired:5000,4:rejected:-");
  // The edited draft's reply reference is parked and comes back.
  returns(10, 1, 10, "r2");
  EXPECT_EQ(db_.text("SELECT reply_to_message_id FROM draft WHERE id = 'edited-ai'"), "10");
}

TEST_F(CleanResync, RestoredSortingNeverReplacesWhatWasWrittenFirst) {
  db_.exec(
      "INSERT INTO classification(message_id, category, urgent, decided_by, created_at) "
      "VALUES (1, 'people', 0, 'llm', 7)");
  ASSERT_TRUE(clean().has_value());
  // restore_sorting() is called directly because the order matters here: message 8 must already
  // have its own classification. returns() runs the hook right after the message insert and leaves
  // no room for that.
  auto first =
      queries::write_job<bool>(db_.db(), [](store::WriteTx& tx) -> resync::ApiResult<bool> {
        auto done = tx.conn().exec(
            "INSERT INTO message(id, account_id, conversation_id, remote_id, sent_at, internal_at, "
            "is_outgoing, body_state) VALUES(8, 1, 10, 'r1', 1, 1, 0, 'metadata'); INSERT INTO "
            "classification(message_id, category, urgent, decided_by, created_at) VALUES(8, "
            "'updates', 0, 'rule', 9)");
        if (!done) return std::unexpected(store::to_api_error(done.error()));
        return resync::restore_sorting(tx, 1, "r1", 8);
      });
  ASSERT_TRUE(first.has_value());
  // True means that an entry was consumed, not that its values were written. The parked 'people'
  // is dropped and the newer 'updates' stays.
  EXPECT_TRUE(*first);  // the parked entry went
  EXPECT_EQ(db_.text("SELECT category FROM classification WHERE message_id = 8"), "updates");
  EXPECT_TRUE(parked().empty());
}

// Every member of a parked classification comes back as it was, texts with quotes, line
// separators and non-Latin letters included, and a membership's every column; a confidence
// comes back as the same double, not rounded to the 15 digits SQLite's JSON writes.
TEST_F(CleanResync, ParkedSortingComesBackMemberForMember) {
  // The values are chosen to show loss. 0.1 + 0.2 is 0.30000000000000004 as a double and turns
  // into 0.3 at 15 digits. 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour
  // through one would change the last digit.
  db_.exec(
      "INSERT INTO classification(message_id, category, urgent, confidence, scores_json, why, "
      "needs_reply, decided_by, model, prompt_version, one_liner, created_at) VALUES (3, "
      "'promotions', 0, 0.1 + 0.2, '{\"promotions\":0.3}', 'says \"sale\"\u2028\u0130\u03a3', 1, "
      "'ai', "
      "'m-1', 12, 'Sale \u00d6\u00df', 9007199254740993)");
  // The first reason begins and ends with Unicode white space, so trimming it would show. The
  // second is NULL and must not come back as an empty text.
  db_.exec(
      "INSERT INTO view_membership(view_id, message_id, yes, confidence, why, source_version) "
      "VALUES (7, 3, 0, 0.25, '\u3000no\u0085', 4), (8, 3, 1, 0.1 + 0.2, NULL, 5)");
  const std::string columns =
      "category, urgent, confidence, scores_json, why, needs_reply, decided_by, model, "
      "prompt_version, one_liner, created_at";
  const auto before = db_.text("SELECT json_array(" + columns + ") FROM classification");
  const auto member = db_.text(
      "SELECT json_group_array(json_array(view_id, yes, confidence, why, "
      "source_version)) FROM view_membership");
  // Both snapshots must exist before the clean; otherwise two missing values could compare equal
  // below and the test would prove nothing.
  ASSERT_TRUE(before && member);
  ASSERT_TRUE(clean().has_value());
  returns(9, 1, 11, "r3");
  EXPECT_EQ(db_.text("SELECT json_array(" + columns + ") FROM classification WHERE message_id = 9"),
            before);
  EXPECT_EQ(db_.text("SELECT json_group_array(json_array(view_id, yes, confidence, why, "
                     "source_version)) FROM view_membership WHERE message_id = 9"),
            member);
  // The json_array comparisons above round doubles to 15 digits, so exact equality is tested
  // inside SQL. The classification gives 1, view 7 with 0.25 gives 0 and view 8 gives 1: "1"
  // followed by "0,1" is "10,1".
  EXPECT_EQ(db_.text("SELECT (SELECT confidence = 0.1 + 0.2 FROM classification WHERE message_id "
                     "= 9) || (SELECT group_concat(confidence = 0.1 + 0.2) FROM (SELECT "
                     "confidence FROM view_membership WHERE message_id = 9 ORDER BY view_id))"),
            "10,1");
  // The three type names are joined without a separator: text, real, integer. This catches a value
  // that prints the same but was stored with another type.
  EXPECT_EQ(db_.text("SELECT typeof(scores_json) || typeof(confidence) || typeof(created_at) "
                     "FROM classification WHERE message_id = 9"),
            "textrealinteger");
}

TEST_F(CleanResync, AMessageBackUnderItsOldIdKeepsItsReferences) {
  draft("user-draft", "user", "editing", 0, "4");
  // draft() writes account 1, while message 4 belongs to account 2; the draft is moved so that
  // both are in the same account.
  db_.exec("UPDATE draft SET account_id = 2");
  ASSERT_TRUE(clean().has_value());
  // The anchor holds id 4; a message that returns as 4 is taken as the same row.
  db_.exec("DELETE FROM message");
  returns(4, 2, 12, "r4");
  // The old and new ids are equal, so the reference still reads 4, and the parked entry must be
  // used up just as when the id changes.
  EXPECT_EQ(db_.text("SELECT reply_to_message_id FROM draft"), "4");
  EXPECT_TRUE(parked().empty());
}

// A damaged source row whose part id is not UTF-8 cannot be kept as JSON text: that
// attachment stays without its part and the clean goes on.
TEST_F(CleanResync, APendingPartThatIsNotTextLeavesTheAttachmentAsItWas) {
  draft("user-draft", "user", "editing", 0, "NULL", "{}",
        R"([{"pendingSource":30,"name":"plan.pdf"}])");
  // The byte FF never occurs in UTF-8, and the cast to TEXT does not check for it, so the column
  // ends up holding text that is not valid UTF-8.
  db_.exec("UPDATE attachment SET part_id = CAST(X'31FF' AS TEXT) WHERE id = 30");
  auto cleared = clean();
  ASSERT_TRUE(cleared.has_value()) << cleared.error().message;
  EXPECT_EQ(cleared->messages, 4u);
  EXPECT_EQ(db_.text("SELECT attachments_json FROM draft WHERE id='user-draft'"),
            R"([{"pendingSource":30,"name":"plan.pdf"}])");
}

TEST_F(CleanResync, AnUnreadableParkedLinkIsIgnored) {
  db_.exec("INSERT INTO meta(key, value) VALUES('resync.reattach:1:r9', 'seven')");
  db_.exec("DELETE FROM message WHERE id = 1");
  // The false result says that no link was applied. The entry is left in place instead of being
  // removed as unusable.
  auto found = queries::write_job<bool>(
      db_.db(), [](store::WriteTx& tx) { return resync::reattach(tx, 1, "r9", 1); });
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(*found);
  EXPECT_EQ(parked(), std::vector<std::string>{"resync.reattach:1:r9"});
}

// A parked link reads only as a decimal integer within 64 bits; every other value is left
// parked and the message taken as unlinked.
TEST_F(CleanResync, ParkedLinksThatAreNoDecimalIntegerAreIgnored) {
  db_.exec("DELETE FROM message WHERE id = 1");
  // These are near misses of a number: empty, white space on either side, a no-break space, a
  // fraction, hexadecimal and a lone sign. 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer can hold.
  const char* unreadable[] = {"", " 1", "1 ", "1\u00a0", "9223372036854775808", "1.0", "0x1", "-"};
  for (const char* value : unreadable) {
    SCOPED_TRACE(value);
    // Emptying the table first leaves the entry under test as the only one, so parked() shows
    // exactly what became of it.
    db_.exec("DELETE FROM meta");
    db_.exec(std::string("INSERT INTO meta(key, value) VALUES('resync.reattach:1:r9', '") + value +
             "')");
    auto found = queries::write_job<bool>(
        db_.db(), [](store::WriteTx& tx) { return resync::reattach(tx, 1, "r9", 1); });
    ASSERT_TRUE(found.has_value());
    EXPECT_FALSE(*found);
    EXPECT_EQ(parked(), std::vector<std::string>{"resync.reattach:1:r9"});
  }
  // Changes the entry left by the last turn of the loop to 2^63 - 1, the largest value that fits.
  // It reads, so the entry is consumed and the result is true, although no fixture row refers to
  // that id.
  db_.exec("UPDATE meta SET value = '9223372036854775807'");
  auto found = queries::write_job<bool>(
      db_.db(), [](store::WriteTx& tx) { return resync::reattach(tx, 1, "r9", 1); });
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(*found);
  EXPECT_TRUE(parked().empty());
}

TEST_F(CleanResync, AnEmptyDatabaseCleansWithoutAnchors) {
  // The conversations remain, but without a message or an attachment there is no highest id to
  // hold, so not even the anchor thread is created.
  db_.exec("DELETE FROM message; DELETE FROM attachment");
  auto cleared = clean();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_EQ(cleared->messages, 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation WHERE remote_id = 'orvel:resync-anchor'"), 0);
}

// A second clean finds the first one's anchor rows: it reuses the anchor thread, parks
// nothing for the anchor message, gives no part to a draft attachment whose source is the
// anchor's or gone, and moves the anchor up to the new highest ids.
TEST_F(CleanResync, ASecondCleanMovesTheAnchorAndParksNothingForIt) {
  ASSERT_TRUE(clean().has_value());
  // No id is given, so SQLite takes one above the highest in the table. The anchor at 4 makes that
  // 5, which shows how it keeps old ids from being used again.
  db_.exec(
      "INSERT INTO message(account_id, conversation_id, remote_id, sent_at, internal_at, "
      "is_outgoing, body_state, deleted_at) VALUES(1, 10, 'r1', 1, 1, 0, 'metadata', 9)");
  EXPECT_EQ(db_.text("SELECT id FROM message WHERE remote_id = 'r1'"), "5");
  db_.exec(
      "INSERT INTO attachment(message_id, part_id, filename_safe, is_inline, danger) "
      "VALUES(5, '2', 'b.pdf', 0, 'save_only')");
  EXPECT_EQ(db_.text("SELECT id FROM attachment WHERE message_id = 5"), "31");
  // The reply points at the anchor (4) and the document at the real message (5). Of the sources,
  // 30 is the anchor's attachment, 99 does not exist and 31 is real, so only the third can get a
  // part.
  draft("user-draft", "user", "editing", 0, "4", R"({"messageId":5})",
        R"([{"pendingSource":30},{"pendingSource":99},{"pendingSource":31}])");
  draft("sent-draft", "user", "sent", 0, "NULL", "{}", R"([{"pendingSource":31}])");
  auto second = clean();
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_EQ(second->messages, 0u);  // the one message there is carries a deletion mark
  EXPECT_EQ(count("SELECT COUNT(*) FROM conversation WHERE remote_id = 'orvel:resync-anchor'"), 1);
  // The anchor is a stub with a deletion mark. Mail with such a mark is left out of the counts, so
  // the anchor does not appear as a message in a later preview.
  EXPECT_EQ(db_.text("SELECT group_concat(id || ':' || remote_id || ':' || body_state || ':' || "
                     "deleted_at) FROM message"),
            "5:orvel:resync-anchor:stub:5000");
  EXPECT_EQ(db_.text("SELECT group_concat(id || ':' || message_id || ':' || part_id) FROM "
                     "attachment"),
            "31:5:orvel:resync-anchor");
  // The deleted message 5 is parked for its draft; the old anchor 4 is not.
  EXPECT_THAT(parked(), ::testing::ElementsAre("resync.reattach:1:r1"));
  auto parts = json::parse(*db_.text("SELECT attachments_json FROM draft WHERE id='user-draft'"));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_FALSE(parts[0].contains("pendingPart"));
  EXPECT_FALSE(parts[1].contains("pendingPart"));
  EXPECT_EQ(parts[2]["pendingPart"], json({{"remote", "r1"}, {"part", "2"}}));
  // The sent draft names the same real attachment, 31, as the open one, yet its list stays as
  // written: here only the open draft is given a part.
  EXPECT_EQ(db_.text("SELECT attachments_json FROM draft WHERE id='sent-draft'"),
            R"([{"pendingSource":31}])");
}

TEST_F(CleanResync, ForgettingAnAccountDropsOnlyItsParkedEntries) {
  // Account 12 begins with the digit 1, so its key shows that the match must include the colon
  // after the account number. Three entries go; 'other:1:a' is outside the resync keys and is not
  // among those counted.
  db_.exec(
      "INSERT INTO meta(key, value) VALUES ('resync.reattach:1:a', '1'), ('resync.category:1:a', "
      "'{}'), ('resync.views:1:a', '[]'), ('resync.reattach:12:a', '1'), ('other:1:a', 'x')");
  auto gone = queries::write_job<std::uint64_t>(
      db_.db(), [](store::WriteTx& tx) { return resync::forget_account(tx, 1); });
  ASSERT_TRUE(gone.has_value());
  EXPECT_EQ(*gone, 3u);
  EXPECT_EQ(parked(), std::vector<std::string>{"resync.reattach:12:a"});
}

// The operation without a sync engine in its context: the dry run touches nothing and
// names no backup; the confirmed run still backs up and cleans, and names its backup.
TEST_F(CleanResync, WithoutASyncEngineTheOperationStillBacksUpAndCleans) {
  asio::thread_pool pool(1);
  const auto backups = db_.dir() / "backups";
  std::filesystem::create_directory(backups);
  auto builder = kernel::Ctx::builder();
  builder.clock(std::make_shared<kernel::ManualClock>(5000));
  const kernel::Ctx ctx = builder.build();
  // Runs the operation on the pool and blocks in get() until it ends, so the context, the store
  // and the backup path captured by reference outlive the coroutine. `confirm` alone separates the
  // dry run from the real one.
  const auto call = [&](bool confirm) {
    kernel::frame::CallBase base{.ctx = ctx, .caller = kernel::Caller::ui("main")};
    contract::types::runtime::DataCleanResyncInput in;
    in.confirm = confirm;
    return asio::co_spawn(pool,
                          lifecycle::clean_resync(std::move(base),
                                                  lifecycle::ResyncNeeds{db_.db(), backups}, in),
                          asio::use_future)
        .get();
  };
  // Counts regular files only, so a directory made under the backup path would not be taken for a
  // backup.
  const auto files = [&] {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(backups)) {
      n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  };
  // The dry run has to come first: it is checked against the untouched 4 messages and the empty
  // backup directory, and the confirmed run changes both.
  auto dry = call(false);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_FALSE(dry->started);
  EXPECT_EQ(dry->messages, 4u);
  EXPECT_FALSE(dry->backup_path.has_value());
  EXPECT_EQ(files(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM message"), 4);

  auto done = call(true);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_TRUE(done->started);
  EXPECT_EQ(done->messages, 4u);
  ASSERT_TRUE(done->backup_path.has_value());
  EXPECT_EQ(std::filesystem::path(*done->backup_path).parent_path(), backups);
  EXPECT_TRUE(std::filesystem::is_regular_file(*done->backup_path));
  EXPECT_EQ(files(), 1u);
  // The pattern matches the fixture's remote ids r1 to r4 and not the anchor's, which begins with
  // "orvel", so 0 is right even though the anchor row is there.
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE remote_id LIKE 'r%'"), 0);
}

}  // namespace
}  // namespace orvel::runtime
