// The reader's lazy body view: UTF-16 ranges of quotes and links, parts of forwarded messages,
// and message_body end to end over the fake Google server (fetch on open, offline, outdated
// bodies), the view's JSON form and the background prefetch.
#include "orvel/sync/reader_views.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "body_fixture.h"

namespace orvel::sync::testing {
namespace {

using kernel::provider::MessageFormat;
using lazy::TextLink;
using lazy::TextSpan;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Optional;

// An offset converts only when it stands on a character boundary. Any other offset gives nullopt
// instead of a rounded position, so a range that would cut a character in two can be refused.
TEST(ReaderOffsets, ByteOffsetsBecomeUtf16OffsetsOnlyAtCharacterBoundaries) {
  const std::string text =
      "\xc3\xa9\xf0\x9f\x98\x80"
      "a";  // é, 😀, a
  // é takes two bytes but one UTF-16 unit, and the emoji four bytes and two units (a surrogate
  // pair), so byte 6 is unit 1 + 2 = 3. Byte 7 is the end of the text and still converts, to 4.
  // Bytes 1 and 3 fall inside a character and byte 8 lies past the end.
  const std::vector<std::pair<std::size_t, std::optional<std::uint32_t>>> cases = {
      {0, 0}, {2, 1}, {6, 3}, {7, 4}, {1, std::nullopt}, {3, std::nullopt}, {8, std::nullopt}};
  for (const auto& [byte, expected] : cases) {
    EXPECT_EQ(lazy::utf16_offset(text, byte), expected) << byte;
  }
}

TEST(ReaderQuotes, OnlyWellPlacedQuotedSpansAreKept) {
  // Since é is two bytes but one unit, every offset after it drops by one: the first quoted line
  // starts at byte 9, unit 8, and the text ends at byte 29, unit 28.
  const std::string text = "\xc3\xa9 reply\n> quoted line\n> more";  // starts with é
  // Only the first entry qualifies. The second has another kind, the third starts at byte 1 in the
  // middle of é, and the fourth is empty because its start equals its end. Each is dropped by
  // itself, without spoiling the list.
  const std::string spans = R"([{"span":{"start":9,"end":29},"kind":"quoted"},)"
                            R"({"span":{"start":0,"end":8},"kind":"inline"},)"
                            R"({"span":{"start":1,"end":8},"kind":"quoted"},)"
                            R"({"span":{"start":5,"end":5},"kind":"quoted"}])";
  EXPECT_THAT(lazy::text_quotes(text, spans), Optional(ElementsAre(TextSpan{8, 28})));
  // White space after the JSON array is accepted; the stray x after the array in the cases below
  // is not.
  EXPECT_THAT(lazy::text_quotes(text, spans + "  \n"), Optional(ElementsAre(TextSpan{8, 28})));
  // Spans that are absent, unparsable or of the wrong shape give nullopt for the whole result,
  // whereas a badly placed span above cost only itself.
  for (const std::optional<std::string>& bad :
       {std::optional<std::string>(), std::optional<std::string>("nope"),
        std::optional<std::string>("[] x"), std::optional<std::string>(R"([{"span":1}])")}) {
    EXPECT_EQ(lazy::text_quotes(text, bad), std::nullopt) << bad.value_or("(none)");
  }
}

// Numbers the links from 0 in the order given, which has to be the order in which they stand in
// the text. display_url stays empty, so the matches below cannot rest on it.
std::vector<lazy::LinkInfo> stored_links(std::initializer_list<const char*> hosts) {
  std::vector<lazy::LinkInfo> out;
  std::uint32_t idx = 0;
  for (const char* host : hosts) out.push_back({.idx = idx++, .host = host, .display_url = {}});
  return out;
}

TEST(ReaderLinks, TextLinksNeedTheStoredLinksOneForOne) {
  // With é as one unit, the first link starts at unit 6 and its 19 characters end at 25; the
  // second runs from 30 to 49.
  const std::string text = "\xc3\xa9 see https://a.example/x and https://b.example/y";
  // B.Example matches the lower-case host in the text, so hosts compare without regard to case.
  // The third number of a range is the idx of its stored link.
  EXPECT_THAT(lazy::text_links(text, false, stored_links({"a.example", "B.Example"})),
              Optional(ElementsAre(TextLink{6, 25, 0}, TextLink{30, 49, 1})));
  // One mismatch withdraws all ranges, not just that of the link concerned: first a stored link is
  // missing, then the second host differs. Otherwise an idx could lead to the wrong stored link.
  EXPECT_EQ(lazy::text_links(text, false, stored_links({"a.example"})), std::nullopt);
  EXPECT_EQ(lazy::text_links(text, false, stored_links({"a.example", "c.example"})), std::nullopt);
  // Both hosts match here, so the true flag alone withholds the ranges.
  EXPECT_EQ(lazy::text_links(text, true, stored_links({"a.example", "b.example"})), std::nullopt);
  EXPECT_EQ(lazy::text_links(text, false, {}), std::nullopt);
}

TEST(ReaderParts, PartOfRangeClipsQuotesAndKeepsWholeLinks) {
  const std::string text = "0123456789abcdef";
  // Cut to the range 5 to 12 and moved back by 5, the quote 2-6 keeps only 5-6 and becomes 0-1,
  // and 8-14 becomes 3-7. The quote 0-4 ends before the range and disappears.
  const std::optional<std::vector<TextSpan>> quotes =
      std::vector<TextSpan>{{2, 6}, {8, 14}, {0, 4}};
  // A link is kept whole or not at all, since half a link has no use as a target: 5-7 becomes 0-2
  // and 9-11 becomes 4-6, while 11-16 crosses the end at 12 and is dropped. The kept links retain
  // their idx.
  const std::optional<std::vector<TextLink>> links =
      std::vector<TextLink>{{5, 7, 0}, {9, 11, 1}, {11, 16, 2}};
  const auto part = lazy::part_of_range(text, quotes, links, 5, 12);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->text, "56789ab");
  EXPECT_EQ(part->html, std::nullopt);
  EXPECT_THAT(part->text_quotes, Optional(ElementsAre(TextSpan{0, 1}, TextSpan{3, 7})));
  EXPECT_THAT(part->text_links, Optional(ElementsAre(TextLink{0, 2, 0}, TextLink{4, 6, 1})));
  // Unknown quotes stay nullopt in the part instead of turning into an empty list.
  EXPECT_EQ(lazy::part_of_range(text, std::nullopt, std::nullopt, 5, 12)->text_quotes,
            std::nullopt);
  // An empty range gives no part, and neither does one that starts at byte 1, in the middle of é.
  EXPECT_EQ(lazy::part_of_range(text, quotes, links, 7, 7), std::nullopt);
  EXPECT_EQ(lazy::part_of_range("\xc3\xa9x", quotes, links, 1, 3), std::nullopt);
}

TEST(ReaderForward, PlainTextForwardIsSplitWithItsHeaderAndQuotes) {
  const std::string text =
      "Have a look.\n\n---------- Forwarded message ---------\nFrom: Bob Stone <bob@example.com>\n"
      "Date: Mon, 1 Jan 2024\nSubject: Numbers\nTo: Ann <ann@example.com>\n\n"
      "The numbers are in.\n\nOn Sun, 2 Mar 2025 at 08:00, Carol <carol@example.com> wrote:\n"
      "> are they?\n";
  // The text is the only body passed in, so the header fields, the note and the quote ranges of
  // the result all have to be found in it.
  const auto view = lazy::forward_view(std::nullopt, text, std::nullopt, std::nullopt, true,
                                       {.name = "Ann", .address = "ann@example.com"});
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->message.from_address, "bob@example.com");
  EXPECT_EQ(view->message.subject, "Numbers");
  EXPECT_THAT(view->message.body.text.value_or(""), HasSubstr("The numbers are in."));
  // The forwarded message has history of its own, the line that Carol's attribution introduces,
  // and its ranges belong to the message part rather than to the whole text.
  ASSERT_TRUE(view->message.body.text_quotes.has_value());
  EXPECT_FALSE(view->message.body.text_quotes->empty());
  EXPECT_THAT(view->note.text.value_or(""), HasSubstr("Have a look."));
  EXPECT_FALSE(view->note_is_signature);
  // Without a forward marker, or without any body at all, there is no view, which tells an
  // ordinary message from a forward.
  EXPECT_EQ(lazy::forward_view(std::nullopt, std::string("No forward here."), std::nullopt,
                               std::nullopt, false, {}),
            std::nullopt);
  EXPECT_EQ(lazy::forward_view(std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, {}),
            std::nullopt);
}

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
  // The style block stands before the note, so a plain cut at the forward marker would leave it
  // out of the message part. It is put in front of that part too, which keeps the class rules
  // working when the part is shown alone.
  EXPECT_TRUE(
      view->message.body.html->starts_with("<style data-orvel-media=\"1\">.a{color:red}</style>"));
  EXPECT_THAT(*view->message.body.html, HasSubstr("The numbers are in."));
  // Only HTML went in, and no text version is made up from it.
  EXPECT_EQ(view->message.body.text, std::nullopt);
  ASSERT_TRUE(view->note.html.has_value());
  EXPECT_THAT(*view->note.html, HasSubstr("Over to you."));
  EXPECT_FALSE(view->note_is_signature);
}

