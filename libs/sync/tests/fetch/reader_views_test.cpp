// The reader's lazy body view: UTF-16 ranges of quotes and links, parts of forwarded messages,
// and message_body end to end over the fake Google server (fetch on open, offline, outdated
// bodies), the view's JSON form and the background prefetch; and the message content
// operations over it through the kernel's dispatcher.
#include "fetch/reader_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ops_content.h"
#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/image_host.h"
#include "orvel/sync/ops.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/stored_json.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::sync::testing {
namespace {

using kernel::provider::MessageFormat;
using lazy::TextLink;
using lazy::TextSpan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Optional;

// The accented letter takes two bytes and one UTF-16 unit, the emoji four bytes and two units. So
// bytes 2, 6 and 7 become units 1, 3 and 4. Bytes 1 and 3 lie inside a character and 8 lies past
// the end, and these give no offset instead of a rounded one.
TEST(ReaderOffsets, ByteOffsetsBecomeUtf16OffsetsOnlyAtCharacterBoundaries) {
  const std::string text =
      "\xc3\xa9\xf0\x9f\x98\x80"
      "a";  // é, 😀, a
  const std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> cases = {
      {0, 0}, {2, 1}, {6, 3}, {7, 4}, {1, std::nullopt}, {3, std::nullopt}, {8, std::nullopt}};
  for (const auto& [byte, expected] : cases) {
    EXPECT_EQ(lazy::utf16_offset(text, byte), expected) << byte;
  }
}

// The stored spans count bytes and the result counts UTF-16 units. The quote at bytes 9 to 29
// becomes 8 to 28, since the leading é is one unit shorter. The other three are dropped one by
// one: not of the quoted kind, starting inside é, and empty.
TEST(ReaderQuotes, OnlyWellPlacedQuotedSpansAreKept) {
  const std::string text = "\xc3\xa9 reply\n> quoted line\n> more";  // starts with é
  const std::string spans = R"([{"span":{"start":9,"end":29},"kind":"quoted"},)"
                            R"({"span":{"start":0,"end":8},"kind":"inline"},)"
                            R"({"span":{"start":1,"end":8},"kind":"quoted"},)"
                            R"({"span":{"start":5,"end":5},"kind":"quoted"}])";
  EXPECT_THAT(lazy::text_quotes(text, spans), Optional(ElementsAre(TextSpan{8, 28})));
  EXPECT_THAT(lazy::text_quotes(text, spans + "  \n"), Optional(ElementsAre(TextSpan{8, 28})));
  // A misplaced span is dropped alone, but a list that cannot be read as JSON of the right shape
  // gives no value at all. The caller can thus tell unknown quotes from a text without quotes.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("nope"),
        std::optional<std::string>("[] x"), std::optional<std::string>(R"([{"span":1}])"),
        // White space after the list is JSON's own: no wider Unicode space, no form feed.
        std::optional<std::string>(spans + "\u00a0"), std::optional<std::string>(spans + "\f")}) {
    EXPECT_EQ(lazy::text_quotes(text, bad), std::nullopt) << bad.value_or("(none)");
  }
}

// Numbers the hosts from 0 in the order given, which is the order the text is expected to name
// them in. The display address stays empty, as the match checked here needs only the host.
std::vector<lazy::LinkInfo> stored_links(std::initializer_list<const char*> hosts) {
  std::vector<lazy::LinkInfo> out;
  std::uint32_t idx = 0;
  for (const char* host : hosts) out.push_back({.idx = idx++, .host = host, .display_url = {}});
  return out;
}

// The first address starts at unit 6, after é, a space, the word see and another space, and is 19
// units long, so it ends at 25. The second runs from 30 to 49. Hosts match without regard to case.
TEST(ReaderLinks, TextLinksNeedTheStoredLinksOneForOne) {
  const std::string text = "\xc3\xa9 see https://a.example/x and https://b.example/y";
  EXPECT_THAT(lazy::text_links(text, false, stored_links({"a.example", "B.Example"})),
              Optional(ElementsAre(TextLink{6, 25, 0}, TextLink{30, 49, 1})));
  // One missing or different host drops every range, not just its own. A range carries the index
  // of a stored link, so a shifted match would attach an address to the wrong entry.
  EXPECT_EQ(lazy::text_links(text, false, stored_links({"a.example"})), std::nullopt);
  EXPECT_EQ(lazy::text_links(text, false, stored_links({"a.example", "c.example"})), std::nullopt);
  // The same hosts that matched above give no ranges when the second argument is true.
  EXPECT_EQ(lazy::text_links(text, true, stored_links({"a.example", "b.example"})), std::nullopt);
  EXPECT_EQ(lazy::text_links(text, false, {}), std::nullopt);
}

// The part covers offsets 5 to 12. Quote 2 to 6 is clipped to 5 to 6 and becomes 0 to 1, 8 to 14
// becomes 3 to 7, and 0 to 4 lies outside and goes. Links are kept whole or not at all: 11 to 16
// crosses the end and is dropped, as half an address is no link.
TEST(ReaderParts, PartOfRangeClipsQuotesAndKeepsWholeLinks) {
  const std::string text = "0123456789abcdef";
  const std::optional<std::vector<TextSpan>> quotes =
      std::vector<TextSpan>{{2, 6}, {8, 14}, {0, 4}};
  const std::optional<std::vector<TextLink>> links =
      std::vector<TextLink>{{5, 7, 0}, {9, 11, 1}, {11, 16, 2}};
  const auto part = lazy::part_of_range(text, quotes, links, 5, 12);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->text, "56789ab");
  EXPECT_EQ(part->html, std::nullopt);
  EXPECT_THAT(part->text_quotes, Optional(ElementsAre(TextSpan{0, 1}, TextSpan{3, 7})));
  EXPECT_THAT(part->text_links, Optional(ElementsAre(TextLink{0, 2, 0}, TextLink{4, 6, 1})));
  // Unknown ranges stay unknown in the part; they do not turn into an empty list.
  EXPECT_EQ(lazy::part_of_range(text, std::nullopt, std::nullopt, 5, 12)->text_quotes,
            std::nullopt);
  // An empty range gives no part, not a part with empty text.
  EXPECT_EQ(lazy::part_of_range(text, quotes, links, 7, 7), std::nullopt);
  EXPECT_EQ(lazy::part_of_range("\xc3\xa9x", quotes, links, 1, 3), std::nullopt);
}

