// The track decision: the tracking level per account, automatic and bulk mail, the sent
// message as the model sees it, the "decide_track" request and the reading of its answer, and
// the attachment round's content, text cap and second request.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "../fixture.h"
#include "orvel/base/base64.h"
#include "orvel/kernel/event_bus.h"
#include "orvel/kernel/jobs.h"
#include "orvel/kernel/llm_client.h"
#include "orvel/llm/service.h"
#include "orvel/store/blob.h"
#include "orvel/store/names.h"
#include "orvel/store/sqlx.h"
#include "orvel/store/write_tx.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/llm_service.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/triage/auto_track.h"
#include "orvel/triage/auto_track_source.h"
#include "orvel/triage/classify_job.h"
#include "orvel/triage/hooks.h"
#include "orvel/triage/track_learning.h"

namespace orvel::triage::testing {
namespace {

using auto_track::AttachmentContent;
using auto_track::AttachmentDocument;
using auto_track::AttachmentEntry;
using auto_track::AttachmentText;
using auto_track::Decision;
using auto_track::Invalid;
using auto_track::Level;
using auto_track::Prepared;

// The stand-alone message the pure tests build on, with no store behind it. It mixes a named, a
// blank-named and an unnamed recipient, a "to" and a "bcc" role, and two attachments one byte
// apart at the MB limit. The thread, notes and rules stay unset, so a request built from it
// carries a single untrusted block. Several tests compare whole strings made from these fields, so
// a change here changes their expected text.
Prepared prepared() {
  Prepared p;
  p.subject = "Invoice 42";
  p.sent_on = "Fri 2027-01-15";
  p.recipients = {{"to", "ann@example.com", "Ann", 1},
                  {"to", "bob@example.com", "  ", 2},
                  {"bcc", "cy@example.com", std::nullopt, 3}};
  p.body = "Please pay by Friday.";
  p.attachments = {{7, "Invoice.pdf", "application/pdf", 1'048'576},
                   {8, "notes.txt", "", 1'048'575}};
  p.account = 3;
  p.context_group = 5;
  return p;
}

// Three inputs can mark mail as automatic, and one of them is enough: the Auto-Submitted value,
// the Precedence value or the start of the subject. Most rows leave the other two neutral, so a
// wrong result points at one input.
TEST(AutoTrackDecision, AutomaticMailTable) {
  struct Case {
    std::optional<std::string> auto_submitted;
    std::optional<std::string> precedence;
    const char* subject;
    bool want;
  };
  const Case cases[] = {
      {"No", std::nullopt, "Hi", false},
      {"auto-replied", std::nullopt, "Hi", true},
      {"auto-generated", std::nullopt, "Hi", true},
      {"", std::nullopt, "Hi", true},
      {std::nullopt, " Bulk ", "Hi", true},
      {std::nullopt, "first-class", "Hi", false},
      {std::nullopt, std::nullopt, "Re: AUTO: question", false},
      {std::nullopt, std::nullopt, "  Auto: away", true},
      {std::nullopt, std::nullopt, "АВТООТВЕТ: в отпуске", true},
      {std::nullopt, std::nullopt, "Out of Office until Monday", true},
      {std::nullopt, std::nullopt, "Budget question", false},
      {"\u2007No\u00a0", std::nullopt, "Hi", false},
      {std::nullopt, "\u3000list\u00a0", "Hi", true},
      {std::nullopt, std::nullopt, "RÉPONSE AUTOMATIQUE : absent", true},
      {std::nullopt, std::nullopt, "\u00a0AUTO: away", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auto_track::is_auto_reply(c.auto_submitted, c.precedence, c.subject), c.want)
        << c.subject << " / " << c.auto_submitted.value_or("-") << " / "
        << c.precedence.value_or("-");
  }
}

TEST(AutoTrackDecision, MessageTextAndRequest) {
  // 1,048,575 bytes is one short of 1024 × 1024, so it is still shown in KB and rounds up to 1024.
  // One byte more switches the unit and gives "1.0 MB".
  EXPECT_EQ(auto_track::size_text(1'048'575), "1024 KB");
  EXPECT_EQ(auto_track::size_text(1'048'576), "1.0 MB");
  EXPECT_EQ(auto_track::size_text(1), "1 KB");
  auto p = prepared();
  // Recipients are grouped into one line per role, a type that was not given shows as "?", and an
  // empty line parts the headers from the body. The model reads exactly this text, so the
  // comparison covers separators and order too.
  EXPECT_EQ(auto_track::message_text(p),
            "Sent on: Fri 2027-01-15\nSubject: Invoice 42\n"
            "TO: Ann <ann@example.com>, bob@example.com\nBCC: cy@example.com\n"
            "Attachments: \"Invoice.pdf\" (application/pdf, 1.0 MB), \"notes.txt\" (?, 1024 KB)\n"
            "\nPlease pay by Friday.");
  auto request = auto_track::request(p);
  EXPECT_EQ(request.task, kernel::Task::kAutoTrack);
  EXPECT_EQ(request.context_group, 5);
  EXPECT_EQ(request.max_output, 300U);
  EXPECT_EQ(request.timeout, std::chrono::seconds(45));
  // The owner's own notes and rules travel in the trusted blocks and the mail's text in the
  // untrusted ones. Both trusted blocks are there even when unset, reading "(none)", so their
  // positions stay fixed.
  ASSERT_EQ(request.trusted.size(), 2U);
  EXPECT_EQ(request.trusted[0].text, "The owner's notes on tracking: (none)");
  EXPECT_EQ(request.trusted[1].text,
            "The owner's tracking rules (collected from his labels): (none)");
  ASSERT_EQ(request.untrusted.size(), 1U);  // no earlier mail: no thread block
  EXPECT_EQ(request.untrusted[0].id, "message");
  ASSERT_TRUE(request.output.has_value());
  EXPECT_EQ(request.output->tool, "decide_track");
  // The schema is held by pointer, so the contents are compared here and not the addresses.
  EXPECT_EQ(*request.output->schema, auto_track::schema());
  // With earlier mail the request gains a second untrusted block, the thread lines joined by a
  // newline. The spaces around the notes are trimmed before they follow the fixed heading.
  p.thread = {"[them Thu 2027-01-14] Where is it?", "[me Thu 2027-01-14] Coming"};
  p.notes = "  Never track mail to my bank ";
  request = auto_track::request(p);
  ASSERT_EQ(request.untrusted.size(), 2U);
  EXPECT_EQ(request.untrusted[1].text,
            "[them Thu 2027-01-14] Where is it?\n[me Thu 2027-01-14] Coming");
  EXPECT_EQ(request.trusted[0].text, "The owner's notes on tracking: Never track mail to my bank");
}

// A blank name reads as the address alone; sizes round up to whole KB below one MB.
TEST(AutoTrackDecision, RecipientNamesAndSizesAtTheirEdges) {
  struct SizeCase {
    std::int64_t bytes;
    const char* text;
  };
  // KB values round up, so 1025 bytes is 2 KB, but MB values do not: 1,153,434 / 1,048,576 is a
  // hair above 1.1 and still reads "1.1 MB". 10,485,760 is exactly ten times the MB limit.
  const SizeCase sizes[] = {
      {0, "0 KB"}, {1024, "1 KB"}, {1025, "2 KB"}, {10'485'760, "10.0 MB"}, {1'153'434, "1.1 MB"}};
  for (const auto& c : sizes) EXPECT_EQ(auto_track::size_text(c.bytes), c.text) << c.bytes;
  auto p = prepared();
  // The cc recipient is listed first and still comes out below the TO line, so the order of lines
  // follows the role and not the list. A name made of Unicode spaces alone counts as blank.
  p.recipients = {{"cc", "ann@example.com", "\u3000\u00a0", 1},
                  {"to", "bob@example.com", std::nullopt, 2}};
  // Without attachments the whole "Attachments:" line goes away; no empty heading is left behind.
  p.attachments.clear();
  EXPECT_EQ(auto_track::message_text(p),
            "Sent on: Fri 2027-01-15\nSubject: Invoice 42\nTO: bob@example.com\n"
            "CC: ann@example.com\n\nPlease pay by Friday.");
}

// The answer is read against a Prepared value, because the file names the model asks for have to
// be matched with the attachments the message really has.
TEST(AutoTrackDecision, InterpretTable) {
  const auto p = prepared();
  using Result = std::variant<Decision, Invalid>;
  struct Case {
    // Kept as text and parsed in the loop, so that 2.5 and 18446744073709551615 reach the code as
    // the kinds of number the JSON parser makes of them.
    std::string json;
    Result want;
  };
  // A reason of 200 characters is cut to 140: 139 of its own and the ellipsis as the last one.
  const std::string long_why(200, 'w');
  // With "track" true, "days" must be a whole number of at least 1 that fits a signed 64-bit
  // integer; larger values are lowered to 365, so 500 gives 365 while 0, 2.5 and "3" make the
  // answer invalid. With "track" false the days do not matter, and both -4 and no value give 1. A
  // reason holding a web address, in any letter case, is emptied, but the decision itself is kept.
  const std::vector<Case> cases = {
      {R"({"track": true, "days": 0, "why": "x"})", Invalid{}},
      {R"({"track": "yes", "days": 3})", Invalid{}},
      {R"([true])", Invalid{}},
      {R"({"track": true, "days": 2.5})", Invalid{}},
      {R"({"track": true, "days": 18446744073709551615})", Invalid{}},
      {R"({"track": false, "days": -4})", Decision{false, 1, "", {}}},
      {R"({"track": true, "days": 9223372036854775807, "why": "Pay HTTPS://x.example"})",
       Decision{true, 365, "", {}}},
      {R"({"track": false})", Decision{false, 1, "", {}}},
      {R"({"track": true, "days": "3"})", Invalid{}},
      {R"({"track": true, "days": 1, "why": "see wWw.x"})", Decision{true, 1, "", {}}},
      {R"({"track": true, "days": 3, "needs_attachment": ["\u00a0invoice.PDF\u3000"]})",
       Decision{true, 3, "", {"Invoice.pdf"}}},
      {R"({"track": true, "days": 500, "why": "x"})", Decision{true, 365, "x", {}}},
      {R"({"track": true, "days": 3, "why": "See www.example.com"})", Decision{true, 3, "", {}}},
      {R"({"track": true, "days": 3, "why": ")" + long_why + R"("})",
       Decision{true, 3, std::string(139, 'w') + "\u2026", {}}},
      {R"({"track": true, "days": 3, "why": "x",
           "needs_attachment": ["INVOICE.PDF ", "other.doc", 4, "invoice.pdf"]})",
       Decision{true, 3, "x", {"Invoice.pdf"}}},
  };
  // Requested file names are compared without regard to case or outer white space and come back in
  // the message's own spelling. In the last row "INVOICE.PDF " and "invoice.pdf" become one
  // "Invoice.pdf", while the unknown "other.doc" and the number 4 are dropped without making the
  // answer invalid.
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.json);
    EXPECT_EQ(auto_track::interpret(p, &value), c.want) << c.json;
  }
  // A null pointer stands for an answer without a value to read. It gives Invalid like a malformed
  // answer, so callers have one failure to handle.
  EXPECT_EQ(auto_track::interpret(p, nullptr), Result(Invalid{}));
}