TEST(ReaderJson, TheUnavailableViewIsWrittenInTheReadersKeyOrder) {
  lazy::MessageBodyView view;
  view.message_id = MessageId(7);
  view.unavailable = true;
  // The comparison is of the exact string, so a renamed, moved or added key fails here. Missing
  // html, text and lang are written as null, while textLinks, which a view with link ranges does
  // write, has no key at all.
  EXPECT_EQ(lazy::to_json_text(view),
            R"({"messageId":7,"html":null,"text":null,"profile":{"explicitBg":false,)"
            R"("hasDarkCss":false,"simple":true,"remoteImages":0,"trackersRemoved":0},)"
            R"("links":[],"hiddenTextRemoved":false,"imagesAllowed":false,"sanitizerVersion":0,)"
            R"("lang":null,"unavailable":true})");
}

TEST(ReaderJson, UnreadableStoredJsonGivesDefaults) {
  // The last case is valid JSON but lacks the other profile fields. It is refused as a whole: a
  // partial read would leave simple false, while the default is true.
  for (const std::optional<std::string>& json :
       {std::optional<std::string>(), std::optional<std::string>("null"),
        std::optional<std::string>("{"), std::optional<std::string>(R"({"simple":false})")}) {
    EXPECT_EQ(lazy::profile_of(json), lazy::HtmlProfile{});
    EXPECT_TRUE(lazy::links_of(json).empty());
  }
}