TEST(ReaderForward, PlainTextForwardIsSplitWithItsHeaderAndQuotes) {
  const std::string text =
      "Have a look.\n\n---------- Forwarded message ---------\nFrom: Bob Stone <bob@example.com>\n"
      "Date: Mon, 1 Jan 2024\nSubject: Numbers\nTo: Ann <ann@example.com>\n\n"
      "The numbers are in.\n\nOn Sun, 2 Mar 2025 at 08:00, Carol <carol@example.com> wrote:\n"
      "> are they?\n";
  // No quote ranges are passed in, yet the forwarded message must come back with some: they are
  // found in its own text, where Carol's earlier message is quoted.
  const auto view = lazy::forward_view(std::nullopt, text, std::nullopt, std::nullopt, true,
                                       {.name = "Ann", .address = "ann@example.com"});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->message.from_address, "bob@example.com");
  EXPECT_EQ(view->message.subject, "Numbers");
  EXPECT_THAT(view->message.body.text.value_or(""), HasSubstr("The numbers are in."));
  ASSERT_TRUE(view->message.body.text_quotes.has_value());
  EXPECT_FALSE(view->message.body.text_quotes->empty());
  EXPECT_THAT(view->note.text.value_or(""), HasSubstr("Have a look."));
  EXPECT_FALSE(view->note_is_signature);
  // Without a forward header there is no forward view, and the message is shown as it stands. The
  // same holds below for a message with neither HTML nor text.
  EXPECT_EQ(lazy::forward_view(std::nullopt, std::string("No forward here."), std::nullopt,
                               std::nullopt, false, {}),
            std::nullopt);
  EXPECT_EQ(lazy::forward_view(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, {}),
            std::nullopt);
}

// The message's own ranges, counted in UTF-16 units of the whole text, land in the
// forwarded part shifted by the part's start in the same units: a two-byte and a four-byte
// character in the note must not move them.
TEST(ReaderForward, PlainTextForwardShiftsTheMessagesRangesInUtf16Units) {
  const std::string text =
      "Schau mal, J\u00FCrgen \U0001F600.\n\n---------- Forwarded message ---------\n"
      "From: Bob Stone <bob@example.com>\nDate: Mon, 1 Jan 2024\nSubject: Zahlen\n"
      "To: Ann <ann@example.com>\n\nDie Zahlen: https://a.example/x\n\n"
      "On Sun, 2 Mar 2025 at 08:00, Carol <carol@example.com> wrote:\n> stimmt das?\n";
  // Positions are found in bytes and then converted. By this point ü has cost one byte more than
  // its units and the emoji two more, so the byte offsets run three ahead of the UTF-16 ones. Code
  // that mixed the two would be off by three.
  const std::size_t link_at = text.find("https://");
  const auto link_start = lazy::utf16_offset(text, link_at);
  // 19 is the length of the address in the text, which is plain ASCII, so bytes and units agree
  // within it.
  const auto link_end = lazy::utf16_offset(text, link_at + 19);
  ASSERT_TRUE(link_start && link_end);
  const std::optional<std::vector<TextLink>> links =
      std::vector<TextLink>{{*link_start, *link_end, 0}};
  const std::size_t quote_at = text.find("> stimmt");
  const auto quote_start = lazy::utf16_offset(text, quote_at);
  const auto quote_end = lazy::utf16_offset(text, text.size());
  ASSERT_TRUE(quote_start && quote_end);
  const std::optional<std::vector<TextSpan>> quotes =
      std::vector<TextSpan>{{*quote_start, *quote_end}};
  const auto view = lazy::forward_view(std::nullopt, text, quotes, links, true, {});
  ASSERT_TRUE(view.has_value());
  const auto& body = view->message.body;
  ASSERT_TRUE(body.text.has_value());
  // The forwarded part has only ASCII characters, so a byte position found in it is also its
  // UTF-16 offset and can be compared directly.
  const auto at = [&](std::string_view needle) {
    return static_cast<std::uint32_t>(body.text->find(needle));
  };
  EXPECT_THAT(body.text_links, Optional(ElementsAre(TextLink{at("https"), at("https") + 19, 0})));
  EXPECT_THAT(body.text_quotes,
              Optional(ElementsAre(
                  TextSpan{at("> stimmt"), static_cast<std::uint32_t>(body.text->size())})));
  // The links of the whole text are known and none lies in the note, so the note has an empty list
  // and not a missing one.
  EXPECT_THAT(view->note.text_links, Optional(ElementsAre()));
}

// The style block stands once, at the very start of the HTML, while the split cuts further down.
// Without a copy in front of the forwarded part its rules would no longer apply there.
TEST(ReaderForward, HtmlForwardKeepsTheStyleBlockInFrontOfItsParts) {
  const std::string html =
      "<style data-orvel-media=\"1\">.a{color:red}</style>"
      "<div>Over to you.</div><div>---------- Forwarded message ---------<br>"
      "From: Bob Stone &lt;bob@example.com&gt;<br>Date: Mon, 1 Jan 2024<br>Subject: Numbers<br>"
      "To: Ann &lt;ann@example.com&gt;<br><br><div>The numbers are in.</div></div>";
  const auto view = lazy::forward_view(html, std::nullopt, std::nullopt, std::nullopt, true,
                                       {.name = "Ann", .address = "ann@example.com"});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->message.from_address, "bob@example.com");
  EXPECT_EQ(view->message.subject, "Numbers");
  ASSERT_TRUE(view->message.body.html.has_value());
  EXPECT_TRUE(
      view->message.body.html->starts_with("<style data-orvel-media=\"1\">.a{color:red}</style>"));
  EXPECT_THAT(*view->message.body.html, HasSubstr("The numbers are in."));
  // Only HTML was given, so no text version is made up for the part.
  EXPECT_EQ(view->message.body.text, std::nullopt);
  ASSERT_TRUE(view->note.html.has_value());
  EXPECT_THAT(*view->note.html, HasSubstr("Over to you."));
  EXPECT_FALSE(view->note_is_signature);
}

