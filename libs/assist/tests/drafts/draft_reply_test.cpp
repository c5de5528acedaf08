// Automatic reply drafts on a real encrypted database: planning's skip reasons and the daily
// cap, the background run through the real compose service, the suggestions store and the
// LLM service against the fake model server, and the one-time clean-up of unusable drafts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../assist_fixture.h"
#include "orvel/assist/assist.h"
#include "orvel/assist/assist_ingest.h"
#include "orvel/assist/context.h"
#include "orvel/assist/doctext.h"
#include "orvel/assist/draft_reply.h"
#include "orvel/assist/refresh.h"
#include "orvel/compose/drafts_api.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/llm/service.h"
#include "orvel/store/write_tx.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/suggestions.h"

namespace orvel::assist {
namespace {

using draft_reply::ReplyPlan;
using draft_reply::plan_result::Generate;
using draft_reply::plan_result::Skip;
using std::chrono::milliseconds;

// The fixture of every automatic-draft test: one writable account with AI on and automatic
// drafts switched on, compose and the suggestion store behind the assist ports.
class AutoReplyTest : public testing::AssistTest {
 protected:
  // dir_, tls_ and model_ depend on one another in that order, which is also their order of
  // declaration: the certificate is written into the directory and the server takes the
  // certificate. The body puts the real services on top and ends with account 1 and the switch, so
  // a test starts from a state in which a plain question passes the checks.
  AutoReplyTest()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        model_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    llm_ = orvel::testing::fake_llm_service(db(), clock_, orvel::testing::llm_peers(model_, tls_));
    ports_ = std::make_shared<KernelPorts>(
        kernel_.jobs, nullptr,
        std::make_shared<compose::ComposeDrafts>(std::make_shared<compose::Compose>()),
        std::make_shared<triage::TriageSuggestions>());
    assist_ = std::make_shared<Assist>(ports_, llm_, nullptr);
    ctx_ = kernel::Ctx::builder()
               .clock(clock_)
               .provide(std::make_shared<store::Db>(db()))
               .provide(assist_)
               .build();
    add_account(1);
    set("ai.prepareDrafts", true);
  }

  // Mails given the same thread name share a conversation, which is how tests build an exchange; a
  // test that wants independent cases has to pass different names. The default time is one minute
  // before kNow.
  triage::testing::Stored incoming(std::string text, std::string thread = "t",
                                   std::int64_t at = kNow - 60'000) {
    return mail({.thread = std::move(thread),
                 .at = at,
                 .to = {"owner1@example.com"},
                 .text = std::move(text)});
  }

