// Remote jobs through the actions worker: unsubscribe by one-click against a loopback peer
// and by mail, invitation answers by the Calendar API and by iTIP mail, their undo, the
// claim, outcomes and recovery; and the helpers that read untrusted header values.
#include <functional>
#include <limits>
#include <type_traits>

#include "../writeback_fixture.h"
#include "orvel/actions/calendar_screen.h"
#include "orvel/actions/gmail_filters.h"
#include "orvel/mail/ics.h"
#include "orvel/mail/mime.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/stored_json.h"

namespace orvel::actions::testing {
namespace {

using contract::enums::PartStat;
using contract::enums::UnsubMethod;
using contract::ids::ActionId;
using nlohmann::json;
namespace rj = remote_jobs;

// ---- helpers over untrusted values ----------------------------------------------------------

TEST(RemoteJobHelpers, MailtoLinksThatCouldInjectAHeaderQueueNothing) {
  // A `want` of nullopt means the link is refused whole, so no part of a refused address or
  // subject reaches the mail job. A target holds address, subject and body, and the last two fall
  // back to "unsubscribe" when the link gives none.
  struct Case {
    std::string link;
    std::optional<rj::MailtoTarget> want;
  };
  // Field names match in any case and the last duplicate wins, so "Stop it" gives way to "last". A
  // plus sign stays a plus, and a broken escape such as %zz or a trailing %4 stays as written.
  // Decoded bytes that are not UTF-8 become replacement characters: the cut-off %F0%9F%98 gives
  // one, the overlong %C0%AF two, the surrogate %ED%A0%80 three. A line break is kept in the body
  // but refuses the link when it stands in the address or subject, whether raw or percent-encoded.
  const Case cases[] = {
      {"mailto:leave@list.test", rj::MailtoTarget{"leave@list.test", "unsubscribe", "unsubscribe"}},
      {"MAILTO:l@x.test?Subject=Stop%20it&BODY=bye&subject=last",
       rj::MailtoTarget{"l@x.test", "last", "bye"}},
      {"mailto:l@x.test?subject&body=a+b%zz",
       rj::MailtoTarget{"l@x.test", "unsubscribe", "a+b%zz"}},
      {"mailto:l@x.test?body=line%0D%0Abreak",
       rj::MailtoTarget{"l@x.test", "unsubscribe", "line\r\nbreak"}},
      {"mailto:l%40x.test?subject=a=b&body=%4", rj::MailtoTarget{"l@x.test", "a=b", "%4"}},
      {"mailto:l@x.test?subject=%E2%82%AC&body=%FF%e2",
       rj::MailtoTarget{"l@x.test", "\u20AC", "\uFFFD\uFFFD"}},
      {"mailto:l@x.test?subject=%E2%82x&body=%F0%9F%98",
       rj::MailtoTarget{"l@x.test", "\uFFFDx", "\uFFFD"}},
      {"mailto:l@x.test?subject=%C0%AF&body=%ED%A0%80",
       rj::MailtoTarget{"l@x.test", "\uFFFD\uFFFD", "\uFFFD\uFFFD\uFFFD"}},
      {"Mailto:l@x.test", std::nullopt},
      {"mailto:nobody", std::nullopt},
      {"mailto:a@x.test,b@y.test", std::nullopt},
      {"mailto:a%2Cb@x.test", std::nullopt},
      {"mailto:a@x.test%0D%0ABcc:%20evil@y.test", std::nullopt},
      {"mailto:a@x.test\r\nBcc: evil@y.test", std::nullopt},
      {"mailto:a@x.test?subject=hi%0D%0ABcc:%20evil@y.test", std::nullopt},
      {"mailto:a@x.test?subject=hi%0Aevil", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rj::parse_mailto(c.link), c.want) << c.link;
}

// One-click needs two separate proofs: the post header must hold the exact one-click value, and
// the stored authentication result must show a passing signature that covers both unsubscribe
// headers. A missing header or a missing result counts as no.
TEST(RemoteJobHelpers, OneClickNeedsThePostValueAndASignatureOverBothHeaders) {
  EXPECT_TRUE(rj::is_one_click_post("  LIST-UNSUBSCRIBE=One-Click "));
  // The value is compared whole once the white space around it is gone, so a correct beginning
  // followed by more text does not count.
  EXPECT_FALSE(rj::is_one_click_post("List-Unsubscribe=One-Click; x"));
  EXPECT_FALSE(rj::is_one_click_post(std::nullopt));
  // White space around the value is white space beyond ASCII too.
  EXPECT_TRUE(rj::is_one_click_post("\u00a0List-Unsubscribe=One-Click\u2003"));
  struct Case {
    std::optional<std::string> auth;
    bool want;
  };
  // The stored result comes in two shapes. With `dkim` as a text, it must be exactly "pass" and
  // the covered flag must be true, so "PASS" is refused. With `dkim` as a list, one entry must
  // pass, in any letter case, and name both headers, also in any letter case. The number 3 among
  // the header names is passed over and does not spoil its entry.
  std::vector<Case> cases = {
      {R"({"dkim":"pass","listUnsubscribeCovered":true})", true},
      {R"({"dkim":"pass"})", false},
      {R"({"dkim":"PASS","listUnsubscribeCovered":true})", false},
      {R"({"dkim":[{"result":"Pass","headers":["From","List-Unsubscribe","LIST-UNSUBSCRIBE-POST",3]}]})",
       true},
      {R"({"dkim":[{"result":"fail","headers":["list-unsubscribe","list-unsubscribe-post"]}]})",
       false},
      {R"({"dkim":[{"result":"pass","headers":["list-unsubscribe"]}]})", false},
      {R"([1])", false},
      {"not json", false},
      {std::nullopt, false},
      {" \t\r\n{\"dkim\":\"pass\",\"listUnsubscribeCovered\":true}\r\n", true},
  };
  // Each of these copies is made from a text that would give true but is itself no JSON text, so a
  // lenient parser would show up here as a wrongly granted one-click.
  for (auto& d :
       ::orvel::testing::not_json_copies(R"({"dkim":"pass","listUnsubscribeCovered":true})")) {
    cases.push_back({std::move(d.text), false});
  }
  // A table row with no stored result has no text to print, so the failure message shows a dash
  // for it.
  for (const auto& c : cases)
    EXPECT_EQ(rj::dkim_covers_unsubscribe(c.auth), c.want) << c.auth.value_or("-");
  // The part-stat word is read in any letter case. Empty text is no answer at all and gives
  // nullopt, not a default status.
  EXPECT_EQ(rj::parse_partstat("Declined"), PartStat::kDeclined);
  EXPECT_EQ(rj::parse_partstat(""), std::nullopt);
}

// ---- through the worker ---------------------------------------------------------------------

class RemoteJobsTest : public WritebackTest {
 protected:
  // With one attempt per call in the client itself, a single injected fault reaches the job's
  // outcome. The retries these tests see are therefore those of the job queue.
  RemoteJobsTest() { client_->max_attempts = 1; }

  // A list message in its own conversation.
  std::int64_t list_thread(const std::string& header, const std::string& thread = "list") {
    // `both` gives the message id first and the conversation id second. The header columns are set
    // on the message, while actions are applied to the conversation, which is why only `c` is
    // returned.
    auto [m, c] = both({.thread = thread});
    // The row gets everything the one-click checks ask for, so a test that wants a refusal has to
    // take something away again. The header is pasted into a quoted SQL literal and so must not
    // hold a single quote.
    exec("UPDATE message SET list_unsubscribe = '" + header +
         "', list_unsubscribe_post = 'List-Unsubscribe=One-Click', auth_json = "
         "'{\"dkim\":\"pass\",\"listUnsubscribeCovered\":true}' WHERE id = " +
         std::to_string(m));
    return c;
  }
  // A failed apply is reported without ending the test. The empty id returned then keeps the
  // caller from reading a result that is not there.
  ActionId unsubscribe(std::vector<std::int64_t> threads, UnsubMethod method) {
    auto r = apply(on_threads(kind::Unsubscribe{method}, std::move(threads)));
    EXPECT_THAT(r, IsOk());
    return r ? r->action_id : ActionId{};
  }
  // The raw messages the fake server received through messages.send.
  std::vector<std::string> sent_mail() {
    std::vector<std::string> out;
    // The reader has to return a value of its template type, so the lambda yields a dummy 0 and
    // hands the mails out through `out`. Messages the tests put into the mailbox themselves are
    // left out by the id prefix.
    google_.read_mailbox<int>([&](const ::orvel::testing::FakeMailbox& box) {
      for (const auto& [id, m] : box.messages) {
        if (id.starts_with("sent-")) out.push_back(m.raw);
      }
      return 0;
    });
    return out;
  }
};

// Each case runs the whole path: plan the job from the header, point its row at the loopback peer,
// run one pass, then compare the row, the notifications and whether the request counts as sent. No
// case may post more than once, because a repeated unsubscribe could reach the list twice.
TEST_F(RemoteJobsTest, OneClickOutcomesAgainstALoopbackPeer) {
  ::orvel::testing::LoopbackHttpServer peer;
  int posts = 0;
  std::string body;
  // The peer answers with the status named in the path, so /oc/404 answers 404. The 301 also
  // carries a target, so a client that followed redirects would have somewhere to go.
  peer.routes().Post(R"(/oc/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    ++posts;
    body = req.body;
    res.status = std::stoi(req.matches[1]);
    if (res.status == 301) res.set_header("Location", "https://list.test/elsewhere");
  });
  // The request arrives and is counted, but the answer is held back for 1.5 seconds. The table
  // expects this to end as unknown, not as done, so the job must have stopped waiting before the
  // 200 came.
  peer.routes().Post("/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.status = 200;
  });
  peer.start();
  struct Case {
    std::string path, state, code;
    bool notified;
  };
  // Only an unknown outcome notifies the user, since only there can nobody tell whether the list
  // acted. The statuses are not grouped by their first digit: 502 leaves the outcome open while
  // 503 is a plain failure. The redirect counts as a failure as well.
  const Case cases[] = {
      {"/oc/202", "done", "-", false},
      {"/oc/404", "failed", "permissionDenied", false},
      {"/oc/502", "unknown", "sendOutcomeUnknown", true},
      // A refusal the transfer did not mark as of unknown outcome, whatever its status.
      {"/oc/503", "failed", "permissionDenied", false},
      {"/slow", "unknown", "sendOutcomeUnknown", true},
      {"/oc/301", "failed", "permissionDenied", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The counter gives each case a conversation of its own, so the unsubscribe of an earlier case
    // cannot affect the planning of the next.
    const auto thread = list_thread("<https://list.test/u>", "l" + std::to_string(n++));
    auto action = unsubscribe({thread}, UnsubMethod::kOneClick);
    const auto id = last_job();
    // The planned address is checked before the row is rewritten below, since afterwards the
    // header's link can no longer be seen in the payload.
    EXPECT_EQ(job(id, "json_extract(payload_json, '$.url')"), "https://list.test/u");
    // The loopback peer speaks plain HTTP; the address is its own.
    exec("UPDATE remote_job SET payload_json = json_set(payload_json, '$.url', 'http://list.test:" +
         std::to_string(peer.port()) + c.path + "') WHERE id = " + std::to_string(id));
    const int before = posts;
    // Taking the notifications here empties the notifier, so the count after the pass covers this
    // job's run alone.
    notifier_->take();
    ASSERT_THAT(pass(), IsOk());
    // The counter runs on over all cases, so the difference is compared. It is 1 for the slow
    // answer and the redirect too: neither is tried again within the pass.
    EXPECT_EQ(posts - before, 1);
    EXPECT_EQ(body, "List-Unsubscribe=One-Click");
    EXPECT_EQ(job(id, "state"), c.state);
    EXPECT_EQ(job(id, "result_code"), c.code);
    EXPECT_EQ(notifier_->take().size(), c.notified ? 1u : 0u);
    // Sent, or possibly sent: the request can no longer be called back.
    auto sent =
        db().read([&](const store::Connection& conn) -> std::expected<bool, store::StoreError> {
          // The read callback must fail with a store error, while `unsubscribe_sent` has an error
          // type of its own, so its message is carried over into a query error.
          auto r = rj::unsubscribe_sent(conn, action.to_string());
          if (!r) return std::unexpected(store::StoreError::query(r.error().message));
          return *r;
        });
    ASSERT_TRUE(sent.has_value());
    // Done and unknown both count as sent. A failed job does not, since the request is known not
    // to have been accepted.
    EXPECT_EQ(*sent, c.state != "failed");
  }
}

TEST_F(RemoteJobsTest, TheGuardRefusesLoopbackMetadataAndRedirectTargets) {
  ::orvel::testing::LoopbackHttpServer elsewhere;
  int posts = 0;
  // The peer accepts any path and answers 307, which keeps the method and the body. A client that
  // followed it would post again, to a link-local address.
  elsewhere.routes().Post("/.*", [&](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.status = 307;
    res.set_header("Location", "http://169.254.169.254/latest");
  });
  elsewhere.start();
  const std::string port = std::to_string(elsewhere.port());
  // The first three name a forbidden address directly, and the third of them uses the port the
  // peer really listens on, so a connection made there would be counted. The fourth goes to the
  // peer by its test name and is stopped at the redirect instead.
  const std::vector<std::string> urls = {"https://127.0.0.1/", "https://169.254.169.254/",
                                         "http://127.0.0.1:" + port + "/",
                                         "http://list.test:" + port + "/redirect"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    // The job is queued directly, past the planning that reads the header, so what refuses these
    // addresses is the check made when the job runs. All four end with the same code, whether
    // refused before the connection or at the redirect.
    const auto id = queue_job("unsubscribe_post", {{"url", url}}, ActionId::generate().to_string());
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), "failed");
    EXPECT_EQ(job(id, "result_code"), "permissionDenied");
  }
  // Only the named loopback peer was reached, once, and its redirect was not followed.
  EXPECT_EQ(posts, 1);
}