// Copies the characters into unsigned bytes. A char of 0xff stays 0xff, which the invalid UTF-8
// row below relies on.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// Follows attachments through the three steps of the second round: bytes to content, content cut
// to the text budget, and what is left put into a request.
TEST(AutoTrackAttachments, ExtractCapAndTheSecondRequest) {
  struct Case {
    AttachmentEntry entry;
    std::string bytes;
    // No value means the file cannot be given to the model: it is too large, of a kind that is not
    // handled, or cannot be read as what it claims to be.
    std::optional<AttachmentContent> want;
  };
  // One byte past the limit is refused, while the "at-limit.pdf" row holds exactly kPdfLimit bytes
  // and is accepted, so the limit itself is still allowed.
  const std::string big_pdf(auto_track::kPdfLimit + 1, 'p');
  // The name's extension is enough where the type is absent or general, as for "scan.PDF" and
  // "NOTES.TXT". A PDF or DOCX name wins over a text type, and a DOCX that does not open gives
  // nothing instead of falling back to its declared HTML. Invalid UTF-8 becomes U+FFFD. That
  // literal is split in two because "\xffb" would be read as one longer hex escape.
  const std::vector<Case> cases = {
      {{1, "scan.PDF", "", 3}, "pdf", AttachmentDocument{"scan.PDF", "pdf", 1}},
      {{2, "big.pdf", "application/pdf", 0}, big_pdf, std::nullopt},
      {{3, "NOTES.TXT", "application/octet-stream", 0},
       "a\xff"
       "b",
       AttachmentText{"NOTES.TXT", "a\ufffdb"}},
      {{4, "data.json", "application/json", 0}, "{}", std::nullopt},
      {{5, "page.htm", "", 0}, "<p>Pay <b>now</b></p>", AttachmentText{"page.htm", "Pay now"}},
      {{6, "broken.docx", "", 0}, "not a zip", std::nullopt},
      // The first rule that applies decides, by name or by type in any ASCII case.
      {{7, "terms.pdf", "text/plain", 0}, "pdf", AttachmentDocument{"terms.pdf", "pdf", 7}},
      {{8, "memo.docx", "text/html", 0}, "<p>x</p>", std::nullopt},
      {{9, "page.bin", "TEXT/HTML", 0},
       "<p>Due <i>Friday</i></p>",
       AttachmentText{"page.bin", "Due Friday"}},
      {{10, "raw.bin", "Text/HTML; charset=utf-8", 0},
       "<p>x</p>",
       AttachmentText{"raw.bin", "<p>x</p>"}},
      {{11, "at-limit.pdf", "", 0},
       std::string(auto_track::kPdfLimit, 'p'),
       AttachmentDocument{"at-limit.pdf", std::string(auto_track::kPdfLimit, 'p'), 11}},
  };
  // The result carries the file name in the entry's own spelling, although the rule was chosen
  // without regard to case. "Text/HTML; charset=utf-8" does not equal the HTML type, so its tags
  // stay in as plain text, unlike those of "page.bin".
  for (const auto& c : cases) {
    const auto b = bytes_of(c.bytes);
    EXPECT_EQ(auto_track::extract(c.entry, b), c.want) << c.entry.file_name;
  }

  const std::string six(6'000, 'x');
  // The text budget is 8,000 characters over the whole list. a.txt takes 6,000 and leaves 2,000;
  // the blank file is dropped and costs nothing; the PDF passes through uncounted. b.txt folds to
  // "y y " and then 1,996 more characters, which spends the rest, so c.txt is dropped.
  auto capped = auto_track::cap_texts(
      {AttachmentText{"a.txt", six}, AttachmentText{"blank.txt", " \n\t "},
       AttachmentDocument{"d.pdf", "pdf", 9}, AttachmentText{"b.txt", "y  y\n" + six},
       AttachmentText{"c.txt", "late"}});
  // The count has to stop the test when it is wrong, because the lines below index the list and
  // take a fixed kind from each place. The order of the input is kept.
  ASSERT_EQ(capped.size(), 3U);
  EXPECT_EQ(std::get<AttachmentText>(capped[0]).text.size(), 6'000U);
  EXPECT_EQ(std::get<AttachmentDocument>(capped[1]).file_name, "d.pdf");
  EXPECT_EQ(std::get<AttachmentText>(capped[2]).text, "y y " + std::string(1'996, 'x'));

  // Text files become untrusted blocks after the message, named by file; the PDF goes into the
  // separate document list under an id built from its attachment id, here 9 giving "a9". That is
  // why three items give three untrusted blocks and one document.
  const auto request = auto_track::request_with_attachments(prepared(), capped);
  ASSERT_EQ(request.untrusted.size(), 3U);
  EXPECT_EQ(request.untrusted[1].id, "attachment:a.txt");
  EXPECT_EQ(request.untrusted[1].kind, kernel::UntrustedKind::kDocument);
  ASSERT_EQ(request.documents.size(), 1U);
  EXPECT_EQ(request.documents[0].id, "a9");
  EXPECT_EQ(request.documents[0].media_type, "application/pdf");
  // The instruction names all the files that were sent, text and PDF alike, in the order of the
  // capped list, and tells the model not to ask for further files.
  EXPECT_NE(request.instruction.find("a.txt, d.pdf, b.txt"), std::string::npos);
  EXPECT_NE(request.instruction.find("needs_attachment must be empty"), std::string::npos);
}

// The store-backed tests share account 1, created before each of them. Each helper call opens a
// transaction of its own, so a later call sees what an earlier one committed.
class AutoTrackStoreTest : public TriageTest {
 protected:
  AutoTrackStoreTest() { add_account(1); }

  // Runs in a write transaction because the question itself can write: the first one for an
  // account without a date mark stores the mark. The time is passed apart from the message, so one
  // stored message can be tried at several moments. A failed call is reported here, since the
  // false it returns would satisfy an EXPECT_FALSE.
  bool wanted(const Stored& m, std::int64_t at) {
    auto r = writing([&](store::WriteTx& tx) { return auto_track::wanted(tx, 1, m.message, at); });
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
  // Gives -1 when the read fails or yields no number, so that an error cannot pass for an empty
  // table.
  std::int64_t rows() {
    return reading([](const store::Connection& c) {
             return store::Sqlx<&db::sql>::one_int(c, "SELECT count(*) FROM ai_track_check");
           })
        .value_or(std::nullopt)
        .value_or(-1);
  }
};

// The steps build on each other: the mark, the clock, the settings and the check row written by
// one step still hold in the next, so their order cannot be changed freely.
TEST_F(AutoTrackStoreTest, WhichSentMailIsWanted) {
  const auto first = mail({.thread = "a", .at = kNow, .outgoing = true, .labels = {"SENT"}});
  // No date mark yet: the mark is written now and this message is passed over.
  EXPECT_FALSE(wanted(first, kNow));
  EXPECT_THAT(reading([](const store::Connection& c) { return auto_track::since(c, 1); }),
              ::orvel::testing::IsOkAndHolds(std::optional<std::int64_t>(kNow)));
  // From here the clock stands at kNow + 1000, and the window edges further down are counted back
  // from that moment.
  clock_->advance(1000);
  const auto later = mail({.thread = "b", .at = kNow + 1000, .outgoing = true, .labels = {"SENT"}});
  EXPECT_TRUE(wanted(later, kNow + 1000));
  // The same message as in the line above, asked about at one unit before the mark kNow.
  EXPECT_FALSE(wanted(later, kNow - 1));  // before the mark
  const auto draft =
      mail({.thread = "c", .at = kNow + 1000, .outgoing = true, .labels = {"DRAFT"}});
  EXPECT_FALSE(wanted(draft, kNow + 1000));
  // The window: "ai.windowDays" truncated and at least one day.
  ASSERT_THAT(writing([&](store::WriteTx& tx) { return auto_track::stamp_since(tx.conn(), 1, 0); }),
              IsOk());
  set("ai.windowDays", 2.9);
  // The mark was just set to 0, so the window alone decides. 2.9 is cut to 2 days: a time exactly
  // two days before the clock's kNow + 1000 is still inside, and one unit earlier is outside.
  EXPECT_TRUE(wanted(later, kNow + 1000 - 2 * kDay));
  EXPECT_FALSE(wanted(later, kNow + 999 - 2 * kDay));
  set("ai.windowDays", -3);
  // -3 is raised to one day, and this time lies one unit beyond that day.
  EXPECT_FALSE(wanted(later, kNow + 999 - kDay));
  // A value that is no JSON number, even one that reads as a number, gives 14 days.
  set("ai.windowDays", "7");
  EXPECT_TRUE(wanted(later, kNow + 1000 - 14 * kDay));
  EXPECT_FALSE(wanted(later, kNow + 999 - 14 * kDay));
  // Checked once, never again.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                // The reason given to the skip does not matter to the later question; the row
                // itself is what closes the message.
                return auto_track::record_skip(tx, later.message, auto_track::Skip::kAutoReply,
                                               kNow);
              }),
              IsOk());
  EXPECT_FALSE(wanted(later, kNow + 1000));
  set("ai.autonomy", {{"track", "off"}});
  // Uses the first message, which has no check row, so the refusal comes from the level being off
  // and not from an earlier check.
  EXPECT_FALSE(wanted(first, kNow + 1000));
}

// Both marks hold a signed decimal integer; anything else reads as no mark.
TEST_F(AutoTrackStoreTest, TheMarksReadOnlySignedDecimalIntegers) {
  // Both ends of the signed 64-bit range are read exactly, and one past the top gives no mark
  // instead of being held at the maximum. A leading plus is accepted, but white space on either
  // side or one trailing character voids the whole value: "5 " is not 5.
  const struct {
    const char* stored;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"1700000000000", 1'700'000'000'000},
      {"-3", -3},
      {"+7", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1x", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // One statement writes the same text under both keys, the date mark of account 1 and the rules
    // mark of group 1, and replaces what the previous case left there.
    exec(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES ('ai.trackSince:1', '") +
         c.stored + "'), ('ai.trackRulesThrough:g1', '" + c.stored + "')");
    // A text that cannot be read as a number still gives a successful read with no value, and not
    // an error.
    EXPECT_THAT(reading([](const store::Connection& conn) { return auto_track::since(conn, 1); }),
                ::orvel::testing::IsOkAndHolds(c.want));
    EXPECT_THAT(reading([](const store::Connection& conn) { return auto_track::through(conn, 1); }),
                ::orvel::testing::IsOkAndHolds(c.want));
  }
}

TEST_F(AutoTrackStoreTest, SkipsAreRecordedOnceAndOnlyWhenTheyCount) {
  const auto m = mail({.thread = "a", .at = kNow, .outgoing = true, .labels = {"SENT"}});
  // The ASSERT leaves this lambda and not the test, and it needs the lambda to return void.
  const auto skip = [&](std::int64_t message, auto_track::Skip why) {
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return auto_track::record_skip(tx, message, why, kNow);
                }),
                IsOk());
  };
  // A draft leaves no row, so the message stays open to a later decision.
  skip(m.message, auto_track::Skip::kDraft);
  EXPECT_EQ(rows(), 0);
  skip(m.message, auto_track::Skip::kOwnOnly);
  // The message already has its row, so this second reason is ignored and "own_only" stays. The
  // next call names a message that does not exist: it succeeds and writes nothing, which keeps the
  // count at 1.
  skip(m.message, auto_track::Skip::kTracked);
  skip(9999, auto_track::Skip::kTracked);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(reading([&](const store::Connection& c) {
              return store::Sqlx<&db::sql>::one_text(
                  c, "SELECT outcome || '/' || why FROM ai_track_check WHERE message_id = ?1",
                  m.message);
            }).value_or(std::nullopt),
            "skipped/own_only");
  // A skipped message counts as checked just like a decided one.
  EXPECT_THAT(
      reading([&](const store::Connection& c) { return auto_track::checked(c, m.message); }),
      ::orvel::testing::IsOkAndHolds(true));
}