  // Runs the chain of checks read-only, so nothing is booked and no attempt row appears. A failed
  // read throws out of value() and cannot be mistaken for "no reason to skip".
  std::optional<std::string> reason(std::int64_t message) {
    return reading([&](const store::Connection& c) { return draft_reply::skip_reason(c, message); })
        .value();
  }
  // Planning writes as well as decides: a granted plan leaves a "running" attempt and a booking,
  // so calling this twice for one message is not the same as calling it once. The fallback
  // Skip{"failed"} equals none of the expected plans, so a failed write also fails the caller's
  // comparison.
  ReplyPlan plan(const triage::testing::Stored& m) {
    auto out = writing(
        [&](store::WriteTx& tx) { return draft_reply::plan(tx, m.message, 1, m.conversation); });
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return out.value_or(ReplyPlan(Skip{"failed"}));
  }
  // Drives the whole background run on the test's own loop until the coroutine ends. A draft id
  // means that a reply was drafted or offered, an empty optional that the run ended without one,
  // and an error that the job itself failed.
  Result<std::optional<contract::ids::DraftId>> run(std::int64_t message) {
    auto outcome =
        orvel::testing::spawn_on(io_, draft_reply::run_for_message(message, ctx_, assist_, db()));
    EXPECT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    return outcome->get();
  }
  // outcome, reason and attempts of the message's attempt row; "" without one.
  std::string attempt(std::int64_t message) {
    // COALESCE keeps the text readable when there is no reason: "running//1" is a first generation
    // under way, "deferred/daily_cap/0" a message put off before it used any attempt.
    return reading([&](const store::Connection& c) {
             return c.query_text(
                 "SELECT outcome || '/' || COALESCE(reason, '') || '/' || attempts FROM "
                 "assist_draft_attempt WHERE message_id = " +
                 std::to_string(message));
           })
        .value()
        .value_or("");
  }
  // Adds a row of the table the daily cap counts, with a chosen time, so a test can place bookings
  // on either side of an edge without generating anything.
  void book(std::int64_t conversation, std::int64_t at) {
    exec("INSERT INTO assist_auto_draft(account_id, conversation_id, kind, created_at) VALUES(1, " +
         std::to_string(conversation) + ", 'reply', " + std::to_string(at) + ")");
  }

  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer model_;
  std::shared_ptr<llm::LlmService> llm_;
  std::shared_ptr<KernelPorts> ports_;
  std::shared_ptr<Assist> assist_;
  kernel::Ctx ctx_ = kernel::Ctx::builder().build();
};

TEST_F(AutoReplyTest, MessageChecksGiveTheirReasonInOrder) {
  // make stores the mail and returns its id just before the check. The cases use different
  // threads, so an answer, draft or rejected suggestion left by one does not reach the
  // conversation of the next.
  struct Case {
    const char* name;
    std::function<std::int64_t()> make;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a question to the owner", [this] { return incoming("Can you send it?").message; },
       std::nullopt},
      {"deleted",
       [this] {
         auto m = incoming("Can you send it?", "deleted");
         // Deletion is a mark on a row that stays: the message is reported as gone although it can
         // still be read from the table.
         exec("UPDATE message SET deleted_at = 1 WHERE id = " + std::to_string(m.message));
         return m.message;
       },
       "message gone"},
      {"the owner's own",
       [this] {
         return mail({.thread = "own",
                      .outgoing = true,
                      .from = "owner1@example.com",
                      .to = {"ann@example.com"},
                      .text = "Here it is"})
             .message;
       },
       "outgoing"},
      {"answered later",
       [this] {
         // The question lies two minutes back and the owner's mail one minute, so the answer is
         // later. The next case repeats these times with the DRAFT label, which alone turns the
         // result from "already answered" to no reason.
         auto m = incoming("Can you send it?", "answered", kNow - 120'000);
         mail({.thread = "answered",
               .at = kNow - 60'000,
               .outgoing = true,
               .from = "owner1@example.com",
               .to = {"ann@example.com"},
               .text = "Sent"});
         return m.message;
       },
       "already answered"},
      {"a later provider draft is no answer",
       [this] {
         auto m = incoming("Can you send it?", "drafted", kNow - 120'000);
         mail({.thread = "drafted",
               .at = kNow - 60'000,
               .outgoing = true,
               .labels = {"DRAFT"},
               .from = "owner1@example.com",
               .to = {"ann@example.com"},
               .text = "Draft"});
         return m.message;
       },
       std::nullopt},
      {"only invisible characters",
       [this] { return incoming(" \xc2\xa0\xe2\x80\x8b\xef\xbb\xbf\n", "blank").message; },
       "no new text"},
      // The new text is the reply part when there is one, even beside a full plain text.
      {"an empty reply part",
       [this] {
         auto m = incoming("Can you send it?", "empty reply part");
         exec("UPDATE message_body SET reply_text = '\t\r\n' WHERE message_id = " +
              std::to_string(m.message));
         return m.message;
       },
       "no new text"},
      {"a body without any text yet",
       [this] {
         auto m = incoming("", "no text yet");
         // Missing text is not the same as blank text. With both columns NULL nothing is known yet
         // about what was written, so the message passes, while the blank texts above are refused
         // as "no new text".
         exec("UPDATE message_body SET reply_text = NULL, text_plain = NULL WHERE message_id = " +
              std::to_string(m.message));
         return m.message;
       },
       std::nullopt},
      {"no stored body",
       [this] {
         auto m = incoming("", "no body");
         exec("DELETE FROM message_body WHERE message_id = " + std::to_string(m.message));
         return m.message;
       },
       std::nullopt},
      // Only the listed invisible characters say nothing; other white space is text.
      {"ideographic and em spaces",
       [this] { return incoming("\xe3\x80\x80\xe2\x80\x83\x0c", "wide").message; }, std::nullopt},
      // At the same moment the later message is the one with the greater id.
      {"answered at the same moment",
       [this] {
         auto m = incoming("Can you send it?", "same moment", kNow - 120'000);
         mail({.thread = "same moment",
               .at = kNow - 120'000,
               .outgoing = true,
               .from = "owner1@example.com",
               .to = {"ann@example.com"},
               .text = "Sent"});
         return m.message;
       },
       "already answered"},
      {"an own message of the same moment stored before it",
       [this] {
         // The reverse of the case above: the owner's mail is stored first and gets the smaller
         // id, so at the same moment it counts as earlier and answers nothing.
         mail({.thread = "same moment before",
               .at = kNow - 120'000,
               .outgoing = true,
               .from = "owner1@example.com",
               .to = {"ann@example.com"},
               .text = "Sent"});
         return incoming("Can you send it?", "same moment before", kNow - 120'000).message;
       },
       std::nullopt},
      {"a local draft sent after it",
       [this] {
         auto m = incoming("Can you send it?", "sent draft", kNow - 120'000);
         // There is no outgoing message row here. A local draft in state 'sent', updated after the
         // question came in, is enough to count as the answer, which covers the time before the
         // sent mail is synced back.
         exec(
             "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
             "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
             "updated_at) VALUES ('" +
             contract::ids::DraftId::generate().to_string() + "', 1, " +
             std::to_string(m.conversation) +
             ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'user', 'sent', 'synced', 1, " +
             std::to_string(kNow - 60'000) + ")");
         return m.message;
       },
       "already answered"},
      {"invisible characters beside a file",
       [this] {
         auto m = incoming(" \xc2\xa0\n", "blank with file");
         // The text alone would be refused as "no new text"; the attachment gives the mail
         // something to reply to.
         exec(
             "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, size, "
             "is_inline, danger) VALUES (" +
             std::to_string(m.message) + ", 'p1', 'a.pdf', 'application/pdf', 10, 0, 'save_only')");
         return m.message;
       },
       std::nullopt},
      {"a mailing list",
       [this] {
         return mail({.thread = "list",
                      .list_id = "<l.example.com>",
                      .to = {"owner1@example.com"},
                      .text = "Weekly news"})
             .message;
       },
       "mailing list"},
      {"in the trash",
       [this] {
         return mail({.thread = "trash",
                      .labels = {"TRASH"},
                      .to = {"owner1@example.com"},
                      .text = "Can you send it?"})
             .message;
       },
       "not in inbox"},
      {"snoozed though in the inbox",
       [this] {
         auto m = incoming("Can you send it?", "snoozed");
         // Placement wins over the inbox flag: in_inbox is 1, yet a snoozed conversation is
         // treated as outside the inbox.
         exec("UPDATE conv_index SET in_inbox = 1, placement = 'snoozed' WHERE conversation_id = " +
              std::to_string(m.conversation));
         return m.message;
       },
       "not in inbox"},
      {"a rejected AI reply before",
       [this] {
         auto m = incoming("Can you send it?", "rejected");
         // One rejected suggestion of kind 'reply' closes the conversation to automatic drafts,
         // for later messages of it too, since the row names the conversation and no message.
         exec(
             "INSERT INTO suggestion(account_id, conversation_id, kind, params_json, why, "
             "confidence, source_version, status, created_at) VALUES(1, " +
             std::to_string(m.conversation) + ", 'reply', '{}', 'x', 0.5, 5, 'rejected', 0)");
         return m.message;
       },
       "ai reply discarded here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto message = c.make();
    EXPECT_EQ(reason(message), c.want);
  }
  // The account-wide switches, checked on a message that passes the mail checks.
  const auto asked = incoming("Can you send it?", "switches").message;
  set("ai.prepareDrafts", false, 1);
  EXPECT_EQ(reason(asked), "prepare drafts off");
  set("ai.prepareDrafts", true, 1);
  // The master switch off turns the automatic drafts off with it.
  set("ai.enabled", false);
  EXPECT_EQ(reason(asked), "prepare drafts off");
  set("ai.enabled", true);
  exec("UPDATE account SET can_write = 0");
  EXPECT_EQ(reason(asked), "read-only mailbox");
  // can_write goes back to 1 in the same statement; otherwise "read-only mailbox", which is
  // checked earlier, would still be the answer.
  exec("UPDATE account SET can_write = 1, ai_enabled = 0");
  EXPECT_EQ(reason(asked), "ai not allowed");
}

// A failing read of the draftability check is an error, not the refusal "ai not allowed",
// which would skip the message for good.
TEST_F(AutoReplyTest, AFailingDraftabilityReadIsAnErrorNotASkip) {
  const auto m = incoming("Can you send it?", "unreadable");
  // The result is carried out in a variable because the write returns an error on purpose. That
  // error rolls the dropped view back together with the transaction.
  std::optional<Result<std::optional<std::string>>> seen;
  (void)writing([&](store::WriteTx& tx) -> Result<void> {
    // Only the never-AI participant read uses this view; the change is rolled back below.
    EXPECT_TRUE(tx.conn().exec("DROP VIEW temp.v_domain_policy").has_value());
    seen = draft_reply::skip_reason(tx.conn(), m.message);
    return std::unexpected(error(ErrorCode::kInternal, "roll back"));
  });
  ASSERT_TRUE(seen.has_value());
  ASSERT_FALSE(seen->has_value()) << seen->value().value_or("no reason");
  EXPECT_EQ(seen->error().code, ErrorCode::kInternal);
  EXPECT_EQ(seen->error().message, "database error");
  // The view is there again after the rollback, and the same message passes. So the failure left
  // no lasting mark and the message can still get its draft.
  EXPECT_EQ(reason(m.message), std::nullopt);
}

TEST_F(AutoReplyTest, TheDailyCapDefersTheNewestMessageOnly) {
  auto first = incoming("One?", "t", kNow - 300'000);
  book(first.conversation, kNow - kDay + 1);  // still inside the 24 hours
  book(first.conversation, kNow - 1000);
  // Two generations in the last day: a third is granted and booked.
  EXPECT_EQ(plan(first), ReplyPlan(Generate{}));
  // One plan does both halves of the bookkeeping: it counts the attempt on the message and adds
  // the third booking on the conversation.
  EXPECT_EQ(attempt(first.message), "running//1");
  EXPECT_EQ(count("SELECT count(*) FROM assist_auto_draft"), 3);

  // Settles the first message, so that its row plays no part in what happens to the later ones.
  exec("UPDATE assist_draft_attempt SET outcome = 'drafted'");
  auto fourth = incoming("Two?", "t", kNow - 200'000);
  // The bookings at kNow - kDay + 1, at kNow - 1000 and the one just made at kNow all lie within
  // the day, which makes three. The refused message keeps attempts at 0: being put off costs it
  // none of its generations.
  EXPECT_EQ(plan(fourth), ReplyPlan(Skip{"daily draft cap"}));
  EXPECT_EQ(attempt(fourth.message), "deferred/daily_cap/0");
  auto fifth = incoming("Three?", "t", kNow - 100'000);
  EXPECT_EQ(plan(fifth), ReplyPlan(Skip{"daily draft cap"}));
  // One deferred message per conversation is enough. When the fifth is put off, the fourth is
  // closed as superseded, so the sweep will not later draft a reply to the older mail.
  EXPECT_EQ(attempt(fourth.message), "skipped/superseded/0");
  EXPECT_EQ(attempt(fifth.message), "deferred/daily_cap/0");

  // A day later the oldest booking no longer counts: the sweep wakes the deferred message.
  clock_->advance(2);
  // Two milliseconds on, the booking at kNow - kDay + 1 is a day and one millisecond old and falls
  // out, leaving two of three. The wake puts a job in the queue but generates nothing, so the row
  // reads "running" with attempts still 0; the planning in that job counts the attempt.
  auto woken =
      writing([&](store::WriteTx& tx) { return draft_reply::resume_deferred(tx, *ports_); });
  ASSERT_TRUE(woken.has_value());
  EXPECT_EQ(*woken, 1);
  EXPECT_EQ(attempt(fifth.message), "running//0");
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'draft_reply' AND subject_key = 'msg:" +
                  std::to_string(fifth.message) + "'"),
            1);
}

// One sweep wakes at most eight deferred messages, the longest waiting first; a message whose
// conversation is still capped keeps waiting and still takes one of the eight places.
TEST_F(AutoReplyTest, TheSweepTakesTheOldestEightAndPassesOverCappedOnes) {
  std::vector<triage::testing::Stored> waiting;
  for (int i = 0; i < 9; ++i) {
    waiting.push_back(incoming("Question?", "w" + std::to_string(i)));
    // Stored newest first, so the order can only come from updated_at.
    exec(
        "INSERT INTO assist_draft_attempt(message_id, account_id, conversation_id, outcome, "
        "reason, attempts, prompt_version, created_at, updated_at) VALUES(" +
        std::to_string(waiting.back().message) + ", 1, " +
        std::to_string(waiting.back().conversation) + ", 'deferred', 'daily_cap', 0, 5, 0, " +
        std::to_string(kNow - 100 + (i == 8 ? 50 : i)) + ")");
  }
  // Three recent bookings cap the conversation of message 1, which is the second longest waiting
  // and so lies inside the batch of eight.
  for (int i = 0; i < 3; ++i) book(waiting[1].conversation, kNow - 1000);
  auto woken =
      writing([&](store::WriteTx& tx) { return draft_reply::resume_deferred(tx, *ports_); });
  ASSERT_TRUE(woken.has_value());
  // Nine wait. Message 8 has the latest updated_at (kNow - 50 against kNow - 100 to kNow - 93) and
  // falls outside the eight; message 1 is inside but capped. 8 - 1 = 7 are woken, and the freed
  // place is not given to message 8.
  EXPECT_EQ(*woken, 7);
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    // Both keep their row unchanged, the capped one and the one not reached, so a later sweep can
    // take them.
    const bool stays = i == 1 || i == 8;
    EXPECT_EQ(attempt(waiting[i].message), stays ? "deferred/daily_cap/0" : "running//0");
    // A woken reply is queued at priority 2 with its message id as the input version.
    EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'draft_reply' AND subject_key = "
                    "'msg:" +
                    std::to_string(waiting[i].message) +
                    "' AND priority = 2 AND input_version = " + std::to_string(waiting[i].message)),
              stays ? 0 : 1);
  }
}

TEST_F(AutoReplyTest, BookingsOlderThanTwoDaysArePruned) {
  auto m = incoming("One?");
  book(m.conversation, kNow - 2 * kDay);      // at the edge: pruned
  book(m.conversation, kNow - 2 * kDay + 1);  // kept, though outside the cap's day
  // Neither old booking is within the last day, so the cap lets the plan through. Of the two, the
  // one exactly two days old is removed, and together with the plan's own booking two rows remain.
  EXPECT_EQ(plan(m), ReplyPlan(Generate{}));
  EXPECT_EQ(count("SELECT count(*) FROM assist_auto_draft"), 2);
  EXPECT_EQ(count("SELECT min(created_at) FROM assist_auto_draft"), kNow - 2 * kDay + 1);
}

// A clock at its first moment: the cap's day and the two days kept stop there instead of
// wrapping to the far future, where no booking would count and every one would be pruned.
TEST_F(AutoReplyTest, TheCapAndThePruneStopAtTheClocksFirstMoment) {
  // The smallest 64-bit value, from which no day can be subtracted. The three clock values below
  // all lie less than a day above it, so the subtraction has to stop at the limit in each case.
  constexpr std::int64_t kFirst = std::numeric_limits<std::int64_t>::min();
  auto m = incoming("One?");
  struct Case {
    const char* name;
    std::int64_t now;
  };
  const Case cases[] = {
      {"at the first moment", kFirst},
      {"a little after it", kFirst + 10},
      {"within a day of it", kFirst + kDay - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM assist_auto_draft");
    // Bookings at kFirst + 1, + 2 and + 3. In the first case they lie after the clock and still
    // count, because the cap asks only whether a booking is later than the start of the window.
    for (int i = 1; i <= 3; ++i) book(m.conversation, kFirst + i);
    clock_->set(c.now);
    auto capped = reading([&](const store::Connection& conn) {
      return refresh::auto_drafts_capped(conn, m.conversation, c.now);
    });
    ASSERT_TRUE(capped.has_value());
    EXPECT_TRUE(*capped);
    auto booked = writing([&](store::WriteTx& tx) {
      return refresh::record_auto_draft(tx, 1, m.conversation, "reply");
    });
    ASSERT_TRUE(booked.has_value());
    // Recording prunes first-class old rows and adds its own: three kept plus one new makes four.
    // With a wrapped limit the three would have counted as older than two days.
    EXPECT_EQ(count("SELECT count(*) FROM assist_auto_draft"), 4);
  }
}

// Any draft that is not this message's assist draft occupies the conversation; a finished
// assist draft for it is offered, its revision only when it fits 32 bits.
TEST_F(AutoReplyTest, OtherDraftsOccupyTheConversation) {
  // Each case builds one draft row and, when assist_for_message is set, the record that ties it to
  // a message. Three things must hold for the draft to be offered: the record names this very
  // message, its status is 'done' and the draft id can be parsed. Otherwise the draft simply
  // occupies the conversation.
  struct Case {
    const char* name;
    const char* origin;
    const char* state;
    std::int64_t rev;
    bool assist_for_message;
    // The revision is carried as 32 bits unsigned. 7 goes through as 7, while 4'294'967'296 is one
    // more than the largest such value and -1 is below the smallest, so both are offered as 0
    // instead of being cut to some other number.
    std::optional<std::uint32_t> offered;  // none: "draft exists"
    const char* status = "done";
    bool for_older = false;  // the assist draft answers an earlier message of the thread
    bool malformed_id = false;
  };
  const std::vector<Case> cases = {
      {"a user draft", "user", "editing", 1, false, std::nullopt},
      {"a locked draft", "user", "locked", 1, false, std::nullopt},
      {"a conflict copy", "user", "conflict_copy", 1, false, std::nullopt},
      {"this message's finished draft", "ai", "ai_proposed", 7, true, 7},
      {"a revision past 32 bits", "ai", "ai_proposed", 4'294'967'296, true, 0},
      {"a negative revision", "ai", "editing", -1, true, 0},
      {"this message's draft still being written", "ai", "ai_proposed", 1, true, std::nullopt,
       "generating"},
      {"a finished draft for an earlier message", "ai", "ai_proposed", 1, true, std::nullopt,
       "done", true},
      {"a finished draft with an unreadable id", "ai", "ai_proposed", 1, true, std::nullopt, "done",
       false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto thread = "d" + std::to_string(n++);
    // An older question is stored in the thread of all cases, so that the for_older case has a
    // message to point at and the others show that its presence changes nothing.
    const auto earlier = incoming("Earlier?", thread, kNow - 120'000);
    auto m = incoming("Question?", thread);
    const auto id = c.malformed_id ? std::string("not-a-draft-id")
                                   : contract::ids::DraftId::generate().to_string();
    exec(
        "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
        "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
        "updated_at) VALUES ('" +
        id + "', 1, " + std::to_string(m.conversation) + ", 'reply', '[]', '[]', '[]', '{}', 1, " +
        "'[]', '" + c.origin + "', '" + c.state + "', 'local_only', " + std::to_string(c.rev) +
        ", 0)");
    if (c.assist_for_message) {
      exec(
          "INSERT INTO assist_draft(draft_id, account_id, conversation_id, reply_to_message_id, "
          "status, generation, created_at, updated_at) VALUES ('" +
          id + "', 1, " + std::to_string(m.conversation) + ", " +
          std::to_string(c.for_older ? earlier.message : m.message) + ", '" + c.status +
          "', 1, 0, 0)");
    }
    const auto got = plan(m);
    if (c.offered) {
      EXPECT_EQ(got, ReplyPlan(draft_reply::plan_result::ProposeExisting{
                         contract::ids::DraftId(*contract::Uuid::parse(id)), *c.offered}));
    } else {
      EXPECT_EQ(got, ReplyPlan(Skip{"draft exists"}));
    }
    // Planning stops at an existing draft before it touches the attempt row, so the message has
    // used up none of its generations and can be planned again once the draft is gone.
    EXPECT_EQ(attempt(m.message), "");
  }
}

// A draft kept at the provider occupies the conversation, unless it is the synced copy of
// this message's own assist draft.
TEST_F(AutoReplyTest, AProviderDraftOccupiesTheConversationUnlessItIsThisMessagesOwn) {
  auto m = incoming("Question?", "provider", kNow - 120'000);
  const auto kept = mail({.thread = "provider",
                          .at = kNow - 60'000,
                          .outgoing = true,
                          .labels = {"DRAFT"},
                          .from = "owner1@example.com",
                          .to = {"ann@example.com"},
                          .text = "Draft"});
  // The kept mail is an outgoing message with the DRAFT label. It does not count as an answer, yet
  // it is a draft in the conversation, so the reason is "draft exists" and not "already answered".
  EXPECT_EQ(plan(m), ReplyPlan(Skip{"draft exists"}));
  EXPECT_EQ(attempt(m.message), "");

  // The local copy is this message's assist draft, held by a send (so not an open AI draft).
  const auto id = contract::ids::DraftId::generate().to_string();
  // The SELECT copies the provider message's remote_id into remote_message_id. That link is what
  // makes the two rows one draft.
  exec(
      "INSERT INTO draft(id, account_id, conversation_id, kind, to_json, cc_json, bcc_json, "
      "doc_json, doc_version, attachments_json, origin, state, remote_state, local_rev, "
      "updated_at, remote_message_id) SELECT '" +
      id + "', 1, " + std::to_string(m.conversation) +
      ", 'reply', '[]', '[]', '[]', '{}', 1, '[]', 'ai', 'locked', 'synced', 1, 0, remote_id "
      "FROM message WHERE id = " +
      std::to_string(kept.message));
  exec(
      "INSERT INTO assist_draft(draft_id, account_id, conversation_id, reply_to_message_id, "
      "status, generation, created_at, updated_at) VALUES ('" +
      id + "', 1, " + std::to_string(m.conversation) + ", " + std::to_string(m.message) +
      ", 'done', 1, 0, 0)");
  // The provider copy now belongs to this message's own record, and the local row is locked, so
  // neither stands for somebody else's draft. Planning goes on and grants a generation; nothing is
  // offered, since the locked draft is not open.
  EXPECT_EQ(plan(m), ReplyPlan(Generate{}));
}

TEST_F(AutoReplyTest, AMessageGetsAtMostTwoGenerations) {
  // The outcome is looked at together with the count. Open outcomes (error, running, deferred) may
  // go on while fewer than two attempts are used; settled ones (drafted, no_reply) refuse at any
  // count.
  struct Case {
    std::string outcome;
    int attempts;
    ReplyPlan want;
    std::string row_after;
  };
  // A row still "running" with one attempt is what an interrupted run leaves, and it gets its
  // second try. At two attempts an open row is closed as "failed/attempts_used/2", whereas a
  // settled row keeps its own outcome, as "drafted//0" shows.
  const std::vector<Case> cases = {
      {"error", 1, Generate{}, "running//2"},
      {"running", 1, Generate{}, "running//2"},
      {"error", 2, Skip{"already attempted"}, "failed/attempts_used/2"},
      {"deferred", 2, Skip{"already attempted"}, "failed/attempts_used/2"},
      {"drafted", 0, Skip{"already attempted"}, "drafted//0"},
      {"no_reply", 1, Skip{"already attempted"}, "no_reply//1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome + "/" + std::to_string(c.attempts));
    auto m = incoming("Question?", "a" + std::to_string(n++));
    exec(
        "INSERT INTO assist_draft_attempt(message_id, account_id, conversation_id, outcome, "
        "attempts, prompt_version, created_at, updated_at) VALUES(" +
        std::to_string(m.message) + ", 1, " + std::to_string(m.conversation) + ", '" + c.outcome +
        "', " + std::to_string(c.attempts) + ", 5, 0, 0)");
    EXPECT_EQ(plan(m), c.want);
    EXPECT_EQ(attempt(m.message), c.row_after);
  }
}

TEST_F(AutoReplyTest, AnAttemptIsNeverRecordedForAMessageThatIsGone) {
  auto m = incoming("Question?");
  exec("DELETE FROM message WHERE id = " + std::to_string(m.message));
  // Recording for a deleted message succeeds without writing. A job that finishes after its mail
  // was removed therefore neither fails nor leaves a row without a message.
  auto written = writing([&](store::WriteTx& tx) {
    return draft_reply::record_attempt(tx, m.message, 1, m.conversation, "failed", "Internal");
  });
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft_attempt"), 0);
}

TEST_F(AutoReplyTest, ADraftedReplyIsStoredAndSuggestedOnce) {
  // One answer is scripted and the request count is checked after each of the three runs, so a
  // second generation could not go unseen.
  model_.answer({.text = {"Sure, I will send it on Monday."}});
  auto m = incoming("Can you send the report?");
  auto drafted = run(m.message);
  ASSERT_TRUE(drafted.has_value()) << drafted.error().message;
  ASSERT_TRUE(drafted->has_value());
  const auto draft = **drafted;
  EXPECT_EQ(attempt(m.message), "drafted//1");
  auto row = reading([&](const store::Connection& c) { return context::draft(c, draft); }).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->origin, "ai");
  EXPECT_THAT(doctext::body_text(row->doc), ::testing::HasSubstr("send it on Monday"));
  // The record is closed on the revision the draft really has, so the finished text and the
  // record's last_rev name the same state of the draft.
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft WHERE status = 'done' AND last_rev = " +
                  std::to_string(row->local_rev)),
            1);
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE kind = 'reply' AND status = 'pending' "
                  "AND why = 'Reply drafted' AND draft_id = '" +
                  draft.to_string() + "'"),
            1);
  // The request was a prepared one, inside the untrusted envelope.
  ASSERT_EQ(model_.requests().size(), 1u);
  EXPECT_THAT(model_.requests()[0].body, ::testing::HasSubstr("prepared in advance"));

  // Run again: the finished draft is already suggested; nothing new, no model call.
  auto again = run(m.message);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());
  EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 1);
  EXPECT_EQ(model_.requests().size(), 1u);

  // Without its suggestion it is offered again, once.
  exec("DELETE FROM suggestion");
  // Deleting the suggestion brings back the offering path: the same draft id is returned and a new
  // suggestion written, while the request count stays at one.
  auto offered = run(m.message);
  ASSERT_TRUE(offered.has_value());
  EXPECT_EQ(*offered, std::optional(draft));
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE status = 'pending'"), 1);
  EXPECT_EQ(model_.requests().size(), 1u);
}

// A question about a meeting has busy time looked up, and the draft says it rests on the
// calendar even with no provider to ask; a plain question has no lookup.
TEST_F(AutoReplyTest, ADraftRestsOnTheCalendarExactlyWhenBusyTimeWasLookedUp) {
  struct Case {
    const char* text;
    int used_calendar;
  };
  const Case cases[] = {
      {"Can we meet on Friday at 10:00?", 1},
      {"Can you send the report?", 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Both cases get the same answer from the model, so a difference in used_calendar can come
    // only from the incoming text.
    model_.answer({.text = {"Sure, that works for me."}});
    auto m = incoming(c.text, "cal" + std::to_string(n++));
    auto drafted = run(m.message);
    ASSERT_TRUE(drafted.has_value()) << drafted.error().message;
    ASSERT_TRUE(drafted->has_value()) << c.text;
    // The flag is what later calendar changes look for: a draft with used_calendar = 1 is
    // refreshed when busy time moves, one with 0 is left alone unless its thread holds the event's
    // invite.
    EXPECT_EQ(count("SELECT used_calendar FROM assist_draft WHERE draft_id = '" +
                    (*drafted)->to_string() + "'"),
              c.used_calendar)
        << c.text;
  }
}

// A change made while the model writes is a late skip; only spaces of its reason become
// underscores (the hyphen of "read-only" stays).
TEST_F(AutoReplyTest, TheOwnerAnsweringWhileTheModelWritesSkipsTheDraft) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* attempt;
  };
  const std::vector<Case> cases = {
      {"the owner answers",
       [&] {
         // The name has to match the thread built below from "late" and the counter, which is 0
         // for this first case.
         mail({.thread = "late0",
               .at = kNow,
               .outgoing = true,
               .from = "owner1@example.com",
               .to = {"ann@example.com"},
               .text = "Done already"});
       },
       "skipped/already_answered/1"},
      {"the mailbox turns read-only", [&] { exec("UPDATE account SET can_write = 0"); },
       "skipped/read-only_mailbox/1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the read-only change of the other case, so that each one starts from a writable
    // mailbox.
    exec("UPDATE account SET can_write = 1");
    // The 400 ms between the two pieces hold the answer open long enough for the change to be made
    // before the text is complete.
    model_.answer({.text = {"Sure,", " I will."}, .gap = milliseconds(400)});
    auto m = incoming("Can you send the report?", "late" + std::to_string(n++));
    const auto asked = model_.requests().size();
    auto outcome =
        orvel::testing::spawn_on(io_, draft_reply::run_for_message(m.message, ctx_, assist_, db()));
    // Once the request has reached the server, the planning has already granted and counted the
    // generation. A change made now can be noticed only by the checks repeated before the final
    // write.
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return model_.requests().size() > asked; }));
    c.change();
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return outcome->done; }));
    auto result = outcome->get();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->has_value());
    // The attempt count is 1 although nothing was drafted: the model was asked, so the generation
    // is spent. "already answered" becomes "already_answered", and the row is closed as skipped.
    EXPECT_EQ(attempt(m.message), c.attempt);
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 0);
  }
}