// The note above an HTML forward: its signature flag, the style block put back in front of it,
// and no note at all above a forward that starts at once.
TEST(ReaderForward, HtmlForwardNotes) {
  const std::string header =
      "<div>---------- Forwarded message ---------<br>"
      "From: Bob Stone &lt;bob@example.com&gt;<br>Date: Mon, 1 Jan 2024<br>Subject: Numbers<br>"
      "To: Ann &lt;ann@example.com&gt;<br><br><div>The numbers are in.</div></div>";
  const std::string style = "<style data-orvel-media=\"1\">.a{color:red}</style>";
  // The signature case repeats the sender's name and address as passed to forward_view below. The
  // last case uses an ideographic and a no-break space: both count as blank, so there is no note,
  // not even one holding the style block alone.
  const struct {
    const char* name;
    std::string note;
    bool signature;
    std::optional<std::string> note_html;  // as the view gives it
  } cases[] = {
      {"signature only", "<div>-- <br>Ann Lee<br>ann@example.com</div>", true,
       style + "<div>-- <br>Ann Lee<br>ann@example.com</div>"},
      {"a line of its own", "<div>Over to you.</div>", false, style + "<div>Over to you.</div>"},
      {"white space only", "\u3000\u00a0", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view =
        lazy::forward_view(style + c.note + header, std::nullopt, std::nullopt, std::nullopt, true,
                           {.name = "Ann Lee", .address = "ann@example.com"});
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->note_is_signature, c.signature);
    // The view is also written as JSON, because the flag's key must be left out when false instead
    // of being written as false.
    lazy::MessageBodyView shown;
    shown.forward = view;
    const std::string json = lazy::to_json_text(shown);
    EXPECT_EQ(json.find("noteIsSignature") != std::string::npos, c.signature) << json;
    EXPECT_EQ(view->note.html, c.note_html);
    EXPECT_EQ(view->note.text, std::nullopt);
  }
}

// The forwarded HTML gets its own quoted history marked, never a signature, and HTML that is
// marked already is left as it is.
TEST(ReaderForward, HtmlForwardMarksOnlyTheForwardedQuotes) {
  // The second div is left open on purpose: each case adds its body inside the forward and the
  // closing tag follows when the parts are joined.
  const std::string header =
      "<div>Over to you.</div><div>---------- Forwarded message ---------<br>"
      "From: Bob Stone &lt;bob@example.com&gt;<br>Date: Mon, 1 Jan 2024<br>Subject: Numbers<br>"
      "To: Ann &lt;ann@example.com&gt;<br><br>";
  // The first case must gain a quote mark and the second must gain no mark at all. The third
  // arrives with its mark, and its fragment must come back unchanged, so a second pass adds
  // nothing.
  const struct {
    const char* name;
    std::string body;
    bool quote;
    bool signature;
    const char* kept;  // found unchanged in the forwarded HTML, when set
  } cases[] = {
      {"quoted history",
       "<div>The numbers are in.</div><div class=\"gmail_quote\">On Sun, 2 Mar 2025 Carol "
       "&lt;carol@example.com&gt; wrote:<blockquote class=\"gmail_quote\">are they?"
       "</blockquote></div>",
       true, false, nullptr},
      {"signature", "<div>The numbers are in.</div><div>-- <br>Bob Stone<br>Acme</div>", false,
       false, nullptr},
      {"marked already",
       "<div>The numbers are in.</div><div data-quote=\"1\"><blockquote class=\"gmail_quote\">"
       "x</blockquote></div>",
       true, false, "<div data-quote=\"1\"><blockquote class=\"gmail_quote\">x</blockquote>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto view = lazy::forward_view(header + c.body + "</div>", std::nullopt, std::nullopt,
                                         std::nullopt, true, {});
    ASSERT_TRUE(view.has_value());
    ASSERT_TRUE(view->message.body.html.has_value());
    const std::string& html = *view->message.body.html;
    // The attribute name is searched for in the finished HTML, so a mark anywhere in the forwarded
    // part counts.
    EXPECT_EQ(html.find("data-quote") != std::string::npos, c.quote) << html;
    EXPECT_EQ(html.find("data-signature") != std::string::npos, c.signature) << html;
    if (c.kept != nullptr) {
      EXPECT_THAT(html, HasSubstr(c.kept));
    }
  }
}

// The whole text is compared, which fixes the order of the keys as well as their values. Missing
// html, text and lang are written as null, while absent ranges and an absent forward get no key.
TEST(ReaderJson, TheUnavailableViewIsWrittenInTheReadersKeyOrder) {
  lazy::MessageBodyView view;
  view.message_id = MessageId(7);
  view.unavailable = true;
  EXPECT_EQ(lazy::to_json_text(view),
            R"({"messageId":7,"html":null,"text":null,"profile":{"explicitBg":false,)"
            R"("hasDarkCss":false,"simple":true,"remoteImages":0,"trackersRemoved":0},)"
            R"("links":[],"hiddenTextRemoved":false,"imagesAllowed":false,"sanitizerVersion":0,)"
            R"("lang":null,"unavailable":true})");
}

// The forward, its parts and the ranges are written in the reader's key order; the optional
// lists and the signature flag only when present.
TEST(ReaderJson, TheForwardViewIsWrittenInTheReadersKeyOrder) {
  lazy::MessageBodyView view;
  view.message_id = MessageId(9);
  view.text = "t";
  view.text_quotes = std::vector<TextSpan>{{1, 2}};
  view.text_links = std::vector<TextLink>{{3, 4, 5}};
  lazy::ForwardView forward;
  // An empty list of quotes is present and is written as [], whereas the unset links of the same
  // note are left out. The reader can tell none found from not known.
  forward.note = {.html = std::nullopt, .text = "n", .text_quotes = std::vector<TextSpan>{}};
  forward.message.from_address = "b@example.com";
  forward.message.subject = "S";
  forward.message.attachment_names = {"a.pdf"};
  // In a part, html and text keep their keys even when null; only the range lists disappear.
  forward.message.body = {.html = "<p>x</p>",
                          .text = std::nullopt,
                          .text_quotes = std::nullopt,
                          .text_links = std::vector<TextLink>{{0, 1, 2}}};
  forward.note_is_signature = true;
  view.forward = forward;
  EXPECT_EQ(lazy::to_json_text(view),
            R"({"messageId":9,"html":null,"text":"t","profile":{"explicitBg":false,)"
            R"("hasDarkCss":false,"simple":true,"remoteImages":0,"trackersRemoved":0},)"
            R"("links":[],"hiddenTextRemoved":false,"imagesAllowed":false,"sanitizerVersion":0,)"
            R"("lang":null,"unavailable":false,"textQuotes":[{"start":1,"end":2}],)"
            R"("textLinks":[{"start":3,"end":4,"idx":5}],"forward":{)"
            R"("note":{"html":null,"text":"n","textQuotes":[]},)"
            R"("message":{"fromName":null,"fromAddress":"b@example.com","date":null,)"
            R"("subject":"S","to":null,"cc":null,"attachmentNames":["a.pdf"],)"
            R"("body":{"html":"<p>x</p>","text":null,"textLinks":[{"start":0,"end":1,"idx":2}]}},)"
            R"("noteIsSignature":true}})");
}