TEST_F(AutoTrackStoreTest, MailThatBecomesSentAndTrackedConversations) {
  // The second account takes no part in the label checks; it is there for the count of stamped
  // accounts at the end.
  add_account(2);
  const auto m = mail({.thread = "a", .at = kNow, .outgoing = true, .labels = {}});
  // Turns label names of account 1 into ids and asks whether a message with these labels has
  // become sent. The message was stored without labels, so the answer depends on the ids handed
  // in. A name without a label row would become id 0.
  const auto labels = [&](std::vector<std::string> names) {
    return reading([&](const store::Connection& c) {
             std::vector<std::int64_t> ids;
             for (const auto& n : names) {
               ids.push_back(
                   store::Sqlx<&db::sql>::one_int(
                       c, "SELECT id FROM label WHERE account_id = 1 AND remote_id = ?1", n)

                       .value()
                       .value_or(0));
             }
             return auto_track::became_sent(c, m.message, ids);
           })
        .value_or(std::nullopt);
  };
  EXPECT_EQ(labels({}), std::nullopt);
  EXPECT_EQ(labels({"INBOX", "STARRED"}), std::nullopt);
  // One SENT label among others is enough. The pair holds the message's account and its time, the
  // two values needed to go on and ask whether the message is wanted.
  EXPECT_EQ(labels({"STARRED", "SENT"}), std::make_pair(std::int64_t{1}, kNow));
  // The SENT label alone does not make a message sent: the same label id on this one gives
  // nothing.
  const auto incoming = mail({.thread = "b", .at = kNow});
  EXPECT_THAT(reading([&](const store::Connection& c) {
                const std::vector<std::int64_t> sent = {
                    store::Sqlx<&db::sql>::one_int(
                        c, "SELECT id FROM label WHERE account_id = 1 AND remote_id = 'SENT'")

                        .value()
                        .value_or(0)};
                return auto_track::became_sent(c, incoming.message, sent);
              }),
              ::orvel::testing::IsOkAndHolds(std::nullopt));

  const auto is_tracked = [&] {
    return reading(
               [&](const store::Connection& c) { return auto_track::tracked(c, m.conversation); })
        .value_or(false);
  };
  EXPECT_FALSE(is_tracked());
  // Being tracked is read from the conversation's state row and not from the check table, which
  // this test never writes to.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return store::Sqlx<&db::sql>::run(
                    tx.conn(),
                    "INSERT INTO conversation_state(conversation_id, track_status, device_id, "
                    "updated_at) VALUES (?1, 'waiting', 'd', 0)",
                    m.conversation);
              }),
              IsOk());
  EXPECT_TRUE(is_tracked());

  // At start every live account without a mark gets one.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return auto_track::stamp_missing(tx.conn(), 5); }),
              ::orvel::testing::IsOkAndHolds(2));
  // Marks that exist are kept. The first call filled two accounts, so the second, with a later
  // time, finds none to fill and reports 0.
  EXPECT_THAT(writing([&](store::WriteTx& tx) { return auto_track::stamp_missing(tx.conn(), 6); }),
              ::orvel::testing::IsOkAndHolds(0));
}

TEST_F(AutoTrackStoreTest, LevelTable) {
  // Both settings are raw JSON, so that values of the wrong type can be stored and tried.
  struct Case {
    nlohmann::json enabled;
    nlohmann::json autonomy;
    Level want;
  };
  // "silent" counts as apply. Anything the level does not recognise falls back to suggest: "OFF"
  // in capitals, the number 3, or a plain string where an object is expected. A false "ai.enabled"
  // beats the level, but "no" is not a boolean and switches nothing off.
  const std::vector<Case> cases = {
      {true, {{"track", "silent"}}, Level::kApply}, {true, {{"track", "apply"}}, Level::kApply},
      {true, {{"track", "OFF"}}, Level::kSuggest},  {true, {{"track", "off"}}, Level::kOff},
      {false, {{"track", "apply"}}, Level::kOff},   {"no", {{"track", "apply"}}, Level::kApply},
      {true, {{"track", 3}}, Level::kSuggest},      {true, "apply", Level::kSuggest},
  };
  for (const auto& c : cases) {
    set("ai.enabled", c.enabled);
    set("ai.autonomy", c.autonomy);
    // The read's result is compared directly with the level; one that holds an error equals no
    // level, so a failed read fails the case.
    EXPECT_EQ(reading([](const store::Connection& conn) { return auto_track::level(conn, 1); }),
              c.want)
        << c.enabled.dump() << " " << c.autonomy.dump();
  }
  // The account's own value is laid over the global one.
  set("ai.autonomy", {{"track", "off"}}, 1);
  // The last row left the global setting at a value that reads as suggest, so the off can come
  // only from the account's own setting.
  EXPECT_EQ(reading([](const store::Connection& conn) { return auto_track::level(conn, 1); }),
            Level::kOff);
}

}  // namespace
}  // namespace orvel::triage::testing

#include "../actions_fixture.h"

namespace orvel::triage::testing {
namespace {

// The commit of one decision on a real store with the real actions service: one check row
// per message whatever is committed twice, the Track action or the suggestion by level.
TEST_F(AutoTrackStoreTest, PrepareSkipsInTheOrderOfItsTests) {
  // The mark lies 20 days back, further than the window reaches. Mail 15 days old is therefore
  // past the mark and fails on the window, while mail 21 days old fails on the mark first.
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" +
       std::to_string(kNow - 20 * kDay) + "')");
  // Read from the store so that the "own only" case uses an address that really belongs to the
  // account; front() below needs at least one.
  const auto own = reading([](const store::Connection& c) {
    return store::own::own_addresses(c, 1).value_or(std::vector<std::string>{});
  });
  ASSERT_FALSE(own.empty());
  // Gives either a skip reason or the prepared message. A read that fails is reported here and
  // then counts as kMissing, so the calling line still gets a value it can compare.
  const auto prepare = [&](std::int64_t message) {
    auto r = reading([&](const store::Connection& c) {
      return auto_track::prepare(c, message, kNow, core::time::TimeZone::utc());
    });
    EXPECT_TRUE(r.has_value());
    return r.value_or(auto_track::Skip::kMissing);
  };
  // Builds a letter that would be prepared as it stands, then lets the caller spoil one thing
  // before it is stored. The skip a case expects is thus caused by its own change. Each call
  // should name its own thread, because the tracked state belongs to the whole conversation.
  const auto sent = [&](std::string thread, auto&& change) {
    Letter l{.thread = std::move(thread),
             .at = kNow - kDay,
             .outgoing = true,
             .labels = {"SENT"},
             .subject = "Offer",
             .to = {"bob@example.org"}};
    change(l);
    return mail(l);
  };
  const auto same = [](Letter&) {};
  const auto tracked = sent("tracked", same);
  exec(
      "INSERT INTO conversation_state(conversation_id, track_status, device_id, updated_at) "
      "VALUES (" +
      std::to_string(tracked.conversation) + ", 'waiting', 'd', 0)");
  // The messages are stored while this array is being built. The statements after it depend on
  // that, since they refer to a participant and a message created here.
  const struct {
    const char* name;
    Stored m;
    auto_track::Skip want;
  } cases[] = {
      {"incoming", sent("in", [](Letter& l) { l.outgoing = false; }), auto_track::Skip::kMissing},
      {"draft", sent("draft", [](Letter& l) { l.labels = {"DRAFT"}; }), auto_track::Skip::kDraft},
      {"before the mark", sent("old", [&](Letter& l) { l.at = kNow - 21 * kDay; }),
       auto_track::Skip::kBeforeSince},
      {"outside the window", sent("late", [&](Letter& l) { l.at = kNow - 15 * kDay; }),
       auto_track::Skip::kOutsideWindow},
      {"tracked", tracked, auto_track::Skip::kTracked},
      {"auto reply", sent("auto", [](Letter& l) { l.subject = "Out of Office until Monday"; }),
       auto_track::Skip::kAutoReply},
      {"no recipients", sent("nobody", [](Letter& l) { l.to.clear(); }),
       auto_track::Skip::kNoRecipients},
      {"own only", sent("self", [&](Letter& l) { l.to = {own.front()}; }),
       auto_track::Skip::kOwnOnly},
      {"one-time code",
       sent("code", [](Letter& l) { l.subject = "Your verification code 492011"; }),
       auto_track::Skip::kNotEligible},
      {"a never-AI recipient among others",
       sent("quiet",
            [](Letter& l) {
              // One recipient marked as never for AI is enough to rule out the message, although
              // the other one is not marked.
              l.to = {"bob@example.org", "quiet@private.example"};
            }),
       auto_track::Skip::kNotEligible},
      {"a stored sign-in link", sent("link", same), auto_track::Skip::kNotEligible},
  };
  // Runs after the table, because the participant row it selects exists only once the "quiet"
  // letter has been stored. Earlier it would match no row and insert nothing.
  exec(
      "INSERT INTO sender_policy(participant_id, never_ai, device_id, updated_at) SELECT id, 1, "
      "'d', 0 FROM participant WHERE value_norm = 'quiet@private.example'");
  // Picks its message by position, so the sign-in link case has to stay the last one in the table.
  exec("INSERT INTO extraction(message_id, kind, data_json, trusted, expires_at) VALUES (" +
       std::to_string(cases[std::size(cases) - 1].m.message) + ", 'magic_link', '{}', 1, NULL)");
  for (const auto& c : cases) {
    const auto got = prepare(c.m.message);
    ASSERT_TRUE(std::holds_alternative<auto_track::Skip>(got)) << c.name;
    EXPECT_EQ(std::get<auto_track::Skip>(got), c.want) << c.name;
  }

  const auto ok = sent("ok", [](Letter& l) {
    l.to = {"bob@example.org"};
    l.cc = {"carol@example.org"};
    l.text = "Can you confirm by Friday?";
  });
  const auto got = prepare(ok.message);
  ASSERT_TRUE(std::holds_alternative<auto_track::Prepared>(got));
  const auto& p = std::get<auto_track::Prepared>(got);
  // The prepared value carries over what the later steps need without reading the mail again: the
  // conversation, the body, the recipients with their roles and the date label. No outbox row was
  // stored in this test, so the message does not count as sent from here.
  EXPECT_EQ(p.conversation, ok.conversation);
  EXPECT_EQ(p.body, "Can you confirm by Friday?");
  EXPECT_FALSE(p.body_expected);
  EXPECT_FALSE(p.from_outbox);
  ASSERT_EQ(p.recipients.size(), 2U);
  EXPECT_EQ(p.recipients[0].role, "to");
  EXPECT_EQ(p.recipients[1].address, "carol@example.org");
  EXPECT_EQ(p.sent_on, auto_track::date_label(kNow - kDay, core::time::TimeZone::utc()));

  // Checked once, a message is never prepared again; tracking off passes every message over.
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return auto_track::record_skip(tx, ok.message, auto_track::Skip::kTracked, kNow);
              }),
              IsOk());
  // The answer names the existing check and not the reason stored in it, which was kTracked.
  EXPECT_EQ(std::get<auto_track::Skip>(prepare(ok.message)), auto_track::Skip::kAlreadyChecked);
  // AI switched off for the account itself, with tracking still on, is "not eligible".
  exec("UPDATE account SET ai_enabled = 0 WHERE id = 1");
  // A new message is used here and in the next check, so that no earlier check row can decide the
  // result.
  EXPECT_EQ(std::get<auto_track::Skip>(prepare(sent("ai off", same).message)),
            auto_track::Skip::kNotEligible);
  set("ai.autonomy", {{"track", "off"}});
  // AI is still switched off for the account at this point, yet the level is what gets named: the
  // level is tested before the account's eligibility.
  EXPECT_EQ(std::get<auto_track::Skip>(prepare(sent("off", same).message)),
            auto_track::Skip::kLevelOff);
}