TEST_F(AutoReplyTest, UnusableAnswersAndFailuresAreRecorded) {
  // job_fails tells whether the run returns an error to the queue. Of these cases only the rate
  // limit does; an unusable answer or a refusal ends the job normally and is recorded in the row.
  struct Case {
    const char* name;
    orvel::testing::FakeAnswer answer;
    std::string text;
    std::string row;
    bool job_fails;
  };
  // The outcome names the kind of end: "no_reply" when the model declines, "invalid" when its text
  // does not pass the checks, "error" when the call may succeed later and "failed" when it is
  // settled. The reason holds the marker, the failed check or the error code.
  const std::vector<Case> cases = {
      {"no reply marker",
       {.text = {"[[no_reply:fyi]]"}},
       "FYI: the report is attached.",
       "no_reply/no_reply:fyi/1",
       false},
      {"a bare greeting",
       {.text = {"Hi Ann,\n\nBest regards"}},
       "Can you send it?",
       "invalid/greeting_only/1",
       false},
      {"rate limited",
       {.status = 429, .error_body = R"({"type":"error"})"},
       "Can you send it?",
       "error/RateLimited/1",
       true},
      // Only white space reaches the checks: an empty text is refused by the model client.
      {"a blank answer", {.text = {" \n\u3000"}}, "Can you send it?", "invalid/empty/1", false},
      {"a refusal", {.stop = "refusal"}, "Can you send it?", "failed/LlmRefused/1", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a line logged by an earlier one cannot satisfy the checks
    // below.
    orvel::testing::LogCapture logs(log::Level::kDebug);
    model_.answer(c.answer);
    auto m = incoming(c.text, "u" + std::to_string(n++));
    auto result = run(m.message);
    EXPECT_EQ(result.has_value(), !c.job_fails);
    EXPECT_EQ(attempt(m.message), c.row);
    EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
    // The run's one event: nothing drafted with its outcome, or the failure with its code.
    const auto outcome = c.row.substr(0, c.row.find('/'));
    const auto id = std::to_string(m.message);
    if (outcome == "error" || outcome == "failed") {
      // Cuts the middle part out of the expected row. For "error/RateLimited/1" the outcome has 5
      // characters and the last slash is at 17, so 17 - 5 - 1 = 11 characters are taken from
      // position 6: "RateLimited".
      const auto code = c.row.substr(outcome.size() + 1, c.row.rfind('/') - outcome.size() - 1);
      EXPECT_EQ(logs.line("draft reply: generation failed"),
                "debug orvel_assist::draft_reply draft reply: generation failed message=" + id +
                    " code=" + code);
      EXPECT_EQ(logs.line("draft reply: nothing drafted"), "");
    } else {
      EXPECT_EQ(logs.line("draft reply: nothing drafted"),
                "debug orvel_assist::draft_reply draft reply: nothing drafted message=" + id +
                    " outcome=" + outcome);
      EXPECT_EQ(logs.line("draft reply: generation failed"), "");
    }
  }
  {
    // A plan that skips says why.
    orvel::testing::LogCapture logs(log::Level::kDebug);
    // The owner's own mail is refused by the planning, so the run succeeds, logs the reason and
    // comes to neither of the two events checked above.
    auto own = mail({.thread = "own",
                     .at = kNow - 1000,
                     .outgoing = true,
                     .from = "owner1@example.com",
                     .to = {"ann@example.com"},
                     .text = "Hi"});
    ASSERT_TRUE(run(own.message).has_value());
    EXPECT_EQ(logs.line("draft reply skipped"),
              "debug orvel_assist::draft_reply draft reply skipped message=" +
                  std::to_string(own.message) + " reason=outgoing");
  }
  // An acknowledgement is declined before any model call.
  const auto calls = model_.requests().size();
  auto ack = incoming("Ok, thanks!", "ack");
  ASSERT_TRUE(run(ack.message).has_value());
  // The planning had already granted this message, so the row shows one attempt even though the
  // acknowledgement was recognised without asking the model.
  EXPECT_EQ(attempt(ack.message), "no_reply/no_reply:ack_only/1");
  EXPECT_EQ(model_.requests().size(), calls);
}

// AI switched off for the account after the planning granted the generation: the context
// load refuses, the row records the refusal and the job ends without a model call.
TEST_F(AutoReplyTest, AContextLoadRefusedAfterThePlanningIsRecordedAsFailed) {
  const auto m = incoming("Can you send the report?");
  // The planning's last write counts the attempt; AI goes off in the same transaction.
  exec(
      "CREATE TEMP TRIGGER ai_off AFTER UPDATE OF attempts ON assist_draft_attempt BEGIN "
      "UPDATE account SET ai_enabled = 0 WHERE id = NEW.account_id; END");
  // The trigger fires when the planning raises attempts, so the planning itself still sees AI
  // allowed and the load that follows it sees AI off. This places the change exactly between the
  // two steps.
  auto result = run(m.message);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->has_value());
  // The row is closed and the job reports success, so the refusal is final for this message and
  // the queue has nothing to repeat.
  EXPECT_EQ(attempt(m.message), "failed/PermissionDenied/1");
  EXPECT_TRUE(model_.requests().empty());
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
}