TEST_F(RemoteJobsTest, OneClickIsRefusedWithoutASignatureOverTheHeaders) {
  const auto thread = list_thread("<https://list.test/u>");
  // The signature still passes, but nothing says that it covers the unsubscribe headers. That
  // alone must refuse the action.
  exec("UPDATE message SET auth_json = '{\"dkim\":\"pass\"}'");
  auto r = apply(on_threads(kind::Unsubscribe{UnsubMethod::kOneClick}, {thread}));
  EXPECT_THAT(r, ::orvel::testing::ErrorIs(
                     ApiErrorIs(ErrorCode::kValidationFailed,
                                "one-click unsubscribe is not available for this sender")));
  // A refusal must leave no row behind; `last_job` gives 0 on an empty queue.
  EXPECT_EQ(last_job(), 0);
}

TEST_F(RemoteJobsTest, UnsubscribeByMailGoesOutOnceAndReadsBack) {
  // The first header offers a web link as well, which the mail method must leave alone. Both
  // headers name the same mail address, and only the first sets a subject and a body.
  const auto a = list_thread(
      "<mailto:leave@list.test?subject=Leave%20now&body=please>, "
      "<https://list.test/u>",
      "a");
  const auto b = list_thread("<mailto:leave@list.test>", "b");
  unsubscribe({a, b}, UnsubMethod::kMailto);
  EXPECT_EQ(count("SELECT count(*) FROM remote_job"), 1);  // one list, one request
  // The second pass shows that a job already done is not carried out again: one mail must be there
  // after both.
  ASSERT_THAT(pass(), IsOk());
  ASSERT_THAT(pass(), IsOk());
  auto sent = sent_mail();
  ASSERT_EQ(sent.size(), 1u);
  // The raw message is read back with the mail parser, so the checks cover what a receiver would
  // see. The subject and body are those of the first conversation's link, not the defaults that
  // the second link would give.
  auto parsed = mail::mime::parse(sent[0], {});
  ASSERT_THAT(parsed, IsOk());
  ASSERT_EQ(parsed->headers.to.size(), 1u);
  EXPECT_EQ(parsed->headers.to[0].address, "leave@list.test");
  EXPECT_EQ(parsed->headers.subject, "Leave now");
  // The mark tells the receiving side that the mail was sent automatically, which helps keep
  // automatic responders from answering it.
  EXPECT_EQ(parsed->headers.auto_submitted, "auto-replied");
  ASSERT_EQ(parsed->headers.from.size(), 1u);
  EXPECT_EQ(parsed->headers.from[0].address, "owner1@example.com");
  ASSERT_EQ(parsed->body.texts.size(), 1u);
  EXPECT_EQ(parsed->body.texts[0], "please");
}

// Which entry each method takes; a conversation without one is skipped before the one-click
// checks, and an action none of whose conversations planned anything is refused.
TEST_F(RemoteJobsTest, EachMethodTakesItsOwnEntry) {
  // The scheme of a web link is matched in lower case only, so an upper-case one is passed over. A
  // mail link that does not parse is passed over as well, and the next one is taken. An entry
  // without angle brackets is no entry. The browser method applies without queueing anything,
  // since it leaves no request for the worker to make.
  const struct {
    const char* header;
    UnsubMethod method;
    std::string kind;  // "" with no row queued
    std::string address;
    std::string error;  // "" when the action applies
  } cases[] = {
      {"<mailto:l@x.test>, <https://list.test/u>", UnsubMethod::kOneClick, "unsubscribe_post",
       "https://list.test/u", ""},
      {"<mailto:l@x.test>, <https://list.test/u>", UnsubMethod::kMailto, "unsubscribe_mailto",
       "l@x.test", ""},
      {"<HTTPS://list.test/u>, <mailto:nobody>, <mailto:l@x.test>", UnsubMethod::kMailto,
       "unsubscribe_mailto", "l@x.test", ""},
      {"<mailto:l@x.test>", UnsubMethod::kBrowser, "", "", ""},
      {"<HTTPS://list.test/u>", UnsubMethod::kOneClick, "", "",
       "no unsubscribe link for this conversation"},
      {"<https://list.test/u>", UnsubMethod::kMailto, "", "",
       "no unsubscribe link for this conversation"},
      {"<>, https://list.test/u", UnsubMethod::kOneClick, "", "",
       "no unsubscribe link for this conversation"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const auto thread = list_thread(c.header, "case" + std::to_string(n++));
    // The newest job id is kept so that a case which queues nothing is told apart from one that
    // does. Rows of earlier cases stay in the table.
    const auto before = last_job();
    auto r = apply(on_threads(kind::Unsubscribe{c.method}, {thread}));
    if (c.error.empty()) {
      EXPECT_THAT(r, IsOk());
    } else {
      EXPECT_THAT(r, ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed, c.error)));
    }
    if (c.kind.empty()) {
      EXPECT_EQ(last_job(), before);
    } else {
      ASSERT_NE(last_job(), before);
      EXPECT_EQ(job(last_job(), "kind"), c.kind);
      // The two kinds keep their destination under different payload keys: the web request under
      // `url`, the mail under `to`.
      EXPECT_EQ(
          job(last_job(), c.kind == "unsubscribe_post" ? "json_extract(payload_json, '$.url')"
                                                       : "json_extract(payload_json, '$.to')"),
          c.address);
    }
  }
}

TEST_F(RemoteJobsTest, HeaderEntriesAreTrimmedOfAnyWhiteSpace) {
  // Wide and non-breaking spaces stand both around the angle brackets and inside them. If only
  // ASCII space were trimmed, the scheme would not be found at the start of the entry.
  const auto thread = list_thread("\u00a0<\u2002mailto:leave@list.test\u2002>\u3000");
  unsubscribe({thread}, UnsubMethod::kMailto);
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.to')"), "leave@list.test");
}

// The undo depends on how far the job has come. Before any pass the row is cancelled and the undo
// succeeds; after the mail went out the undo is refused with a reason, as a mail cannot be taken
// back.
TEST_F(RemoteJobsTest, AnUnsubscribeIsUndoneUntilItsRequestGoesOut) {
  const auto thread = list_thread("<mailto:leave@list.test>");
  auto applied = apply(on_threads(kind::Unsubscribe{UnsubMethod::kMailto}, {thread}));
  ASSERT_THAT(applied, IsOk());
  ASSERT_TRUE(applied->undo.has_value());
  EXPECT_EQ(applied->undo->label_key, "toast.unsubscribed");
  const auto id = last_job();
  auto undone = undo(applied->action_id);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->status, "undone");
  EXPECT_EQ(job(id, "state"), "cancelled");
  // The pass after the undo shows that a cancelled row is left alone even though it would
  // otherwise be due.
  ASSERT_THAT(pass(), IsOk());
  EXPECT_TRUE(sent_mail().empty());

  // Once the request went out it can no longer be called back.
  const auto again = list_thread("<mailto:leave@list.test>", "again");
  auto sent = apply(on_threads(kind::Unsubscribe{UnsubMethod::kMailto}, {again}));
  ASSERT_THAT(sent, IsOk());
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(sent_mail().size(), 1u);
  EXPECT_THAT(undo(sent->action_id),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kUndoUnavailable,
                             "the unsubscribe request was already sent; it cannot be undone")));
}