// The mark holds for both the send time and the internal time, the window for the internal
// time; when two tests fail the earlier one names the skip. The notes are the global value
// only, the rules the account's.
TEST_F(AutoTrackStoreTest, PrepareReadsBothTimesAndTheSettingScopes) {
  // As the window is shorter than 20 days, a time before this mark fails both tests, and the case
  // named for that shows the mark is tested first.
  const std::int64_t mark = kNow - 20 * kDay;
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" + std::to_string(mark) + "')");
  set("ai.trackNotes", "global notes");
  set("ai.trackNotes", "account notes", 1);
  set("ai.trackRules", "global rules");
  set("ai.trackRules", "account rules", 1);
  struct Case {
    const char* name;
    // The two times are set apart from each other to show which test reads which. Mail sent 15
    // days ago but stored yesterday is prepared; the reverse falls outside the window.
    std::int64_t sent_at;
    std::int64_t internal_at;
    const char* subject;
    bool tracked;
    std::optional<auto_track::Skip> want;  // none: prepared
  };
  const Case cases[] = {
      {"sent after the mark, stored before it", mark, mark - 1, "Offer", false,
       auto_track::Skip::kBeforeSince},
      {"sent before the mark, stored after it", mark - 1, mark, "Offer", false,
       auto_track::Skip::kBeforeSince},
      {"sent long ago, stored lately", kNow - 15 * kDay, kNow - kDay, "Offer", false, std::nullopt},
      {"sent lately, stored long ago", kNow - kDay, kNow - 15 * kDay, "Offer", false,
       auto_track::Skip::kOutsideWindow},
      {"before the mark and outside the window", mark - 1, mark - 1, "Offer", false,
       auto_track::Skip::kBeforeSince},
      {"tracked and automatic", kNow - kDay, kNow - kDay, "Out of Office until Monday", true,
       auto_track::Skip::kTracked},
  };
  // Gives each case a thread of its own, so that the tracked state of one conversation cannot
  // reach another case.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto m = mail({.thread = "t" + std::to_string(++n),
                         .at = c.sent_at,
                         .outgoing = true,
                         .labels = {"SENT"},
                         .subject = c.subject,
                         .to = {"bob@example.org"},
                         .text = "Can you confirm by Friday?"});
    // The letter takes a single time, so the internal one is overwritten afterwards to make the
    // two differ.
    exec("UPDATE message SET internal_at = " + std::to_string(c.internal_at) +
         " WHERE id = " + std::to_string(m.message));
    if (c.tracked) {
      exec(
          "INSERT INTO conversation_state(conversation_id, track_status, device_id, updated_at) "
          "VALUES (" +
          std::to_string(m.conversation) + ", 'waiting', 'd', 0)");
    }
    auto got = reading([&](const store::Connection& conn) {
      return auto_track::prepare(conn, m.message, kNow, core::time::TimeZone::utc());
    });
    ASSERT_THAT(got, IsOk());
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<auto_track::Skip>(*got));
      EXPECT_EQ(std::get<auto_track::Skip>(*got), *c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<auto_track::Prepared>(*got));
      // Both scopes were set for both settings. The notes come from the global value in spite of
      // the account's own, and the rules from the account in spite of the global value.
      EXPECT_EQ(std::get<auto_track::Prepared>(*got).notes, "global notes");
      EXPECT_EQ(std::get<auto_track::Prepared>(*got).rules, "account rules");
    }
  }
}

// With a clock near its lowest moment the window ends at the clock's start instead of
// wrapping, so mail of that moment is still within it.
TEST_F(AutoTrackStoreTest, TheWindowDoesNotWrapAtTheClocksStart) {
  // The lowest 64-bit moment. Taking a window of several days from kLow + 100 would fall below the
  // type's range, where signed arithmetic has no defined result, so the window's start has to stop
  // at kLow. The mark is put there as well, which keeps it from turning the message away.
  constexpr std::int64_t kLow = std::numeric_limits<std::int64_t>::min();
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" + std::to_string(kLow) + "')");
  const auto m = mail({.thread = "early",
                       .at = kLow + 10,
                       .outgoing = true,
                       .labels = {"SENT"},
                       .subject = "Offer",
                       .to = {"bob@example.org"},
                       .text = "Can you confirm by Friday?"});
  auto got = reading([&](const store::Connection& c) {
    return auto_track::prepare(c, m.message, kLow + 100, core::time::TimeZone::utc());
  });
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(std::holds_alternative<auto_track::Prepared>(*got));
  // prepare() is handed the current time, while wanted() goes by the clock, so the clock has to be
  // moved for the second half of the check.
  clock_->set(kLow + 100);
  EXPECT_TRUE(wanted(m, kLow + 10));
}

TEST_F(AutoTrackStoreTest, EarlierMailFoldsEveryWhiteSpaceIntoOneSpace) {
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" +
       std::to_string(kNow - 20 * kDay) + "')");
  const auto earlier_at = kNow - 2 * kDay;
  // Mixes a no-break space, double spaces, a form feed, a tab, U+3000 and U+2028. A run of
  // different kinds, as U+0085 followed by U+2007, also becomes one space, and the newline at the
  // end disappears.
  mail({.thread = "fold",
        .at = earlier_at,
        .subject = "Offer",
        .text = "Bill\u00A0Smith  paid\fit\u3000now\u2028ok\tthen\u0085\u2007done\n"});
  const auto sent = mail({.thread = "fold",
                          .at = kNow - kDay,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .subject = "Re: Offer",
                          .to = {"bob@example.org"},
                          .text = "Thanks, can you confirm?"});
  auto got = reading([&](const store::Connection& c) {
    return auto_track::prepare(c, sent.message, kNow, core::time::TimeZone::utc());
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<auto_track::Prepared>(*got));
  // The sent message's own text is not among the thread lines; the list holds the one earlier
  // message, marked "them" with its date in the given zone.
  EXPECT_EQ(std::get<auto_track::Prepared>(*got).thread,
            std::vector<std::string>{
                "[them " + auto_track::date_label(earlier_at, core::time::TimeZone::utc()) +
                "] Bill Smith paid it now ok then done"});
}

// The three newest earlier messages are read, later mail is not; one carrying a one-time code
// is left out rather than replaced by an older one, and the rest come oldest first.
TEST_F(AutoTrackStoreTest, ThreadLinesAreTheNewestThreeWithoutCodes) {
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" +
       std::to_string(kNow - 20 * kDay) + "')");
  // Builds the expected line with the same date function the code under test offers, so the test
  // pins the layout and the choice of lines, not the date format.
  const auto line = [](std::int64_t at, const char* who, const char* text) {
    return "[" + std::string(who) + " " + auto_track::date_label(at, core::time::TimeZone::utc()) +
           "] " + text;
  };
  // The messages lie one day apart. Before the sent one at t + 4 days, the newest three are those
  // of t + 3, t + 2 and t + 1. The first of these carries a code and is left out, which leaves two
  // lines; "oldest" at t does not move up, and "later" at t + 5 is not read.
  const std::int64_t t = kNow - 10 * kDay;
  mail({.thread = "t3", .at = t, .subject = "Plan", .text = "oldest"});
  mail({.thread = "t3", .at = t + kDay, .subject = "Plan", .text = "second"});
  mail({.thread = "t3",
        .at = t + 2 * kDay,
        .outgoing = true,
        .labels = {"SENT"},
        .subject = "Plan",
        .text = "third"});
  mail({.thread = "t3",
        .at = t + 3 * kDay,
        .subject = "Your verification code",
        .text = "Your code is 482913"});
  const auto sent = mail({.thread = "t3",
                          .at = t + 4 * kDay,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .subject = "Re: Plan",
                          .to = {"bob@example.org"},
                          .text = "Can you confirm?"});
  mail({.thread = "t3", .at = t + 5 * kDay, .subject = "Plan", .text = "later"});
  auto got = reading([&](const store::Connection& c) {
    return auto_track::prepare(c, sent.message, kNow, core::time::TimeZone::utc());
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<auto_track::Prepared>(*got));
  EXPECT_EQ(std::get<auto_track::Prepared>(*got).thread,
            (std::vector<std::string>{line(t + kDay, "them", "second"),
                                      line(t + 2 * kDay, "me", "third")}));
}

// The attachments the model is told of: those that are not inline, by id, at most twenty; the
// sniffed type before the declared one, none at all as empty (shown as "?"), and a size nobody
// stored as 0.
TEST_F(AutoTrackStoreTest, AttachmentsListedAreTheFirstTwentyThatAreNotInline) {
  exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '" +
       std::to_string(kNow - 20 * kDay) + "')");
  const auto sent = mail({.thread = "files",
                          .at = kNow - kDay,
                          .outgoing = true,
                          .labels = {"SENT"},
                          .subject = "Files",
                          .to = {"bob@example.org"},
                          .text = "Here they are."});
  // Writes the attachment row directly so that types and size can be NULL, which a null pointer
  // stands for. The size is given as text because it goes into the statement as it is.
  const auto add = [&](int id, const std::string& name, const char* declared, const char* sniffed,
                       const char* size, int is_inline) {
    const auto text = [](const char* v) { return v ? "'" + std::string(v) + "'" : "NULL"; };
    exec(
        "INSERT INTO attachment(id, message_id, part_id, filename_safe, mime_declared, "
        "mime_sniffed, size, is_inline, danger) VALUES (" +
        std::to_string(id) + ", " + std::to_string(sent.message) + ", 'p" + std::to_string(id) +
        "', '" + name + "', " + text(declared) + ", " + text(sniffed) + ", " +
        (size ? size : "NULL") + ", " + std::to_string(is_inline) + ", 'openable')");
  };
  // Stored out of id order, with an inline image among them and two past the twentieth.
  for (int id = 130; id >= 109; --id) {
    // These 22 files and the two with ids 102 and 103 make 24 that are not inline. Twenty are
    // listed: 102, 103 and then 109 to 126, so the last place holds 126 and ids 127 to 130 fall
    // away.
    add(id, "f" + std::to_string(id) + ".txt", "text/plain", nullptr, "10", 0);
  }
  // This id is the lowest, so the inline image would take the first place if it were not left out.
  add(101, "logo.png", "image/png", nullptr, "10", 1);
  // The declared type is the general one and the sniffed one says PDF, so the list shows which of
  // them wins.
  add(102, "a.pdf", "application/octet-stream", "application/pdf", "2048", 0);
  add(103, "b.bin", nullptr, nullptr, nullptr, 0);

  auto got = reading([&](const store::Connection& c) {
    return auto_track::prepare(c, sent.message, kNow, core::time::TimeZone::utc());
  });
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(std::holds_alternative<Prepared>(*got));
  const auto& files = std::get<Prepared>(*got).attachments;
  ASSERT_EQ(files.size(), 20U);
  EXPECT_EQ(files[0], (AttachmentEntry{102, "a.pdf", "application/pdf", 2048}));
  EXPECT_EQ(files[1], (AttachmentEntry{103, "b.bin", "", 0}));
  EXPECT_EQ(files[2].id, 109);
  EXPECT_EQ(files[19].id, 126);
  const std::string text = auto_track::message_text(std::get<Prepared>(*got));
  // 2048 bytes read as 2 KB, and the file with neither type nor size as "(?, 0 KB)". The trailing
  // comma shows that more files follow.
  EXPECT_NE(text.find("\"a.pdf\" (application/pdf, 2 KB), \"b.bin\" (?, 0 KB), "),
            std::string::npos)
      << text;
}