class ReaderViewTest : public BodyEngineTest {
 protected:
  // The message must already be synced, because its local id is looked up by remote id and
  // dereferenced unchecked. A scope of nullopt sets no limit on accounts.
  Result<lazy::BodyAnswer> open(const std::string& remote_id, bool render_again = false,
                                engine::AccountScope scope = std::nullopt) {
    const MessageId id = message(remote_id)->id;
    return run(lazy::message_body(*engine_, id, scope, render_again));
  }

  // Alters the stored body row in place to imitate one written by an older sanitizer. It needs a
  // row to exist, so sync with kRaw first. Leaving out profile_json clears the stored profile. A
  // failed ASSERT ends only this helper, not the calling test.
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
  // The metadata sync stores no raw body, so the open below has to fetch it.
  sync_in({"v1"}, MessageFormat::kMetadata);
  const auto answer = open("v1");
  ASSERT_TRUE(answer.has_value()) << to_text(answer.error());
  EXPECT_FALSE(answer->stale);
  EXPECT_FALSE(answer->view.unavailable);
  EXPECT_THAT(answer->view.html.value_or(""), HasSubstr("words"));
  EXPECT_EQ(answer->view.text, "Plain words");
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
  // Set up after the sync, so that the headers are stored and only the fetch on open meets the
  // 503.
  google_.fail("GET /gmail/v1/users/me/messages/v2", {.status = 503}, 100);
  const auto answer = open("v2");
  ASSERT_TRUE(answer.has_value()) << to_text(answer.error());
  EXPECT_TRUE(answer->view.unavailable);
  EXPECT_EQ(answer->view.html, std::nullopt);
  EXPECT_FALSE(answer->stale);
}