// A refusal late in the final write (here the suggestion store's) undoes the whole write:
// no draft, no draft record, and the attempt row as the planning left it.
TEST_F(AutoReplyTest, AFailedFinalWriteLeavesNothingBehind) {
  // The model's answer is usable, so the run reaches its final write. The trigger refuses the
  // suggestion there, after the draft and its record.
  model_.answer({.text = {"Sure, I will send it on Monday."}});
  const auto m = incoming("Can you send the report?");
  exec(
      "CREATE TEMP TRIGGER no_suggestion BEFORE INSERT ON suggestion BEGIN "
      "SELECT RAISE(ABORT, 'suggestions refused'); END");
  auto result = run(m.message);
  EXPECT_FALSE(result.has_value());
  // The attempt was counted by the planning in an earlier write and survives the rollback. A row
  // left at "running" with one attempt is granted one more generation, so the job can be repeated.
  EXPECT_EQ(attempt(m.message), "running//1");
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM assist_draft"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM suggestion"), 0);
}

// A message known only by its preview is drafted with the preview mark; one with its body
// is not.
TEST_F(AutoReplyTest, ADraftFromAPreviewCarriesThePreviewMark) {
  // body is what the mail's text is set to; without it the message has no text of its own and the
  // snippet is all there is to draft from.
  struct Case {
    std::optional<std::string> body;
    int marked;
  };
  const Case cases[] = {{std::nullopt, 1}, {"Can you send the report?", 0}};
  int n = 0;
  for (const auto& c : cases) {
    model_.answer({.text = {"Sure, I will send it on Monday."}});
    auto m = mail({.thread = "preview" + std::to_string(n++),
                   .at = kNow - 60'000,
                   .snippet = "Can you send the report?",
                   .to = {"owner1@example.com"},
                   .text = c.body});
    auto drafted = run(m.message);
    ASSERT_TRUE(drafted.has_value()) << drafted.error().message;
    ASSERT_TRUE(drafted->has_value()) << n;
    // The mark is a row in meta whose key ends in the draft id. It is what makes a body that
    // arrives later refresh this draft, while unmarked drafts stay as they are.
    EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'assist.previewDraft:" +
                    (*drafted)->to_string() + "'"),
              c.marked)
        << n;
  }
}

TEST_F(AutoReplyTest, AMailThatOnlyCopiesTheOwnerIsDraftedOnlyWhenTheModelSaysItAddressesThem) {
  // The owner appears only in Cc and the text speaks to someone else, so the model's marker has to
  // decide whether a reply is due.
  const auto copied = [&](const std::string& thread) {
    return mail({.thread = thread,
                 .at = kNow - 60'000,
                 .to = {"bob@example.com"},
                 .cc = {"owner1@example.com"},
                 .text = "Bob, could you send the figures by Friday?"});
  };
  struct Case {
    std::vector<std::string> answer;
    std::string row;
  };
  // Without a marker the answer counts as "not addressed", even though it holds usable text. In
  // the second case the marker arrives in two pieces, "[[addressed_" and "to_owner:no]]", so it
  // has to be recognised in the joined text and not piece by piece.
  const std::vector<Case> cases = {
      {{"Bob will send them."}, "no_reply/no_reply:not_addressed/1"},
      {{"[[addressed_", "to_owner:no]]"}, "no_reply/no_reply:not_addressed/1"},
      {{"[[addressed_to_owner:yes]]", "I will send my part on Friday."}, "drafted//1"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    model_.answer({.text = cases[i].answer});
    const auto m = copied("cc" + std::to_string(i));
    ASSERT_TRUE(run(m.message).has_value());
    EXPECT_EQ(attempt(m.message), cases[i].row) << i;
  }
  // The request told the model that the owner was only in Cc and asked it to decide.
  ASSERT_FALSE(model_.requests().empty());
  EXPECT_THAT(model_.requests()[0].body, ::testing::HasSubstr("I was only in Cc"));
  EXPECT_THAT(model_.requests()[0].body, ::testing::HasSubstr("Because I was not in To"));
  // Three mails were run and one draft exists, the one whose answer began with the yes marker.
  EXPECT_EQ(count("SELECT count(*) FROM draft"), 1);
}

TEST_F(AutoReplyTest, TheJobQueueRunsQueuedReplies) {
  model_.answer({.text = {"Yes, Monday works."}});
  auto m = incoming("Does Monday work?");
  kernel_.jobs->register_worker(kernel::JobKind::kDraftReply, std::make_shared<DraftReplyWorker>());
  auto queued = writing([&](store::WriteTx& tx) -> Result<void> {
    ORVEL_TRY_VOID(kernel_.jobs->enqueue(tx, kernel::JobKind::kDraftReply,
                                         "msg:" + std::to_string(m.message), 2, m.message));
    // The key has the right prefix but no number. Its job has to leave the queue as well, since
    // the wait below ends only when no draft_reply row remains.
    return kernel_.jobs->enqueue(tx, kernel::JobKind::kDraftReply, "msg:x", 2, 0);
  });
  ASSERT_TRUE(queued.has_value());
  kernel::CancelToken shutdown;
  auto lanes = kernel_.jobs->spawn(io_.get_executor(), ctx_, shutdown);
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return count("SELECT count(*) FROM ai_job WHERE kind = 'draft_reply'") == 0; }));
  // The lanes refer to the context and the loop of the fixture, so they are told to stop and given
  // 200 ms to end before the test's objects go away.
  shutdown.cancel();
  (void)orvel::testing::run_until(
      io_, [] { return false; }, milliseconds(200));
  EXPECT_EQ(attempt(m.message), "drafted//1");
  EXPECT_EQ(count("SELECT count(*) FROM suggestion WHERE status = 'pending'"), 1);
}

// The repeat guard counts a queued reply's model call as its job's, by the job's kind and key:
// with three calls already counted for that job the run is refused before the provider, while
// calls counted for another kind or another key leave it alone.
TEST_F(AutoReplyTest, TheRepeatGuardCountsAQueuedReplyAsItsJob) {
  kernel_.jobs->register_worker(kernel::JobKind::kDraftReply, std::make_shared<DraftReplyWorker>());
  kernel::CancelToken shutdown;
  auto lanes = kernel_.jobs->spawn(io_.get_executor(), ctx_, shutdown);
  orvel::testing::LogCapture logs(log::Level::kDebug);
  // same_key and counted_kind set up how the earlier calls are counted. The refusal needs both to
  // match the job, so each of the last two cases changes just one of them.
  struct Case {
    const char* name;
    kernel::JobKind counted_kind;
    bool same_key;
    const char* attempt;
  };
  const Case cases[] = {
      {"the job's kind and key", kernel::JobKind::kDraftReply, true,
       "failed/ProviderUnavailable/1"},
      {"another kind", kernel::JobKind::kFactRefresh, true, "drafted//1"},
      {"another key", kernel::JobKind::kDraftReply, false, "drafted//1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = incoming("Does Monday work?", "guard" + std::to_string(n++));
    const std::string key = "msg:" + std::to_string(m.message);
    // Three calls are made straight through the service under a job identity set by hand. Their
    // instructions differ by case name and number, so what they share is the job and not the text
    // of the request.
    for (int i = 0; i < 3; ++i) {
      model_.answer({.text = {"Earlier answer"}});
      kernel::LlmRequest earlier{.account = kernel::AccountId(1),
                                 .instruction = c.name + std::to_string(i),
                                 .max_output = 50,
                                 .task = kernel::Task::kDraftReply};
      // "msg:0" stands for a key other than the job's. Message ids differ between the cases, so
      // calls counted in one case do not add to the key of the next.
      earlier.job = kernel::CurrentJob{c.same_key ? key : "msg:0", c.counted_kind};
      ASSERT_TRUE(orvel::testing::run(llm_->run(std::move(earlier), nullptr, {})));
    }
    // Taken after the three earlier calls, so the difference below is the queued job's own: 0 when
    // it is refused, 1 when it is let through.
    const auto asked = model_.requests().size();
    model_.answer({.text = {"Yes, Monday works."}});
    ASSERT_TRUE(writing([&](store::WriteTx& tx) {
                  return kernel_.jobs->enqueue(tx, kernel::JobKind::kDraftReply, key, 2, m.message);
                }).has_value());
    EXPECT_TRUE(orvel::testing::run_until(
        io_, [&] { return count("SELECT count(*) FROM ai_job WHERE kind = 'draft_reply'") == 0; }));
    // A refusal by the guard settles the message as "failed". The job leaves the queue like a
    // successful one and does not come back to meet the guard again.
    EXPECT_EQ(attempt(m.message), c.attempt);
    const bool refused = std::string_view(c.attempt).starts_with("failed");
    EXPECT_EQ(model_.requests().size(), asked + (refused ? 0 : 1));
    if (refused) {
      EXPECT_EQ(logs.line("llm repeat guard tripped"),
                "warning orvel_llm::service llm repeat guard tripped task=DraftReply "
                "rule=subject_cap job=draft_reply subject=" +
                    key + " count=3");
    }
  }
  shutdown.cancel();
  (void)orvel::testing::run_until(
      io_, [] { return false; }, milliseconds(200));
}

TEST_F(AutoReplyTest, SubjectKeysOfOtherFormsAreIgnored) {
  struct Case {
    std::string key;
    std::optional<std::int64_t> want;
  };
  // After the exact prefix "msg:" come at most one sign and then digits up to the end. "msg:+42"
  // gives 42, while "msg:+-1", "msg: 1" and "msg:4x" give nothing. A number outside the signed
  // 64-bit range is refused rather than clipped.
  for (const auto& c : std::vector<Case>{{"msg:42", 42},
                                         {"msg:+42", 42},
                                         {"msg:-3", -3},
                                         {"msg:", std::nullopt},
                                         {"msg:+", std::nullopt},
                                         {"msg:4x", std::nullopt},
                                         {"msg:99999999999999999999", std::nullopt},
                                         // The signed 64-bit range, one past either end.
                                         {"msg:9223372036854775807", INT64_MAX},
                                         {"msg:9223372036854775808", std::nullopt},
                                         {"msg:-9223372036854775808", INT64_MIN},
                                         {"msg:-9223372036854775809", std::nullopt},
                                         {"msg:+-1", std::nullopt},
                                         {"msg: 1", std::nullopt},
                                         {"msg:-", std::nullopt},
                                         {"MSG:1", std::nullopt},
                                         {"msg", std::nullopt},
                                         {"draft:42", std::nullopt}}) {
    EXPECT_EQ(draft_reply::message_subject(c.key), c.want) << c.key;
  }
}

// The worker reads the key before it looks for its services: a key of another form ends
// quietly even without them, a message key without the assist service or the store fails.
TEST_F(AutoReplyTest, TheWorkerNeedsItsServicesOnlyForAMessageKey) {
  // wired says whether the run is expected to succeed. The first case has neither service and
  // succeeds all the same, because its key is not one for a message.
  struct Case {
    const char* name;
    std::string key;
    bool assist, store, wired;
  };
  const std::vector<Case> cases = {
      {"another form, nothing wired", "draft:1", false, false, true},
      {"no assist service", "msg:1", false, true, false},
      {"no store", "msg:1", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The context gets just the services the case names, so each failing case lacks exactly one of
    // the two.
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_);
    if (c.assist) builder.provide(assist_);
    if (c.store) builder.provide(std::make_shared<store::Db>(db()));
    const auto ctx = builder.build();
    kernel::JobLease lease;
    lease.subject_key = c.key;
    lease.kind = kernel::JobKind::kDraftReply;
    auto done = orvel::testing::run(io_, DraftReplyWorker().run(ctx, lease));
    if (c.wired) {
      EXPECT_TRUE(done.has_value());
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_THAT(done.error(), testing::ApiErrorIs(ErrorCode::kInternal, "service not wired"));
      // The error is marked as not retryable, so the queue has no cause to run the job again in a
      // process that lacks the service.
      EXPECT_FALSE(done.error().retryable);
    }
  }
  EXPECT_TRUE(model_.requests().empty());
}

// ---- the one-time clean-up -------------------------------------------------------------------

class CleanupTest : public AutoReplyTest {
 protected:
  // An AI draft as compose stores it, with the given document.
  contract::ids::DraftId ai_draft(const std::string& doc_json, bool untouched = true,
                                  const std::string& state = "ai_proposed") {
    // A new thread for each draft, numbered by next_, keeps the drafts of a test in separate
    // conversations.
    auto m = incoming("Question?", "c" + std::to_string(next_++));
    auto id = writing([&](store::WriteTx& tx) -> Result<contract::ids::DraftId> {
      // The draft and its AI record are made in one write through the real port; the document, the
      // touched flag and the state are then overwritten directly. The JSON is pasted into a quoted
      // SQL text, so a document given here must not contain a single quote.
      ORVEL_TRY(auto draft,
                ports_->create_ai_draft(tx, kernel::NewAiDraft{1, m.conversation, m.message, {}}));
      ORVEL_TRY_VOID(refresh::insert(tx, draft, 1, m.conversation, m.message, std::nullopt));
      return draft;
    });
    EXPECT_TRUE(id.has_value());
    exec("UPDATE draft SET doc_json = '" + doc_json +
         "', untouched_by_user = " + (untouched ? "1" : "0") + ", state = '" + state +
         "' WHERE id = '" + id->to_string() + "'");
    return *id;
  }
  Result<std::uint64_t> cleanup() {
    // The whole clean-up runs inside one write transaction, which is what lets a failure in the
    // middle take back everything before it.
    return writing(
        [&](store::WriteTx& tx) { return draft_reply::cleanup_empty_ai_drafts(tx, *ports_); });
  }
  std::string state(const contract::ids::DraftId& id) {
    // Joins the draft's own state with the status of its AI record, so "ai_proposed/queued" shows
    // an untouched pair and "discarded/withdrawn:cleanup" shows that both sides were changed. If
    // either row is missing the text is empty.
    return reading([&](const store::Connection& c) {
             return c.query_text(
                 "SELECT d.state || '/' || a.status FROM draft d JOIN assist_draft "
                 "a ON a.draft_id = d.id WHERE d.id = '" +
                 id.to_string() + "'");
           })
        .value()
        .value_or("");
  }
  int next_ = 0;
};

// The three documents differ in where their words are: none at all, a sentence in the body, or
// words inside the signature node alone. The last one counts as empty, because a signature is not
// a reply.
constexpr const char* kEmptyDoc = R"({"type":"doc","content":[{"type":"paragraph"}]})";
constexpr const char* kTextDoc =
    R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"I will send the figures tomorrow."}]}]})";