// Commits decisions for one stored message, without a model or a job. The subclass further down
// reuses its message, its settings and its actions service for whole runs.
class AutoTrackCommitTest : public EffectsTest {
 protected:
  AutoTrackCommitTest() {
    sent_ = mail({.thread = "s",
                  .at = kNow - kDay,
                  .outgoing = true,
                  .labels = {"SENT"},
                  .from = "owner1@example.com",
                  .subject = "Offer",
                  .to = {"bob@example.org"}});
    // The ids are enough for a commit here: the level and the tracked state are read from the
    // store when the commit runs, not taken from the prepared value.
    prepared_.message = sent_.message;
    prepared_.account = 1;
    prepared_.conversation = sent_.conversation;
  }
  // The answer is either a decision or, as a string, the outcome of a run that came to none. The
  // fixed 2 is the count of attachments sent, which comes back in the fourth column of rows().
  // Without an apply function the commit gets an empty one, as when no actions service is at hand.
  Result<auto_track::Committed> commit(const std::variant<auto_track::Decision, std::string>& a,
                                       bool with_apply = true) {
    auto_track::ApplyTrack apply;
    if (with_apply) {
      // The action is applied in the commit's own transaction, so the action and the check row are
      // stored together or not at all. The origin marks it as the AI's doing.
      apply = [this](store::WriteTx& tx, const act::ActionRequest& r) {
        kernel::ApplyOptions options;
        options.origin = contract::enums::Origin::kAi;
        return actions_->apply_with(tx, kernel::Caller::system(), r, options);
      };
    }
    return writing(
        [&](store::WriteTx& tx) { return auto_track::commit(tx, prepared_, a, 2, kNow, apply); });
  }
  // Folds a check row into "outcome|days|why|attachments|flags", with "-" for NULL. The two flags
  // say whether a suggestion and an action are linked: "10" is a suggestion, "01" an applied
  // action, "00" neither.
  std::vector<std::string> rows() {
    return texts(
        "SELECT outcome || '|' || COALESCE(days, '-') || '|' || COALESCE(why, '-') || '|' || "
        "attachments || '|' || (suggestion_id IS NOT NULL) || (action_id IS NOT NULL) FROM "
        "ai_track_check");
  }
  Stored sent_;
  auto_track::Prepared prepared_;
};

TEST_F(AutoTrackCommitTest, OneRowPerMessageByLevel) {
  using auto_track::CommitResult;
  const auto_track::Decision track{true, 4, "Waits for Bob's answer", {}};
  struct Case {
    const char* name;
    nlohmann::json autonomy;
    std::variant<auto_track::Decision, std::string> answer;
    bool with_apply;
    CommitResult result;
    std::string row;
  };
  // The apply case has to stay last. It makes the conversation tracked, and a commit after it
  // would be recorded as skipped, as the end of this test shows. With the level off, the days and
  // the reason are still stored, although nothing is done with them. With "no_track" the days are
  // left out.
  const std::vector<Case> cases = {
      {"no decision: the run's outcome",
       {{"track", "apply"}},
       std::string("budget"),
       true,
       CommitResult::kWritten,
       "budget|-|-|2|00"},
      {"not to track",
       {{"track", "apply"}},
       auto_track::Decision{false, 1, "", {}},
       true,
       CommitResult::kWritten,
       "no_track|-||2|00"},
      {"level off read at commit",
       {{"track", "off"}},
       track,
       true,
       CommitResult::kWritten,
       "off|4|Waits for Bob's answer|2|00"},
      {"suggest",
       {{"track", "suggest"}},
       track,
       true,
       CommitResult::kSuggested,
       "track|4|Waits for Bob's answer|2|10"},
      {"apply without the actions service suggests",
       {{"track", "apply"}},
       track,
       false,
       CommitResult::kSuggested,
       "track|4|Waits for Bob's answer|2|10"},
      {"apply",
       {{"track", "apply"}},
       track,
       true,
       CommitResult::kRecorded,
       "track|4|Waits for Bob's answer|2|01"},
  };
  for (const auto& c : cases) {
    // The cases share one message, so its check row has to go or the next commit would answer
    // kAlreadyChecked. The suggestion is removed too, so that the query below finds just the one
    // of the current case.
    exec("DELETE FROM ai_track_check");
    exec("DELETE FROM suggestion");
    set("ai.autonomy", c.autonomy);
    auto done = commit(c.answer, c.with_apply);
    ASSERT_THAT(done, IsOk()) << c.name;
    EXPECT_EQ(done->result, c.result) << c.name;
    EXPECT_EQ(rows(), std::vector<std::string>{c.row}) << c.name;
    if (c.result == CommitResult::kSuggested) {
      // The origin mark inside the parameters is what tells this suggestion from others of the
      // kind "action".
      EXPECT_EQ(texts("SELECT status FROM suggestion WHERE kind = 'action' AND params_json LIKE "
                      "'%\"orvelOrigin\":\"autoTrack\"%'"),
                std::vector<std::string>{"pending"})
          << c.name;
    }
  }
  // The applied action is the one Track of the message, under its key; a second commit
  // (a run that outlived its lease) writes nothing more.
  EXPECT_EQ(texts("SELECT kind || '|' || idempotency_key || '|' || origin FROM action"),
            std::vector<std::string>{"track|auto-track:" + std::to_string(sent_.message) + "|ai"});
  // Same message, same decision, and the check row is still there: the commit stops at it before
  // it reaches the action.
  auto again = commit(track);
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->result, CommitResult::kAlreadyChecked);
  EXPECT_EQ(rows().size(), 1U);
  EXPECT_EQ(texts("SELECT count(*) FROM action"), std::vector<std::string>{"1"});

  // A conversation tracked meanwhile is recorded as skipped, without a decision.
  exec("DELETE FROM ai_track_check");
  // Only the check row was deleted. The action applied above still keeps the conversation tracked,
  // so the commit passes the first test and stops at the second. The row then has 0 attachments,
  // although the commit was handed 2.
  auto skipped = commit(track);
  ASSERT_THAT(skipped, IsOk());
  EXPECT_EQ(skipped->result, CommitResult::kSkipped);
  EXPECT_EQ(rows(), std::vector<std::string>{"skipped|-|tracked|0|00"});
}

// ---- the job run against the fake model server ---------------------------------------------

class AutoTrackJobTest : public AutoTrackCommitTest {
 protected:
  AutoTrackJobTest()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_) {
    // Points the service at the local fake server through its test certificate. The key list is
    // what makes the provider count as configured; a later test empties it.
    auto peers = orvel::testing::llm_peers(anthropic_, tls_, nullptr);
    peers.keys = {"llm:anthropic"};
    service_ = orvel::testing::fake_llm_service(db(), clock_, std::move(peers));
    // A mark at 0 lies before the mail of these tests, so the date mark turns none of it away.
    exec("INSERT INTO meta(key, value) VALUES ('ai.trackSince:1', '0')");
    // Touches only what is stored by now, the message of the base class. It counts as having its
    // body, so a run does not hold back to wait for one.
    exec("UPDATE message SET body_state = 'raw'");
  }
  Result<void> run_job(std::int64_t message) { return run_job(message, service_); }
  // The run with the given LLM service (none: no model port in the context), as the job's
  // `attempt`.
  Result<void> run_job(std::int64_t message, std::shared_ptr<kernel::LlmClient> llm,
                       std::uint32_t attempt = 1) {
    // Builds the context a worker is given, but calls the worker directly. No job row exists and
    // no lane takes part, so the returned result is the run's own.
    auto builder = kernel::Ctx::builder()
                       .clock(clock_)
                       .bus(bus_)
                       .provide<store::Db>(std::make_shared<store::Db>(db()))
                       .provide<kernel::ActionsApi>(actions_);
    // Leaving the service out altogether is a case of its own: the worker then finds no model in
    // its context.
    if (llm) builder.provide<kernel::LlmClient>(std::move(llm));
    auto ctx = builder.build();
    // The attempt number is passed in because a run for a message whose body has not arrived
    // behaves differently by attempt.
    const kernel::JobLease lease{hooks::subject_key(message), 1, 1, attempt,
                                 kernel::JobKind::kAutoTrack};
    AutoTrackWorker worker;
    return orvel::testing::run(io_, worker.run(ctx, lease));
  }

  // A sent message to Bob, in a thread of its own.
  Stored sent_mail(const std::string& thread) {
    return mail({.thread = thread,
                 .at = kNow - kDay,
                 .outgoing = true,
                 .labels = {"SENT"},
                 .subject = "Quote",
                 .to = {"bob@example.org"},
                 .text = "Here is the quote; the terms are attached."});
  }
  // An attachment of the message whose content is in the store.
  void attach(std::int64_t message, const std::string& name, const std::string& mime,
              const std::string& bytes) {
    // The content goes in first, since the attachment row needs the id it is stored under; both
    // belong to one transaction. The file name also serves as the part id.
    auto r = db().write([&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      ORVEL_TRY(const auto blob, store::blob::put(tx, "attachment", {data, bytes.size()}));
      ORVEL_TRY(auto st, tx.conn().prepare(
                             "INSERT INTO attachment(message_id, part_id, filename_safe, "
                             "mime_declared, size, is_inline, danger, blob_id) VALUES (?1, ?2, "
                             "?3, ?4, ?5, 0, 'openable', ?6)"));
      (void)st.bind(1, message);
      (void)st.bind(2, name);
      (void)st.bind(3, name);
      (void)st.bind(4, mime);
      (void)st.bind(5, static_cast<std::int64_t>(bytes.size()));
      (void)st.bind(6, blob);
      return st.run();
    });
    // Ends only this helper when the write failed; the calling test goes on.
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  // The same layout as rows(), for one message, and "none" where no check was written. A failed
  // run can therefore be compared like a finished one.
  std::string check_row(std::int64_t message) {
    const auto rows = texts(
        "SELECT outcome || '|' || COALESCE(days, '-') || '|' || COALESCE(why, '-') || '|' || "
        "attachments || '|' || (suggestion_id IS NOT NULL) || (action_id IS NOT NULL) FROM "
        "ai_track_check WHERE message_id = " +
        std::to_string(message));
    return rows.empty() ? "none" : rows.front();
  }

  // The order of declaration matters: the certificate is written into the directory, and the
  // server is built with the certificate. Destruction runs the other way, so the service is let go
  // before the server it talks to.
  orvel::testing::TempDir dir_;
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_;
  std::shared_ptr<llm::LlmService> service_;
};

// Stored content comes from the store; content not stored yet needs the ingest port.
TEST_F(AutoTrackJobTest, TheStoreGivesAttachmentBytesOrSaysWhyNot) {
  const auto m = sent_mail("bytes");
  attach(m.message, "notes.txt", "text/plain", "the terms");
  exec(
      "INSERT INTO attachment(message_id, part_id, filename_safe, mime_declared, size, "
      "is_inline, danger) VALUES (" +
      std::to_string(m.message) + ", 'later', 'later.txt', 'text/plain', 5, 0, 'openable')");
  // at(0) throws if no attachment has this name, which ends the test instead of asking for a wrong
  // id.
  const auto id_of = [&](const char* name) {
    return std::stoll(
        texts("SELECT id FROM attachment WHERE filename_safe = '" + std::string(name) + "'").at(0));
  };
  // With no ingest port the source can give out only what the store already holds.
  auto_track::StoreAttachments source(db(), nullptr);
  auto stored = orvel::testing::run(io_, source.bytes(id_of("notes.txt")));
  ASSERT_THAT(stored, IsOk());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "the terms");
  auto missing = orvel::testing::run(io_, source.bytes(id_of("later.txt")));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::kInternal);
  EXPECT_EQ(missing.error().message, "ingest not wired");
  // Not retryable, as another run would find the same port absent.
  EXPECT_FALSE(missing.error().retryable);
}

// Content not stored yet is fetched through the real on-demand ingest; whatever the fetch
// answered, the store then decides: stored bytes are used, none left is "unavailable".
using TrackAttachmentFetch = sync::testing::BodyEngineTest;