// Claiming and starting are two steps, each in its own transaction. Only the start marks the point
// from which the request may have gone out, so a job between the two can still be withdrawn.
TEST_F(RemoteJobsTest, AJobOnlyClaimedCountsAsNotSentAndCanStillBeCancelled) {
  const auto thread = list_thread("<mailto:leave@list.test>");
  auto action = unsubscribe({thread}, UnsubMethod::kMailto);
  const auto id = last_job();
  // The claim is made by hand, so that the job can be cancelled at a moment which a full pass
  // would run straight through.
  auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
  ASSERT_THAT(claimed, IsOk());
  // Both questions are asked in one transaction, with the sent check first, so that its answer
  // describes the claimed job and not the cancelled one.
  auto check = write_job(db(), [&](store::WriteTx& tx) -> Result<std::pair<bool, bool>> {
    ORVEL_TRY(bool sent, rj::unsubscribe_sent(tx.conn(), action.to_string()));
    ORVEL_TRY(bool cancelled, rj::cancel_pending(tx.conn(), id));
    return std::pair(sent, cancelled);
  });
  ASSERT_THAT(check, IsOk());
  EXPECT_FALSE(check->first);
  EXPECT_TRUE(check->second);
  // The pass that claimed it finds it withdrawn and sends nothing.
  ASSERT_THAT(write_job(db(), [&](store::WriteTx& tx) { return rj::start(tx, (*claimed)[0]); }),
              ::orvel::testing::IsOkAndHolds(false));
  // A later pass must not pick the withdrawn job up again either.
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(job(id, "state"), "cancelled");
  EXPECT_TRUE(sent_mail().empty());
}

// ---- invitation answers --------------------------------------------------------------------

class RsvpTest : public RemoteJobsTest {
 protected:
  // An invitation message; with `event` the event is also in the account's calendar.
  std::pair<std::int64_t, std::int64_t> invitation(bool event, const std::string& my_status) {
    auto [m, c] = both({.thread = "invite"});
    // The organizer is stored twice: plain at the top level, and with a "mailto:" prefix inside
    // `invite`. The title holds a comma, which iCalendar text must escape, so it also tests that
    // the summary survives writing and reading back.
    json data = {{"uid", "uid-7@example.org"},
                 {"organizer", "boss@example.org"},
                 {"summary", "Planning, Q3"},
                 {"sequence", 2},
                 {"invite",
                  {{"rsvpPossible", true},
                   {"organizer", {{"address", "mailto:boss@example.org"}}},
                   {"title", "Planning, Q3"}}}};
    exec("INSERT INTO extraction(message_id, kind, data_json, trusted) VALUES(" +
         std::to_string(m) + ", 'invite', '" + data.dump() + "', 1)");
    if (event) {
      // The event row is tied to the invitation by the shared uid, and to the fake server's event
      // by its remote id. The planner finds the event through the first, and the job addresses it
      // through the second.
      exec("INSERT INTO calendar(id, account_id, remote_id, name) VALUES(1, 1, 'primary', 'Me')");
      exec(
          "INSERT INTO calendar_event(calendar_id, remote_id, ical_uid, my_partstat, all_day) "
          "VALUES(1, 'ev1', 'uid-7@example.org', '" +
          my_status + "', 0)");
      // The server's copy starts as tentative whatever `my_status` says. The local status is thus
      // what planning sees, and the server's status changes only when a job really went out.
      google_.mailbox([](::orvel::testing::FakeMailbox& box) {
        box.put_event("primary", {{"id", "ev1"},
                                  {"iCalUID", "uid-7@example.org"},
                                  {"status", "confirmed"},
                                  {"attendees", json::array({{{"email", "owner1@example.com"},
                                                              {"self", true},
                                                              {"responseStatus", "tentative"}}})}});
      });
    }
    return {m, c};
  }
  std::string my_answer() {
    return google_.read_mailbox<std::string>([](const ::orvel::testing::FakeMailbox& box) {
      // Both `at` calls throw when the calendar or event is missing, so a test that forgot to
      // create the event fails loudly. A missing status reads as an empty text.
      return box.events.at("primary").at("ev1")["attendees"][0].value("responseStatus", "");
    });
  }
  ActionId answer(std::int64_t thread, PartStat p) {
    // Applying only queues the job; nothing reaches the calendar or the organizer until the next
    // pass.
    auto r = apply(on_threads(kind::Rsvp{p}, {thread}));
    EXPECT_THAT(r, IsOk());
    return r ? r->action_id : ActionId{};
  }
};

// The undo of an answer that already went out does not take it back. It queues a second answer
// holding the status from before, and the server changes only when a further pass sends that one.
TEST_F(RsvpTest, AnsweredThroughTheCalendarAndCompensatedOnUndo) {
  auto [m, c] = invitation(true, "TENTATIVE");
  auto action = answer(c, PartStat::kAccepted);
  EXPECT_EQ(job(last_job(), "kind"), "rsvp_api");
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(my_answer(), "accepted");
  auto undone = undo(action);
  ASSERT_THAT(undone, IsOk());
  EXPECT_EQ(undone->message_key, "undo.rsvpCompensated");
  // The value restored is the status the event row had before the action. The payload keeps it in
  // upper case, while the calendar service gets it in lower case.
  EXPECT_EQ(job(last_job(), "json_extract(payload_json, '$.partstat')"), "TENTATIVE");
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(my_answer(), "tentative");
}

// If the older answer ran after the newer one, the calendar would end on the answer the user had
// already replaced. The claim therefore withdraws the older row instead of sending it.
TEST_F(RsvpTest, AnOlderAnswerStillWaitingIsSupersededByANewerOneThatWentOut) {
  auto [m, c] = invitation(true, "TENTATIVE");
  answer(c, PartStat::kAccepted);
  const auto older = last_job();
  answer(c, PartStat::kDeclined);
  const auto newer = last_job();
  EXPECT_EQ(job(newer, "json_extract(payload_json, '$.partstat')"), "DECLINED");
  // The newer answer runs first.
  exec("UPDATE remote_job SET next_at = 5 WHERE id = " + std::to_string(newer));
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(job(newer, "state"), "done");
  EXPECT_EQ(job(older, "state"), "cancelled");
  EXPECT_EQ(job(older, "result_code"), "superseded");
  EXPECT_EQ(my_answer(), "declined");
}