constexpr const char* kSignatureDoc =
    R"({"type":"doc","content":[{"type":"paragraph"},{"type":"signature","attrs":{"fromAddress":"owner1@example.com","edited":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"Owner One, ACME"}]}]}]})";

TEST_F(CleanupTest, WithdrawsUnusableUntouchedDraftsOnceAndMarksIt) {
  // Two of the seven are to be withdrawn, empty and signature. The others each break one
  // condition: usable text, touched by the owner, state 'editing', a document that cannot be
  // parsed, and an id that is no UUID.
  const auto empty = ai_draft(kEmptyDoc);
  const auto signature = ai_draft(kSignatureDoc);
  const auto usable = ai_draft(kTextDoc);
  const auto edited = ai_draft(kEmptyDoc, false);
  const auto editing = ai_draft(kEmptyDoc, true, "editing");
  const auto broken = ai_draft("{not json");
  const auto misnamed = ai_draft(kEmptyDoc);
  // Three tables hold the id. Deferring the foreign keys moves their check to the commit, so the
  // draft and the rows that point to it can be renamed one after another.
  exec("PRAGMA defer_foreign_keys = ON; UPDATE draft SET id = 'not-a-uuid' WHERE id = '" +
       misnamed.to_string() + "'; UPDATE draft_revision SET draft_id = 'not-a-uuid' WHERE " +
       "draft_id = '" + misnamed.to_string() + "'; UPDATE assist_draft SET draft_id = " +
       "'not-a-uuid' WHERE draft_id = '" + misnamed.to_string() + "'");
  auto done = cleanup();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // The unparsable document and the malformed id are passed over without failing the run, so one
  // odd row does not keep the other drafts from being cleaned.
  EXPECT_EQ(*done, 2u);
  EXPECT_EQ(state(empty), "discarded/withdrawn:cleanup");
  EXPECT_EQ(state(signature), "discarded/withdrawn:cleanup");
  EXPECT_EQ(state(usable), "ai_proposed/queued");
  EXPECT_EQ(state(edited), "ai_proposed/queued");
  EXPECT_EQ(state(editing), "editing/queued");
  EXPECT_EQ(state(broken), "ai_proposed/queued");
  EXPECT_EQ(count("SELECT count(*) FROM draft WHERE id = 'not-a-uuid' AND state = 'ai_proposed'"),
            1);
  // The mark holds the number withdrawn, as text.
  EXPECT_EQ(
      reading([&](const store::Connection& c) {
        return c.query_text("SELECT value FROM meta WHERE key = 'assist.emptyAiDraftsCleanup.r4'");
      }).value(),
      std::optional<std::string>("2"));
  // Once marked, nothing is looked at again.
  const auto later = ai_draft(kEmptyDoc);
  done = cleanup();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(state(later), "ai_proposed/queued");
}

// A mark of any value means done; a draft with a job on it or written by the owner is never
// a candidate.
TEST_F(CleanupTest, AnyMarkEndsItAndOnlyIdleAiDraftsAreCandidates) {
  const auto idle = ai_draft(kEmptyDoc);
  // The value 'x' is not a count. It ends the clean-up just the same, because what matters is that
  // the key exists.
  exec("INSERT INTO meta(key, value) VALUES('assist.emptyAiDraftsCleanup.r4', 'x')");
  auto done = cleanup();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(state(idle), "ai_proposed/queued");
  // With the mark gone the clean-up looks again, and the idle draft that it passed over a moment
  // ago is now withdrawn.
  exec("DELETE FROM meta WHERE key = 'assist.emptyAiDraftsCleanup.r4'");

  const auto busy = ai_draft(kEmptyDoc);
  exec("UPDATE draft SET active_job_id = 'job-1' WHERE id = '" + busy.to_string() + "'");
  const auto own = ai_draft(kEmptyDoc);
  exec("UPDATE draft SET origin = 'user' WHERE id = '" + own.to_string() + "'");
  done = cleanup();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // All three documents are empty. The draft with an active job and the one whose origin is 'user'
  // are left out, which leaves one.
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(state(idle), "discarded/withdrawn:cleanup");
  EXPECT_EQ(state(busy), "ai_proposed/queued");
  EXPECT_EQ(state(own), "ai_proposed/queued");
}

// One write: a failure on any candidate undoes the withdrawals before it and leaves no mark,
// so the next start repeats the whole repair.
TEST_F(CleanupTest, AFailureUndoesEveryWithdrawalAndLeavesNoMark) {
  std::vector<contract::ids::DraftId> drafts;
  for (int i = 0; i < 5; ++i) drafts.push_back(ai_draft(kEmptyDoc));
  // The trigger refuses the status change of one of the five drafts, so the failure comes from a
  // candidate's own withdrawal and not from reading the list or writing the mark.
  exec("CREATE TRIGGER fail_cleanup BEFORE UPDATE OF status ON assist_draft WHEN NEW.draft_id = '" +
       drafts[2].to_string() + "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(cleanup().has_value());
  for (const auto& d : drafts) EXPECT_EQ(state(d), "ai_proposed/queued") << d.to_string();
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'assist.emptyAiDraftsCleanup.r4'"), 0);

  // With the trigger gone the same five are found again. The second call can repeat the work only
  // because the first left neither a mark nor a half-finished withdrawal.
  exec("DROP TRIGGER fail_cleanup");
  auto done = cleanup();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, 5u);
  for (const auto& d : drafts) EXPECT_EQ(state(d), "discarded/withdrawn:cleanup") << d.to_string();
}

// The check hears the signature's text: a body that only repeats it is unusable, the same
// body without a signature node is a reply.
TEST_F(CleanupTest, TheCheckHearsTheSignatureText) {
  const auto repeated = ai_draft(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Owner One, ACME"}]},{"type":"signature","attrs":{"fromAddress":"owner1@example.com","edited":false},"content":[{"type":"paragraph","content":[{"type":"text","text":"Owner One, ACME"}]}]}]})");
  const auto alone = ai_draft(
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"Owner One, ACME"}]}]})");
  auto done = cleanup();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // Both bodies hold the same words. Of the two only the one followed by a signature with that
  // text is withdrawn, which gives a count of one.
  EXPECT_EQ(*done, 1u);
  EXPECT_EQ(state(repeated), "discarded/withdrawn:cleanup");
  EXPECT_EQ(state(alone), "ai_proposed/queued");
}

// Compose re-checks each draft as it withdraws it: a draft the owner touched after the
// candidates were read is declined, keeps its assist status and is not counted. Whichever of
// the two goes first, its withdrawal marks the other as touched.
TEST_F(CleanupTest, ADeclinedWithdrawalKeepsTheDraftAndIsNotCounted) {
  const auto a = ai_draft(kEmptyDoc);
  const auto b = ai_draft(kEmptyDoc);
  // Adds a trigger that marks `to` as touched when the state of `from` changes. next_ makes the
  // trigger names unique; it is the same counter that numbers the threads.
  const auto touch = [&](const contract::ids::DraftId& from, const contract::ids::DraftId& to) {
    exec("CREATE TRIGGER touch_" + std::to_string(next_++) + " AFTER UPDATE OF state ON draft " +
         "WHEN OLD.id = '" + from.to_string() + "' AND NEW.state <> OLD.state BEGIN UPDATE " +
         "draft SET untouched_by_user = 0 WHERE id = '" + to.to_string() + "'; END");
  };
  touch(a, b);
  touch(b, a);
  auto done = cleanup();
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, 1u);
  // Which draft goes first is not fixed, so the pair is compared without regard to order. A
  // multiset keeps equal entries apart: two withdrawn drafts would show as two and not pass for
  // one.
  const std::multiset<std::string> states{state(a), state(b)};
  EXPECT_EQ(states,
            (std::multiset<std::string>{"ai_proposed/queued", "discarded/withdrawn:cleanup"}));
  // The stored count is 1 as well: a declined withdrawal is missing from the mark just as from the
  // returned number, and it does not stop the mark from being written.
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'assist.emptyAiDraftsCleanup.r4' AND "
                  "value = '1'"),
            1);
}

TEST_F(CleanupTest, NoCandidatesStillWriteTheMark) {
  // On a store without AI drafts the work is also recorded as done, with the count 0, so later
  // calls end at the mark.
  auto done = cleanup();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(*done, 0u);
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key = 'assist.emptyAiDraftsCleanup.r4' AND "
                  "value = '0'"),
            1);
}

// ---- keeping drafts in step with new facts ---------------------------------------------------