TEST_F(TrackAttachmentFetch, AFetchThatStoresNothingLeavesTheAttachmentUnavailable) {
  // Only the attachment of the message "gone" is refused; the one of "here" is fetched and stored,
  // so one source shows both ends of a fetch.
  google_.fail("GET /gmail/v1/users/me/messages/gone/attachments/att-1", {.status = 404}, 100);
  const auto fetched = remote_attachment("here");
  const auto gone = remote_attachment("gone");
  auto_track::StoreAttachments source(db(), std::make_shared<sync::SyncIngest>(engine_));
  asio::io_context io;
  auto got = orvel::testing::run(io, source.bytes(fetched.value()));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(std::string(got->begin(), got->end()), "remote bytes");
  auto missing = orvel::testing::run(io, source.bytes(gone.value()));
  ASSERT_FALSE(missing.has_value());
  // The provider's 404 is not passed on as such. The store still has no bytes after the fetch, and
  // that gives this retryable error, in contrast to the port that is not wired, which is an
  // internal error and final.
  EXPECT_EQ(missing.error().code, ErrorCode::kProviderUnavailable);
  EXPECT_EQ(missing.error().message, "attachment unavailable");
  EXPECT_TRUE(missing.error().retryable);
}

TEST_F(AutoTrackJobTest, OneCheckRowPerSentMessageByTheAnswerAndTheLevel) {
  const std::string track = R"({"track": true, "days": 4, "why": "Waits for Bob", )"
                            R"("needs_attachment": []})";
  // Each case is one whole run, from the stored message through the model's answer to the check
  // row.
  struct Case {
    const char* name;
    const char* level;
    std::vector<std::string> to;
    std::optional<std::string> answer;  // none: the model is not asked
    std::string row;
  };
  // An answer without "track" is recorded as "invalid" and not retried. In the first two rows the
  // model says the same thing, and the level alone decides between an action ("01") and a
  // suggestion ("10"). A message without recipients is settled before the model is asked.
  const Case cases[] = {
      {"tracked", "apply", {"bob@example.org"}, track, "track|4|Waits for Bob|0|01"},
      {"proposed", "suggest", {"bob@example.org"}, track, "track|4|Waits for Bob|0|10"},
      {"not to track",
       "apply",
       {"bob@example.org"},
       R"({"track": false, "days": 1, "why": "Only thanks", "needs_attachment": []})",
       "no_track|-|Only thanks|0|00"},
      {"unusable answer", "apply", {"bob@example.org"}, R"({"days": 3})", "invalid|-|-|0|00"},
      {"skipped", "apply", {}, std::nullopt, "skipped|-|no_recipients|0|00"},
  };
  int n = 0;
  for (const auto& c : cases) {
    set("ai.autonomy", {{"track", c.level}});
    // Each case has its own thread, because the first one leaves its conversation tracked.
    const auto m = mail({.thread = "job" + std::to_string(n++),
                         .at = kNow - kDay,
                         .outgoing = true,
                         .labels = {"SENT"},
                         .subject = "Offer",
                         .to = c.to,
                         .text = "Can you confirm the offer?"});
    // The fake server's list of requests grows over the whole test, so each case counts from where
    // the last one stopped.
    const auto asked = anthropic_.requests().size();
    // An answer is queued only where a request is expected; an unused one would be served to a
    // later case.
    if (c.answer) anthropic_.answer({.tool = "decide_track", .tool_input = {*c.answer}});
    ASSERT_THAT(run_job(m.message), IsOk()) << c.name;
    EXPECT_EQ(anthropic_.requests().size() - asked, c.answer ? 1U : 0U) << c.name;
    EXPECT_EQ(texts("SELECT outcome || '|' || COALESCE(days, '-') || '|' || COALESCE(why, '-') || "
                    "'|' || attachments || '|' || (suggestion_id IS NOT NULL) || (action_id IS "
                    "NOT NULL) FROM ai_track_check WHERE message_id = " +
                    std::to_string(m.message)),
              std::vector<std::string>{c.row})
        << c.name;
    // A second run of the same job writes nothing more.
    ASSERT_THAT(run_job(m.message), IsOk()) << c.name;
    EXPECT_EQ(texts("SELECT count(*) FROM ai_track_check WHERE message_id = " +
                    std::to_string(m.message)),
              std::vector<std::string>{"1"})
        << c.name;
  }
  // Two cases decided to track and each ran twice, yet one action exists: the other decision
  // became a suggestion, and the repeated runs added nothing.
  EXPECT_EQ(texts("SELECT count(*) FROM action WHERE kind = 'track'"),
            std::vector<std::string>{"1"});
}

// The run's write is the job's own outcome, which no person waits on: queued while the writer
// is busy, behind a background write, it shares that write's transaction, and a person's write
// queued after it still goes first.
TEST_F(AutoTrackJobTest, TheRunsWriteIsBackgroundWorkAPersonsWriteGoesFirst) {
  set("ai.autonomy", {{"track", "apply"}});
  // Without recipients the run ends in a recorded skip, so it needs no model and its single write
  // is the one under test.
  const auto m = mail({.thread = "bulk",
                       .at = kNow - kDay,
                       .outgoing = true,
                       .labels = {"SENT"},
                       .subject = "Offer",
                       .to = {},
                       .text = "Can you confirm the offer?"});
  std::atomic<int> commits{0};
  db().watch_writes([&](std::chrono::nanoseconds) { commits.fetch_add(1); });
  // Holds the writer until released, so that the writes below queue behind it.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> holding{false};
  // This write takes the writer and blocks inside its transaction. The loop below waits until it
  // has really begun, because otherwise the next writes might be taken ahead of it.
  db().write_async(
      [&](store::WriteTx&) -> std::expected<void, store::StoreError> {
        holding = true;
        released.wait();
        return {};
      },
      [](std::expected<void, store::StoreError>) {});
  while (!holding) std::this_thread::yield();
  std::atomic<int> answered{0};
  // A background write that changes nothing. It is there for the run's write to join, which the
  // count of commits shows at the end.
  db().write_background_async(
      [](store::WriteTx&) -> std::expected<void, store::StoreError> { return {}; },
      [&](auto r) {
        EXPECT_TRUE(r);
        answered.fetch_add(1);
      });
  auto ctx = kernel::Ctx::builder()
                 .clock(clock_)
                 .bus(bus_)
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::ActionsApi>(actions_)
                 .build();
  const kernel::JobLease lease{hooks::subject_key(m.message), 1, 1, 1, kernel::JobKind::kAutoTrack};
  AutoTrackWorker worker;
  // Started without waiting for its end: the run cannot finish while the writer is held, and the
  // test still has to queue a write after it.
  auto run = orvel::testing::spawn_on(io_, worker.run(ctx, lease));
  // The run reads, then queues its write behind the held one and the background one.
  ASSERT_TRUE(
      orvel::testing::run_until(io_, [&] { return run->done || db().writes_waiting() == 2; }));
  std::string seen_by_user;
  // Queued last, and reads the check table inside its own transaction. "none" means that the run's
  // row was not there yet, so this write went ahead of two that were queued before it.
  db().write_async(
      [&](store::WriteTx& tx) -> std::expected<void, store::StoreError> {
        seen_by_user = tx.conn()
                           .query_text(
                               "SELECT coalesce(group_concat(outcome), 'none') FROM "
                               "ai_track_check")
                           .value_or(std::nullopt)
                           .value_or("?");
        return {};
      },
      [&](auto r) {
        EXPECT_TRUE(r);
        answered.fetch_add(1);
      });
  release.set_value();
  // The run and both callbacks have to be through before the locals they refer to are read or go
  // out of scope.
  ASSERT_TRUE(orvel::testing::run_until(io_, [&] { return run->done && answered == 2; }));
  EXPECT_THAT(run->get(), IsOk());
  EXPECT_EQ(seen_by_user, "none") << "the person's write went before the run's";
  EXPECT_EQ(check_row(m.message), "skipped|-|no_recipients|0|00");
  // Four writes make three commits: the held one, the person's, and one shared by the background
  // write and the run's.
  EXPECT_EQ(commits.load(), 3) << "the held write, the person's, then the run's with the other";
  // Takes the watcher off, since it refers to a counter that lives only in this test.
  db().watch_writes({});
}

TEST_F(AutoTrackJobTest, ARateLimitFailsTheRunForARetryAndWritesNothing) {
  anthropic_.answer({.status = 429,
                     .error_body = R"({"type":"error","error":{"type":"rate_limit_error",)"
                                   R"("message":"slow down"}})",
                     .retry_after = "1"});
  // The rate limit has to leave no check row, because a row would close the message and the retry
  // would have nothing left to decide.
  auto r = run_job(sent_.message);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().retryable);
  EXPECT_TRUE(rows().empty());
}

// A refused answer is recorded as "failed"; a provider that is down or overloaded fails the
// run for a retry and leaves no row.
TEST_F(AutoTrackJobTest, ModelFailuresAreRecordedOrRetriedByKind) {
  struct Case {
    const char* name;
    orvel::testing::FakeAnswer answer;
    std::string row;  // "none": the run fails for a retry
  };
  // A refusal is an answer, so it is written down and the message is closed. With the statuses 500
  // and 529 no answer was given, so the message stays open and the run fails with a retryable
  // error.
  const Case cases[] = {
      {"refused",
       {.tool = "decide_track", .tool_input = {"{}"}, .stop = "refusal"},
       "failed|-|-|0|00"},
      {"provider error",
       {.status = 500, .error_body = R"({"type":"error","error":{"type":"api_error"}})"},
       "none"},
      {"overloaded",
       {.status = 529, .error_body = R"({"type":"error","error":{"type":"overloaded_error"}})"},
       "none"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = sent_mail("fail" + std::to_string(n++));
    anthropic_.answer(c.answer);
    auto r = run_job(m.message);
    EXPECT_EQ(r.has_value(), c.row != "none") << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().retryable) << c.name;
    }
    EXPECT_EQ(check_row(m.message), c.row) << c.name;
  }
  // An answer billed far past the day's budget: the next message is checked as "budget".
  anthropic_.answer({.tool = "decide_track",
                     .tool_input = {R"({"track": false, "days": 1, "why": "Only thanks", )"
                                    R"("needs_attachment": []})"},
                     .output_tokens = 500'000'000});
  // The message whose answer spends the budget is still decided; the cost stops the one after it.
  const auto spent = sent_mail("spent");
  ASSERT_THAT(run_job(spent.message), IsOk());
  EXPECT_EQ(check_row(spent.message), "no_track|-|Only thanks|0|00");
  const auto over = sent_mail("over");
  // No answer is queued for this message. The run still succeeds, and the row takes the name of
  // the outcome, without days or reason.
  ASSERT_THAT(run_job(over.message), IsOk());
  EXPECT_EQ(check_row(over.message), "budget|-|-|0|00");
}

TEST_F(AutoTrackJobTest, ABodyOnItsWayHoldsTheFirstRuns) {
  // Puts the stored message back to a state without its body, which the fixture had marked as
  // present.
  exec("UPDATE message SET body_state = 'metadata'");
  // The first two attempts give up with a retryable conflict before the model is asked, and they
  // leave no row, so the message stays open for the third.
  for (const std::uint32_t attempt : {1U, 2U}) {
    auto r = run_job(sent_.message, service_, attempt);
    ASSERT_FALSE(r.has_value()) << attempt;
    EXPECT_THAT(r.error(), ApiErrorIs(ErrorCode::kConflict, "waiting for the message body"));
    EXPECT_TRUE(r.error().retryable);
  }
  EXPECT_TRUE(anthropic_.requests().empty());
  EXPECT_TRUE(rows().empty());
  // The third run decides without the body.
  anthropic_.answer({.tool = "decide_track",
                     .tool_input = {R"({"track": false, "days": 1, "why": "Only thanks", )"
                                    R"("needs_attachment": []})"}});
  ASSERT_THAT(run_job(sent_.message, service_, 3), IsOk());
  EXPECT_EQ(anthropic_.requests().size(), 1U);
  EXPECT_EQ(rows(), std::vector<std::string>{"no_track|-|Only thanks|0|00"});
}