// A waiting answer is superseded only by a later answer through the calendar of the same
// account to the same calendar and event that went out or may have: one still waiting, one
// that failed or was cancelled, an earlier one, a mailed one or one to another event does not.
TEST_F(RsvpTest, AWaitingAnswerIsSupersededOnlyByALaterOneToTheSameEventThatWentOut) {
  // One payload serves both jobs in most rows, so there the outcome depends only on the state,
  // kind, account or order of the other job. The last two rows change the event and the calendar
  // in turn, which shows that both are compared.
  const json same = {{"calendar", "primary"}, {"event", "ev1"}, {"partstat", "ACCEPTED"}};
  struct Case {
    const char* name;
    const char* kind;
    json payload;
    const char* state;
    bool later;  // queued after the waiting answer
    std::int64_t account;
    bool superseded;
  };
  const Case cases[] = {
      {"running", "rsvp_api", same, "running", true, 1, true},
      {"done", "rsvp_api", same, "done", true, 1, true},
      {"unknown", "rsvp_api", same, "unknown", true, 1, true},
      {"failed", "rsvp_api", same, "failed", true, 1, false},
      {"cancelled", "rsvp_api", same, "cancelled", true, 1, false},
      {"not yet due", "rsvp_api", same, "pending", true, 1, false},
      {"earlier", "rsvp_api", same, "done", false, 1, false},
      {"another account", "rsvp_api", same, "done", true, 2, false},
      {"mailed", "rsvp_mail", same, "done", true, 1, false},
      {"another event",
       "rsvp_api",
       {{"calendar", "primary"}, {"event", "ev2"}},
       "done",
       true,
       1,
       false},
      {"another calendar",
       "rsvp_api",
       {{"calendar", "work"}, {"event", "ev1"}},
       "done",
       true,
       1,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM remote_job");
    // Later means queued later and so having the higher id. The same lambda is therefore called
    // either before or after the waiting answer is queued.
    const auto other_first = [&] {
      return queue_job(c.kind, c.payload, ActionId::generate().to_string(), c.account);
    };
    const std::int64_t before = c.later ? 0 : other_first();
    const auto waiting = queue_job("rsvp_api", same, ActionId::generate().to_string());
    const std::int64_t other = c.later ? other_first() : before;
    // The other row gets the last possible due time, so even in the pending case the claim does
    // not take it. The number of claimed jobs then speaks of the waiting answer alone.
    exec("UPDATE remote_job SET state = '" + std::string(c.state) +
         "', next_at = " + std::to_string(std::numeric_limits<std::int64_t>::max()) +
         " WHERE id = " + std::to_string(other));
    auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
    ASSERT_THAT(claimed, IsOk());
    // A superseded answer is not returned by the claim and keeps a run count of 0. A claimed one
    // is running, is counted as its first run, and carries the code "claimed" until it is started.
    EXPECT_EQ(claimed->size(), c.superseded ? 0u : 1u);
    EXPECT_EQ(job(waiting, "state"), c.superseded ? "cancelled" : "running");
    EXPECT_EQ(job(waiting, "result_code"), c.superseded ? "superseded" : "claimed");
    EXPECT_EQ(job(waiting, "attempts"), c.superseded ? "0" : "1");
  }
}

// Two waiting answers to one event: the earlier first in the queue leaves both to go out in
// turn; the later first supersedes the earlier within the same claim.
TEST_F(RsvpTest, TwoWaitingAnswersToOneEventInEitherOrder) {
  const json same = {{"calendar", "primary"}, {"event", "ev1"}};
  for (const bool earlier_first : {true, false}) {
    SCOPED_TRACE(earlier_first);
    exec("DELETE FROM remote_job");
    // The ids follow the order of queueing and decide which answer is the newer; the due time
    // decides only which one the claim looks at first. The two can disagree, and this test covers
    // both ways.
    const auto earlier = queue_job("rsvp_api", same, ActionId::generate().to_string());
    const auto later = queue_job("rsvp_api", same, ActionId::generate().to_string());
    // The row given 7 falls behind the other. In the first round that is the later answer, so the
    // result lists earlier, then later. In the second it is the earlier one, which finds the later
    // already claimed and is withdrawn.
    exec("UPDATE remote_job SET next_at = 7 WHERE id = " +
         std::to_string(earlier_first ? later : earlier));
    auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
    ASSERT_THAT(claimed, IsOk());
    std::vector<std::int64_t> ids;
    for (const auto& j : *claimed) ids.push_back(j.id);
    if (earlier_first) {
      EXPECT_THAT(ids, ::testing::ElementsAre(earlier, later));
    } else {
      EXPECT_THAT(ids, ::testing::ElementsAre(later));
      EXPECT_EQ(job(earlier, "state"), "cancelled");
      EXPECT_EQ(job(earlier, "result_code"), "superseded");
    }
  }
}

// Without a matching event there is no calendar entry to change, so the answer is mailed to the
// organizer as an iTIP reply. The test reads the mail and then the calendar part inside it.
TEST_F(RsvpTest, AnsweredByMailWhenTheEventIsNotInACalendar) {
  auto [m, c] = invitation(false, "");
  answer(c, PartStat::kTentative);
  EXPECT_EQ(job(last_job(), "kind"), "rsvp_mail");
  ASSERT_THAT(pass(), IsOk());
  auto sent = sent_mail();
  ASSERT_EQ(sent.size(), 1u);
  auto parsed = mail::mime::parse(sent[0], {});
  ASSERT_THAT(parsed, IsOk());
  ASSERT_EQ(parsed->headers.to.size(), 1u);
  EXPECT_EQ(parsed->headers.to[0].address, "boss@example.org");
  EXPECT_EQ(parsed->headers.subject, "Tentative: Planning, Q3");
  ASSERT_EQ(parsed->body.calendars.size(), 1u);
  // The reply must let the organizer's calendar find the invitation, so the uid and the sequence 2
  // come from the stored invitation. The only attendee is the one who answers, with the new
  // status.
  auto cal = mail::ics::parse(parsed->body.calendars[0].text);
  ASSERT_THAT(cal, IsOk());
  EXPECT_EQ(cal->method, "REPLY");
  ASSERT_EQ(cal->events.size(), 1u);
  EXPECT_EQ(cal->events[0].uid, "uid-7@example.org");
  EXPECT_EQ(cal->events[0].summary, "Planning, Q3");
  EXPECT_EQ(cal->events[0].sequence, 2u);
  ASSERT_EQ(cal->events[0].attendees.size(), 1u);
  EXPECT_EQ(cal->events[0].attendees[0].address, "owner1@example.com");
  EXPECT_EQ(cal->events[0].attendees[0].partstat, "TENTATIVE");
}

// The answer before, in the answer effect ahead of the job effect: the event's answer, else the
// invitation's own status, else none. Each case starts with no earlier answer queued.
TEST_F(RsvpTest, TheAnswerBeforeComesFromTheEventElseTheInvitation) {
  // The cases share one invitation and their changes add up. The invitation's own status set in
  // the second case is still there in the third, where the changed uid hides the event. The order
  // of the table therefore matters.
  const auto c = invitation(true, "DECLINED").second;
  const struct {
    const char* name;
    std::vector<std::string> setup;
    std::string kind;
    std::string before;
  } cases[] = {
      {"the event's answer", {}, "rsvp_api", "\"DECLINED\""},
      {"the invitation's status when the event has none",
       {"UPDATE calendar_event SET my_partstat = NULL",
        "UPDATE extraction SET data_json = json_set(data_json, '$.invite.myStatus', 'accepted')"},
       "rsvp_api",
       "\"ACCEPTED\""},
      {"the invitation's status without an event",
       {"UPDATE calendar_event SET ical_uid = 'other@example.org'"},
       "rsvp_mail",
       "\"ACCEPTED\""},
      {"a status that is no answer",
       {"UPDATE extraction SET data_json = json_set(data_json, '$.invite.myStatus', "
        "'needs-action')"},
       "rsvp_mail",
       "null"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    for (const auto& sql : k.setup) exec(sql);
    // An earlier answer still in the queue would count as the answer before, so each case clears
    // the queue first.
    exec("DELETE FROM remote_job");
    const auto action = answer(c, PartStat::kTentative);
    EXPECT_EQ(job(last_job(), "kind"), k.kind);
    // The effects are looked up by the action just applied, as those of earlier cases stay in the
    // table.
    const std::string of = " FROM action_effect WHERE action_id = '" + action.to_string() + "'";
    EXPECT_EQ(text("SELECT before_json" + of + " AND entity = 'rsvp'"), k.before);
    EXPECT_EQ(text("SELECT after_json" + of + " AND entity = 'rsvp'"), "\"TENTATIVE\"");
    // The answer effect must have the lower order number. The subquery sorts the rows before they
    // are joined into one text.
    EXPECT_EQ(text("SELECT group_concat(entity, ',') FROM (SELECT entity" + of + " ORDER BY ord)"),
              "rsvp,remote_job");
  }
  // The invitation is still stored and readable, but it no longer asks for an answer, and that is
  // refused just as if there were none.
  exec(
      "UPDATE extraction SET data_json = json_set(data_json, '$.invite.rsvpPossible', "
      "json('false'))");
  EXPECT_THAT(apply(on_threads(kind::Rsvp{PartStat::kAccepted}, {c})),
              ::orvel::testing::ErrorIs(
                  ApiErrorIs(ErrorCode::kValidationFailed, "no invitation in this conversation")));
}

// The answer before is the newest earlier answer to the message that is waiting, running or
// went out; a failed or withdrawn one is no answer, and the event's own answer stands.
TEST_F(RsvpTest, TheAnswerBeforeIsTheNewestLiveAnswerToTheMessage) {
  const auto c = invitation(true, "DECLINED").second;
  for (const char* state : {"pending", "running", "done", "unknown", "failed", "cancelled"}) {
    SCOPED_TRACE(state);
    exec("DELETE FROM remote_job");
    // Two earlier answers are queued so that the newest can be told from any other: with both live
    // the result must be ACCEPTED, the second one, and not TENTATIVE.
    answer(c, PartStat::kTentative);
    answer(c, PartStat::kAccepted);
    // Both rows get the same state, so when it is failed or cancelled no live answer is left and
    // the status falls back to the event's DECLINED.
    exec(std::string("UPDATE remote_job SET state = '") + state + "'");
    const auto action = answer(c, PartStat::kDeclined);
    const bool live = std::string_view(state) != "failed" && std::string_view(state) != "cancelled";
    EXPECT_EQ(text("SELECT before_json FROM action_effect WHERE action_id = '" +
                   action.to_string() + "' AND entity = 'rsvp'"),
              live ? "\"ACCEPTED\"" : "\"DECLINED\"");
  }
}

// A mailed answer copies the invitation's sequence and recurrence id as they are stored, 0 and
// null when the invitation has none.
TEST_F(RsvpTest, AMailedAnswerCopiesSequenceAndRecurrenceIdAsStored) {
  // The updates build on one another. The text sequence "7" written in the second case is still
  // there in the third, which changes only the recurrence id.
  const auto c = invitation(false, "").second;
  const struct {
    const char* name;
    std::string update;
    std::string sequence;
    std::string recurrence;
  } cases[] = {
      {"absent", "json_remove(data_json, '$.sequence')", "0", "null"},
      {"a text", "json_set(data_json, '$.sequence', '7', '$.recurrenceId', '20270105T090000Z')",
       "\"7\"", "\"20270105T090000Z\""},
      {"an object", "json_set(data_json, '$.recurrenceId', json('{\"at\":1}'))", "\"7\"",
       "{\"at\":1}"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    exec("UPDATE extraction SET data_json = " + k.update);
    exec("DELETE FROM remote_job");
    answer(c, PartStat::kAccepted);
    const auto id = std::to_string(last_job());
    // Quoting the extracted value keeps its JSON type visible: the text "7" comes back with
    // quotes, a number without, and a missing or null value as null. A plain extract would show
    // the text and the number alike.
    EXPECT_EQ(text("SELECT json_quote(json_extract(payload_json, '$.sequence')) FROM remote_job "
                   "WHERE id = " +
                   id),
              k.sequence);
    EXPECT_EQ(text("SELECT json_quote(json_extract(payload_json, '$.recurrenceId')) FROM "
                   "remote_job WHERE id = " +
                   id),
              k.recurrence);
  }
}

// Stored text that is not UTF-8 (a header or an answer kept by an older version) goes into the
// queued job and the answer's effect replaced; it must not fail the action.
TEST_F(RsvpTest, StoredTextThatIsNotUtf8IsWrittenReplaced) {
  const auto list = list_thread("<https://list.test/u>");
  // The stray byte is put in by a cast inside SQL, so the stored text is invalid UTF-8 while the
  // statement itself stays plain ASCII.
  exec(
      "UPDATE message SET list_unsubscribe = '<https://list.test/u?' || CAST(X'FF' AS TEXT) || "
      "'>' WHERE conversation_id = " +
      std::to_string(list));
  const auto invited = invitation(true, "TENTATIVE").second;
  exec("UPDATE calendar_event SET my_partstat = CAST(X'54454E54FF' AS TEXT)");
  // Each case puts the text in a different place, the job's payload and the answer's effect. The
  // one bad byte becomes one replacement character, and the readable part before it is kept.
  const struct {
    const char* name;
    ActionRequest request;
    std::string sql;
    std::string want;
  } cases[] = {
      {"a one-click address", on_threads(kind::Unsubscribe{UnsubMethod::kOneClick}, {list}),
       "SELECT json_extract(payload_json, '$.url') FROM remote_job ORDER BY id DESC LIMIT 1",
       "https://list.test/u?\uFFFD"},
      {"the answer before", on_threads(kind::Rsvp{PartStat::kAccepted}, {invited}),
       "SELECT before_json FROM action_effect WHERE entity = 'rsvp'", "\"TENT\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(apply(c.request), IsOk());
    EXPECT_EQ(text(c.sql), c.want);
  }
}

// Job rows whose payload does not read (left by an older version, a crash or outside input)
// hold no keys: every lookup of jobs by a payload key passes over them and still finds the rows
// that read, instead of failing the answer, its undo, the queue's claim or a block filter.
TEST_F(RsvpTest, JobsWhosePayloadDoesNotReadArePassedOver) {
  // The cases run in order on one database and build on one another: later ones undo or look past
  // what earlier ones queued. None of them can be moved or run alone.
  auto [m, c] = invitation(true, "TENTATIVE");
  const auto sender = count("SELECT id FROM participant WHERE value_norm = 'ann@example.com'");
  exec("UPDATE account SET granted_scopes = 'openid https://mail.google.com/' WHERE id = 1");
  // The row goes in by plain SQL because a payload passed to `queue_job` is a JSON value and so
  // would be well formed. Its due time of 0 makes a pending row due at once.
  const auto unreadable = [&](const std::string& kind, const std::string& state) {
    exec(
        "INSERT INTO remote_job(account_id, kind, payload_json, action_id, state, next_at) "
        "VALUES(1, '" +
        kind + "', '{not json', 'a', '" + state + "', 0)");
    return last_job();
  };
  // Blocking is given to the filter planner as an effect on the sender's policy, with the values
  // before and after: 0 to 1 blocks, 1 to 0 unblocks. The planner works from that change alone.
  const auto block = [&](bool on) {
    return write_job(db(), [&](store::WriteTx& tx) -> Result<void> {
      kernel::EffectLog log;
      log.push(
          {"sender_policy", std::to_string(sender), "blocked", on ? "0" : "1", on ? "1" : "0"});
      return gmail_filters::plan_from_effects(tx.conn(), log, ActionId::generate().to_string(),
                                              tx.now());
    });
  };
  // Any result is turned into one text, so that each case can compare a single string and an error
  // shows its message. A void result has no value to pass on, which is why the two calls are split
  // at compile time.
  const auto shown = [](const auto& r, auto&& then) -> std::string {
    if (!r) return "error " + r.error().message;
    if constexpr (std::is_void_v<typename std::decay_t<decltype(r)>::value_type>) {
      return then();
    } else {
      return then(*r);
    }
  };
  const auto answered = answer(c, PartStat::kAccepted);
  // The third case fills this in and the fourth undoes that action.
  ActionId declined;
  const struct {
    const char* name;
    std::function<std::string()> run;
    std::string want;
  } cases[] = {
      {"claim: a newer answer, and a due answer, that do not read",
       [&] {
         // This is the answer applied just above the table. It must still go out although a newer
         // row, already done and of the same kind, holds no keys to compare.
         const auto readable = last_job();
         unreadable("rsvp_api", "done");
         const auto due = unreadable("rsvp_api", "pending");
         // A newer answer that went out for another event: compared with the due one's payload.
         exec("UPDATE remote_job SET state = 'done' WHERE id = " +
              std::to_string(queue_job(
                  "rsvp_api", {{"calendar", "primary"}, {"event", "ev2"}, {"partstat", "ACCEPTED"}},
                  answered.to_string())));
         // Three things are read at once: the readable answer went out, the calendar holds it, and
         // the due row without a readable payload failed in its own run instead of stopping the
         // pass.
         return shown(pass(), [&] {
           return job(readable, "state") + " " + my_answer() + " " + job(due, "state");
         });
       },
       "done accepted failed"},
      {"claim: answers that do not read are never the same event",
       [&] {
         // Neither row gives a calendar or an event. Two missing keys must not count as equal, or
         // the due answer would be cancelled as superseded; it has to run and fail.
         const auto due = unreadable("rsvp_api", "pending");
         unreadable("rsvp_api", "done");
         return shown(pass(), [&] { return job(due, "state"); });
       },
       "failed"},
      {"the previous answer of a second answer",
       [&] {
         // Both rows are newer than the accepted answer and in states that count as live. They are
         // passed over, so the second answer still finds ACCEPTED before it.
         unreadable("rsvp_mail", "done");
         unreadable("rsvp_api", "unknown");
         auto r = apply(on_threads(kind::Rsvp{PartStat::kDeclined}, {c}));
         if (r) declined = r->action_id;
         return shown(r, [&](auto&) {
           return text(
               "SELECT before_json FROM action_effect WHERE entity = 'rsvp' AND "
               "action_id = '" +
               declined.to_string() + "'");
         });
       },
       "\"ACCEPTED\""},
      {"the undo of an answer that went out",
       [&] {
         // The newest job here is the declined answer of the case before. It is sent first, and
         // only then are unreadable rows put above it, so the undo has to look past them to learn
         // that the answer went out and must be compensated.
         const auto sent = last_job();
         if (auto p = pass(); !p) return "error " + p.error().message;
         unreadable("rsvp_api", "done");
         unreadable("rsvp_mail", "cancelled");
         return shown(undo(declined), [&](auto& u) {
           return job(sent, "state") + " " + u.message_key.value_or("-") + " " +
                  job(last_job(), "json_extract(payload_json, '$.partstat')");
         });
       },
       "done undo.rsvpCompensated ACCEPTED"},
      {"unblocking a sender whose filter waits",
       [&] {
         // Blocking queues a filter creation that has not run yet. Unblocking must find that
         // waiting row behind the two unreadable ones and cancel it, so that the filter is never
         // made.
         if (auto b = block(true); !b) return "error " + b.error().message;
         const auto wish = last_job();
         unreadable("gmail_filter_create", "done");
         unreadable("gmail_filter_delete", "pending");
         return shown(block(false), [&] { return job(wish, "state"); });
       },
       "cancelled"},
      {"the filter a delete removes",
       [&] {
         // A create row marked done whose payload does not read gives no filter id. The lookup has
         // to answer none without an error.
         const auto made = unreadable("gmail_filter_create", "done");
         return shown(read_job(db(),
                               [&](const store::Connection& conn) {
                                 return gmail_filters::created_filter_id(conn, made);
                               }),
                      [](const auto& id) { return id.value_or("none"); });
       },
       "none"},
      {"the undo's test for a split that made its series",
       [&] {
         // The same rule for a split series: a payload that does not read cannot show that the
         // split made a new series, so the answer is no.
         const auto split = unreadable("event_patch", "done");
         return shown(read_job(db(),
                               [&](const store::Connection& conn) {
                                 return calendar_screen::split_inserted(conn, split);
                               }),
                      [](bool yes) { return std::string(yes ? "split" : "no split"); });
       },
       "no split"},
      {"a delete of an event whose create does not read",
       [&] {
         // The removal names its event only through the create job. With that payload unreadable
         // there is nothing to delete, and the job ends as not found without holding up the pass.
         const auto create = unreadable("event_insert", "done");
         const auto removal =
             queue_job("event_delete", {{"calendar", "primary"}, {"createJob", create}},
                       answered.to_string());
         return shown(pass(),
                      [&] { return job(removal, "state") + " " + job(removal, "result_code"); });
       },
       "failed notFound"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(k.run(), k.want);
  }
}

// Stored texts that are no JSON text, though a document parser would read them as the value
// they were made from, are not read: an invitation that does not read is no invitation, a due
// answer whose payload does not read fails, and a target that does not read names no thread.
TEST_F(RsvpTest, StoredTextsThatAreNotJsonAreNotRead) {
  auto [m, c] = invitation(true, "TENTATIVE");
  // The stored invitation is read back as text, so that the damaged copies are made from exactly
  // what the action would otherwise accept.
  const std::string data = text("SELECT data_json FROM extraction");
  const json payload = {
      {"calendar", "primary"}, {"event", "ev1"}, {"partstat", "ACCEPTED"}, {"messageId", m}};
  const auto thread_of = [&](const std::string& target) {
    auto r =
        read_job(db(), [&](const store::Connection& conn) { return rj::thread_of(conn, target); });
    if (!r) return std::string("error");
    return *r ? std::to_string(**r) : std::string("none");
  };
  const std::string target = R"({"type":"threads","threadIds":[)" + std::to_string(c) + "]}";
  // The intact target is checked first. Without this, the later "none" answers could just as well
  // come from a target that never worked.
  ASSERT_EQ(thread_of(target), std::to_string(c));
  for (const auto& d : ::orvel::testing::not_json_copies(data)) {
    SCOPED_TRACE(d.what);
    exec("UPDATE extraction SET data_json = " + ::orvel::testing::sql_text(d.text));
    EXPECT_THAT(apply(on_threads(kind::Rsvp{PartStat::kAccepted}, {c})),
                ::orvel::testing::ErrorIs(ApiErrorIs(ErrorCode::kValidationFailed,
                                                     "no invitation in this conversation")));
  }
  for (const auto& d : ::orvel::testing::not_json_copies(payload.dump())) {
    SCOPED_TRACE(d.what);
    // The job is queued with the good payload, and its text is then replaced in the row, since the
    // helper takes only JSON values.
    const auto due = queue_job("rsvp_api", payload, ActionId::generate().to_string());
    exec("UPDATE remote_job SET payload_json = " + ::orvel::testing::sql_text(d.text) +
         " WHERE id = " + std::to_string(due));
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(due, "state"), "failed");
    // The server still holds its starting status, so the damaged payload was not used even in part
    // to send an answer.
    EXPECT_EQ(my_answer(), "tentative");
    // Its undo carries none of its keys over.
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return rj::compensate_rsvp(tx.conn(), m, PartStat::kTentative,
                                                       ActionId::generate().to_string(), 0);
                          }),
                IsOk());
    // Everything after the damaged row comes from the compensation. No such row may hold a
    // calendar key, which could only have been copied from the text that does not read.
    const std::string after = " FROM remote_job WHERE id > " + std::to_string(due);
    EXPECT_EQ(count("SELECT count(*)" + after +
                    " AND json_extract(payload_json, '$.calendar') IS NOT NULL"),
              0);
    // The compensating rows are removed so that the next round's pass has only its own job to run.
    exec("DELETE" + after);
  }
  for (const auto& d : ::orvel::testing::not_json_copies(target)) {
    EXPECT_EQ(thread_of(d.text), "none") << d.what;
  }
}

// Payload fields of a mailed answer as the job reads them: every leading "mailto:" goes, the
// answer word follows the stored part-stat exactly, and a sequence that is no 64-bit integer
// counts as 0.
TEST_F(RemoteJobsTest, AMailedAnswerReadsItsPayloadByTheLetter) {
  struct Case {
    const char* name;
    json payload;
    std::string state;
    std::string subject;  // of the sent mail; empty when none went out
    std::uint64_t sequence;
  };
  // The doubled prefix shows that the removal repeats until none is left; removing it once would
  // leave an address that still starts with the scheme.
  const json base = {{"organizer", "mailto:mailto:boss@example.org"},
                     {"partstat", "TENTATIVE"},
                     {"summary", "Planning"},
                     {"uid", "uid-9@example.org"},
                     {"sequence", 4}};
  auto with = [&](const char* key, json value) {
    json p = base;
    p[key] = std::move(value);
    return p;
  };
  // 2^63 is one more than the largest signed 64-bit integer, so it is read as 0 and not as a
  // wrapped negative number. The fraction 2.5 is not rounded but counts as 0 too. The lower-case
  // part-stat ends the job, unlike the answer word read elsewhere in any letter case.
  const std::vector<Case> cases = {
      {"tentative", base, "done", "Tentative: Planning", 4},
      {"declined", with("partstat", "DECLINED"), "done", "Declined: Planning", 4},
      {"a fraction", with("sequence", 2.5), "done", "Tentative: Planning", 0},
      {"past 2^63", with("sequence", std::uint64_t{1} << 63), "done", "Tentative: Planning", 0},
      {"lower-case part-stat", with("partstat", "accepted"), "failed", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = sent_mail();
    const auto id = queue_job("rsvp_mail", c.payload, ActionId::generate().to_string());
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), c.state);
    const auto sent = sent_mail();
    // A refused payload has to stop before the mail is built, so the number of sent mails must not
    // have moved.
    if (c.subject.empty()) {
      EXPECT_EQ(job(id, "result_code"), "validationFailed");
      EXPECT_EQ(sent.size(), before.size());
      continue;
    }
    ASSERT_EQ(sent.size(), before.size() + 1);
    std::string raw;
    // The mails of earlier cases stay in the mailbox, so the new one is found as the text that was
    // not there before the pass.
    for (const auto& m : sent) {
      if (std::find(before.begin(), before.end(), m) == before.end()) raw = m;
    }
    auto parsed = mail::mime::parse(raw, {});
    ASSERT_THAT(parsed, IsOk());
    ASSERT_EQ(parsed->headers.to.size(), 1u);
    EXPECT_EQ(parsed->headers.to[0].address, "boss@example.org");
    EXPECT_EQ(parsed->headers.subject, c.subject);
    ASSERT_EQ(parsed->body.calendars.size(), 1u);
    auto cal = mail::ics::parse(parsed->body.calendars[0].text);
    ASSERT_THAT(cal, IsOk());
    ASSERT_EQ(cal->events.size(), 1u);
    EXPECT_EQ(cal->events[0].sequence, c.sequence);
    exec("DELETE FROM remote_job");
  }
}