class FactsTest : public CleanupTest {
 protected:
  // An untouched AI draft replying to `m`, its record last updated at `updated`.
  contract::ids::DraftId draft_for(const triage::testing::Stored& m, std::int64_t updated) {
    // Unlike ai_draft, this takes the message to answer, so several drafts can reply to the same
    // mail. updated_at is then set by hand, since a new mail makes stale those records that were
    // last updated before it.
    auto id = writing([&](store::WriteTx& tx) -> Result<contract::ids::DraftId> {
      ORVEL_TRY(auto draft,
                ports_->create_ai_draft(tx, kernel::NewAiDraft{1, m.conversation, m.message, {}}));
      ORVEL_TRY_VOID(refresh::insert(tx, draft, 1, m.conversation, m.message, std::nullopt));
      return draft;
    });
    EXPECT_TRUE(id.has_value());
    exec("UPDATE assist_draft SET updated_at = " + std::to_string(updated) + " WHERE draft_id = '" +
         id->to_string() + "'");
    return *id;
  }
  kernel::IngestedMessage ingested(const triage::testing::Stored& m, std::int64_t internal_at,
                                   bool fresh, bool body, bool outgoing = false) {
    // fresh goes into metadata, the sign that the message was stored for the first time, and body
    // into with_body. The source is "sync"; tests of hydration overwrite it, because the hook
    // treats those messages differently.
    kernel::IngestedMessage out;
    out.account = kernel::AccountId(1);
    out.message = kernel::MessageId(m.message);
    out.conversation = kernel::ThreadId(m.conversation);
    out.internal_at = internal_at;
    out.metadata = fresh;
    out.with_body = body;
    out.is_outgoing = outgoing;
    out.source = "sync";
    return out;
  }
  void hook(const kernel::IngestedMessage& m) {
    // Calls the ingest hook in a write of its own, as a separate step after the mail is stored, so
    // the hook finds the message already in the tables.
    AssistIngest ingest(ports_);
    auto done = writing([&](store::WriteTx& tx) { return ingest.message(tx, m); });
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  void calendar(std::vector<std::int64_t> events, std::vector<kernel::PriorEvent> priors = {}) {
    // events names the changed rows by id and priors gives the state some of them had before. The
    // prior state is the one source of times for an event that was deleted or moved away.
    AssistIngest ingest(ports_);
    auto done =
        writing([&](store::WriteTx& tx) { return ingest.calendar_from(tx, events, priors); });
    ASSERT_TRUE(done.has_value()) << done.error().message;
  }
  // generation/status/facts-changed mark of the draft's record.
  std::string record(const contract::ids::DraftId& id) {
    // "2/queued/-" means that a regeneration was asked for, "1/queued/<time>" that the draft was
    // only marked as resting on old facts, and "1/queued/-" that nothing happened.
    return reading([&](const store::Connection& c) {
             return c.query_text(
                 "SELECT generation || '/' || status || '/' || "
                 "COALESCE(facts_changed_at, '-') FROM assist_draft WHERE "
                 "draft_id = '" +
                 id.to_string() + "'");
           })
        .value()
        .value_or("");
  }
  std::int64_t refresh_jobs(const contract::ids::DraftId& id) {
    // input_version 2 is the generation after the first refresh. The job carries it as its fence,
    // so a job for an older generation can be told apart when it runs.
    return count(
        "SELECT count(*) FROM ai_job WHERE kind = 'fact_refresh' AND subject_key = 'draft:" +
        id.to_string() + "' AND input_version = 2");
  }
};

TEST_F(FactsTest, NewMailRegeneratesStaleUntouchedDraftsAndMarksEditedOnes) {
  auto first = incoming("Can we meet?", "t", kNow - 100'000);
  // The new mail is dated kNow - 50'000. Drafts last updated at kNow - 90'000 are older than it
  // and affected; the one updated at kNow - 10'000 already came after it and stays as it is.
  const auto stale = draft_for(first, kNow - 90'000);
  const auto edited = draft_for(first, kNow - 90'000);
  exec("UPDATE draft SET untouched_by_user = 0 WHERE id = '" + edited.to_string() + "'");
  const auto newer = draft_for(first, kNow - 10'000);
  auto later = incoming("Or on Friday?", "t", kNow - 50'000);
  hook(ingested(later, kNow - 50'000, true, true));
  EXPECT_EQ(record(stale), "2/queued/-");
  EXPECT_EQ(refresh_jobs(stale), 1);
  // An edited draft keeps its generation and gets the time of the change instead: text the owner
  // has worked on is not written anew without being asked.
  EXPECT_EQ(record(edited), "1/queued/" + std::to_string(kNow));
  EXPECT_EQ(record(newer), "1/queued/-");
  EXPECT_EQ(count("SELECT count(*) FROM ai_job WHERE kind = 'fact_refresh'"), 1);

  // With the day's automatic drafts used up, an untouched draft is only marked.
  auto other = incoming("Hello?", "capped", kNow - 100'000);
  const auto capped = draft_for(other, kNow - 90'000);
  // Three bookings fill the day for this conversation. The draft is then treated like an edited
  // one, with a mark and no job, so new mail cannot get around the daily cap.
  for (int i = 0; i < 3; ++i) book(other.conversation, kNow - 1000);
  auto more = incoming("Still there?", "capped", kNow - 50'000);
  hook(ingested(more, kNow - 50'000, true, true));
  EXPECT_EQ(record(capped), "1/queued/" + std::to_string(kNow));
}

TEST_F(FactsTest, ALaterBodyRefreshesOnlyDraftsWrittenFromPreviews) {
  auto older = incoming("First", "t", kNow - 200'000);
  auto newest = incoming("Second", "t", kNow - 100'000);
  const auto plain = draft_for(newest, kNow - 10'000);
  // Both drafts answer the same message and have the same age. The mark in meta is the one
  // difference between them, so it alone explains why one is refreshed.
  const auto previewed = draft_for(newest, kNow - 10'000);
  exec("INSERT INTO meta(key, value) VALUES('assist.previewDraft:" + previewed.to_string() +
       "', '1')");
  // A body for an older message no draft replies to changes nothing.
  hook(ingested(older, kNow - 200'000, false, true));
  EXPECT_EQ(record(previewed), "1/queued/-");
  hook(ingested(newest, kNow - 100'000, false, true));
  EXPECT_EQ(record(plain), "1/queued/-");
  // updated_at is later than the message here, so age is not the cause: the body's arrival is,
  // because the draft was written when no more than the preview was known.
  EXPECT_EQ(record(previewed), "2/queued/-");
  // A message stored for the first time by a hydration is no new mail: a draft older than it
  // stays, while one written from previews is refreshed again.
  exec("UPDATE assist_draft SET updated_at = " + std::to_string(kNow - 150'000));
  // Both records are now older than the message, and metadata is true. Coming from sync this would
  // refresh the plain draft as well; the "hydrate:open" source is what keeps it at generation 1.
  auto hydrated = ingested(newest, kNow - 100'000, true, true);
  hydrated.source = "hydrate:open";
  hook(hydrated);
  EXPECT_EQ(record(plain), "1/queued/-");
  EXPECT_EQ(record(previewed), "3/queued/-");
}

// The newest incoming message is the latest by internal time, then by id; a deleted one is
// not the newest.
TEST_F(FactsTest, TheNewestIncomingMessageIsTheLatestByTimeThenById) {
  auto replied = incoming("First", "t", kNow - 300'000);
  auto low = incoming("Second", "t", kNow - 100'000);
  auto high = incoming("Third", "t", kNow - 100'000);
  // The next steps rest on this: with equal times the greater id decides, so high is the newest
  // message and low is not.
  ASSERT_LT(low.message, high.message);
  const auto previewed = draft_for(replied, kNow - 10'000);
  exec("INSERT INTO meta(key, value) VALUES('assist.previewDraft:" + previewed.to_string() +
       "', '1')");
  // The draft replies to an older mail, so neither body belongs to the message it answers. What
  // counts is whether the body is that of the newest incoming message: for low it is not, for high
  // it is.
  hook(ingested(low, kNow - 100'000, false, true));
  EXPECT_EQ(record(previewed), "1/queued/-");
  hook(ingested(high, kNow - 100'000, false, true));
  EXPECT_EQ(record(previewed), "2/queued/-");
  exec("UPDATE message SET deleted_at = " + std::to_string(kNow) +
       " WHERE id = " + std::to_string(high.message));
  // The same call as before now has an effect. With high deleted, low has become the newest, and
  // the generation goes from 2 to 3.
  hook(ingested(low, kNow - 100'000, false, true));
  EXPECT_EQ(record(previewed), "3/queued/-");
}

TEST_F(FactsTest, TheOwnersReplyWithdrawsUntouchedProposedDrafts) {
  auto asked = incoming("Can we meet?", "t", kNow - 100'000);
  // Two drafts answer the same mail and differ in state. Only the one still 'ai_proposed' may be
  // withdrawn; one the owner has begun to edit outlives the reply.
  const auto proposed = draft_for(asked, kNow - 90'000);
  const auto editing = draft_for(asked, kNow - 90'000);
  exec("UPDATE draft SET state = 'editing' WHERE id = '" + editing.to_string() + "'");
  auto reply = mail({.at = kNow - 10'000,
                     .outgoing = true,
                     .labels = {"DRAFT"},
                     .from = "owner1@example.com",
                     .to = {"ann@example.com"},
                     .text = "Draft"});
  // A draft kept at the provider is no answer.
  hook(ingested(reply, kNow - 10'000, true, false, true));
  EXPECT_EQ(state(proposed), "ai_proposed/queued");
  auto sent = mail({.at = kNow - 5'000,
                    .outgoing = true,
                    .from = "owner1@example.com",
                    .to = {"ann@example.com"},
                    .text = "Yes"});
  // A message brought in by hydration is old mail being filled in, not an answer just given. The
  // same message passed once more with the "sync" source withdraws the draft.
  auto hydrated = ingested(sent, kNow - 5'000, true, false, true);
  hydrated.source = "hydrate:open";
  hook(hydrated);
  EXPECT_EQ(state(proposed), "ai_proposed/queued");
  hook(ingested(sent, kNow - 5'000, true, false, true));
  EXPECT_EQ(state(proposed), "discarded/withdrawn:replied");
  EXPECT_EQ(state(editing), "editing/queued");
}

// A reply withdraws a draft only when it is later than the mail the draft answers; once that
// mail is deleted, later than the draft itself.
TEST_F(FactsTest, TheOwnersReplyMustFollowTheMailTheDraftAnswers) {
  auto asked = incoming("Can we meet?", "t", kNow - 100'000);
  const auto proposed = draft_for(asked, kNow - 90'000);
  const std::string created = std::to_string(kNow - 50'000);
  // The draft is dated between the two later replies: after the one at kNow - 70'000 and before
  // the one at kNow - 40'000.
  exec("UPDATE draft SET created_at = " + created + " WHERE id = '" + proposed.to_string() + "'");
  struct Case {
    const char* name;
    bool asked_deleted;
    std::int64_t reply_at;
    std::string want;
  };
  // The mail is from kNow - 100'000, so the reply at kNow - 150'000 is too early. With the mail
  // deleted the draft's own time, kNow - 50'000, takes its place: a reply at kNow - 70'000 is
  // before it, one at kNow - 40'000 after it. The cases share one draft, so the withdrawing one
  // has to come last.
  const Case cases[] = {
      {"a reply older than the mail", false, kNow - 150'000, "ai_proposed/queued"},
      {"a reply before the draft, the mail gone", true, kNow - 70'000, "ai_proposed/queued"},
      {"a reply after the draft, the mail gone", true, kNow - 40'000,
       "discarded/withdrawn:replied"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asked_deleted) {
      exec("UPDATE message SET deleted_at = " + std::to_string(kNow) +
           " WHERE id = " + std::to_string(asked.message));
    }
    auto sent = mail({.at = c.reply_at,
                      .outgoing = true,
                      .from = "owner1@example.com",
                      .to = {"ann@example.com"},
                      .text = "Yes " + std::to_string(++n)});
    hook(ingested(sent, c.reply_at, true, false, true));
    EXPECT_EQ(state(proposed), c.want);
  }
}

TEST_F(FactsTest, CalendarChangesReachDraftsThatRestOnThem) {
  add_account(2);  // its own context group
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, selected_availability) VALUES "
      "(10, 1, 'primary', 1), (11, 1, 'holidays', 0), (20, 2, 'primary', 1)");
  // Two drafts with different ties to the calendar: `used` looked up busy time and follows any
  // change of it, while `invited` has an invite with uid-7@x in its thread and follows that one
  // event.
  auto busy_thread = incoming("When are you free?", "busy", kNow - 100'000);
  const auto used = draft_for(busy_thread, kNow - 90'000);
  exec("UPDATE assist_draft SET used_calendar = 1 WHERE draft_id = '" + used.to_string() + "'");
  auto invite_thread = incoming("Invitation: review", "invite", kNow - 100'000);
  const auto invited = draft_for(invite_thread, kNow - 90'000);
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" +
       std::to_string(invite_thread.message) + ", 'invite', '{\"uid\":\"uid-7@x\"}', 1)");
  const auto in_window = std::to_string(kNow + kDay);
  // All five events lie a day ahead and differ in one respect each: 1 is an ordinary busy event, 2
  // lasts all day and has the invite's uid, 3 is in a calendar not used for availability, 4 is
  // transparent and 5 belongs to account 2.
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, ical_uid, starts_at, ends_at, "
      "all_day, transparency) VALUES "
      "(1, 10, 'e1', 'uid-1@x', " +
      in_window + ", " + in_window +
      " + 3600000, 0, NULL), "
      "(2, 10, 'e2', 'uid-7@x', " +
      in_window + ", " + in_window +
      " + 3600000, 1, NULL), "
      "(3, 11, 'e3', 'uid-3@x', " +
      in_window + ", " + in_window +
      " + 3600000, 0, NULL), "
      "(4, 10, 'e4', 'uid-4@x', " +
      in_window + ", " + in_window +
      " + 3600000, 0, 'transparent'), "
      "(5, 20, 'e5', 'uid-5@x', " +
      in_window + ", " + in_window + " + 3600000, 0, NULL)");
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // This event starts 500 ms before the largest 64-bit time and has no end. Its case sets the
  // clock 1'000 ms before that time, so the start lies ahead of the clock but ten days cannot be
  // added to it.
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, ical_uid, starts_at, ends_at, "
      "all_day, transparency) VALUES (6, 10, 'e6', 'uid-6@x', " +
      std::to_string(kLast - 500) + ", NULL, 0, NULL)");
  const auto later = std::to_string(kNow + 20 * kDay);
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, ical_uid, starts_at, ends_at, "
      "all_day, transparency, event_type) VALUES (7, 10, 'e7', 'uid-7w@x', " +
      in_window + ", " + in_window + " + 3600000, 0, NULL, 'workingLocation'), (8, 10, 'e8', " +
      "'uid-8@x', " + later + ", " + later + " + 3600000, 0, NULL, 'default')");
  // The ten days are open at both ends: an event starting as they end, or one ending now.
  const auto window_end = std::to_string(kNow + refresh::kBusyWindowMs);
  // Event 9 starts exactly when the window closes and event 12 ends exactly now. Neither has a
  // moment inside the window, so neither changes the busy time a draft relied on.
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, ical_uid, starts_at, ends_at, "
      "all_day, transparency) VALUES (9, 10, 'e9', 'uid-9e@x', " +
      window_end + ", " + window_end + " + 3600000, 0, NULL), (12, 10, 'e12', 'uid-12@x', " +
      std::to_string(kNow - 3'600'000) + ", " + std::to_string(kNow) + ", 0, NULL)");
  // An empty UID is no UID: every data text would contain it.
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, ical_uid, starts_at, ends_at, "
      "all_day, transparency) VALUES (13, 11, 'e13', '', " +
      in_window + ", " + in_window + " + 3600000, 0, NULL)");
  struct Case {
    const char* name;
    std::vector<std::int64_t> events;
    std::vector<kernel::PriorEvent> priors;
    bool used_refreshed;
    bool invited_refreshed;
    std::int64_t now = kNow;
  };
  // No row with id 99 exists, so the change is known through this prior state alone: a busy event
  // a day ahead that is now gone. Id 98 in the table below has neither a row nor a prior state and
  // reaches no draft.
  kernel::PriorEvent gone{kernel::EventId(99), kernel::AccountId(1),   std::string("uid-9@x"), true,
                          kNow + kDay,         kNow + kDay + 3'600'000};
  // Event 8 now starts in twenty days, outside the window, but was busy a day ahead before. The
  // old time has become free, so the drafts that looked at it are refreshed. free_before differs
  // only in busy, and then nothing was freed.
  kernel::PriorEvent moved_out{
      kernel::EventId(8), kernel::AccountId(1),   std::string("uid-8@x"), true,
      kNow + kDay,        kNow + kDay + 3'600'000};
  kernel::PriorEvent free_before = moved_out;
  free_before.busy = false;
  const std::vector<Case> cases = {
      {"an all-day event with the invite's uid", {2}, {}, false, true},
      {"a calendar not used for availability", {3}, {}, false, false},
      {"a transparent event", {4}, {}, false, false},
      {"another group's busy event", {5}, {}, false, false},
      {"a deleted event without its prior state", {98}, {}, false, false},
      {"a deleted busy event", {99}, {gone}, true, false},
      {"a busy event in the next ten days", {1}, {}, true, false},
      {"a working-location event", {7}, {}, false, false},
      {"a busy event moved out of the ten days", {8}, {moved_out}, true, false},
      {"an event moved out that was free before", {8}, {free_before}, false, false},
      {"an event starting as the ten days end", {9}, {}, false, false},
      {"an event ending now", {12}, {}, false, false},
      {"a free event with an empty uid", {13}, {}, false, false},
      // The ten days stop at the clock's last moment rather than wrapping into the past.
      {"a busy event at the end of time", {6}, {}, true, false, kLast - 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each case, since one of them moves the clock to the end of time.
    clock_->set(c.now);
    // Generation 1 and an empty queue make the cases independent: a "2/" afterwards can come only
    // from the change just reported.
    exec("UPDATE assist_draft SET generation = 1");
    exec("DELETE FROM ai_job");
    calendar(c.events, c.priors);
    EXPECT_EQ(record(used).starts_with("2/"), c.used_refreshed);
    EXPECT_EQ(record(invited).starts_with("2/"), c.invited_refreshed);
  }
}

// A mailbox of the same context group sees an event's change only through busy times its
// draft looked up; an invite of the event in its thread is no reason (it is another account).
TEST_F(FactsTest, CalendarChangesReachTheGroupOnlyThroughBusyTimes) {
  add_account(2);
  // Sharing the context group lets account 2 see busy time from account 1's calendar. In the test
  // above account 2 has a group of its own, and its event reaches no draft of account 1.
  exec(
      "UPDATE account SET context_group_id = (SELECT context_group_id FROM account WHERE id = 1) "
      "WHERE id = 2");
  exec(
      "INSERT INTO calendar(id, account_id, remote_id, selected_availability) VALUES "
      "(10, 1, 'primary', 1)");
  auto peer_thread = incoming("When are you free?", "peer", kNow - 100'000);
  const auto looked = draft_for(peer_thread, kNow - 90'000);
  auto invite_thread = incoming("Invitation: review", "peer-invite", kNow - 100'000);
  const auto invited = draft_for(invite_thread, kNow - 90'000);
  // Both records are moved to account 2, while the calendar and its events stay with account 1.
  // From here on each change comes from the other mailbox of the group.
  exec("UPDATE assist_draft SET account_id = 2");
  exec("UPDATE assist_draft SET used_calendar = 1 WHERE draft_id = '" + looked.to_string() + "'");
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" +
       std::to_string(invite_thread.message) + ", 'meeting', '{\"uid\":\"uid-2@x\"}', 1)");
  const auto at = std::to_string(kNow + kDay);
  exec(
      "INSERT INTO calendar_event(id, calendar_id, remote_id, ical_uid, starts_at, ends_at, "
      "all_day) VALUES (1, 10, 'e1', 'uid-1@x', " +
      at + ", " + at + " + 3600000, 0), (2, 10, 'e2', 'uid-2@x', " + at + ", " + at +
      " + 3600000, 1)");
  struct Case {
    const char* name;
    std::int64_t event;
    bool looked_refreshed;
    bool invited_refreshed;
  };
  // Event 1 takes up time, so the draft that looked at busy times is refreshed. Event 2 lasts all
  // day and changes no busy time; its uid is in the invited draft's thread, but that tie holds
  // only within the event's own account.
  const Case cases[] = {
      {"a busy event of the other mailbox", 1, true, false},
      {"an all-day event whose invite the thread holds", 2, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE assist_draft SET generation = 1");
    calendar({c.event});
    EXPECT_EQ(record(looked).starts_with("2/"), c.looked_refreshed);
    EXPECT_EQ(record(invited).starts_with("2/"), c.invited_refreshed);
  }
}

TEST_F(FactsTest, RefreshingAskedForByTheOwnerChecksTheRevision) {
  auto asked = incoming("Can we meet?", "t", kNow - 100'000);
  const auto id = draft_for(asked, kNow - 90'000);
  const auto rev = static_cast<std::uint32_t>(
      count("SELECT local_rev FROM draft WHERE id = '" + id.to_string() + "'"));
  auto stale = writing([&](store::WriteTx& tx) {
    // A revision other than the stored one means that the caller was looking at an older text. The
    // refusal comes before the generation is raised, so the record still reads "1/queued/-".
    return refresh::refresh_step(tx, kernel::Caller::ui("main"), id, rev + 1);
  });
  ASSERT_FALSE(stale.has_value());
  EXPECT_THAT(stale.error(), testing::ApiErrorIs(ErrorCode::kConflict, "draft revision changed"));
  EXPECT_EQ(record(id), "1/queued/-");
  auto other = writing([&](store::WriteTx& tx) {
    // This caller is limited to account 2 and the draft belongs to account 1. The answer is the
    // same as for an unknown id, so it does not reveal that the draft exists.
    return refresh::refresh_step(tx, kernel::Caller::workflow(1, {kernel::AccountId(2)}), id, rev);
  });
  ASSERT_FALSE(other.has_value());
  EXPECT_THAT(other.error(), testing::ApiErrorIs(ErrorCode::kNotFound, "draft not found"));
  auto ok = writing([&](store::WriteTx& tx) {
    return refresh::refresh_step(tx, kernel::Caller::ui("main"), id, rev);
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->generation, 2);
  EXPECT_FALSE(ok->replace_text);
}

// Each refusal of a refresh, the first failing check deciding, and nothing raised.
TEST_F(FactsTest, RefreshRefusalsComeInTheirOrder) {
  struct Case {
    const char* what;
    std::string edit;  // SQL run on the fresh draft; "{id}" is its id
    // Added to the true revision. With 1 the revision is wrong as well, and the message shows that
    // the case's own check comes before the revision check, which would have answered "draft
    // revision changed".
    int rev_offset;
    ErrorCode code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"written by the owner", "UPDATE draft SET origin = 'user' WHERE id = '{id}'", 1,
       ErrorCode::kValidationFailed, "not an AI draft"},
      {"without its AI record", "DELETE FROM assist_draft WHERE draft_id = '{id}'", 1,
       ErrorCode::kValidationFailed, "not an AI draft"},
      {"being sent", "UPDATE draft SET state = 'locked' WHERE id = '{id}'", 1, ErrorCode::kConflict,
       "draft is not editable"},
      {"discarded", "UPDATE draft SET state = 'discarded' WHERE id = '{id}'", 0,
       ErrorCode::kConflict, "draft is not editable"},
      {"without a thread", "UPDATE draft SET conversation_id = NULL WHERE id = '{id}'", 0,
       ErrorCode::kValidationFailed, "draft has no thread"},
      {"AI off for the account", "UPDATE account SET ai_enabled = 0 WHERE id = 1", 0,
       ErrorCode::kPermissionDenied, "ai is disabled for this account"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto asked = incoming("Can we meet?", "refusal" + std::to_string(n++), kNow - 100'000);
    const auto id = draft_for(asked, kNow - 90'000);
    const auto rev = static_cast<std::uint32_t>(
        count("SELECT local_rev FROM draft WHERE id = '" + id.to_string() + "'"));
    std::string sql = c.edit;
    // Puts the draft's id in place of the four characters "{id}". The edit of the last case names
    // an account and has no such place, so it is run unchanged.
    if (const auto at = sql.find("{id}"); at != std::string::npos) {
      sql.replace(at, 4, id.to_string());
    }
    exec(sql);
    auto refused = writing([&](store::WriteTx& tx) {
      return refresh::refresh_step(tx, kernel::Caller::ui("main"), id, rev + c.rev_offset);
    });
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_THAT(refused.error(), testing::ApiErrorIs(c.code, c.message)) << c.what;
    // A refusal must not have raised the generation: that would make a job queued earlier look out
    // of date although no new one was started.
    EXPECT_EQ(count("SELECT count(*) FROM assist_draft WHERE generation > 1 AND draft_id = '" +
                    id.to_string() + "'"),
              0)
        << c.what;
    // The last case turns AI off for the account all the tests' drafts belong to; left so, the
    // drafts made after it would be refused for the wrong reason.
    exec("UPDATE account SET ai_enabled = 1 WHERE id = 1");
  }
  // The account's "ai.enabled" refuses a refresh; the reply feature's own switch does not.
  auto asked = incoming("Can we meet?", "switches", kNow - 100'000);
  const auto id = draft_for(asked, kNow - 90'000);
  const auto rev = static_cast<std::uint32_t>(
      count("SELECT local_rev FROM draft WHERE id = '" + id.to_string() + "'"));
  // Inside the lambda, refresh:: still means the namespace, because a name before "::" is looked
  // up among namespaces and types and the local variable is passed over.
  const auto refresh = [&] {
    return writing([&](store::WriteTx& tx) {
      return refresh::refresh_step(tx, kernel::Caller::ui("main"), id, rev);
    });
  };
  set("ai.enabled", false, 1);
  auto off = refresh();
  ASSERT_FALSE(off.has_value());
  EXPECT_THAT(off.error(),
              testing::ApiErrorIs(ErrorCode::kPermissionDenied, "ai is disabled for this account"));
  set("ai.enabled", true, 1);
  set("ai.replyOnDemand", false);
  auto on = refresh();
  ASSERT_TRUE(on.has_value()) << on.error().message;
  EXPECT_EQ(on->generation, 2);
}

// The queued regeneration: a malformed key, a stale generation or a gone draft ends the job
// without work; a capped conversation only marks the draft; otherwise the run is booked and
// the model is asked.
TEST_F(FactsTest, TheRefreshJobChecksItsFenceAndTheCap) {
  struct Case {
    const char* name;
    std::string key;  // "{id}" is the draft's id
    std::int64_t version;
    int bookings;  // the conversation's automatic drafts before the job
    std::string record;
    std::int64_t refresh_bookings;
    std::size_t model_calls;
  };
  // A capped job still ends its record: the status goes to 'done', so the draft is not left
  // waiting, and the time of the facts mark tells that its text was not renewed.
  const std::string marked = "2/done/" + std::to_string(kNow);
  // The rows with "2/queued/-" end without touching the record. For the draft that is gone, the
  // key names a fresh id, and the record shown is that of the test's own, unrelated draft.
  const std::vector<Case> cases = {
      {"a key that is no draft id", "draft:nope", 2, 0, "2/queued/-", 0, 0},
      {"a key of another form", "msg:{id}", 2, 0, "2/queued/-", 0, 0},
      {"an older generation", "draft:{id}", 1, 0, "2/queued/-", 0, 0},
      {"a draft that is gone", "draft:" + contract::ids::DraftId::generate().to_string(), 2, 0,
       "2/queued/-", 0, 0},
      {"a capped conversation", "draft:{id}", 2, 3, marked, 0, 0},
      {"the current generation", "draft:{id}", 2, 0, "", 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto asked = incoming("Can we meet on Monday?", "job" + std::to_string(n++), kNow - 100'000);
    const auto id = draft_for(asked, kNow - 90'000);
    // The record is at generation 2, so a lease with version 2 is current and one with version 1
    // is left over from before the last refresh.
    exec("UPDATE assist_draft SET generation = 2 WHERE draft_id = '" + id.to_string() + "'");
    for (int i = 0; i < c.bookings; ++i) book(asked.conversation, kNow - 1000);
    std::string key = c.key;
    if (const auto at = key.find("{id}"); at != std::string::npos) {
      key.replace(at, 4, id.to_string());
    }
    model_.answer({.text = {"Monday works for me."}});
    const auto calls = model_.requests().size();
    kernel::JobLease lease{key, 1, c.version, 1, kernel::JobKind::kFactRefresh};
    // The worker is run directly with a lease made by hand, which allows keys and versions the
    // queue would not produce here.
    FactRefreshWorker worker;
    auto done = orvel::testing::spawn_on(io_, worker.run(ctx_, lease));
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return done->done; }));
    auto result = done->get();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    // The current generation goes all the way through the model; for that case the bookings and
    // the call count are checked instead of the record.
    if (!c.record.empty()) {
      EXPECT_EQ(record(id), c.record);
    }
    // book() writes rows of kind 'reply', so the three bookings of the capped case are not counted
    // here. A 1 can come only from the job itself.
    EXPECT_EQ(count("SELECT count(*) FROM assist_auto_draft WHERE kind = 'refresh' AND "
                    "conversation_id = " +
                    std::to_string(asked.conversation)),
              c.refresh_bookings);
    EXPECT_EQ(model_.requests().size() - calls, c.model_calls);
  }
}

// The AI record of a draft: a second insert keeps the first row, a status without a revision
// keeps the last one, a regeneration raises the fence and clears the banner only when asked,
// unreadable commitments read as none, and the preview mark comes and goes.
class DraftRecordTest : public testing::AssistTest {
 protected:
  std::string row(const contract::ids::DraftId& draft) {
    // last_rev has no COALESCE, and joining NULL gives NULL, so a record without a revision would
    // read as "none", like a missing one. The tests here set a revision before they read the row.
    return reading([&](const store::Connection& c) {
             return c.query_text(
                 "SELECT generation || '/' || status || '/' || last_rev || '/' || "
                 "COALESCE(facts_changed_at, '-') || '/' || COALESCE(instruction, '-') FROM "
                 "assist_draft WHERE draft_id = '" +
                 draft.to_string() + "'");
           })
        .value()
        .value_or("none");
  }
};

TEST_F(DraftRecordTest, RecordsKeepTheirFenceStatusAndMarks) {
  const auto draft = contract::ids::DraftId::generate();
  auto write = [&](auto&& body) {
    auto r = writing([&](store::WriteTx& tx) -> Result<std::int64_t> { return body(tx); });
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(-1);
  };
  write([&](store::WriteTx& tx) -> Result<std::int64_t> {
    // The second insert gives another account, conversation and message and no instruction.
    // "1/running/4/-/be brief" shows that it changed nothing: neither the status set in between
    // nor the first instruction.
    ORVEL_TRY_VOID(refresh::insert(tx, draft, 1, 7, std::nullopt, std::string("be brief")));
    ORVEL_TRY_VOID(refresh::set_status(tx, draft, "running", 4));
    ORVEL_TRY_VOID(refresh::insert(tx, draft, 2, 8, 9, std::nullopt));
    return 0;
  });
  EXPECT_EQ(row(draft), "1/running/4/-/be brief");
  write([&](store::WriteTx& tx) -> Result<std::int64_t> {
    ORVEL_TRY_VOID(refresh::set_status(tx, draft, "done", std::nullopt));
    // A status for an unknown draft succeeds without effect, unlike bump_generation below, which
    // has no new generation to return for a missing record and reports an error.
    ORVEL_TRY_VOID(refresh::set_status(tx, contract::ids::DraftId::generate(), "done", 1));
    return 0;
  });
  EXPECT_EQ(row(draft), "1/done/4/-/be brief");
  exec("UPDATE assist_draft SET facts_changed_at = 55");
  // The status goes back to 'queued' with each raise while last_rev and the instruction stay. The
  // mark 55 survives the first raise, which passes false, and is cleared by the second.
  EXPECT_EQ(write([&](store::WriteTx& tx) { return refresh::bump_generation(tx, draft, false); }),
            2);
  EXPECT_EQ(row(draft), "2/queued/4/55/be brief");
  EXPECT_EQ(write([&](store::WriteTx& tx) { return refresh::bump_generation(tx, draft, true); }),
            3);
  EXPECT_EQ(row(draft), "3/queued/4/-/be brief");
  auto missing = writing([&](store::WriteTx& tx) {
    return refresh::bump_generation(tx, contract::ids::DraftId::generate(), true);
  });
  EXPECT_FALSE(missing.has_value());

  // The fallback holds one made-up entry, so a failed read cannot look like the empty list that
  // most of these checks expect.
  auto commitments = [&](const contract::ids::DraftId& d) {
    return reading([&](const store::Connection& c) { return refresh::stored_commitments(c, d); })
        .value_or(std::vector<StoredCommitment>{{"x", "x", "x"}});
  };
  // The list is read whole or not at all: the last text has one complete entry and one without its
  // id and text, and the result is still empty.
  for (const char* stored :
       {"[]", "{}", "[{\"commitmentId\":\"a\",\"kind\":\"time\"}]", "[1]", "not json",
        "[{\"commitmentId\":\"a\",\"kind\":\"time\",\"text\":\"b\"},{\"kind\":\"time\"}]"}) {
    exec(std::string("UPDATE assist_draft SET commitments_json = '") + stored + "'");
    EXPECT_TRUE(commitments(draft).empty()) << stored;
  }
  EXPECT_TRUE(commitments(contract::ids::DraftId::generate()).empty());
  const StoredCommitment one{"c1", "time", "Tuesday at 3"};
  write([&](store::WriteTx& tx) -> Result<std::int64_t> {
    ORVEL_TRY_VOID(refresh::set_commitments(tx, draft, {one}));
    return 0;
  });
  EXPECT_EQ(commitments(draft), std::vector<StoredCommitment>{one});

  const std::string key = "assist.previewDraft:" + draft.to_string();
  auto marks = [&] {
    return reading([&](const store::Connection& c) {
             return c.query_text(
                 "SELECT count(*) || ':' || COALESCE(max(value), '-') FROM meta "
                 "WHERE key = '" +
                 key + "'");
           })
        .value()
        .value_or("");
  };
  // Switching the mark on twice leaves a single row, "1:1". Switching it off deletes the row
  // rather than storing another value, so its presence is the whole message.
  for (bool on : {true, true}) {
    write([&](store::WriteTx& tx) -> Result<std::int64_t> {
      ORVEL_TRY_VOID(refresh::set_preview_flag(tx, draft, on));
      return 0;
    });
  }
  EXPECT_EQ(marks(), "1:1");
  write([&](store::WriteTx& tx) -> Result<std::int64_t> {
    ORVEL_TRY_VOID(refresh::set_preview_flag(tx, draft, false));
    return 0;
  });
  EXPECT_EQ(marks(), "0:-");
}

// Inserting, even a second time, and a new status name the draft in the change set; the
// commitments and the banner clear do not. Commitments are stored compactly.
TEST_F(DraftRecordTest, OnlyWritesOfWhatTheDraftShowsNameIt) {
  const auto draft = contract::ids::DraftId::generate();
  const std::set<std::string> self{draft.to_string()};
  using Write = std::function<Result<void>(store::WriteTx&)>;
  // The cases run in this order on one draft: "insert again" and the later writes need the record
  // that the first case made.
  const struct {
    const char* name;
    Write write;
    std::set<std::string> named;
  } cases[] = {
      {"insert",
       [&](store::WriteTx& tx) { return refresh::insert(tx, draft, 1, 7, std::nullopt, {}); },
       self},
      {"insert again", [&](store::WriteTx& tx) { return refresh::insert(tx, draft, 2, 8, 9, {}); },
       self},
      {"status", [&](store::WriteTx& tx) { return refresh::set_status(tx, draft, "done", 2); },
       self},
      {"commitments",
       [&](store::WriteTx& tx) {
         return refresh::set_commitments(tx, draft, {{"c1", "time", "Tuesday at 3"}});
       },
       {}},
      {"banner clear",
       [&](store::WriteTx& tx) { return refresh::clear_facts_changed(tx, draft); },
       {}},
  };
  for (const auto& c : cases) {
    std::set<std::string> named;
    auto r = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
      ORVEL_TRY_VOID(c.write(tx));
      // The change set is read inside the write, after the change and before the commit. A case
      // that names no draft leaves the set empty.
      const auto& ids = tx.record().ids;
      if (auto it = ids.find(store::Topic::kDraft); it != ids.end()) named = it->second;
      return 0;
    });
    EXPECT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(named, c.named) << c.name;
  }
  // Compared as text, so the order of the keys and the absence of spaces are part of what is
  // checked, not just the values.
  EXPECT_EQ(
      reading([&](const store::Connection& c) {
        return c.query_text("SELECT commitments_json FROM assist_draft");
      }).value(),
      std::optional<std::string>(R"([{"commitmentId":"c1","kind":"time","text":"Tuesday at 3"}])"));
}

// A record reads back as it was inserted, under its own draft id; an unknown id reads as none.
TEST_F(DraftRecordTest, ARecordReadsBackUnderItsDraftId) {
  const auto requested = contract::ids::DraftId::generate();
  const auto automatic = contract::ids::DraftId::generate();
  auto inserted = writing([&](store::WriteTx& tx) -> Result<std::int64_t> {
    ORVEL_TRY_VOID(refresh::insert(tx, requested, 1, 7, 9, std::string("be brief")));
    ORVEL_TRY_VOID(refresh::insert(tx, automatic, 2, 8, std::nullopt, std::nullopt));
    return 0;
  });
  ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  auto get = [&](const contract::ids::DraftId& draft) {
    return reading([&](const store::Connection& c) { return refresh::get(c, draft); });
  };
  // One record with a message and an instruction and one without either, so a missing value has to
  // come back as missing and not as 0 or an empty text.
  const struct {
    contract::ids::DraftId draft;
    std::int64_t account, conversation;
    std::optional<std::int64_t> reply_to;
    std::optional<std::string> instruction;
  } cases[] = {{requested, 1, 7, 9, "be brief"}, {automatic, 2, 8, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    auto row = get(c.draft);
    // Two levels have to hold: the read succeeded, and it found a row. An unknown id passes the
    // first and not the second, as the end of the test checks.
    ASSERT_TRUE(row.has_value() && row->has_value()) << c.draft.to_string();
    EXPECT_EQ((*row)->draft_id, c.draft);
    EXPECT_EQ((*row)->account_id, c.account);
    EXPECT_EQ((*row)->conversation_id, c.conversation);
    EXPECT_EQ((*row)->reply_to_message_id, c.reply_to);
    EXPECT_EQ((*row)->instruction, c.instruction);
    EXPECT_EQ((*row)->facts_changed_at, std::nullopt);
    EXPECT_EQ((*row)->generation, 1);
    EXPECT_EQ((*row)->status, "queued");
  }
  auto missing = get(contract::ids::DraftId::generate());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DraftRecordTest, TheCapCountsTheLastTwentyFourHoursOnly) {
  constexpr std::int64_t kDay = 86'400'000;
  // One booking exactly a day old, one a millisecond younger and two recent ones. At kNow the
  // first is already out, which leaves three; at kNow + 1 the second has become exactly a day old
  // and two are left.
  for (std::int64_t at : {kNow - kDay, kNow - kDay + 1, kNow - 5, kNow}) {
    exec(
        "INSERT INTO assist_auto_draft(account_id, conversation_id, kind, created_at) VALUES(1, "
        "4, 'reply', " +
        std::to_string(at) + ")");
  }
  auto today = [&](std::int64_t now) {
    return reading([&](const store::Connection& c) { return refresh::drafts_today(c, 4, now); })
        .value_or(-1);
  };
  EXPECT_EQ(today(kNow), 3);
  EXPECT_EQ(today(kNow + 1), 2);
  auto capped = [&](std::int64_t now) {
    return reading(
               [&](const store::Connection& c) { return refresh::auto_drafts_capped(c, 4, now); })
        .value_or(false);
  };
  {
    orvel::testing::LogCapture logs(log::Level::kDebug);
    // Three bookings reach the cap of three, and the check itself logs the warning with the count
    // and the limit.
    EXPECT_TRUE(capped(kNow));
    EXPECT_EQ(logs.line("automatic draft cap"),
              "warning orvel_diag::ai ai guard: automatic draft cap reached conversation=4 "
              "drafts_24h=3 cap=3");
  }
  orvel::testing::LogCapture quiet(log::Level::kDebug);
  // With one booking fewer the same check is silent, so the warning appears only when a draft is
  // really held back.
  EXPECT_FALSE(capped(kNow + 1));
  EXPECT_EQ(quiet.line("automatic draft cap"), "");
}

}  // namespace
}  // namespace orvel::assist
