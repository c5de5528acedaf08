// Outgoing MIME of stored drafts, parsed back with the mail reader: both modes, the quote,
// threading headers with References cut, refused header injection and the 25 MiB limits.
#include "orvel/compose/mime.h"
#include "fixture.h"
#include "orvel/mail/mime.h"
#include "orvel/store/blob.h"

namespace orvel::compose {
namespace {

namespace node = contract::docv1::node;
using testing::ApiErrorIs;
using testing::ComposeTest;
using testing::doc_of;
using testing::field_error;

// Fixture for drafts of account 1. Rows are written with plain SQL, a draft is rendered in a read
// transaction, and most tests parse the raw message back, so they check what a mail reader would
// see and not the exact bytes.
class Mime : public ComposeTest {
 protected:
  // The ids set here are repeated as literals further down: conversation 10 in add_message and
  // reply_row, and identity 11 where a test picks a sender or changes its reply-to. Changing one
  // here means changing it there.
  Mime() {
    add_account(1);
    exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (10, 1, 't1')");
    add_identity(11, 1, "alias@one.org");
  }

  // Stores a message in account 1 and conversation 10. The remote id is derived from the row id,
  // so id 5 becomes 'r5' and messages with different ids get different remote ids. With deleted
  // set the row stays and only deleted_at is filled.
  void add_message(std::int64_t id, const std::optional<std::string>& rfc,
                   const std::optional<std::string>& refs, bool deleted = false) {
    // Nothing is escaped: an absent value becomes NULL, anything else goes between single quotes
    // as it is. A value with an apostrophe has to arrive with it doubled.
    auto quote = [](const std::optional<std::string>& v) {
      return v ? "'" + *v + "'" : std::string("NULL");
    };
    exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
        "refs_json, sent_at, internal_at, is_outgoing, body_state, deleted_at) VALUES (" +
        std::to_string(id) + ", 1, 10, 'r" + std::to_string(id) + "', " + quote(rfc) + ", " +
        quote(refs) + ", 0, 0, 0, 'metadata', " + (deleted ? "1" : "NULL") + ")");
  }
  // Adds a body that has plain text and no html_sanitized, which makes a quote of it fall back to
  // the text. The text is spliced into the SQL unescaped, so the caller doubles apostrophes. The
  // message row has to be added by a separate call.
  void add_body(std::int64_t message, const std::string& text) {
    exec(
        "INSERT INTO message_body(message_id, text_plain, sanitizer_version, extractor_version) "
        "VALUES (" +
        std::to_string(message) + ", '" + text + "', 1, 1)");
  }

  // Builds a reply whose three references agree: the replied-to message, the quote reference and
  // the quote node all carry the same id. The quote is the last node of the document, which the
  // re-keying test relies on when it replaces content.back().
  DraftRow reply_row(std::int64_t replied) {
    auto row = new_row();
    row.kind = ReplyMode::kReply;
    row.conversation_id = 10;
    row.reply_to_message_id = replied;
    row.quote_ref_message_id = replied;
    row.to = {{"Ann", "ann@example.org"}};
    row.subject = "Re: Lunch";
    row.doc = doc_of({"Sounds good"});
    row.doc.content.emplace_back(node::Quote{{ids::MessageId(replied), true}});
    return row;
  }