// A mailed unsubscribe goes out from the account's default identity, else from the account's
// own address and sender name; without a subject or a body it still goes, with both empty.
TEST_F(RemoteJobsTest, AMailedUnsubscribeIsSentAsTheDefaultIdentityElseTheAccount) {
  // The setups add up: the account's sender name from the first case stays in force and is what
  // the last case falls back to, once the default identity has lost its name.
  struct Case {
    const char* name;
    const char* setup;
    std::string address;
    std::optional<std::string> display;
  };
  const Case cases[] = {
      {"the account", "UPDATE account SET sender_name = 'Owner One' WHERE id = 1",
       "owner1@example.com", "Owner One"},
      {"an identity that is not the default",
       "INSERT INTO identity(account_id, address, name, is_default, verified) VALUES (1, "
       "'other@example.com', 'Other', 0, 1)",
       "owner1@example.com", "Owner One"},
      {"the default identity",
       "INSERT INTO identity(account_id, address, name, is_default, verified) VALUES (1, "
       "'alias@example.com', 'Alias', 1, 1)",
       "alias@example.com", "Alias"},
      {"the default identity without a name, the account's name",
       "UPDATE identity SET name = NULL WHERE address = 'alias@example.com'", "alias@example.com",
       "Owner One"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(c.setup);
    const auto before = sent_mail();
    // The payload holds only the address. The default subject and body are filled in when a link
    // is parsed, so a job row without them sends both empty.
    const auto id = queue_job("unsubscribe_mailto", {{"to", "leave@list.test"}},
                              ActionId::generate().to_string());
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), "done");
    const auto sent = sent_mail();
    ASSERT_EQ(sent.size(), before.size() + 1);
    // The last mail is taken as the new one, which needs the mailbox to list the newest message
    // last.
    auto parsed = mail::mime::parse(sent.back(), {});
    ASSERT_THAT(parsed, IsOk());
    ASSERT_EQ(parsed->headers.from.size(), 1u);
    EXPECT_EQ(parsed->headers.from[0].address, c.address);
    EXPECT_EQ(parsed->headers.from[0].name, c.display);
    // A missing subject header and an empty one are both accepted here.
    EXPECT_EQ(parsed->headers.subject.value_or(""), "");
    ASSERT_EQ(parsed->body.texts.size(), 1u);
    EXPECT_EQ(parsed->body.texts[0], "");
    exec("DELETE FROM remote_job");
  }
}