// The attachment round as the job runs it: the named files' stored content goes to the model
// in a second request, and what that round gives (or fails to give) decides the row.
TEST_F(AutoTrackJobTest, TheAttachmentRoundSendsTheNamedFilesAndKeepsTheFirstDecisionOnFailure) {
  set("ai.autonomy", {{"track", "apply"}});
  const std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
  // The run of spaces and the newline become single spaces on the way to the model, so the block
  // is expected to read "Payment within 30 days of the invoice date."
  const std::string notes = "Payment   within\n30 days of the invoice date.";
  // 3,000,000 bytes is over 2 MiB, which is 2,097,152, so this file can be asked for but not sent.
  const std::string big_pdf(3'000'000, 'x');
  // Builds the model's answer as JSON text. The decision is always to track, so the cases differ
  // in the days, the reason and the files asked for.
  auto decision = [](int days, const std::string& why, const nlohmann::json& needs) {
    return nlohmann::json{
        {"track", true}, {"days", days}, {"why", why}, {"needs_attachment", needs}}
        .dump();
  };
  struct Case {
    const char* name;
    nlohmann::json needs;                              // of the first answer
    std::optional<orvel::testing::FakeAnswer> second;  // none: no second request is expected
    std::string row;
    std::vector<std::string> sent_texts;  // the second request's attachment blocks
    bool sent_pdf;
  };
  const orvel::testing::FakeAnswer second_track{
      .tool = "decide_track",
      .tool_input = {decision(9, "Terms run 30 days", nlohmann::json::array())}};
  // The days and the reason show which answer was used: 2 days is the first one, 9 or 4 the
  // second. The fourth column counts the files sent, so it stays 1 when the second call fails and
  // is 0 when nothing could be sent. "NOTES.txt " still finds notes.txt. Files named in a second
  // answer do not start another round.
  const Case cases[] = {
      {"text and PDF: the second decision replaces the first",
       {"NOTES.txt ", "Invoice.pdf"},
       second_track,
       "track|9|Terms run 30 days|2|01",
       {"Payment within 30 days of the invoice date."},
       true},
      {"a PDF over 2 MiB only: no second request",
       {"big.pdf"},
       std::nullopt,
       "track|2|Waits for the quote|0|01",
       {},
       false},
      {"the second call fails: the first decision stands, the count stays",
       {"notes.txt"},
       orvel::testing::FakeAnswer{.status = 400,
                                  .error_body =
                                      R"({"type":"error","error":{"type":"invalid_request_error",)"
                                      R"("message":"bad document"}})"},
       "track|2|Waits for the quote|1|01",
       {"Payment within 30 days of the invoice date."},
       false},
      {"a second answer naming files again is used as it is",
       {"notes.txt"},
       orvel::testing::FakeAnswer{.tool = "decide_track",
                                  .tool_input = {decision(4, "Again", {"Invoice.pdf"})}},
       "track|4|Again|1|01",
       {"Payment within 30 days of the invoice date."},
       false},
      {"a file of white space only: nothing to send, the first decision stands",
       {"blank.txt"},
       std::nullopt,
       "track|2|Waits for the quote|0|01",
       {},
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = sent_mail("round" + std::to_string(n++));
    // All four files hang on each message, so what is sent depends on the names asked for and not
    // on what is there.
    attach(m.message, "notes.txt", "text/plain", notes);
    attach(m.message, "Invoice.pdf", "application/pdf", pdf);
    attach(m.message, "big.pdf", "application/pdf", big_pdf);
    attach(m.message, "blank.txt", "text/plain", " \n\t\u3000\u00a0 ");
    const auto asked = anthropic_.requests().size();
    anthropic_.answer(
        {.tool = "decide_track", .tool_input = {decision(2, "Waits for the quote", c.needs)}});
    // The answers are served in the order they were queued: the first round's and then, where a
    // second request is expected, the second round's.
    if (c.second) anthropic_.answer(*c.second);
    ASSERT_THAT(run_job(m.message), IsOk()) << c.name;
    EXPECT_EQ(check_row(m.message), c.row) << c.name;
    const auto requests = anthropic_.requests();
    if (!c.second) {
      EXPECT_EQ(requests.size() - asked, 1U) << c.name;
      continue;
    }
    ASSERT_GE(requests.size() - asked, 2U) << c.name;
    // The entry at `asked` is the first round's request, so the one after it is the second
    // round's.
    const nlohmann::json second = requests[asked + 1].json();
    std::vector<std::string> blocks;  // the parts that carry the text attachment
    bool pdf_sent = false;
    for (const auto& message : second["messages"]) {
      if (!message["content"].is_array()) continue;
      for (const auto& part : message["content"]) {
        if (part.value("type", "") == "document") {
          EXPECT_EQ(part["source"]["media_type"], "application/pdf") << c.name;
          // The document has to hold the whole file in base64, so a shortened or different file
          // counts as not sent.
          pdf_sent = part["source"]["data"] == base::base64(pdf);
        }
        if (part.value("type", "") != "text") continue;
        const std::string text = part["text"];
        // The file's bare name also stands in the message's attachment list, so the search goes by
        // the "attachment:" id, which marks the block with the content.
        if (text.find("attachment:notes.txt") != std::string::npos) blocks.push_back(text);
      }
    }
    ASSERT_EQ(blocks.size(), c.sent_texts.size()) << c.name << ": " << second.dump();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      EXPECT_NE(blocks[i].find(c.sent_texts[i]), std::string::npos) << c.name << ": " << blocks[i];
    }
    EXPECT_EQ(pdf_sent, c.sent_pdf) << c.name;
    EXPECT_NE(second.dump().find("needs_attachment must be empty"), std::string::npos) << c.name;
  }
  // Never a third call: each run asked at most twice.
  EXPECT_LE(anthropic_.requests().size(), 2U * std::size(cases));
}

// The toast of an applied Track goes out only for mail this application sent; a suggestion
// or mail sent from another client shows none.
TEST_F(AutoTrackJobTest, TheTrackedToastIsOnlyForMailSentThroughTheOutbox) {
  // The level and the origin of the mail vary apart from each other; only an applied action on
  // mail from the outbox gives a toast.
  struct Case {
    const char* name;
    const char* level;
    bool outbox;
    bool toast;
  };
  const Case cases[] = {
      {"applied, sent here", "apply", true, true},
      {"applied, sent elsewhere", "apply", false, false},
      {"suggested, sent here", "suggest", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    set("ai.autonomy", {{"track", c.level}});
    const std::string tag = "toast" + std::to_string(n++);
    const auto m = sent_mail(tag);
    // The message id is what ties a stored message to its outbox row. It is set in all three
    // cases, so the outbox row is the only difference between the first two.
    exec("UPDATE message SET rfc_message_id = '<" + tag +
         "@example.com>' WHERE id = " + std::to_string(m.message));
    if (c.outbox) {
      exec(
          "INSERT INTO outbox(id, draft_id, draft_rev, account_id, identity_id, rfc_message_id, "
          "send_id, payload_hash, send_at, state, action_id, created_at) VALUES ('o-" +
          tag + "', 'd-" + tag + "', 1, 1, 1, '<" + tag + "@example.com>', 's-" + tag +
          "', x'00', 0, 'sent', 'a-" + tag + "', 0)");
    }
    // Subscribed before the run, so that its events are received, and anew for each case, so that
    // no toast of an earlier one is counted.
    auto rx = bus_.subscribe();
    anthropic_.answer({.tool = "decide_track",
                       .tool_input = {R"({"track": true, "days": 6, "why": "Waits for Bob", )"
                                      R"("needs_attachment": []})"}});
    ASSERT_THAT(run_job(m.message), IsOk()) << c.name;
    std::vector<kernel::ToastEvent> toasts;
    // Empties the queue and keeps the toasts alone, since a run may publish other events too.
    while (auto e = rx.try_recv()) {
      if (const auto* t = std::get_if<kernel::ToastEvent>(&*e.value)) toasts.push_back(*t);
    }
    ASSERT_EQ(toasts.size(), c.toast ? 1U : 0U) << c.name;
    if (!c.toast) continue;
    EXPECT_EQ(toasts[0].code, "toast.autoTracked");
    ASSERT_EQ(toasts[0].args.size(), 1U);
    EXPECT_EQ(toasts[0].args[0].name, "days");
    // Arguments travel as text, so the six days arrive as "6".
    EXPECT_EQ(toasts[0].args[0].value, "6");
    EXPECT_TRUE(toasts[0].undoable);
    const auto applied = texts("SELECT action_id FROM ai_track_check WHERE message_id = " +
                               std::to_string(m.message));
    ASSERT_EQ(applied.size(), 1U);
    ASSERT_TRUE(toasts[0].action_id.has_value());
    // The toast offers an undo, so it has to name the very action the check row points to.
    EXPECT_EQ(toasts[0].action_id->to_string(), applied[0]);
  }
}

// Through the kernel's lanes, the run's last write (the decision, or a recorded skip) also
// records the job's outcome, so the lane writes nothing of its own for it; a write that rolls
// back leaves the outcome to the lane, which records the failure.
TEST_F(AutoTrackJobTest, TheLastWriteFinishesTheJobAndARollBackLeavesItToTheLane) {
  set("ai.autonomy", {{"track", "apply"}});
  // The worker is registered before the lanes are started, so that the first job already finds it.
  kernel_.jobs->register_worker(kernel::JobKind::kAutoTrack, std::make_shared<AutoTrackWorker>());
  auto ctx = kernel_.provide(kernel::Ctx::builder().clock(clock_).bus(bus_))
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::ActionsApi>(actions_)
                 .provide<kernel::LlmClient>(service_)
                 .build();
  kernel::CancelToken shutdown;
  auto lanes = kernel_.jobs->spawn(io_.get_executor(), ctx, shutdown);
  struct Case {
    const char* name;
    std::vector<std::string> to;  // none: a recorded skip, the model not asked
    bool rolls_back;
    const char* row;  // the message's check row
    const char* job;  // the job row's state afterwards
    // The two counters tell who recorded the end of the job: the worker within its own last write,
    // or the lane afterwards. Exactly one of them moves by 1 in each case.
    std::uint64_t in_worker;
    std::uint64_t by_lane;
  };
  const Case cases[] = {
      {"decided", {"bob@example.org"}, false, "track|3|Waits for Bob|0|01", "done", 1, 0},
      {"skipped", {}, false, "skipped|-|no_recipients|0|00", "done", 1, 0},
      {"decided, rolled back", {"bob@example.org"}, true, "none", "failed", 0, 1},
      {"skipped, rolled back", {}, true, "none", "failed", 0, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto m = mail({.thread = "lane" + std::to_string(n++),
                         .at = kNow - kDay,
                         .outgoing = true,
                         .labels = {"SENT"},
                         .subject = "Offer",
                         .to = c.to,
                         .text = "Can you confirm the offer?"});
    if (!c.to.empty()) {
      anthropic_.answer({.tool = "decide_track",
                         .tool_input = {R"({"track": true, "days": 3, "why": "Waits for Bob", )"
                                        R"("needs_attachment": []})"}});
    }
    if (c.rolls_back) {
      // The trigger makes the insert of the check row fail. This takes down the whole last write,
      // the job's outcome included, so no row remains and the lane has to record the failure.
      exec(
          "CREATE TRIGGER refuse_check BEFORE INSERT ON ai_track_check BEGIN "
          "SELECT RAISE(ABORT, 'refused'); END");
    }
    const auto before = kernel_.jobs->counts();
    ASSERT_THAT(writing([&](store::WriteTx& tx) {
                  return kernel_.jobs->enqueue(tx, kernel::JobKind::kAutoTrack,
                                               hooks::subject_key(m.message), 1, 1);
                }),
                IsOk());
    const auto kind = static_cast<std::size_t>(kernel::JobKind::kAutoTrack);
    std::string job;
    ASSERT_TRUE(orvel::testing::run_until(io_, [&] {
      const auto state = texts("SELECT state FROM ai_job WHERE kind = 'auto_track'");
      // A finished job's row is deleted, so no row counts as "done"; a failed one keeps its row
      // and its state.
      job = state.empty() ? "done" : state.front();
      // The row is gone at the commit; the finish is counted just after it, on the lanes' side.
      const auto now = kernel_.jobs->counts();
      // Waits for both signs, the job's state and a counter that has moved, because comparing the
      // counters right after the commit could still see the old values.
      return job != "queued" && job != "running" &&
             now.worker_finished[kind] + now.lane_finished[kind] >
                 before.worker_finished[kind] + before.lane_finished[kind];
    })) << c.name;
    const auto after = kernel_.jobs->counts();
    EXPECT_EQ(job, c.job) << c.name;
    EXPECT_EQ(check_row(m.message), c.row) << c.name;
    EXPECT_EQ(after.worker_finished[kind] - before.worker_finished[kind], c.in_worker) << c.name;
    EXPECT_EQ(after.lane_finished[kind] - before.lane_finished[kind], c.by_lane) << c.name;
    // The trigger would refuse the checks of later cases, and a failed job's row left behind would
    // be read as the next case's state.
    if (c.rolls_back) exec("DROP TRIGGER refuse_check");
    exec("DELETE FROM ai_job");
  }
  shutdown.cancel();
  // Cancelling only asks the lanes to stop; the loop has to keep running until they have all come
  // to their end.
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return std::ranges::all_of(lanes, [](const auto& t) { return t.finished(); }); }));
}