// Each text goes to both readers, and both must fall back to their defaults without an error. The
// numbers are chosen around an unsigned 32-bit field: -1 is below it, 4294967296 is one past its
// largest value and 1.5 is no integer. A profile with some keys missing is refused whole, so
// simple stays true even where the text says false.
TEST(ReaderJson, UnreadableStoredJsonGivesDefaults) {
  for (const std::optional<std::string>& json :
       {std::optional<std::string>(), std::optional<std::string>("null"),
        std::optional<std::string>("{"), std::optional<std::string>(R"({"simple":false})"),
        std::optional<std::string>(R"([{"idx":4294967296,"host":"a","displayUrl":"a",)"
                                   R"("mismatch":false,"suspicious":false}])"),
        std::optional<std::string>(R"([{"idx":-1,"host":"a","displayUrl":"a",)"
                                   R"("mismatch":false,"suspicious":false}])"),
        std::optional<std::string>(R"({"explicitBg":true,"hasDarkCss":false,"simple":false,)"
                                   R"("remoteImages":-1,"trackersRemoved":0})"),
        std::optional<std::string>(R"({"explicitBg":true,"hasDarkCss":false,"simple":false,)"
                                   R"("remoteImages":1,"trackersRemoved":4294967296})"),
        std::optional<std::string>(R"({"explicitBg":true,"hasDarkCss":false,"simple":false,)"
                                   R"("remoteImages":1.5,"trackersRemoved":0})")}) {
    EXPECT_EQ(lazy::profile_of(json), lazy::HtmlProfile{});
    EXPECT_TRUE(lazy::links_of(json).empty());
  }
  // Nor do texts a document parser would take but that are no JSON texts.
  const std::string profile = R"({"explicitBg":true,"hasDarkCss":true,"simple":false,)"
                              R"("remoteImages":2,"trackersRemoved":3})";
  const std::string links = R"([{"idx":1,"host":"a","displayUrl":"a",)"
                            R"("mismatch":false,"suspicious":false}])";
  // First shows that the unaltered texts do read as something else than the defaults. Otherwise
  // the loops below would pass without proving anything.
  ASSERT_NE(lazy::profile_of(profile), lazy::HtmlProfile{});
  ASSERT_EQ(lazy::links_of(links).size(), 1U);
  for (const auto& d : ::orvel::testing::not_json_copies(profile)) {
    EXPECT_EQ(lazy::profile_of(d.text), lazy::HtmlProfile{}) << d.what;
  }
  for (const auto& d : ::orvel::testing::not_json_copies(links)) {
    EXPECT_TRUE(lazy::links_of(d.text).empty()) << d.what;
  }
}

// Runs message_body and the prefetch over the engine of the base fixture, with stored bodies that
// tests can make look old through set_versions.
class ReaderViewTest : public BodyEngineTest {
 protected:
  // The message must have a row already, as its id is looked up first and dereferenced. With no
  // scope given, no account is ruled out.
  Result<lazy::BodyAnswer> open(const std::string& remote_id, bool render_again = false,
                                const engine::AccountScope& scope = std::nullopt) {
    const MessageId id = message(remote_id)->id;
    return run(lazy::message_body(*engine_, id, scope, render_again));
  }

  // Rewrites the stored body as an older render would have left it. The body must exist, so the
  // message has to be synchronised raw before. Leaving out the profile clears the stored one, and
  // the HTML and text are left as they are.
  void set_versions(const std::string& remote_id, std::uint32_t sanitizer,
                    std::optional<std::string> profile_json = std::nullopt) {
    const MessageId id = message(remote_id)->id;
    ASSERT_TRUE(access()
                    .write([&](SyncTx& tx) -> Result<void> {
                      ORVEL_TRY(auto body, tx.body(id));
                      body->sanitizer_version = sanitizer;
                      body->html_profile_json = profile_json;
                      return tx.put_body(id, *body);
                    })
                    .has_value());
  }
};

TEST_F(ReaderViewTest, OpeningAHeadersOnlyMessageFetchesItsRawBodyOnTheInteractiveLane) {
  add_raw("v1", letter_raw("Hello", "Plain words", "<p>Rich <b>words</b></p>"));
  sync_in({"v1"}, MessageFormat::kMetadata);
  // Only the headers are stored, so this call has to fetch, store and render before it can answer.
  const auto answer = open("v1");
  ASSERT_TRUE(answer.has_value()) << to_text(answer.error());
  EXPECT_FALSE(answer->stale);
  EXPECT_FALSE(answer->view.unavailable);
  EXPECT_THAT(answer->view.html.value_or(""), HasSubstr("words"));
  EXPECT_EQ(answer->view.text, "Plain words");
  // 14 is the version a fresh render writes. Other tests here compare with the same number, so a
  // new sanitizer version means changing them together.
  EXPECT_EQ(answer->view.sanitizer_version, 14u);
  EXPECT_EQ(message("v1")->body_state, BodyState::kRaw);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kInteractive);
  // The second open is served from the store.
  const auto requests = google_.requests().size();
  ASSERT_TRUE(open("v1").has_value());
  EXPECT_EQ(google_.requests().size(), requests);
}

TEST_F(ReaderViewTest, OfflineOpenGivesTheUnavailableViewWithoutError) {
  add_raw("v2", letter_raw("Hello", "Plain", std::nullopt));
  sync_in({"v2"}, MessageFormat::kMetadata);
  // The fault is set after the headers are stored and repeats often enough to outlast the retries
  // of one fetch.
  google_.fail("GET /gmail/v1/users/me/messages/v2", {.status = 503}, 100);
  const auto answer = open("v2");
  // Being offline is a normal answer for the reader: the call succeeds and the view itself says
  // that the body is unavailable.
  ASSERT_TRUE(answer.has_value()) << to_text(answer.error());
  EXPECT_TRUE(answer->view.unavailable);
  EXPECT_EQ(answer->view.html, std::nullopt);
  EXPECT_FALSE(answer->stale);
}