  // The send id selects the mode: with one the draft is rendered for sending, with nullopt as a
  // pushed draft. The tests use this difference to show which checks are hard errors only when
  // sending.
  ApiResult<mime::RenderedMime> render(const DraftRow& row, std::optional<std::string> send_id) {
    return read([&](const store::Connection& c) {
      return mime::render_in(c, row, "u1", send_id, now(), 3600);
    });
  }
};

// The stored references mix a bracketed id with a leading blank, an entry without an at sign and a
// bare id. The first is unwrapped, the second dropped, the third kept, and the replied-to id comes
// last, which gives first, second, orig.
TEST_F(Mime, AReplyRendersInBothModesWithItsQuoteAndThreading) {
  add_message(5, "<orig@example.org>", R"([" <first@x.org> ","noat","second@x.org"])");
  add_body(5, "one < two\r\nthree");
  auto row = reply_row(5);
  row.identity_id = 11;
  for (bool send : {true, false}) {
    auto rendered = render(row, send ? std::optional<std::string>("send-1") : std::nullopt);
    ASSERT_TRUE(rendered.has_value()) << rendered.error().message;
    // Reading the headers through the parser keeps the expectations free of how the writer folds
    // or encodes them.
    auto parsed = mail::mime::parse(rendered->raw, {});
    ASSERT_TRUE(parsed.has_value());
    const auto& h = parsed->headers;
    ASSERT_EQ(h.from.size(), 1u);
    EXPECT_EQ(h.from[0].address, "alias@one.org");
    EXPECT_EQ(h.subject, "Re: Lunch");
    EXPECT_EQ(h.in_reply_to, std::vector<std::string>{"orig@example.org"});
    EXPECT_EQ(h.references,
              (std::vector<std::string>{"first@x.org", "second@x.org", "orig@example.org"}));
    // The id returned to the caller has to be the one inside the raw message, otherwise the two
    // could not be matched later.
    EXPECT_EQ(h.message_id, rendered->message_id);
    EXPECT_NE(rendered->html.find("<div>one &lt; two<br>three</div>"), std::string::npos);
    EXPECT_TRUE(rendered->html.starts_with("<div dir=\"ltr\">"));
    const bool has_draft_header =
        rendered->raw.find("X-Orvel-Draft-Id: " + row.id.to_string()) != std::string::npos;
    // The two identifying headers exclude each other: a pushed draft carries the draft id and no
    // send id, a sent message the send id and no draft id.
    EXPECT_EQ(has_draft_header, !send);
    EXPECT_EQ(h.send_id, send ? std::optional<std::string>("send-1") : std::nullopt);
  }
}

// The stored list holds r0 to r24, and the replied-to id makes 26. The first is kept, then the
// last nineteen, which are r7 to r24 (18 ids) and orig. So r1 to r6 fall out and 20 remain.
TEST_F(Mime, ReferencesAreCutToTheFirstAndTheLastNineteen) {
  std::string refs = "[";
  // The comma is written before each entry but the first, since a trailing one would make the list
  // unreadable JSON and the test would then see no references but the replied-to id.
  for (int i = 0; i < 25; ++i)
    refs += (i ? "," : "") + std::string("\"r") + std::to_string(i) + "@x.org\"";
  refs += "]";
  add_message(5, "orig@example.org", refs);
  add_body(5, "x");
  auto thread = read([&](const store::Connection& c) { return mime::threading(c, reply_row(5)); });
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(thread->references.size(), 20u);
  EXPECT_EQ(thread->references.front(), "r0@x.org");
  EXPECT_EQ(thread->references[1], "r7@x.org");
  EXPECT_EQ(thread->references.back(), "orig@example.org");
  // A forward starts a new thread: the row still names message 5 as replied to, yet neither
  // In-Reply-To nor References is produced.
  auto forward = reply_row(5);
  forward.kind = ReplyMode::kForward;
  auto none = read([&](const store::Connection& c) { return mime::threading(c, forward); });
  EXPECT_EQ(*none, mime::ThreadingHeaders{});
}

// The stored ids of the replied-to message as threading headers: each id unwrapped from white
// space and angle brackets, the ones that are no message id dropped, a list that does not read
// taken as none, and the replied-to id appended once.
TEST_F(Mime, ThreadingTakesTheStoredIdsThatAreMessageIds) {
  // rfc and refs are the two stored columns, with nullopt for NULL; in_reply_to and references are
  // what threading makes of them.
  struct Case {
    const char* name;
    std::optional<std::string> rfc;
    std::optional<std::string> refs;
    std::optional<std::string> in_reply_to;
    std::vector<std::string> references;
  };
  const std::vector<Case> cases = {
      {"no stored id", std::nullopt, std::nullopt, std::nullopt, {}},
      {"only references", std::nullopt, R"(["a@x.org"])", std::nullopt, {"a@x.org"}},
      {"Unicode blanks and brackets",
       "\u00a0<<o@x.org>>\u3000",
       R"(["\u2007<a@x.org>"])",
       "o@x.org",
       {"a@x.org", "o@x.org"}},
      {"replied-to id already listed",
       "o@x.org",
       R"(["o@x.org","b@x.org"])",
       "o@x.org",
       {"o@x.org", "b@x.org"}},
      {"listed in other case", "o@x.org", R"(["O@x.org"])", "o@x.org", {"O@x.org", "o@x.org"}},
      {"list not an array", "o@x.org", R"("a@x.org")", "o@x.org", {"o@x.org"}},
      {"list does not read", "o@x.org", "[", "o@x.org", {"o@x.org"}},
      {"no message id", "no-at-sign", R"(["<>"," "])", std::nullopt, {}},
  };
  // Each case stores its own message, 41 for the first, so no case sees the ids of another.
  std::int64_t id = 40;
  for (const auto& c : cases) {
    ++id;
    add_message(id, c.rfc, c.refs);
    auto thread =
        read([&](const store::Connection& conn) { return mime::threading(conn, reply_row(id)); });
    ASSERT_TRUE(thread.has_value()) << c.name;
    EXPECT_EQ(thread->in_reply_to, c.in_reply_to) << c.name;
    EXPECT_EQ(thread->references, c.references) << c.name;
  }
}

TEST_F(Mime, AQuoteOfADeletedMessageFailsASendButNotADraft) {
  // Deleted in Gmail: the message row stays, marked, and its body is no longer stored.
  add_message(5, "orig@example.org", std::nullopt, /*deleted=*/true);
  // No body is added for message 5, so there is nothing to quote. With a stored body a message
  // deleted in the draft's own account is still quoted, as a later test shows.
  auto row = reply_row(5);
  auto sent = render(row, "send-1");
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message,
            "the quoted message was deleted in Gmail: send without the quote");
  EXPECT_EQ(field_error(sent.error()).second, "quote_deleted");
  // A pushed draft is a working copy: the same row renders, and the quote is left out without an
  // error.
  auto draft = render(row, std::nullopt);
  ASSERT_TRUE(draft.has_value()) << draft.error().message;
  EXPECT_EQ(draft->html.find("gmail_quote"), std::string::npos);
}