// Through the kernel's lanes the decision's model call is counted as its job's, by the job's
// kind and key: with the task's cap already reached for the job, it is refused before the
// provider.
TEST_F(AutoTrackJobTest, TheRepeatGuardCountsTheDecisionAsItsJob) {
  set("ai.autonomy", {{"track", "apply"}});
  kernel_.jobs->register_worker(kernel::JobKind::kAutoTrack, std::make_shared<AutoTrackWorker>());
  auto ctx = kernel_.provide(kernel::Ctx::builder().clock(clock_).bus(bus_))
                 .provide<store::Db>(std::make_shared<store::Db>(db()))
                 .provide<kernel::ActionsApi>(actions_)
                 .provide<kernel::LlmClient>(service_)
                 .build();
  kernel::CancelToken shutdown;
  auto lanes = kernel_.jobs->spawn(io_.get_executor(), ctx, shutdown);
  orvel::testing::LogCapture logs(log::Level::kDebug);
  const auto m = sent_mail("guard");
  const std::string key = hooks::subject_key(m.message);
  // Six calls reach the cap for one job. Each question is worded differently, so they are not
  // repeats of one another, and the rule named in the log below is the cap per subject.
  for (int i = 0; i < 6; ++i) {
    anthropic_.answer({.text = {"Earlier answer"}});
    kernel::LlmRequest earlier{.account = kernel::AccountId(1),
                               .instruction = "Earlier question " + std::to_string(i),
                               .max_output = 50,
                               .task = kernel::Task::kAutoTrack};
    // Sets by hand the key and kind that the lane gives to the real job's calls, so that the
    // earlier calls are counted as that job's.
    earlier.job = kernel::CurrentJob{key, kernel::JobKind::kAutoTrack};
    ASSERT_TRUE(orvel::testing::run(service_->run(std::move(earlier), nullptr, {})));
  }
  // Taken after the six earlier calls; an unchanged count at the end shows that the decision's
  // call never reached the server.
  const auto asked = anthropic_.requests().size();
  ASSERT_THAT(writing([&](store::WriteTx& tx) {
                return kernel_.jobs->enqueue(tx, kernel::JobKind::kAutoTrack, key, 1, 1);
              }),
              IsOk());
  // Ends the wait whether the job is finished or has failed; what matters here is the request
  // count and the log line, not how the job ended.
  EXPECT_TRUE(orvel::testing::run_until(io_, [&] {
    const auto state = texts("SELECT state FROM ai_job WHERE kind = 'auto_track'");
    return state.empty() || (state.front() != "queued" && state.front() != "running");
  }));
  EXPECT_EQ(anthropic_.requests().size(), asked);
  EXPECT_EQ(logs.line("llm repeat guard tripped"),
            "warning orvel_llm::service llm repeat guard tripped task=AutoTrack "
            "rule=subject_cap job=auto_track subject=" +
                key + " count=6");
  shutdown.cancel();
  EXPECT_TRUE(orvel::testing::run_until(
      io_, [&] { return std::ranges::all_of(lanes, [](const auto& t) { return t.finished(); }); }));
}

// Without a model, or with a model service that has no provider key, each sent message is
// checked once as "off" and nothing reaches a provider.
TEST_F(AutoTrackJobTest, WithoutAConfiguredModelTheMessageIsCheckedAsOff) {
  set("ai.autonomy", {{"track", "apply"}});
  auto peers = orvel::testing::llm_peers(anthropic_, tls_, nullptr);
  peers.keys = {};
  auto unconfigured = orvel::testing::fake_llm_service(db(), clock_, std::move(peers));
  // Two messages, because the first run closes its message and a second run on it would show
  // nothing.
  const auto no_port = sent_mail("off-port");
  const auto no_key = sent_mail("off-key");
  ASSERT_THAT(run_job(no_port.message, nullptr), IsOk());
  ASSERT_THAT(run_job(no_key.message, unconfigured), IsOk());
  // The level is apply here, so the "off" comes from the absent model. The row has no days or
  // reason, unlike the one for a level switched off after a decision was made.
  EXPECT_EQ(check_row(no_port.message), "off|-|-|0|00");
  EXPECT_EQ(check_row(no_key.message), "off|-|-|0|00");
  EXPECT_TRUE(anthropic_.requests().empty());
  EXPECT_EQ(texts("SELECT count(*) FROM action"), std::vector<std::string>{"0"});
}

// The text budget counts characters, not bytes, and white space is any Unicode white space.
TEST(AutoTrackAttachments, TextBudgetInCharactersTable) {
  auto text = [](std::string name, std::string body) -> AttachmentContent {
    return AttachmentText{std::move(name), std::move(body)};
  };
  // 6,000 characters of two bytes each, 12,000 bytes in all. A budget counted in bytes would cut
  // this text; one counted in characters takes it whole.
  std::string e6000;
  for (int i = 0; i < 6000; ++i) e6000 += "\u00e9";
  // The blank file costs nothing, b.txt takes 6,000 of the 8,000 characters and the PDF none.
  // d.txt folds to "x y z" and gets the 2,000 that are left, so e.txt finds nothing and is
  // dropped.
  const auto capped = auto_track::cap_texts(
      {text("a.txt", " \u3000\u00a0\u2028"), text("b.txt", e6000),
       AttachmentDocument{"c.pdf", "%PDF", 3}, text("d.txt", "x\u3000\u3000y\u0085z" + e6000),
       text("e.txt", "late")});
  ASSERT_EQ(capped.size(), 3u);
  EXPECT_EQ(std::get<AttachmentText>(capped[0]).text, e6000);
  EXPECT_EQ(std::get<AttachmentDocument>(capped[1]).attachment, 3);
  const std::string& cut = std::get<AttachmentText>(capped[2]).text;
  EXPECT_TRUE(cut.starts_with("x y z\u00e9")) << cut.substr(0, 12);
  // The five characters of "x y z" take one byte each, and the 1,995 after them two each: 3,995
  // bytes for 2,000 characters, with none cut in half.
  EXPECT_EQ(cut.size(), 5u + 2u * 1995u);
}

// The budget at its edge: a text that spends it exactly leaves nothing for the next one; one
// character short leaves exactly one.
TEST(AutoTrackAttachments, TextBudgetAtItsEdge) {
  struct Case {
    const char* what;
    std::vector<std::string> texts;
    std::vector<std::size_t> kept;  // characters of each text item kept
  };
  const std::string budget(8'000, 'x');
  // With 7,999 characters spent, "ab" is cut to its first letter. A text one character over is cut
  // to exactly 8,000 and no ellipsis is added. A blank text gives no item at all, so the last case
  // keeps one entry and not two.
  const Case cases[] = {
      {"spent exactly", {budget, "late"}, {8'000}},
      {"one character left", {budget.substr(1), "ab"}, {7'999, 1}},
      {"one over", {budget + "y"}, {8'000}},
      {"blank first", {"\u3000\f\t", "ok"}, {2}},
  };
  for (const auto& c : cases) {
    std::vector<AttachmentContent> items;
    for (const auto& t : c.texts) items.push_back(AttachmentText{"t.txt", t});
    std::vector<std::size_t> kept;
    for (const auto& item : auto_track::cap_texts(items)) {
      // Counts bytes, which equals characters here because the kept texts are plain ASCII.
      kept.push_back(std::get<AttachmentText>(item).text.size());
    }
    EXPECT_EQ(kept, c.kept) << c.what;
  }
  const auto htm = bytes_of("<p>a</p>");
  EXPECT_EQ(auto_track::extract({1, "PAGE.HTM", "", 0}, htm),
            (std::optional<AttachmentContent>(AttachmentText{"PAGE.HTM", "a"})));
  // The same bytes as above, but the Markdown name makes them plain text, so the tags stay in,
  // whereas the HTML name had them removed.
  EXPECT_EQ(auto_track::extract({2, "notes.Md", "application/octet-stream", 0}, htm),
            (std::optional<AttachmentContent>(AttachmentText{"notes.Md", "<p>a</p>"})));
}

// An erase takes the account's checks, labels and date mark, and nothing of account 12's.
TEST_F(AutoTrackStoreTest, EraseTakesOnlyTheAccountsRows) {
  // The number 12 begins with the digit 1, so "ai.trackSince:1" is also the start of this
  // account's key. An erase that matched keys by prefix would take both marks.
  add_account(12);
  const auto a = mail({.account = 1, .thread = "t1"});
  const auto b = mail({.account = 12, .thread = "t12"});
  // Gives both accounts the same three kinds of row, so what is left afterwards shows exactly what
  // the erase chose.
  for (const auto& [account, message] : {std::pair{1, a.message}, std::pair{12, b.message}}) {
    const std::string ids = std::to_string(message) + ", " + std::to_string(account);
    exec("INSERT INTO ai_track_check(message_id, account_id, checked_at, outcome) VALUES (" + ids +
         ", 0, 'tracked');"
         "INSERT INTO track_label(message_id, account_id, source, labeled_at) VALUES (" +
         ids +
         ", 'pill', 0);"
         "INSERT INTO meta(key, value) VALUES ('ai.trackSince:" +
         std::to_string(account) + "', '0')");
  }
  ASSERT_THAT(writing([](store::WriteTx& tx) { return auto_track::erase_account(tx.conn(), 1); }),
              IsOk());
  // A failed query gives -1, which matches neither expected count.
  const auto count = [&](const std::string& sql) {
    return reading(
               [&](const store::Connection& c) { return store::Sqlx<&db::sql>::one_int(c, sql); })
        .value_or(std::nullopt)
        .value_or(-1);
  };
  for (const char* table : {"ai_track_check", "track_label"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = 1"), 0);
    EXPECT_EQ(count(std::string("SELECT count(*) FROM ") + table + " WHERE account_id = 12"), 1);
  }
  EXPECT_EQ(count("SELECT count(*) FROM meta WHERE key LIKE 'ai.trackSince:%'"), 1);
  // The count above shows that one mark is left; this read shows that it is the one of account 12,
  // with its value unchanged.
  EXPECT_THAT(reading([](const store::Connection& c) { return auto_track::since(c, 12); }),
              ::orvel::testing::IsOkAndHolds(std::optional<std::int64_t>(0)));
}

}  // namespace
}  // namespace orvel::triage::testing