// A missing calendar, a refused mail provider and a sender that cannot be read each end the
// job by its own rule, before anything reaches the provider.
TEST_F(RemoteJobsTest, RefusedServicesAndAMissingSenderEndTheJobByKind) {
  struct Case {
    const char* name;
    std::string kind;
    json payload;
    std::function<void()> setup;
    std::int64_t account;
    std::string state;
    std::string code;
  };
  const json mailto = {{"to", "leave@list.test"}};
  const json rsvp = {{"calendar", "primary"}, {"event", "ev1"}, {"partstat", "ACCEPTED"}};
  // This builds a setup step that makes the provider hub answer with the given error, or hand out
  // a read-only mailbox. The step runs only when its case comes up.
  const auto refuse = [this](std::optional<ApiError> e, bool ro) {
    return [this, e, ro] { hub_->set(e, ro); };
  };
  const ApiError reauth(ErrorCode::kAuthReauthRequired, "sign in again");
  // A refused sign-in leaves a mail job waiting without a code, as the user can sign in again and
  // the job can then go out. A read-only account, a missing calendar provider and a missing
  // account row end the job instead, each with its own code.
  const Case cases[] = {
      {"no calendar provider", "rsvp_api", rsvp, [this] { hub_->set_calendar(nullptr); }, 1,
       "failed", "authReauthRequired"},
      {"mail refused for sign-in", "unsubscribe_mailto", mailto, refuse(reauth, false), 1,
       "pending", "-"},
      {"mail read-only", "unsubscribe_mailto", mailto, refuse(std::nullopt, true), 1, "failed",
       "readOnlyAccount"},
      {"filter on a read-only mailbox",
       "gmail_filter_create",
       {{"from", "a@b.test"}},
       refuse(std::nullopt, true),
       1,
       "failed",
       "readOnlyAccount"},
      {"answer by mail refused for sign-in",
       "rsvp_mail",
       {{"organizer", "mailto:o@x.test"}, {"partstat", "ACCEPTED"}},
       refuse(reauth, false),
       1,
       "pending",
       "-"},
      {"no account row", "unsubscribe_mailto", mailto, [] {}, 77, "failed", "notFound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = sent_mail().size();
    c.setup();
    const auto id = queue_job(c.kind, c.payload, ActionId::generate().to_string(), c.account);
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), c.state);
    EXPECT_EQ(job(id, "result_code"), c.code);
    EXPECT_EQ(sent_mail().size(), before);
    // The hub and the calendar provider outlive a case, so both are put back; otherwise the
    // missing calendar or the refusal would leak into the next one.
    hub_->set(std::nullopt, false);
    hub_->set_calendar(std::make_shared<google::GoogleCalendar>(client_));
    exec("DELETE FROM remote_job");
  }
}

// ---- the queue ------------------------------------------------------------------------------

TEST_F(RemoteJobsTest, RetryLimitsPerKind) {
  struct Case {
    std::string kind;
    json payload;
    std::string fail_prefix;
    int status;
    std::int64_t attempts;
    bool retried;
  };
  // The event must exist, so that the only thing standing between the answer and success is the
  // injected fault.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.put_event("primary", {{"id", "ev1"},
                              {"attendees",
                               json::array({{{"email", "owner1@example.com"}, {"self", true}}})}});
  });
  const json rsvp = {{"calendar", "primary"}, {"event", "ev1"}, {"partstat", "ACCEPTED"}};
  const json filter = {{"from", "spam@x.test"}};
  // The pairs sit on both sides of each limit. An invitation answer is tried again after its
  // fourth run and given up after its fifth; a filter is tried again after its seventh and given
  // up after its eighth.
  const Case cases[] = {
      {"rsvp_api", rsvp, "GET /calendar/v3/", 429, 4, true},
      {"rsvp_api", rsvp, "GET /calendar/v3/", 429, 5, false},
      {"gmail_filter_create", filter, "POST /gmail/v1/users/me/settings/filters", 503, 7, true},
      {"gmail_filter_create", filter, "POST /gmail/v1/users/me/settings/filters", 503, 8, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " run " + std::to_string(c.attempts));
    const auto id = queue_job(c.kind, c.payload, ActionId::generate().to_string());
    // The claim adds one to the run count, so the row is set one lower: 3 in the row makes the
    // coming run the fourth.
    exec("UPDATE remote_job SET attempts = " + std::to_string(c.attempts - 1) +
         " WHERE id = " + std::to_string(id));
    google_.fail(c.fail_prefix, {.status = c.status});
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), c.retried ? "pending" : "failed");
    EXPECT_EQ(job(id, "result_code"), c.retried ? "-" : "providerUnavailable");
    exec("DELETE FROM remote_job");
  }
}

// The wait doubles from 30 seconds: 60, 120, 240. The next step would be 480 seconds and is held
// at 300. The fault is set anew for each pass, so that every run fails the same way.
TEST_F(RemoteJobsTest, RetryBacksOffFromThirtySecondsToFiveMinutes) {
  const auto id =
      queue_job("gmail_filter_create", {{"from", "x@y.test"}}, ActionId::generate().to_string());
  for (std::int64_t wait : {30'000, 60'000, 120'000, 240'000, 300'000}) {
    google_.fail("POST /gmail/v1/users/me/settings/filters", {.status = 503});
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "next_at"), std::to_string(clock_->now() + wait));
    // The clock moves to exactly the due time, so each round also shows that a job is due at that
    // moment and not just after it.
    clock_->set(clock_->now() + wait);
  }
  // Near the end of time the retry waits until the last moment, not a moment long past.
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  // Only 1000 milliseconds are left while the wait is 300,000, so a plain sum would overflow into
  // a negative time and the job would be due at once.
  clock_->set(kLast - 1000);
  google_.fail("POST /gmail/v1/users/me/settings/filters", {.status = 503});
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(job(id, "next_at"), std::to_string(kLast));
}