TEST_F(ReaderViewTest, OutdatedBodiesAreRenderedAgainOnlyWhenVeryOldOrAsked) {
  add_raw("v3", letter_raw("Hello", "Text part", "<p>Html part</p>"));
  sync_in({"v3"}, MessageFormat::kRaw);
  // Version 2 is old enough to be rendered again before the answer is given, so the result is
  // current and not stale.
  set_versions("v3", 2, "null");
  auto answer = open("v3");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->stale);
  EXPECT_EQ(answer->view.sanitizer_version, 14u);

  // Version 5 is outdated too, but it is served as stored and flagged stale. Its unreadable
  // profile gives the defaults, not an error.
  set_versions("v3", 5, "garbage");
  answer = open("v3");
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(answer->stale);
  EXPECT_EQ(answer->view.sanitizer_version, 5u);
  EXPECT_EQ(answer->view.profile, lazy::HtmlProfile{});

  answer = open("v3", true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->stale);
  EXPECT_EQ(answer->view.sanitizer_version, 14u);
}

TEST_F(ReaderViewTest, MessagesOutsideTheScopeAreNotFound) {
  add_raw("v4", letter_raw("Hello", "Plain", std::nullopt));
  sync_in({"v4"}, MessageFormat::kRaw);
  // The message exists but belongs to an account outside the scope. The answer is the NotFound
  // error, not the unavailable view that a failed fetch gives.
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
  // The body holds one web link and one mail address, and both count as links.
  ASSERT_EQ(answer->view.links.size(), 2u);
  ASSERT_TRUE(answer->view.text_links.has_value());
  ASSERT_EQ(answer->view.text_links->size(), 2u);
  // "Yes, see " is 9 characters and the link 22, hence 9 to 31.
  EXPECT_EQ(answer->view.text_links->front(), (TextLink{9, 31, 0}));
  ASSERT_TRUE(answer->view.text_quotes.has_value());
  EXPECT_FALSE(answer->view.text_quotes->empty());
  EXPECT_THAT(lazy::to_json_text(answer->view),
              HasSubstr(R"("textLinks":[{"start":9,"end":31,"idx":0},)"));
}

TEST_F(ReaderViewTest, PrefetchAsksOncePerRunOfOneAccount) {
  seed_account(2);
  for (const char* id : {"p1", "p2", "p3", "p4"}) add_raw(id, letter_raw(id, "Text", std::nullopt));
  // Only neighbours of the same account share a call: p1 and p2, then p3, then p4, which makes
  // three. Grouping by account across the list would make two and change the order.
  const std::vector<engine::PrefetchItem> items = {
      {kAccount, "p1"}, {kAccount, "p2"}, {AccountId(2), "p3"}, {kAccount, "p4"}};
  run(lazy::prefetch_task(engine_, items));
  EXPECT_EQ(hub_->mail_calls, 3);
  EXPECT_EQ(message("p1")->body_state, BodyState::kRaw);
  EXPECT_EQ(message("p4")->body_state, BodyState::kRaw);
  EXPECT_EQ(gate_->lanes.back(), google::Priority::kBackground);
}

}  // namespace
}  // namespace orvel::sync::testing