TEST_F(ReaderViewTest, OutdatedBodiesAreRenderedAgainOnlyWhenVeryOldOrAsked) {
  add_raw("v3", letter_raw("Hello", "Text part", "<p>Html part</p>"));
  sync_in({"v3"}, MessageFormat::kRaw);
  // Version 2 is below the line of 3, so the old body is not shown at all; the answer is already
  // the new render and therefore not stale.
  set_versions("v3", 2, "null");
  auto answer = open("v3");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->stale);
  EXPECT_EQ(answer->view.sanitizer_version, 14u);

  // Version 5 is old but good enough to show. The stored body is served with its own version and
  // marked stale, and its unreadable profile becomes the default one instead of an error.
  set_versions("v3", 5, "garbage");
  answer = open("v3");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->stale);
  EXPECT_EQ(answer->view.sanitizer_version, 5u);
  EXPECT_EQ(answer->view.profile, lazy::HtmlProfile{});

  // The same stored body is rendered before the answer when the caller asks for it, which is why
  // stale turns false.
  answer = open("v3", true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->stale);
  EXPECT_EQ(answer->view.sanitizer_version, 14u);
}

// Only a body with HTML stored below version 3 is rendered again unasked; version 3 itself and a
// plain-text body below it are served as stored.
TEST_F(ReaderViewTest, TheRenderAgainLineIsVersionThreeOfABodyWithHtml) {
  // w1 and w2 differ only in the version and set the line between 2 and 3. w1 and w3 differ only
  // in the HTML: a plain-text body of version 2 is still served as stored.
  const struct {
    const char* id;
    std::optional<std::string> html;
    std::uint32_t stored;
    bool stale;
  } cases[] = {
      {"w1", "<p>Html part</p>", 2, false},
      {"w2", "<p>Html part</p>", 3, true},
      {"w3", std::nullopt, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    add_raw(c.id, letter_raw("Hello", "Text part", c.html));
    sync_in({c.id}, MessageFormat::kRaw);
    set_versions(c.id, c.stored);
    const auto answer = open(c.id);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->stale, c.stale);
    // A stale answer must show the version that was stored, which proves that no render ran before
    // it.
    EXPECT_EQ(answer->view.sanitizer_version, c.stale ? c.stored : 14u);
  }
}

TEST_F(ReaderViewTest, MessagesOutsideTheScopeAreNotFound) {
  add_raw("v4", letter_raw("Hello", "Plain", std::nullopt));
  sync_in({"v4"}, MessageFormat::kRaw);
  // The message is stored under the first account and the scope names only the second. The answer
  // is not found and not a refusal, so it does not reveal that the message exists.
  const auto answer = open("v4", false, std::vector<AccountId>{AccountId(2)});
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().is<SyncError::NotFound>());
}

TEST_F(ReaderViewTest, PlainTextBodyGetsQuoteAndLinkRanges) {
  add_raw("v5", letter_raw("Re: Plan",
                           "Yes, see https://plan.example/a\n\nOn Mon, 3 Mar 2025 at 09:12, "
                           "Bob <bob@example.com> wrote:\n> Shall we?",
                           std::nullopt));
  sync_in({"v5"}, MessageFormat::kRaw);
  const auto answer = open("v5");
  ASSERT_TRUE(answer.has_value());
  // Two links are stored though the text has one https address. Ranges are given only if every
  // stored link is matched, so the list below must have two entries as well.
  ASSERT_EQ(answer->view.links.size(), 2u);
  ASSERT_TRUE(answer->view.text_links.has_value());
  ASSERT_EQ(answer->view.text_links->size(), 2u);
  // The address starts after nine characters, the words and spaces in front of it, and is 22 long:
  // 9 to 31.
  EXPECT_EQ(answer->view.text_links->front(), (TextLink{9, 31, 0}));
  ASSERT_TRUE(answer->view.text_quotes.has_value());
  EXPECT_FALSE(answer->view.text_quotes->empty());
  EXPECT_THAT(lazy::to_json_text(answer->view),
              HasSubstr(R"("textLinks":[{"start":9,"end":31,"idx":0},)"));
}

TEST_F(ReaderViewTest, PrefetchAsksOncePerRunOfOneAccount) {
  seed_account(2);
  for (const char* id : {"p1", "p2", "p3", "p4"}) add_raw(id, letter_raw(id, "Text", std::nullopt));
  // Only neighbours of the same account are grouped: p1 with p2, then p3, then p4. The last item
  // is not joined to the first group though its account is the same, which makes three calls.
  const std::vector<engine::PrefetchItem> items = {
      {kAccount, "p1"}, {kAccount, "p2"}, {AccountId(2), "p3"}, {kAccount, "p4"}};
  run(lazy::prefetch_task(engine_, items));
  EXPECT_EQ(hub_->mail_calls, 3);
  EXPECT_EQ(message("p1")->body_state, BodyState::kRaw);
  EXPECT_EQ(message("p4")->body_state, BodyState::kRaw);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kBackground);
}

TEST_F(ReaderViewTest, PrefetchAsksForAtMostSixMessagesACall) {
  // Seven items of one account make a group of six and a group of one, hence two calls.
  std::vector<engine::PrefetchItem> items;
  for (int i = 0; i < 7; ++i) {
    const std::string id = "q" + std::to_string(i);
    add_raw(id, letter_raw(id, "Text", std::nullopt));
    items.push_back({kAccount, id});
  }
  run(lazy::prefetch_task(engine_, items));
  EXPECT_EQ(hub_->mail_calls, 2);
  // q6 is the seventh message, so its body shows that the rest of the run was fetched and not cut
  // off at the limit.
  EXPECT_EQ(message("q6")->body_state, BodyState::kRaw);
}

TEST_F(ReaderViewTest, PrefetchThatCannotStoreABatchNamesItsAccountAndStops) {
  // Account 77 is not connected: the provider answers, the store refuses the batch.
  for (const char* id : {"s1", "s2"}) add_raw(id, letter_raw(id, "Text", std::nullopt));
  // The failing item comes first and belongs to another account, so the items form two groups and
  // the second shows whether the task went on.
  const std::vector<engine::PrefetchItem> items = {{AccountId(77), "s1"}, {kAccount, "s2"}};
  ::orvel::testing::LogCapture logs(log::Level::kInfo);
  run(lazy::prefetch_task(engine_, items));
  const auto record = logs.find("body prefetch: apply failed");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->field("account"), "77");
  EXPECT_TRUE(record->field("code").has_value());
  // One call for s1 and none for s2: the task ended at the batch it could not store.
  EXPECT_EQ(hub_->mail_calls, 1);
}