// The stored display is markup that the parser gives up on. The quote then comes from text_plain,
// and no part of the unread markup may leak into the message, which the search for CDATA checks.
TEST_F(Mime, AQuoteWhoseStoredHtmlTheParserCannotReadIsQuotedAsItsText) {
  add_message(5, "orig@example.org", std::nullopt);
  exec(
      "INSERT INTO message_body(message_id, text_plain, html_sanitized, sanitizer_version, "
      "extractor_version) VALUES (5, 'Lunch at noon', "
      "'<table><svg><title><![CDATA[>]]>r', 1, 1)");
  auto sent = render(reply_row(5), "send-1");
  ASSERT_TRUE(sent.has_value()) << sent.error().message;
  EXPECT_NE(sent->html.find("<div>Lunch at noon</div>"), std::string::npos) << sent->html;
  EXPECT_EQ(sent->html.find("CDATA"), std::string::npos);
}

// The stored display holds the placeholder #nl-0 in place of the address, and the entry with idx 0
// of links_json supplies it. The list counts as a whole: in the last case the entry for idx 0 is
// complete, but the broken second entry still keeps its address out.
TEST_F(Mime, AQuotedLinkGetsItsAddressOnlyFromAWholeStoredLinkList) {
  add_message(5, "orig@example.org", std::nullopt);
  exec(
      "INSERT INTO message_body(message_id, text_plain, html_sanitized, links_json, "
      "sanitizer_version, extractor_version) VALUES (5, 'See site', "
      "'<div>See <a href=\"#nl-0\">site</a></div>', NULL, 1, 1)");
  const std::string whole =
      R"({"idx":0,"kind":"web","href":"https://a.example/p","target":"https://a.example/p",)"
      R"("host":"a.example","displayUrl":"a.example/p","text":"site","mismatch":false,)"
      R"("suspicious":false,"unwrapped":false})";
  const struct {
    std::string links;
    bool restored;
  } cases[] = {
      {"[" + whole + "]", true},
      // Without its kind the entry is no link record: the address is not taken from it.
      {R"([{"idx":0,"href":"https://a.example/p","target":"https://a.example/p"}])", false},
      {"[" + whole + R"(,{"idx":1}])", false},
  };
  // The one body row is overwritten for each case, so the cases differ in links_json alone.
  for (const auto& c : cases) {
    exec("UPDATE message_body SET links_json = '" + c.links + "' WHERE message_id = 5");
    auto sent = render(reply_row(5), "send-1");
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(sent->html.find("href=\"https://a.example/p\"") != std::string::npos, c.restored)
        << c.links << "\n"
        << sent->html;
    // Losing the address does not lose the link text: the anchor is written in each case and the
    // send still succeeds.
    EXPECT_NE(sent->html.find(">site</a>"), std::string::npos) << sent->html;
  }
}

// The image counterpart of the link test: the source in the stored display is a local token, 5-0,
// and image_tokens_json maps it to the remote address. An entry that cannot be read spoils the
// list even when the entry for 5-0 is good.
TEST_F(Mime, AQuotedImageKeepsItsAddressOnlyFromAWholeStoredTokenList) {
  add_message(5, "orig@example.org", std::nullopt);
  exec(
      "INSERT INTO message_body(message_id, text_plain, html_sanitized, sanitizer_version, "
      "extractor_version) VALUES (5, 'Logo', "
      "'<div><img src=\"orvel-img://localhost/r/5-0\"></div>', 1, 1)");
  const std::string good =
      R"({"token":"5-0","source":{"kind":"remote","url":"https://a.example/logo.png"}})";
  // The refused lists have, in turn, an unknown source kind, a missing source, a negative length
  // and a doubled url. In the doubled one the second url is the expected address, so a reader that
  // lets the last key win would restore it and fail the case.
  const struct {
    std::string tokens;
    bool restored;
  } cases[] = {
      {"[" + good + "]", true},
      {"[" + good + R"(,{"token":"5-1","source":{"kind":"film"}}])", false},
      {"[" + good + R"(,{"token":"5-1"}])", false},
      // The positional form is the same token; a data length out of its range, and a key
      // given twice, leave the whole list unread.
      {R"([["5-0",["remote","https://a.example/logo.png"]]])", true},
      {"[" + good + R"(,{"token":"5-1","source":{"kind":"data","mime":"image/png","len":-1}}])",
       false},
      {R"([{"token":"5-0","source":{"kind":"remote","url":"https://b.example/x.png",)"
       R"("url":"https://a.example/logo.png"}}])",
       false},
  };
  for (const auto& c : cases) {
    exec("UPDATE message_body SET image_tokens_json = '" + c.tokens + "' WHERE message_id = 5");
    auto sent = render(reply_row(5), "send-1");
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(sent->html.find("https://a.example/logo.png") != std::string::npos, c.restored)
        << c.tokens << "\n"
        << sent->html;
  }
}

// A body stored as plain text only is quoted as one div: lines split at line feeds (a carriage
// return belongs to the break only right before one), four marks written as entities.
TEST_F(Mime, APlainTextQuoteKeepsEverythingButItsLineBreaks) {
  // A final line feed adds no break, while an empty line in between gives two. A carriage return
  // without a line feed stays in the text. The doubled apostrophe is SQL escaping: one is stored,
  // and it is written as it is, since only the ampersand, the double quote and the angle brackets
  // become entities.
  const std::pair<std::string, std::string> cases[] = {
      {"one\r\ntwo", "<div>one<br>two</div>"},
      {"one\n\ntwo\n", "<div>one<br><br>two</div>"},
      {"one\r", "<div>one\r</div>"},
      {"a\rb\r\nc", "<div>a\rb<br>c</div>"},
      {"x''y & \"z\" <>", "<div>x'y &amp; &quot;z&quot; &lt;&gt;</div>"},
  };
  // The first case gets id 21, and the check after the loop reuses that row and expects its text
  // again. Reordering the cases or changing this start breaks it.
  std::int64_t id = 20;
  for (const auto& [text, want] : cases) {
    add_message(++id, std::nullopt, std::nullopt);
    add_body(id, text);
    auto html = read([&](const store::Connection& c) { return mime::quote_html(c, 1, id); });
    ASSERT_TRUE(html.has_value()) << html.error().message;
    EXPECT_EQ(*html, want) << text;
  }
  // A stored display of Unicode blanks only is no display: the text is quoted.
  exec("UPDATE message_body SET html_sanitized = '\u00a0\u3000\u2028' WHERE message_id = 21");
  auto blank = read([&](const store::Connection& c) { return mime::quote_html(c, 1, 21); });
  ASSERT_TRUE(blank.has_value()) << blank.error().message;
  EXPECT_EQ(*blank, "<div>one<br>two</div>");
}

// Each case starts from a draft that has a recipient and a subject, and shape then breaks one
// thing, so the error can come from that one thing alone. The send id matters too: cases without
// one are refused in draft mode as well.
TEST_F(Mime, RefusalsOfTheMessageChecks) {
  struct Case {
    const char* name;
    std::function<void(DraftRow&)> shape;
    std::optional<std::string> send_id;
    std::string message;
    std::string field;
  };
  // In the attachment rows the sixth value is the blob id. A pending attachment has 0 there and a
  // 9 after it, and is refused only when sending. A blob id that points to nothing, 999, is
  // refused even for a draft.
  const std::vector<Case> cases = {
      {"no recipients in send mode", [](DraftRow& r) { r.to.clear(); }, "s", "no recipients", "to"},
      {"subject line feed", [](DraftRow& r) { r.subject = "a\nBcc: x@y.org"; }, std::nullopt,
       "header injection refused", "headers"},
      {"pending attachment in send mode",
       [](DraftRow& r) {
         r.attachments = {{"a1", "f.txt", "text/plain", 0, DangerClass::kInApp, 0, 9, {}}};
       },
       "s", "a forwarded attachment is not downloaded yet: retry, or remove it to send without it",
       "attachments"},
      {"attachment whose blob is gone",
       [](DraftRow& r) {
         r.attachments = {{"a1", "f.txt", "text/plain", 0, DangerClass::kInApp, 999, {}, {}}};
       },
       std::nullopt, "attachment bytes are missing", "attachments"},
  };
  for (const auto& c : cases) {
    auto row = new_row();
    row.to = {{std::nullopt, "ann@example.org"}};
    row.subject = "Hi";
    c.shape(row);
    auto out = render(row, c.send_id);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message, c.message) << c.name;
    EXPECT_EQ(field_error(out.error()).first, c.field) << c.name;
  }
  // The same lack of recipients that is refused when sending is accepted here, since a draft may
  // be saved before it is addressed.
  auto draft_mode = new_row();
  EXPECT_TRUE(render(draft_mode, std::nullopt).has_value()) << "no recipients in draft mode";
  // A pushed draft leaves out what is not downloaded yet instead of failing.
  draft_mode.attachments = {{"a1", "f.txt", "text/plain", 0, DangerClass::kInApp, 0, 9, {}}};
  auto pushed = render(draft_mode, std::nullopt);
  ASSERT_TRUE(pushed.has_value()) << pushed.error().message;
  auto parsed = mail::mime::parse(pushed->raw, {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->body.attachments.empty());
}

// Every header text refuses the C0 and C1 controls but tab, and the line and paragraph
// separators; the identity's reply-to is taken only when it is an address.
TEST_F(Mime, HeaderTextsAndTheIdentitysReplyTo) {
  struct Case {
    std::string subject;
    std::optional<std::string> name;
    bool refused;
  };
  // The line feed is not the only way to break a header: carriage return, next line (U+0085), the
  // line and paragraph separators and the delete character are refused too, in the subject or in a
  // recipient's name. Tab and other Unicode blanks pass.
  const std::vector<Case> cases = {
      {"a\tb", std::nullopt, false},     {"a\u0085b", std::nullopt, true},
      {"a\u2028b", std::nullopt, true},  {"a\u2029b", std::nullopt, true},
      {"a\x7f", std::nullopt, true},     {"Hi", "Ann\u009f", true},
      {"Hi", "Ann\rBcc: x@y.org", true}, {"\u00a0Hi\u3000", "A\tB", false},
  };
  for (const auto& c : cases) {
    auto row = new_row();
    row.to = {{c.name, "ann@example.org"}};
    row.subject = c.subject;
    auto out = render(row, "s");
    if (c.refused) {
      EXPECT_THAT(out, ApiErrorIs(ErrorCode::kValidationFailed, "header injection refused"))
          << c.subject;
      // EXPECT_THAT does not stop the test, so the error is read only when there is one.
      if (!out) {
        EXPECT_EQ(field_error(out.error()).first, "headers");
        EXPECT_EQ(field_error(out.error()).second, "invalid");
      }
    } else {
      EXPECT_TRUE(out.has_value()) << c.subject;
    }
  }
  // The first of each pair is an SQL expression and not plain text, which is how char(10) puts a
  // real line feed into the column and NULL stays NULL. The value is not trimmed: a leading blank
  // is enough to drop it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> replies = {
      {"'help@one.org'", {"help@one.org"}},
      {"' help@one.org'", {}},
      {"'not an address'", {}},
      {"'a@b.org' || char(10) || 'Bcc: x@y.org'", {}},
      {"NULL", {}},
  };
  for (const auto& [value, want] : replies) {
    // The identity is given a name so that the check below means something: Reply-To carries the
    // bare address and does not borrow it.
    exec("UPDATE identity SET reply_to = " + value + ", name = 'Alias' WHERE id = 11");
    auto row = new_row();
    row.identity_id = 11;
    row.to = {{std::nullopt, "ann@example.org"}};
    auto out = render(row, "s");
    // A reply-to that is no address is left out and does not fail the send, unlike a control
    // character in the subject or a recipient's name.
    ASSERT_TRUE(out.has_value()) << value << ": " << out.error().message;
    auto parsed = mail::mime::parse(out->raw, {});
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> got;
    for (const auto& m : parsed->headers.reply_to) {
      got.push_back(m.address);
      EXPECT_FALSE(m.name.has_value()) << value;
    }
    EXPECT_EQ(got, want) << value;
  }
}

// A quote whose message is no longer stored under its id is taken from the draft's quote
// reference, but only while the draft quotes that one message.
TEST_F(Mime, AQuoteReKeyedLocallyResolvesThroughTheQuoteReference) {
  add_message(5, "orig@example.org", std::nullopt);
  add_body(5, "Lunch at noon");
  auto row = reply_row(5);
  // The quote now names 77, which is not stored, while quote_ref_message_id still says 5. The text
  // of message 5 has to appear all the same.
  row.doc.content.back() = node::Quote{{ids::MessageId(77), true}};
  auto one = render(row, "send-1");
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_NE(one->html.find("Lunch at noon"), std::string::npos) << one->html;
  // With a second unknown quote the reference cannot tell which of the two it stands for, so it is
  // not used, and the send is refused instead of quoting the wrong message.
  row.doc.content.emplace_back(node::Quote{{ids::MessageId(78), true}});
  auto two = render(row, "send-1");
  ASSERT_FALSE(two.has_value());
  EXPECT_EQ(two.error().message,
            "quoted message is not available offline: remove the quote or retry online");
  EXPECT_EQ(field_error(two.error()).first, "body.quote");
  EXPECT_EQ(field_error(two.error()).second, "quote_unavailable");
}

// The replied-to message may live in another account: it is read there while it is not
// deleted and its account is not being removed; otherwise it is looked for in the draft's own
// account, where a deleted message still gives its ids and its stored body.
TEST_F(Mime, TheRepliedToMessageIsReadInTheAccountThatHoldsIt) {
  // in_reply_to and quoted are the expected results. The first three cases hold the message in
  // account 2, the last one in account 1.
  const struct {
    const char* name;
    std::int64_t account;
    const char* status;
    bool deleted;
    std::optional<std::string> in_reply_to;
    bool quoted;
  } cases[] = {
      {"another account", 2, "ok", false, "o@x.org", true},
      {"another account being removed", 2, "removing", false, std::nullopt, false},
      {"deleted in another account", 2, "ok", true, std::nullopt, false},
      // Its stored body is still quoted.
      {"deleted in the draft's account", 1, "ok", true, "o@x.org", true},
  };
  add_account(2);
  exec("INSERT INTO conversation(id, account_id, remote_id) VALUES (20, 2, 't2')");
  std::int64_t id = 60;
  for (const auto& c : cases) {
    ++id;
    // The status is written for each case, which also puts account 2 back to ok after the case
    // that marks it as being removed.
    exec("UPDATE account SET status = '" + std::string(c.status) + "' WHERE id = 2");
    exec(
        "INSERT INTO message(id, account_id, conversation_id, remote_id, rfc_message_id, "
        "sent_at, internal_at, is_outgoing, body_state, deleted_at) VALUES (" +
        std::to_string(id) + ", " + std::to_string(c.account) + ", " +
        (c.account == 1 ? "10" : "20") + ", 'x" + std::to_string(id) +
        "', '<o@x.org>', 0, 0, 0, 'metadata', " + (c.deleted ? "1" : "NULL") + ")");
    add_body(id, "Lunch at noon");
    const auto row = reply_row(id);
    auto thread = read([&](const store::Connection& conn) { return mime::threading(conn, row); });
    ASSERT_TRUE(thread.has_value()) << c.name;
    EXPECT_EQ(thread->in_reply_to, c.in_reply_to) << c.name;
    // The draft renders in each case; an unreachable message only costs it the quote.
    auto pushed = render(row, std::nullopt);
    ASSERT_TRUE(pushed.has_value()) << c.name << ": " << pushed.error().message;
    EXPECT_EQ(pushed->html.find("Lunch at noon") != std::string::npos, c.quoted) << c.name;
    auto sent = render(row, "send-1");
    if (c.quoted) {
      EXPECT_TRUE(sent.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(sent.has_value()) << c.name;
    // The reason given follows the message's state, not just that it could not be read: a deleted
    // message in another account is reported as deleted, one in an account being removed as
    // unavailable.
    EXPECT_EQ(field_error(sent.error()).second, c.deleted ? "quote_deleted" : "quote_unavailable")
        << c.name;
  }
}

TEST_F(Mime, AttachmentsAreHeldToTwentyFiveMebibytes) {
  // Stores a blob of the given size and returns its id. The bytes are staged first and then
  // claimed in a write transaction. The size has to be at least 1, since the first byte is
  // overwritten.
  auto put = [&](std::size_t size) {
    std::string bytes(size, 'x');
    // The first byte depends on the size alone, so blobs of equal size, such as the two halves
    // below, hold the same bytes.
    bytes[0] = static_cast<char>(size % 251);
    auto staged = db().put_blob_chunked(
        "attachment", std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    EXPECT_TRUE(staged.has_value());
    // The lambda returns a value, so the ASSERT macros, which return nothing, cannot be used in
    // it. The failed expectation above marks the test and 0 stands for no blob; its type must
    // match the id returned below.
    if (!staged) return std::int64_t{0};
    auto claimed = db().write([&](store::WriteTx& tx) {
      return store::blob::claim_staged(tx, staged->id, staged->sha256);
    });
    EXPECT_TRUE(claimed.has_value());
    return staged->id;
  };
  // Each half is 12.5 MiB, so two make exactly 26'214'400 bytes, or 25 MiB, and the third blob
  // adds the one byte that goes over.
  const auto half = put(13'107'200);
  const auto rest = put(13'107'200);
  const auto one = put(1);
  auto row = new_row();
  row.to = {{std::nullopt, "ann@example.org"}};
  row.attachments = {
      {"a1", "a.bin", "application/octet-stream", 0, DangerClass::kSaveOnly, half, {}, {}},
      {"a2", "b.bin", "application/octet-stream", 0, DangerClass::kSaveOnly, rest, {}, {}}};
  // 25 MiB of attachments pass their own check; encoded with its line breaks the message is
  // then over the limit of the built message.
  EXPECT_THAT(render(row, std::nullopt),
              ApiErrorIs(ErrorCode::kValidationFailed, "message exceeds 25 MB"));
  // One half leaves room for the growth from encoding: at four bytes for three, 13'107'200 bytes
  // become about 17.5 million before line breaks. The parsed size below is the decoded one, equal
  // to what was stored.
  row.attachments.pop_back();
  auto fits = render(row, std::nullopt);
  ASSERT_TRUE(fits.has_value()) << fits.error().message;
  auto parsed = mail::mime::parse(fits->raw, {});
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->body.attachments.size(), 1u);
  EXPECT_EQ(parsed->body.attachments[0].filename, "a.bin");
  EXPECT_EQ(parsed->body.attachments[0].size, 13'107'200u);
  row.attachments.push_back(
      {"a2", "b.bin", "application/octet-stream", 0, DangerClass::kSaveOnly, rest, {}, {}});
  row.attachments.push_back(
      {"a3", "c.bin", "application/octet-stream", 0, DangerClass::kSaveOnly, one, {}, {}});
  // At 26'214'401 bytes the attachments break their own limit, and the built message would be too
  // large as well. The different error text shows that the sum of the attachments is checked
  // first.
  EXPECT_THAT(render(row, std::nullopt),
              ApiErrorIs(ErrorCode::kValidationFailed, "attachments exceed 25 MB"));
}

}  // namespace
}  // namespace orvel::compose