// A run count past 32 bits waits the first step again; the last count inside them the cap.
TEST_F(RemoteJobsTest, RetryOfARunCountPastThirtyTwoBitsWaitsTheFirstStep) {
  // 4,294,967,295 is the largest count that fits in 32 unsigned bits and waits the full five
  // minutes. One more waits 30 seconds, as do zero and a negative count.
  const struct {
    std::int64_t attempts;
    std::int64_t wait;
  } cases[] = {{0, 30'000}, {4'294'967'295, 300'000}, {4'294'967'296, 30'000}, {-5, 30'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempts);
    queue_job("gmail_filter_create", {{"from", "x@y.test"}}, ActionId::generate().to_string());
    auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
    ASSERT_TRUE(claimed.has_value() && claimed->size() == 1);
    auto job_run = claimed->front();
    // The count is changed only in the claimed copy. The wait is worked out from that copy, not
    // read again from the row, where the count is still 1.
    job_run.attempts = c.attempts;
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return rj::finish(tx, job_run, rj::outcome::Retry{});
                          }),
                IsOk());
    EXPECT_EQ(job(job_run.id, "next_at"), std::to_string(clock_->now() + c.wait));
    exec("DELETE FROM remote_job");
  }
}

// A job whose outcome cannot be recorded stops the pass there: the claimed jobs after it
// make no call in that pass and are carried out by the next one.
TEST_F(RemoteJobsTest, AnOutcomeThatCannotBeRecordedStopsThePassAtThatJob) {
  std::vector<std::int64_t> ids;
  for (const char* from : {"a@y.test", "b@y.test", "c@y.test"}) {
    ids.push_back(
        queue_job("gmail_filter_create", {{"from", from}}, ActionId::generate().to_string()));
  }
  // Counting the requests at the fake server shows what was really called, which the job states
  // alone could not tell for the job whose outcome was lost.
  const auto filter_calls = [&] {
    const auto requests = google_.requests();
    return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
      return r.method == "POST" && r.path.ends_with("/settings/filters");
    });
  };
  // The trigger lets the second job become running but refuses any later state. The claim thus
  // succeeds, the call is made, and only the recording of its outcome fails.
  exec("CREATE TRIGGER refuse_outcome BEFORE UPDATE OF state ON remote_job WHEN NEW.id = " +
       std::to_string(ids[1]) +
       " AND NEW.state <> 'running' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(pass().has_value());
  EXPECT_EQ(job(ids[0], "state"), "done");
  EXPECT_EQ(job(ids[1], "state"), "running");
  // Two calls were made: the first job's and that of the second, whose result could not be stored.
  // The third job is back to waiting, so it was never called.
  EXPECT_EQ(filter_calls(), 2);
  EXPECT_EQ(job(ids[2], "state"), "pending");
  exec("DROP TRIGGER refuse_outcome");
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(job(ids[2], "state"), "done");
  // Only the third job adds a call. The second is still marked running and is not repeated by an
  // ordinary pass, since its filter may already exist.
  EXPECT_EQ(filter_calls(), 3);
}

// A run count already at the top of its range stays there when claimed: the one row must not
// fail every claim, which would hold back every other job of the queue.
TEST_F(RemoteJobsTest, ARunCountAtTheTopOfItsRangeDoesNotHoldTheQueue) {
  // Adding one to this count would leave the 64-bit range, so the claim has to keep it where it
  // is.
  constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
  const auto stuck =
      queue_job("gmail_filter_create", {{"from", "x@y.test"}}, ActionId::generate().to_string());
  const auto other =
      queue_job("gmail_filter_create", {{"from", "z@y.test"}}, ActionId::generate().to_string());
  exec("UPDATE remote_job SET attempts = " + std::to_string(kTop) +
       " WHERE id = " + std::to_string(stuck));
  auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
  ASSERT_THAT(claimed, IsOk());
  ASSERT_EQ(claimed->size(), 2u);
  EXPECT_EQ(job(other, "state"), "running");
  EXPECT_EQ(job(stuck, "state"), "running");
  EXPECT_EQ(job(stuck, "attempts"), std::to_string(kTop));
  // The claimed copy must carry the same held count as the row, since it is what a later finish
  // works from.
  for (const auto& j : *claimed) {
    if (j.id == stuck) {
      EXPECT_EQ(j.attempts, kTop);
    }
  }
}

// A kind is its exact text: one that differs in case or white space is a kind this version
// does not know, and waits untouched like one of a newer version.
TEST_F(RemoteJobsTest, UnknownKindsWaitForAVersionThatKnowsThem) {
  const std::string unknown[] = {"future_kind", "RSVP_API", "Gmail_Filter_Create", "event_insert ",
                                 "\u00a0unsubscribe_post"};
  // Five rows of each unknown kind stand ahead of the known job. They must neither use up the
  // claim nor block it, and their run count of 0 shows that no claim touched them.
  for (int i = 0; i < 25; ++i)
    queue_job(unknown[i % 5], {{"from", "x@y.test"}}, ActionId::generate().to_string());
  const auto known =
      queue_job("gmail_filter_create", {{"from", "x@y.test"}}, ActionId::generate().to_string());
  ASSERT_THAT(pass(), IsOk());
  EXPECT_EQ(job(known, "state"), "done");
  EXPECT_EQ(count("SELECT count(*) FROM remote_job WHERE kind <> 'gmail_filter_create' AND "
                  "state = 'pending' AND attempts = 0"),
            25);
}

// An unknown outcome also has to mark the action that queued the job, and here that action has no
// row. The finish fails as a whole, and its transaction takes the state change back with it.
TEST_F(RemoteJobsTest, AnUnknownOutcomeWithoutItsActionIsTheDatabaseErrorAndKeepsNothing) {
  const auto id = queue_job("unsubscribe_post", {{"url", "https://list.test/"}},
                            ActionId::generate().to_string());
  auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
  ASSERT_THAT(claimed, IsOk());
  ASSERT_EQ(claimed->size(), 1u);
  ::orvel::testing::LogCapture logs;
  EXPECT_THAT(write_job(db(),
                        [&](store::WriteTx& tx) {
                          return rj::finish(tx, claimed->front(), rj::outcome::Unknown{});
                        }),
              ErrorIs(ApiErrorIs(ErrorCode::kInternal, "database error")));
  EXPECT_TRUE(logs.find("actions sql error").has_value());
  // The row is still running, as the claim left it. A half-recorded outcome would show "unknown"
  // here while no action says so.
  EXPECT_EQ(job(id, "state"), "running");
}

// The job's action is marked by the id its row holds, whatever its form.
TEST_F(RemoteJobsTest, AnUnknownOutcomeMarksTheActionItsRowNames) {
  // The first id is no UUID and the second is one in upper case. Parsing the id and writing it
  // again could fail on the first or change the case of the second, and the action would then not
  // be found.
  const std::string ids[] = {"job-action-7", "0F8FAD5B-D9CB-469F-A165-70867728950E"};
  for (const std::string& action : ids) {
    SCOPED_TRACE(action);
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, device_id, created_at) VALUES ('" +
        action +
        "', (SELECT coalesce(max(seq), 0) + 1 FROM action), 'unsubscribe', 'user', "
        "'test', '[]', '{}', '{}', 'none', 'applied', 'd', 0)");
    const auto id = queue_job("unsubscribe_post", {{"url", "https://list.test/"}}, action);
    auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
    ASSERT_THAT(claimed, IsOk());
    ASSERT_EQ(claimed->size(), 1u);
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return rj::finish(tx, claimed->front(), rj::outcome::Unknown{});
                          }),
                IsOk());
    EXPECT_EQ(job(id, "state"), "unknown");
    EXPECT_EQ(count("SELECT count(*) FROM action WHERE id = '" + action +
                    "' AND error_code = 'sendOutcomeUnknown'"),
              1);
  }
}

// What a finish records for each outcome: the payload kept but for the one field an id sets,
// or replaced whole; a failure marks only an action still applied.
TEST_F(RemoteJobsTest, AFinishRecordsEachOutcomeAndMarksOnlyAnAppliedAction) {
  struct Case {
    rj::JobOutcome outcome;
    std::string action_status;  // before the finish
    std::string job_after;      // state/result_code/payload_json
    std::string action_after;   // status/error_code
  };
  // An id from the provider is added beside the keys already there, as `filterId` or `createdId`;
  // the `Payload` outcome drops the old keys altogether. A failure moves an applied action to
  // partially failed with the job's code. An undone action is left as it is, and an action that
  // had already failed in part keeps its first code.
  const Case cases[] = {
      {rj::outcome::Done{}, "applied", R"(done/-/{"keep":1,"url":"u"})", "applied/-"},
      {rj::outcome::FilterCreated{"f9"}, "applied",
       R"(done/-/{"keep":1,"url":"u","filterId":"f9"})", "applied/-"},
      {rj::outcome::EventCreated{"e4"}, "applied",
       R"(done/-/{"keep":1,"url":"u","createdId":"e4"})", "applied/-"},
      {rj::outcome::Payload{R"({"other":[1]})"}, "applied", R"(done/-/{"other":[1]})", "applied/-"},
      {rj::outcome::Failed{"notFound"}, "applied", R"(failed/notFound/{"keep":1,"url":"u"})",
       "partially_failed/notFound"},
      {rj::outcome::Failed{"notFound"}, "undone", R"(failed/notFound/{"keep":1,"url":"u"})",
       "undone/-"},
      {rj::outcome::Failed{"notFound"}, "partially_failed",
       R"(failed/notFound/{"keep":1,"url":"u"})", "partially_failed/earlier"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job_after + " on " + c.action_status);
    const std::string action = ActionId::generate().to_string();
    // The action row is written directly, because each case needs it in a chosen status before the
    // job finishes. Only the partially failed one starts with an error code.
    exec(
        "INSERT INTO action(id, seq, kind, origin, caller, account_ids_json, target_json, "
        "params_json, undo_class, status, error_code, device_id, created_at) VALUES ('" +
        action +
        "', (SELECT coalesce(max(seq), 0) + 1 FROM action), 'unsubscribe', 'user', 'test', "
        "'[]', '{}', '{}', 'none', '" +
        c.action_status + "', " + (c.action_status == "partially_failed" ? "'earlier'" : "NULL") +
        ", 'd', 0)");
    const auto id = queue_job("unsubscribe_post", {{"keep", 1}, {"url", "u"}}, action);
    auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
    ASSERT_TRUE(claimed.has_value() && claimed->size() == 1);
    ASSERT_THAT(
        write_job(db(),
                  [&](store::WriteTx& tx) { return rj::finish(tx, claimed->front(), c.outcome); }),
        IsOk());
    // State, code and payload are joined into one text, with a dash for a missing code, so a
    // single comparison covers all that the finish wrote to the row.
    EXPECT_EQ(job(id, "state") + "/" + job(id, "result_code") + "/" + job(id, "payload_json"),
              c.job_after);
    EXPECT_EQ(text("SELECT status || '/' || ifnull(error_code, '-') FROM action WHERE id = '" +
                   action + "'"),
              c.action_after);
    exec("DELETE FROM remote_job");
  }
}