// A group the provider cannot be asked for ends the task: its size and the error's code are
// logged, and the groups after it are not fetched.
TEST_F(ReaderViewTest, PrefetchThatCannotFetchAGroupLogsItsSizeAndStops) {
  seed_account(2);
  for (const char* id : {"u1", "u2", "u3"}) add_raw(id, letter_raw(id, "Text", std::nullopt));
  // Two items of account 2 form the first group and must be counted together in the record; u3 is
  // the group behind it that must stay unfetched.
  hub_->unreachable.insert(2);
  const std::vector<engine::PrefetchItem> items = {
      {AccountId(2), "u1"}, {AccountId(2), "u2"}, {kAccount, "u3"}};
  ::orvel::testing::LogCapture logs(log::Level::kInfo);
  run(lazy::prefetch_task(engine_, items));
  const auto record = logs.find("body prefetch stopped");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->level, log::Level::kInfo);
  EXPECT_EQ(record->target, "orvel_sync::lazy");
  EXPECT_EQ(record->field("count"), "2");
  EXPECT_EQ(record->field("code"), "PROVIDER_UNAVAILABLE");
  // The hub refused account 2 before a mail call was counted, and the task never got to u3.
  EXPECT_EQ(hub_->mail_calls, 0);
  // A failed fetch and a failed store are logged under different messages, so only one of them may
  // appear.
  EXPECT_FALSE(logs.find("body prefetch: apply failed"));
}

// ---- the message content operations ------------------------------------------------------

TEST(ReaderRawText, TheSourceIsDecodedUpToItsLimitWithOneReplacementPerBadSequence) {
  // The euro sign takes three bytes in UTF-8, which the cases below cut at different places.
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string raw;
    std::string text;
    bool truncated;
  };
  const std::string at_limit(ops::kRawTextLimit, 'a');
  const std::string past_limit(5'000'000, 'b');
  // The limit falls after the first two bytes of the euro sign.
  const std::string split = std::string(ops::kRawTextLimit - 2, 'c') + euro + "tail";
  // Each stray continuation byte is an error of its own, so two give two replacements. E2 82 is a
  // valid beginning that breaks off, so both bytes share one. ED may not be followed by A0, so the
  // surrogate form falls apart into three single errors. Text of exactly the limit is not
  // truncated.
  const Case cases[] = {
      {"plain", "Subject: hi\r\n\r\nbody", "Subject: hi\r\n\r\nbody", false},
      {"well-formed multi-byte", "caf\xc3\xa9 " + euro, "caf\xc3\xa9 " + euro, false},
      {"stray continuation bytes",
       "a\x80\x80"
       "b",
       "a\xef\xbf\xbd\xef\xbf\xbd"
       "b",
       false},
      {"sequence cut short", "a\xe2\x82z", "a\xef\xbf\xbdz", false},
      {"surrogate form", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false},
      {"exactly the limit", at_limit, at_limit, false},
      {"past the limit", past_limit, past_limit.substr(0, ops::kRawTextLimit), true},
      {"limit inside a character", split, std::string(ops::kRawTextLimit - 2, 'c') + "\xef\xbf\xbd",
       true},
  };
  for (const auto& c : cases) {
    const auto out = ops::raw_output(MessageId(4), c.raw);
    EXPECT_EQ(out.message_id, MessageId(4)) << c.name;
    // The strings are compared inside EXPECT_TRUE so that a failure prints the case name and not
    // two texts as long as the limit.
    EXPECT_TRUE(out.text == c.text) << c.name;
    // The size is that of the whole source in bytes, also when the text was cut, so the reader can
    // say how much there is.
    EXPECT_EQ(out.size_bytes, c.raw.size()) << c.name;
    EXPECT_EQ(out.truncated, c.truncated) << c.name;
  }
}

// Grants made once per window, and messages whose sender's policy always shows images.
class ReaderImageHost final : public kernel::ImageHost {
 public:
  // The grants are a set, so granting the same message to the same window twice leaves one entry.
  void grant_once(std::string_view window, MessageId message) override {
    grants.emplace(std::string(window), message.value());
  }
  // The window is taken by value because a coroutine may run after the caller's string is gone. A
  // grant counts for its own window only, a policy entry for every window.
  asio::awaitable<bool> remote_allowed(std::string window, MessageId message) override {
    co_return grants.contains({window, message.value()}) || by_policy.contains(message.value());
  }
  std::set<std::pair<std::string, std::int64_t>> grants;
  std::set<std::int64_t> by_policy;
};

// Runs the operations as the application would, through a registry, a context and a dispatcher.
// These are built anew for each call, so what carries over from one call to the next lies in the
// store, the engine or the image host.
class ContentOpsTest : public ReaderViewTest {
 protected:
  using Json = nlohmann::json;

  // Several tests limit a caller to account 2, which has to exist for that.
  ContentOpsTest() { seed_account(2); }

  // A command from a window goes through call_keyed and everything else through call. The
  // operation must be registered, since its entry is looked up and dereferenced to see which kind
  // it is.
  kernel::OpResult call(const std::string& op, kernel::Caller caller, Json input) {
    kernel::Registry registry;
    ops::register_operations(registry);
    auto context = kernel::Ctx::builder().clock(clock_);
    context.provide<engine::SyncEngine>(engine_);
    // Leaving the host out of the context is how a test gets the case of a missing service.
    if (with_images_) context.provide<kernel::ImageHost>(images_);
    kernel::Dispatcher d(std::move(registry), context.build(), io_.get_executor());
    if (caller.kind == kernel::CallerKind::kUi &&
        d.registry().find(op)->spec.kind == kernel::OpKind::kCommand) {
      // The counter gives every command a key of its own, so two equal commands in one test do not
      // share a key.
      return ::orvel::testing::run(
          io_, d.call_keyed(op, std::move(caller), std::move(input), "k" + std::to_string(++key_)));
    }
    return ::orvel::testing::run(io_, d.call(op, std::move(caller), std::move(input)));
  }
  // The message must have been synchronised, as its row is dereferenced for the id.
  Json id_input(const std::string& remote_id) {
    return Json{{"messageId", message(remote_id)->id.value()}};
  }
  // Reads the version from the store and not from an answer, so a test can see what was saved
  // behind it. A failed read or a missing body gives 0, which matches no expected version.
  std::uint32_t stored_version(const std::string& remote_id) {
    const MessageId id = message(remote_id)->id;
    auto body = access().read([&](SyncTx& tx) { return tx.body(id); });
    return body && *body ? (*body)->sanitizer_version : 0;
  }
  static kernel::Caller main_window() { return kernel::Caller::ui("main"); }
  // The caller has the read scope only, and reaches just the accounts given.
  static kernel::Caller mcp_of(std::vector<AccountId> accounts) {
    return kernel::Caller::mcp(7, {kernel::Scope::kRead}, std::move(accounts));
  }

  asio::io_context io_;
  std::shared_ptr<ReaderImageHost> images_ = std::make_shared<ReaderImageHost>();
  // Looked at on every call, so a test can take the image host away and bring it back in the
  // middle.
  bool with_images_ = true;
  int key_ = 0;
};

TEST_F(ContentOpsTest, BodyIsFetchedOnOpenAndServedToEveryCallerWithinItsAccounts) {
  add_raw("c1", letter_raw("Hello", "Plain words", "<p>Rich <b>words</b></p>"));
  sync_in({"c1"}, MessageFormat::kMetadata);
  const auto body = call("message.body", main_window(), id_input("c1"));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ((*body)["messageId"], message("c1")->id.value());
  EXPECT_EQ((*body)["text"], "Plain words");
  EXPECT_THAT((*body)["html"].get<std::string>(), HasSubstr("words"));
  EXPECT_EQ((*body)["unavailable"], false);
  EXPECT_EQ((*body)["imagesAllowed"], false);
  EXPECT_EQ((*body)["sanitizerVersion"], 14);
  // These keys must be there even if their value is null or empty.
  for (const char* key : {"profile", "links", "hiddenTextRemoved", "lang"}) {
    EXPECT_TRUE(body->contains(key)) << key;
  }
  EXPECT_EQ(message("c1")->body_state, BodyState::kRaw);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kInteractive);

  // The image host decides for each caller; one without a window counts as the main one.
  images_->by_policy.insert(message("c1")->id.value());
  const kernel::Caller reaching[] = {mcp_of({kAccount}), kernel::Caller::workflow(3, {kAccount}),
                                     kernel::Caller::system()};
  for (const auto& caller : reaching) {
    const auto seen = call("message.body", caller, id_input("c1"));
    ASSERT_THAT(seen, IsOk()) << caller.encode();
    EXPECT_EQ((*seen)["text"], "Plain words") << caller.encode();
    EXPECT_EQ((*seen)["imagesAllowed"], true) << caller.encode();
  }
  // Another account's message is as missing as one that does not exist.
  const auto not_found = ApiError(ErrorCode::kNotFound, "not found");
  for (const char* op : {"message.body"}) {
    EXPECT_THAT(call(op, mcp_of({AccountId(2)}), id_input("c1")), ErrorIs(not_found));
    EXPECT_THAT(call(op, kernel::Caller::workflow(3, {AccountId(2)}), id_input("c1")),
                ErrorIs(not_found));
  }
  // A window limited to the other account, and a message deleted at the provider, are refused
  // alike by the three reading operations (the source is stored, so nothing is fetched).
  auto limited_window = main_window();
  // Starts as an ordinary main window and gets a list of accounts; without that list the window is
  // not limited.
  limited_window.accounts.emplace(std::vector{AccountId(2)});
  add_raw("gone1", letter_raw("Gone", "Text", std::nullopt));
  sync_in({"gone1"}, MessageFormat::kRaw);
  ASSERT_TRUE(access()
                  .write([&](SyncTx& tx) -> Result<void> {
                    // The row is read and marked deleted in one write transaction. The message
                    // stays in the store with its raw body, so the refusals below come from the
                    // mark and not from missing data.
                    ORVEL_TRY(auto row, tx.message(message("gone1")->id));
                    return ingest::tombstone(tx, *row, std::nullopt, 5);
                  })
                  .has_value());
  for (const char* op : {"message.body", "message.loadImages", "message.raw"}) {
    EXPECT_THAT(call(op, limited_window, id_input("c1")), ErrorIs(not_found)) << op;
    EXPECT_THAT(call(op, main_window(), id_input("gone1")), ErrorIs(not_found)) << op;
    EXPECT_THAT(call(op, main_window(), Json{{"messageId", 999}}), ErrorIs(not_found)) << op;
    // An id given as text is refused by the input check and is not converted to a number, so this
    // is a validation error and not a missing message.
    EXPECT_THAT(call(op, main_window(), Json{{"messageId", "1"}}),
                ErrorIs(ApiError(ErrorCode::kValidationFailed,
                                 "input does not match the operation schema")))
        << op;
  }
}

TEST_F(ContentOpsTest, RawIsRefusedRetryablyOfflineWhereTheBodyIsUnavailableThenFetchedOnce) {
  const std::string source = letter_raw("Source", "Text \xe2\x82\xac 5", std::nullopt);
  // How many requests one fetch makes before it gives up.
  add_raw("probe1", source);
  sync_in({"probe1"}, MessageFormat::kMetadata);
  // The 1000 faults are far more than one fetch uses, so the request count afterwards is the full
  // number of attempts before giving up.
  google_.fail("GET /gmail/v1/users/me/messages/probe1", {.status = 503}, 1000);
  ASSERT_THAT(call("message.raw", main_window(), id_input("probe1")), Not(IsOk()));
  const int attempts = google_.count("GET /gmail/v1/users/me/messages/probe1");
  ASSERT_GT(attempts, 0);

  add_raw("raw1", source);
  sync_in({"raw1"}, MessageFormat::kMetadata);
  // Exactly enough faults for two failing fetches. If one fetch makes 4 attempts, 8 faults are
  // set: message.raw uses up the first four and message.body the rest, so the third call succeeds
  // without the faults being cleared.
  google_.fail("GET /gmail/v1/users/me/messages/raw1", {.status = 503}, 2 * attempts);
  const auto offline = call("message.raw", main_window(), id_input("raw1"));
  ASSERT_FALSE(offline.has_value());
  // The two operations answer the same outage differently: the source has nothing to show and
  // fails with an error worth retrying, while the body below succeeds with an unavailable view.
  EXPECT_EQ(offline.error().code, ErrorCode::kOffline);
  EXPECT_EQ(offline.error().message, "raw message not cached and provider unreachable");
  EXPECT_TRUE(offline.error().retryable);
  const auto unavailable = call("message.body", main_window(), id_input("raw1"));
  ASSERT_THAT(unavailable, IsOk());
  EXPECT_EQ((*unavailable)["unavailable"], true);
  EXPECT_TRUE((*unavailable)["html"].is_null());
  EXPECT_TRUE((*unavailable)["text"].is_null());
  EXPECT_EQ((*unavailable)["links"], Json::array());

  const auto online = call("message.raw", main_window(), id_input("raw1"));
  ASSERT_THAT(online, IsOk());
  EXPECT_EQ((*online)["messageId"], message("raw1")->id.value());
  EXPECT_EQ((*online)["text"], source);
  // The size counts bytes, so the euro sign in the source counts as three.
  EXPECT_EQ((*online)["sizeBytes"], source.size());
  EXPECT_EQ((*online)["truncated"], false);
  // Stored now: asked again, it is read from the store.
  const auto requests = google_.requests().size();
  EXPECT_THAT(call("message.raw", main_window(), id_input("raw1")), IsOk());
  EXPECT_EQ(google_.requests().size(), requests);
}