// A claim announces nothing; a finish tells the conversation lists of the job's account, and
// the calendar's readers when the job changed an event of it.
TEST_F(RemoteJobsTest, AFinishAnnouncesItsAccountAndCalendarJobsTheirEvents) {
  // The jobs run for a second account, so the announced set {2} shows that the account comes from
  // the job and not from a default.
  add_account(2);
  const struct {
    std::string kind;
    json payload;
    bool calendar;
  } cases[] = {
      {"unsubscribe_post", {{"url", "u"}}, false},
      {"gmail_filter_create", {{"from", "x@y.test"}}, false},
      {"gmail_delete_forever", {{"remoteIds", json::array()}}, false},
      {"event_insert", {{"calendar", "c"}}, true},
      {"event_delete", json::object(), true},
      {"event_patch", json::object(), true},
      {"rsvp_api", {{"calendar", "c"}, {"event", "e"}, {"eventId", 3}}, true},
      {"rsvp_api", {{"calendar", "c"}, {"event", "e"}}, false},
      {"rsvp_api", json::array({"eventId"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.payload.dump());
    queue_job(c.kind, c.payload, ActionId::generate().to_string(), 2);
    // The subscription starts after the job is queued, so the queueing itself cannot show up as a
    // change. What is received then comes from the claim or the finish.
    auto changes = db().subscribe();
    auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
    ASSERT_TRUE(claimed.has_value() && claimed->size() == 1);
    EXPECT_EQ(changes.try_recv().status, base::ReceiveStatus::kEmpty);
    ASSERT_THAT(write_job(db(),
                          [&](store::WriteTx& tx) {
                            return rj::finish(tx, claimed->front(), rj::outcome::Failed{"x"});
                          }),
                IsOk());
    auto got = changes.try_recv();
    ASSERT_TRUE(got.value.has_value());
    const auto& change = **got.value;
    EXPECT_TRUE(change.topics.contains(store::Topic::kThread));
    EXPECT_EQ(change.accounts, std::set<std::int64_t>{2});
    // The calendar's readers are told through the account topic, and the ids there are texts. The
    // topic may be missing altogether, so its presence is checked before `at`, which would throw.
    const bool account_named = change.ids.contains(store::Topic::kAccount) &&
                               change.ids.at(store::Topic::kAccount).contains("2");
    EXPECT_EQ(account_named, c.calendar);
    exec("DELETE FROM remote_job");
  }
}

// After a stop, a claimed job has certainly sent nothing and can wait again, while a started one
// may have sent its request. Recovery puts the first kind back and ends the second as unknown
// instead of risking a second request.
TEST_F(RemoteJobsTest, RecoveryTellsClaimedFromStartedJobs) {
  const auto action = ActionId::generate().to_string();
  const auto mailed = queue_job("unsubscribe_mailto", {{"to", "l@x.test"}}, action);
  const auto started = queue_job("unsubscribe_post", {{"url", "https://list.test/"}}, action);
  const auto filter = queue_job("gmail_filter_create", {{"from", "x@y.test"}}, action);
  auto claimed = write_job(db(), [](store::WriteTx& tx) { return rj::claim(tx); });
  ASSERT_THAT(claimed, IsOk());
  ASSERT_EQ(claimed->size(), 3u);
  EXPECT_EQ(job(mailed, "state"), "running");
  // Only the second was started before the process stopped.
  ASSERT_THAT(write_job(db(), [&](store::WriteTx& tx) { return rj::start(tx, (*claimed)[1]); }),
              IsOk());
  auto recovered = worker::recover(actions(), db());
  ASSERT_THAT(recovered, IsOk());
  // Only the started job is counted. The other two go back to pending with a run count of 0, so
  // the claim that never led to a call does not use up one of their tries.
  EXPECT_EQ(recovered->remote, 1u);
  EXPECT_EQ(job(mailed, "state") + "/" + job(mailed, "attempts"), "pending/0");
  EXPECT_EQ(job(started, "state"), "unknown");
  EXPECT_EQ(job(filter, "state") + "/" + job(filter, "attempts"), "pending/0");
}

// Provider answers of an invitation answer and of a block filter, each to its outcome: a part-stat
// in any letter case, failures the provider will not change (scope, missing, conflict).
TEST_F(RemoteJobsTest, ProviderAnswersMapToTheOutcomesOfTheirKind) {
  struct Case {
    std::string kind;
    json payload;
    std::string fail_prefix;
    ::orvel::testing::Fault fault;
    std::string state;
    std::string code;
  };
  // The event is present at the server, so the one row without a fault can end as done, and the
  // 404 comes from the fault and not from a missing event.
  google_.mailbox([](::orvel::testing::FakeMailbox& box) {
    box.put_event("primary", {{"id", "ev1"},
                              {"attendees",
                               json::array({{{"email", "owner1@example.com"}, {"self", true}}})}});
  });
  const json rsvp = {{"calendar", "primary"}, {"event", "ev1"}, {"partstat", "Declined"}};
  const json filter = {{"from", "spam@x.test"}};
  const std::string scope =
      R"({"error":{"code":403,"errors":[{"reason":"insufficientPermissions"}]}})";
  const std::string cal = "GET /calendar/v3/";
  const std::string filters = "POST /gmail/v1/users/me/settings/filters";
  // No request begins with this text, so a case that uses it has no fault to meet. Its outcome
  // comes from the payload or from the server's normal answer.
  const std::string nothing = "no request";
  // The same refusal for a missing scope ends in a different code per kind: the filter job says
  // the scope is insufficient, the invitation answer only that the provider is unavailable. Not
  // found and conflict are final for both, so neither goes back to waiting.
  const Case cases[] = {
      {"rsvp_api", rsvp, cal, {.status = 404}, "failed", "providerUnavailable"},
      {"rsvp_api", rsvp, cal, {.status = 409}, "failed", "providerUnavailable"},
      {"rsvp_api", rsvp, cal, {.status = 403, .body = scope}, "failed", "providerUnavailable"},
      {"rsvp_api",
       {{"calendar", "primary"}, {"event", "ev1"}, {"partstat", "maybe"}},
       nothing,
       {},
       "failed",
       "validationFailed"},
      {"gmail_filter_create",
       filter,
       filters,
       {.status = 403, .body = scope},
       "failed",
       "insufficientScope"},
      {"gmail_filter_create", filter, filters, {.status = 404}, "failed", "providerUnavailable"},
      {"gmail_filter_create", filter, filters, {.status = 409}, "failed", "providerUnavailable"},
      {"rsvp_api", rsvp, nothing, {}, "done", "-"},
      // A sender Gmail cannot filter on is refused as the input's fault, in both directions.
      {"gmail_filter_create",
       {{"from", "not an address"}},
       nothing,
       {},
       "failed",
       "validationFailed"},
      {"gmail_filter_delete", {{"from", "-x@y.test"}}, nothing, {}, "failed", "validationFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + std::to_string(c.fault.status) + " " + c.payload.dump());
    const auto id = queue_job(c.kind, c.payload, ActionId::generate().to_string());
    google_.fail(c.fail_prefix, c.fault);
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(id, "state"), c.state);
    EXPECT_EQ(job(id, "result_code"), c.code);
    // A fault that no request met would otherwise stay and strike a later case with the same
    // prefix.
    google_.clear_faults(c.fail_prefix);
    exec("DELETE FROM remote_job");
  }
}

// A delete removes the filter its create row stored as a text id; a filter id of another JSON
// type names no filter, so the delete looks the sender's own filter up instead of removing
// whatever filter that number happens to name.
TEST_F(RemoteJobsTest, AFilterDeleteTakesOnlyATextFilterId) {
  const auto filter = [](const std::string& id, const std::string& from) {
    return json{{"id", id},
                {"criteria", {{"from", from}}},
                {"action", {{"removeLabelIds", {"INBOX", "UNREAD"}}}}};
  };
  struct Case {
    json filter_id;
    std::string left;  // the filter ids still at Gmail afterwards
  };
  // Two filters are there, one with the id 42 for another sender and one for the sender being
  // unblocked. The text "42" is taken at its word, so that filter goes and "spam" is left. The
  // numbers and the list name no filter, so the sender's own is found by its criteria and 42 is
  // left.
  const Case cases[] = {
      {"42", "spam"},
      {42, "42"},
      {42.0, "42"},
      {json::array({"42"}), "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter_id.dump());
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.filters = {filter("42", "other@x.test"), filter("spam", "spam@x.test")};
    });
    const auto made =
        queue_job("gmail_filter_create", {{"from", "spam@x.test"}, {"filterId", c.filter_id}},
                  ActionId::generate().to_string());
    // The create row is marked done by hand, so the pass runs only the delete and finds the stored
    // id as if an earlier run had left it.
    exec("UPDATE remote_job SET state = 'done' WHERE id = " + std::to_string(made));
    const auto removal =
        queue_job("gmail_filter_delete", {{"from", "spam@x.test"}, {"createJob", made}},
                  ActionId::generate().to_string());
    ASSERT_THAT(pass(), IsOk());
    EXPECT_EQ(job(removal, "state"), "done");
    // The remaining ids are joined with commas, so a delete that removed both filters or neither
    // would show up as an empty or a two-part text.
    EXPECT_EQ(google_.read_mailbox<std::string>([](const ::orvel::testing::FakeMailbox& box) {
      std::string ids;
      for (const auto& f : box.filters)
        ids += (ids.empty() ? "" : ",") + f["id"].get<std::string>();
      return ids;
    }),
              c.left);
    exec("DELETE FROM remote_job");
  }
}

}  // namespace
}  // namespace orvel::actions::testing