TEST_F(ContentOpsTest, AnOutdatedBodyIsServedAtOnceAndRenderedAgainBehindLoadImagesRendersFirst) {
  add_raw("old1", letter_raw("Hello", "Text part", "<p>Html part</p>"));
  sync_in({"old1"}, MessageFormat::kRaw);
  // Version 5 is above the line for rendering at once, so the first answer may show it and the
  // work is left for afterwards.
  set_versions("old1", 5);
  const auto served = call("message.body", main_window(), id_input("old1"));
  ASSERT_THAT(served, IsOk());
  EXPECT_EQ((*served)["sanitizerVersion"], 5);
  // The re-render ran after the answer went out.
  EXPECT_EQ(stored_version("old1"), 14u);
  const auto next = call("message.body", main_window(), id_input("old1"));
  ASSERT_THAT(next, IsOk());
  EXPECT_EQ((*next)["sanitizerVersion"], 14);

  // The store holds version 14 by now, so the old version has to be set again before the second
  // operation is tried.
  set_versions("old1", 5);
  const auto loaded = call("message.loadImages", main_window(), id_input("old1"));
  ASSERT_THAT(loaded, IsOk());
  // Here the answer itself has the new version: unlike message.body, this operation waits for the
  // render.
  EXPECT_EQ((*loaded)["sanitizerVersion"], 14);
  EXPECT_EQ((*loaded)["imagesAllowed"], true);
}

TEST_F(ContentOpsTest, ImagesAreGrantedPerWindowAndOnlyLoadingThemNeedsTheImageHost) {
  add_raw("img1",
          letter_raw("Pictures", std::nullopt, "<p><img src=\"https://x.example/a.png\"></p>"));
  sync_in({"img1"}, MessageFormat::kRaw);
  const std::int64_t id = message("img1")->id.value();
  // A second window is used so that a grant for it can be told from one for the main window.
  const auto compose = kernel::Caller::ui("compose-1");
  const auto loaded = call("message.loadImages", compose, id_input("img1"));
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)["imagesAllowed"], true);
  // Matches the whole set, so loading made this one grant and no other.
  EXPECT_THAT(images_->grants, ElementsAre(std::pair{std::string("compose-1"), id}));
  EXPECT_EQ((*call("message.body", compose, id_input("img1")))["imagesAllowed"], true);
  EXPECT_EQ((*call("message.body", main_window(), id_input("img1")))["imagesAllowed"], false);

  with_images_ = false;
  // The grant for this window still exists, but without a host to ask, images count as not
  // allowed. Reading goes on; only the operation that must record a grant fails.
  const auto body = call("message.body", compose, id_input("img1"));
  ASSERT_THAT(body, IsOk());
  EXPECT_EQ((*body)["imagesAllowed"], false);
  EXPECT_THAT(call("message.loadImages", main_window(), id_input("img1")),
              ErrorIs(ApiError(ErrorCode::kInternal, "service not wired")));
  // Still the one grant from before: the failed command left none behind.
  EXPECT_EQ(images_->grants.size(), 1u);

  // An unavailable body is still granted.
  with_images_ = true;
  add_raw("img2", letter_raw("Later", "Text", std::nullopt));
  sync_in({"img2"}, MessageFormat::kMetadata);
  google_.fail("GET /gmail/v1/users/me/messages/img2", {.status = 503}, 1000);
  const auto unavailable = call("message.loadImages", main_window(), id_input("img2"));
  ASSERT_THAT(unavailable, IsOk());
  EXPECT_EQ((*unavailable)["unavailable"], true);
  // The user's consent is kept although there is nothing to show yet, so it is in place once the
  // body can be fetched.
  EXPECT_EQ((*unavailable)["imagesAllowed"], true);
  EXPECT_TRUE(images_->grants.contains({"main", message("img2")->id.value()}));
  // The body of an unavailable view does not ask the host: nothing there could be shown.
  const auto still_unavailable = call("message.body", main_window(), id_input("img2"));
  ASSERT_THAT(still_unavailable, IsOk());
  EXPECT_EQ((*still_unavailable)["unavailable"], true);
  // The grant for the main window was checked just above, so false here comes from the view being
  // unavailable.
  EXPECT_EQ((*still_unavailable)["imagesAllowed"], false);
}

TEST_F(ContentOpsTest, PrefetchAnswersAtOnceAndFetchesTheBodiesBehindOnTheBackgroundLane) {
  for (const char* id : {"pf1", "pf2", "pf3"}) add_raw(id, letter_raw(id, "Text", std::nullopt));
  sync_in({"pf1", "pf2", "pf3"}, MessageFormat::kMetadata);
  // 999 belongs to no message and stands between two valid ids. It must neither fail the request
  // nor keep pf2 from being fetched.
  const Json ids = Json::array({message("pf1")->id.value(), 999, message("pf2")->id.value()});
  const auto answer = call("message.prefetchBodies", main_window(), Json{{"messageIds", ids}});
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(*answer, Json::object());
  // The answer does not wait for the bodies, so the loop has to be driven on until both are
  // stored.
  EXPECT_TRUE(::orvel::testing::run_until(io_, [&] {
    return message("pf1")->body_state == BodyState::kRaw &&
           message("pf2")->body_state == BodyState::kRaw;
  }));
  // pf3 has headers only, like the others, but was not named: prefetching must not spread to it.
  EXPECT_EQ(message("pf3")->body_state, BodyState::kMetadata);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kBackground);

  // An empty list is a request too; a missing one is not.
  EXPECT_THAT(call("message.prefetchBodies", main_window(), Json{{"messageIds", Json::array()}}),
              IsOk());
  EXPECT_THAT(
      call("message.prefetchBodies", main_window(), Json::object()),
      ErrorIs(ApiError(ErrorCode::kValidationFailed, "input does not match the operation schema")));
}

}  // namespace
}  // namespace orvel::sync::testing
