/*
 * Feeds JSON bodies and hand-built records through the reading and conversion code for Google
 * answers, with no server involved. The path under test has two steps: client::parse_json turns a
 * body into a wire or people record or an error, and into_remote or into_page turns that record
 * into the value the rest of the program uses. The reading tests pin down which bodies are
 * refused; the conversion tests pin down which odd values are tolerated, dropped or turned into
 * errors. The tests share only a constant and a small helper and keep no state, so they can run in
 * any order.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "orvel/google/client.h"
#include "orvel/google/people.h"
#include "orvel/google/wire.h"
#include "orvel/testing/expected.h"

namespace orvel::google {
namespace {

using orvel::testing::IsOk;

const PError kShape = PError::permanent("unexpected response shape");

// Drops the error and keeps only whether the body was read, so a case that uses it cannot tell why
// a body was refused. R appears in no parameter, so callers must name it.
template <class R>
bool reads(std::string_view body) {
  return client::parse_json<R>(body).has_value();
}

// The rules differ by member. historyId takes an unsigned integer, a string or null, while
// sizeEstimate takes only an unsigned integer. Null is fine for threadId, snippet, raw and
// payload, but not for id, labelIds or a header's value. A member that is read may not appear
// twice, even with equal values; one that is skipped may.
TEST(WireRecords, StrictReadingRules) {
  struct Case {
    const char* body;
    bool message;  // reads as wire::Message
  };
  const Case cases[] = {
      {R"({"id":"a","historyId":987})", true},
      {R"({"id":"a","historyId":"987"})", true},
      {R"({"id":"a","historyId":null})", true},
      {R"({"id":"a","historyId":-1})", false},
      {R"({"id":"a","historyId":1.5})", false},
      {R"({"id":"a","historyId":true})", false},
      {R"({"id":"a","sizeEstimate":"12"})", false},
      {R"({"id":"a","sizeEstimate":12})", true},
      {R"({"id":"a","sizeEstimate":-3})", false},
      {R"({"id":"a","labelIds":null})", false},
      {R"({"id":"a","id":"a"})", false},
      {R"({"id":"a","x":1,"x":2})", true},
      {R"({"ID":"a"})", false},
      {R"({"id":null})", false},
      {R"(["a"])", false},
      {R"({"id":"a","payload":{"headers":[{"name":"X"}]}})", true},
      {R"({"id":"a","payload":{"headers":[{"name":"X","value":null}]}})", false},
      {"{\"id\":\"a\"} \n\t", true},
      {" \r\n\t{\"id\":\"a\"}\r\n", true},
      {"{\"id\":\"a\"} x", false},
      {"\f{\"id\":\"a\"}", false},
      {"{\"id\":\"a\"}\f", false},
      {"{\"id\":\"a\"}\u00a0", false},
      {"\xEF\xBB\xBF{\"id\":\"a\"}", false},
      {"{\"id\":\"a\x01\"}", false},
      {"{\"id\":\"\xFF\"}", false},
      // Skipped members are still JSON text.
      {"{\"id\":\"a\",\"x\":[\"\xFF\"]}", false},
      {"{\"id\":\"a\",\"x\":{\"y\":\"\x01\"}}", false},
      {R"({"id":"a","x":[1,]})", false},
      // An escaped lone surrogate is JSON text: skipped it reads, read it does not.
      {R"({"id":"a","x":"\ud800"})", true},
      {R"({"id":"a","x":{"\udc00":["\ud83dx","\ud83d\u0041"],"\udbff":1}})", true},
      {R"({"id":"a","x":{"\ud800":1,"\ud800":2}})", true},  // a skipped value may repeat
      {R"({"id":"a","x":"\ud800\u00"})", false},
      {R"({"id":"\ud800"})", false},
      {R"({"\u0069d":"a"})", true},
      {R"({"id":"a","payload":["h"]})", false},
      {R"({"id":"a","labelIds":["A",null]})", false},
      {R"({"id":"a","labelIds":["A",1]})", false},
      {R"({"id":"a","threadId":null,"snippet":null,"raw":null,"payload":null})", true},
      {R"({"id":"a","internalDate":-5})", false},
      {R"({"id":"a","internalDate":"-5"})", true},
      {R"({"id":"a","sizeEstimate":true})", false},
      {R"({"id":"a","payload":{"headers":null}})", false},
      {R"({"id":"a","payload":{"headers":[null]}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reads<wire::Message>(c.body), c.message) << c.body;
  }
  // The table only checks yes or no; this line checks which error a body that is not JSON gives.
  EXPECT_EQ(client::parse_json<wire::Message>("nope").error(), kShape);
}

// The history id is kept as text, so 9007199254740993 (2^53 + 1) must come out digit for digit,
// where a double would give ...992. 2^64 - 1 is the largest number accepted and 2^64 is refused. A
// fraction or an exponent is refused even when the value is whole, as in 12.0 or 1e3, and a quoted
// "007" keeps its zeros.
TEST(WireRecords, NumbersAtTheirBounds) {
  struct Case {
    const char* body;
    std::optional<std::string> history_id;  // none: the message does not read
    std::optional<std::uint64_t> size = std::nullopt;
  };
  const Case cases[] = {
      {R"({"id":"a","historyId":18446744073709551615})", "18446744073709551615"},
      {R"({"id":"a","historyId":18446744073709551616})", std::nullopt},
      {R"({"id":"a","historyId":9007199254740993})", "9007199254740993"},
      {R"({"id":"a","historyId":2147483648})", "2147483648"},
      {R"({"id":"a","historyId":0})", "0"},
      {R"({"id":"a","historyId":1e3})", std::nullopt},
      {R"({"id":"a","historyId":"007"})", "007"},
      {R"({"id":"a","sizeEstimate":18446744073709551615})", "", 18446744073709551615u},
      {R"({"id":"a","sizeEstimate":9007199254740993})", "", 9007199254740993u},
      {R"({"id":"a","sizeEstimate":18446744073709551616})", std::nullopt},
      {R"({"id":"a","sizeEstimate":12.0})", std::nullopt},
      {R"({"id":"a","sizeEstimate":1e2})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto message = client::parse_json<wire::Message>(c.body);
    // Checks both directions, a body that should read and one that should not, and ends the test
    // on a mismatch, since the lines below dereference both optionals.
    ASSERT_EQ(message.has_value(), c.history_id.has_value()) << c.body;
    if (!message) continue;
    // An expectation that is present but empty only asks that the message reads; its history id is
    // not compared.
    if (!c.history_id->empty()) {
      EXPECT_EQ(message->history_id, *c.history_id) << c.body;
    }
    if (c.size) {
      EXPECT_EQ(message->size_estimate, *c.size) << c.body;
    }
  }
  auto label = client::parse_json<wire::Label>(
      "{\"id\":\"L\",\"name\":\"Re\\u0308sume\\u0301 \\ud83d\\ude00\"}");
  ASSERT_THAT(label, IsOk());
  // The combining marks stay separate code points (cc 88 and cc 81) instead of being composed with
  // their letters, and the escaped surrogate pair becomes one four-byte character.
  EXPECT_EQ(label->name, "Re\xcc\x88sume\xcc\x81 \xf0\x9f\x98\x80");
  // Half a pair has no UTF-8 form, so a member that is read cannot hold it.
  EXPECT_FALSE(reads<wire::Label>("{\"id\":\"L\",\"name\":\"\\ud83d\"}"));
}

TEST(WireRecords, NestingLimitAppliesOnlyToReadValues) {
  // The message has no member called skip, so its 1000 levels are passed over without counting
  // towards the limit.
  std::string deep_skipped =
      R"({"id":"a","skip":)" + std::string(1000, '[') + std::string(1000, ']') + "}";
  EXPECT_TRUE(reads<wire::Message>(deep_skipped));
  auto criteria = [](int depth) {
    std::string inner = std::string(depth, '[') + std::string(depth, ']');
    return R"({"filter":[{"criteria":{"x":)" + inner + "}}]}";
  };
  // body object, filter list, filter, criteria object: 4 levels before the arrays.
  EXPECT_TRUE(reads<wire::ListFilters>(criteria(123)));
  // 4 + 124 = 128 levels is the first depth refused; the 4 + 123 = 127 above still reads.
  EXPECT_FALSE(reads<wire::ListFilters>(criteria(124)));
}

TEST(WireRecords, EmptyObjectsAndRequiredKeys) {
  EXPECT_TRUE(reads<wire::HistoryList>("{}"));
  EXPECT_TRUE(reads<wire::ListLabels>("{}"));
  EXPECT_FALSE(reads<wire::Profile>("{}"));
  // A required key missing deep inside fails the whole body: here an added entry without its
  // message, below a label without its id.
  EXPECT_FALSE(reads<wire::HistoryList>(R"({"history":[{"messagesAdded":[{}]}]})"));
  EXPECT_FALSE(reads<wire::ListLabels>(R"({"labels":[{"name":"x"}]})"));
  auto label = client::parse_json<wire::Label>(R"({"id":"L","color":null})");
  ASSERT_THAT(label, IsOk());
  EXPECT_FALSE(label->color);
  EXPECT_EQ(label->name, "");
  // Null does not stand for false here, nor for an empty object in the filter below, although the
  // label's color above takes it as unset.
  EXPECT_FALSE(reads<wire::SendAs>(R"({"sendAsEmail":"a@b","isPrimary":null})"));
  EXPECT_FALSE(reads<wire::Filter>(R"({"criteria":null})"));
  auto filter = client::parse_json<wire::Filter>(R"({"criteria":{"from":"a","from":"b"}})");
  ASSERT_THAT(filter, IsOk());
  // Criteria are free-form, so a repeated key is allowed and the last one wins. The value is held
  // as JSON text, which is why the quotes are part of it.
  EXPECT_EQ(filter->criteria.at("from"), "\"b\"");
  // Kept values keep their numbers, fractions included.
  auto sized = client::parse_json<wire::Filter>(R"({"criteria":{"size":1.5,"n":-2}})");
  ASSERT_THAT(sized, IsOk());
  EXPECT_EQ(sized->criteria.at("size"), "1.5");
  EXPECT_EQ(sized->criteria.at("n"), "-2");
  auto value = client::parse_value(R"({"a":[2.5,-1,{"b":null}]})");
  ASSERT_THAT(value, IsOk());
  EXPECT_EQ(value->dump(), R"({"a":[2.5,-1,{"b":null}]})");
}

// Header names are folded to lower case and values of the same name are gathered in the order they
// came. HTML entities in the snippet are decoded, and the date may carry a plus sign.
TEST(WireRecords, MessageConversion) {
  auto message = client::parse_json<wire::Message>(R"({"id":"m","threadId":"t",
      "internalDate":"+42","snippet":"a &lt; b &amp; c","historyId":123,
      "payload":{"headers":[{"name":"Received","value":"1"},{"name":"received","value":"2"},
                            {"name":"RECEIVED","value":"3"}]}})");
  ASSERT_THAT(message, IsOk());
  auto remote = wire::into_remote(std::move(*message));
  ASSERT_THAT(remote, IsOk());
  EXPECT_EQ(remote->internal_date, 42);
  EXPECT_EQ(remote->snippet, "a < b & c");
  EXPECT_EQ(remote->history_id, "123");
  EXPECT_THAT(remote->headers.at("received"), ::testing::ElementsAre("1", "2", "3"));

  // A date that is not an optional sign followed by ASCII digits, or that does not fit in 64
  // signed bits, becomes 0 and does not fail the message. 9223372036854775808 is one past the
  // largest value.
  for (const char* date :
       {"17e3", "+", " 5", "", "99999999999999999999", "9223372036854775808", "+-5", "5 ", "٣"}) {
    wire::Message m{.id = "x", .internal_date = std::string(date)};
    EXPECT_EQ(wire::into_remote(std::move(m))->internal_date, 0) << date;
  }
  wire::Message minus{.id = "x", .internal_date = "-5"};
  EXPECT_EQ(wire::into_remote(std::move(minus))->internal_date, -5);
  // The lowest value has a magnitude one larger than the highest, so code that read the digits as
  // a positive number and then negated it would lose this case.
  wire::Message lowest{.id = "x", .internal_date = "-9223372036854775808"};
  EXPECT_EQ(wire::into_remote(std::move(lowest))->internal_date,
            std::numeric_limits<std::int64_t>::min());

  // Only raw: headers from the raw header block.
  wire::Message raw{.id = "r", .raw = wire::b64url_encode("Subject: Hi\r\nX-A: 1\r\n\r\nbody")};
  // With no payload to take headers from, the decoded text is parsed up to its blank line, and the
  // names are folded here too.
  auto from_raw = wire::into_remote(std::move(raw));
  ASSERT_THAT(from_raw, IsOk());
  EXPECT_EQ(from_raw->headers.at("subject").front(), "Hi");
  ASSERT_TRUE(from_raw->raw);
  wire::Message bad{.id = "b", .raw = "a+b/"};
  // Unlike a bad date, a bad raw body fails the conversion: "+" and "/" belong to the standard
  // base64 alphabet, not the URL one.
  EXPECT_EQ(wire::into_remote(std::move(bad)).error(), PError::permanent("invalid base64 payload"));
}

// Padding may be left out, but if given it must be the right amount and come last. White space is
// ignored wherever it stands, so what counts is the text that remains.
TEST(WireRecords, Base64Url) {
  EXPECT_EQ(*wire::b64url_decode("aGk"), "hi");
  EXPECT_EQ(*wire::b64url_decode("aGk="), "hi");
  EXPECT_EQ(*wire::b64url_decode("aG\r\nk"), "hi");
  EXPECT_EQ(*wire::b64url_decode("YWI="), "ab");
  EXPECT_EQ(*wire::b64url_decode("YWI"), "ab");
  EXPECT_EQ(*wire::b64url_decode("Y W\tI\f="), "ab");
  // White space at either end or among the padding reads as the text without it.
  for (const char* spaced : {" aGk", "aGk=\n", "aGk\r\n=", "a G k", "aGk\n\n"}) {
    EXPECT_EQ(*wire::b64url_decode(spaced), "hi") << spaced;
  }
  // The characters stand for 62, 63 and 60, or 111110 111111 111100 in bits: the bytes fb and ff,
  // with two zero bits left over.
  EXPECT_EQ(*wire::b64url_decode("-_8"), "\xfb\xff");
  EXPECT_EQ(*wire::b64url_decode(""), "");
  // A lone character holds only six bits, too few for a byte. "aGl" and "YWJ" have the right
  // length, but their last character leaves non-zero spare bits: l is 37, 100101, where the k of
  // "aGk" is 36, 100100. A vertical tab and a no-break space do not count as white space here.
  for (const char* bad : {"a", "aGk==", "aGl", "a+b/", "aG=k", "aG.", "aG.kaGk", "aGkaG.kk", "YWJ",
                          "a G k = =", "aG\n=k", " a", "YW J", "aGk\v", "aGk\xc2\xa0"}) {
    EXPECT_EQ(wire::b64url_decode(bad).error(), PError::permanent("invalid base64 payload")) << bad;
  }
  EXPECT_EQ(wire::b64url_encode("\xfb\xff"), "-_8");
}

TEST(WireRecords, DraftIdentityLabelAndHistoryConversions) {
  EXPECT_EQ(wire::into_remote(wire::Draft{.id = "d"}).error(),
            PError::permanent("draft without message"));
  wire::Draft draft{.id = "d", .message = wire::Message{.id = "m", .thread_id = ""}};
  auto remote = wire::into_remote(std::move(draft));
  ASSERT_THAT(remote, IsOk());
  EXPECT_FALSE(remote->thread_id);

  auto primary = wire::into_remote(
      wire::SendAs{.send_as_email = "a@b", .display_name = "", .is_primary = true});
  // The primary address counts as verified with no status of its own.
  EXPECT_TRUE(primary.verified);
  EXPECT_FALSE(primary.display_name);
  auto pending =
      wire::into_remote(wire::SendAs{.send_as_email = "c@d", .verification_status = "Accepted"});
  EXPECT_FALSE(pending.verified);

  // The type is compared with its case, so only the lower-case spelling marks a system label.
  EXPECT_FALSE(wire::into_remote(wire::Label{.id = "L", .type = "System"}).system);
  EXPECT_TRUE(wire::into_remote(wire::Label{.id = "L", .type = "system"}).system);

  auto list = client::parse_json<wire::HistoryList>(R"({"history":[{"id":7,
      "labelsRemoved":[{"message":{"id":"m","labelIds":["A"]},"labelIds":["UNREAD"]}],
      "messagesAdded":[{"message":{"id":"n","threadId":"t","labelIds":["INBOX"]}}],
      "messagesDeleted":[{"message":{"id":"o"}}]}],"nextPageToken":"","historyId":"9"})");
  ASSERT_THAT(list, IsOk());
  auto page = wire::into_page(std::move(*list));
  using C = kernel::provider::HistoryChange;
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].history_id, "7");
  // Changes come out as added, deleted, then labels removed, although the body lists the removal
  // first. The removal carries the labels of the change itself, UNREAD, and not the message's own
  // list, A.
  EXPECT_THAT(page.entries[0].changes,
              ::testing::ElementsAre(C{C::Added{"n", "t", {"INBOX"}}}, C{C::Deleted{"o"}},
                                     C{C::LabelsRemoved{"m", {"UNREAD"}}}));
  EXPECT_FALSE(page.next_page_token);
  EXPECT_EQ(page.history_id, "9");
}

// A filter blocks an address when its sender matches, after trimming and ASCII case folding, and
// its action does nothing but remove both INBOX and UNREAD, in either order. Any further condition
// or action makes it some other filter, which must not be taken for a block.
TEST(WireRecords, BlockFilterRecognition) {
  // Dereferences the parse result unchecked, so each filter text passed in must be one that reads.
  auto filter = [](const std::string& json) { return *client::parse_json<wire::Filter>(json); };
  EXPECT_TRUE(filter(R"({"id":"f","criteria":{"from":"  A@B.com ","query":""},
      "action":{"removeLabelIds":["UNREAD","INBOX"]}})")
                  .is_block_filter_for("a@b.COM"));
  // Any Unicode white space around either address is trimmed.
  EXPECT_TRUE(filter("{\"criteria\":{\"from\":\"\\u00a0a@b.com\\u3000\"},"
                     "\"action\":{\"removeLabelIds\":[\"INBOX\",\"UNREAD\"]}}")
                  .is_block_filter_for("\u2028A@b.com\u0085"));
  EXPECT_FALSE(filter(R"({"criteria":{"from":"a@b.com","hasAttachment":true},
      "action":{"removeLabelIds":["INBOX","UNREAD"]}})")
                   .is_block_filter_for("a@b.com"));
  EXPECT_FALSE(filter(R"({"criteria":{"from":"a@b.com"},
      "action":{"addLabelIds":["X"],"removeLabelIds":["INBOX","UNREAD"]}})")
                   .is_block_filter_for("a@b.com"));
  EXPECT_FALSE(filter(R"({"criteria":{"from":"a@b.com"},"action":{"removeLabelIds":["INBOX"]}})")
                   .is_block_filter_for("a@b.com"));
  struct Case {
    const char* filter;
    const char* address;
    bool block;
  };
  // Null, false and empty text count as a condition that is not set, but the number 0 does not, so
  // "size":0 alone spoils a match. Label ids are compared with their case, and INBOX given twice
  // does not make up for a missing UNREAD.
  const Case cases[] = {
      // Only ASCII letters fold: other letters must match as they are.
      {R"({"criteria":{"from":"\u00d6@b.com"},"action":{"removeLabelIds":["INBOX","UNREAD"]}})",
       "\xc3\xb6@b.com", false},
      {R"({"criteria":{"from":"\u00f6@B.com"},"action":{"removeLabelIds":["INBOX","UNREAD"]}})",
       "\xc3\xb6@b.com", true},
      {R"({"criteria":{"from":null},"action":{"removeLabelIds":["INBOX","UNREAD"]}})", "a@b.com",
       false},
      {R"({"criteria":{"to":"a@b.com"},"action":{"removeLabelIds":["INBOX","UNREAD"]}})", "a@b.com",
       false},
      {R"({"criteria":{"from":"a@b.com","size":0,"to":null,"x":false},
          "action":{"removeLabelIds":["INBOX","UNREAD"]}})",
       "a@b.com", false},
      {R"({"criteria":{"from":"a@b.com","to":null,"x":false,"query":""},
          "action":{"removeLabelIds":["INBOX","UNREAD"],"forward":""}})",
       "a@b.com", true},
      {R"({"criteria":{"from":"a@b.com"},
          "action":{"removeLabelIds":["INBOX","UNREAD"],"forward":"c@d.com"}})",
       "a@b.com", false},
      {R"({"criteria":{"from":"a@b.com"},"action":{"removeLabelIds":["INBOX","UNREAD","SPAM"]}})",
       "a@b.com", false},
      {R"({"criteria":{"from":"a@b.com"},"action":{"removeLabelIds":["inbox","UNREAD"]}})",
       "a@b.com", false},
      {R"({"criteria":{"from":"a@b.com"},"action":{"removeLabelIds":["INBOX","INBOX"]}})",
       "a@b.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter(c.filter).is_block_filter_for(c.address), c.block) << c.filter;
  }
}

// The second argument of into_remote only says which list the person came from, and ends up as
// other_contact.
TEST(PeopleRecords, PersonConversion) {
  auto page = client::parse_json<people::ConnectionsPage>(R"({"connections":[
      {"resourceName":"people/1","names":[{"displayName":"  "},{"displayName":"Ann"}],
       "emailAddresses":[{"value":" ann@x.org "}],
       "organizations":[{},{"name":"Acme"},{"name":"Other"}]},
      {"resourceName":"people/2","metadata":{"deleted":true},"names":[{"displayName":"Bob"}]},
      {"names":[{"displayName":"No resource"}]}],"otherContacts":[]})");
  ASSERT_THAT(page, IsOk());
  auto first = people::into_remote(page->connections[0], false);
  ASSERT_TRUE(first);
  // The blank display name is dropped and does not take up a place; the address is trimmed.
  EXPECT_THAT(first->names, ::testing::ElementsAre("Ann"));
  EXPECT_THAT(first->emails, ::testing::ElementsAre("ann@x.org"));
  EXPECT_EQ(first->organization, "Acme");
  auto deleted = people::into_remote(page->connections[1], true);
  ASSERT_TRUE(deleted);
  // A deleted person still converts, so the deletion can be passed on, but the name in the body is
  // left out.
  EXPECT_TRUE(deleted->names.empty());
  EXPECT_TRUE(deleted->other_contact);
  // Without a resource name there is nothing to identify the person by, so no contact comes out.
  EXPECT_FALSE(people::into_remote(page->connections[2], false));
  // An organization with no name was passed over above, but one whose name is only white space is
  // not: it ends the search and yields none, even with Acme behind it.
  people::Person blank_org{.resource_name = "p", .organizations = {{" "}, {"Acme"}}};
  EXPECT_FALSE(people::into_remote(blank_org, false)->organization);
}

}  // namespace
}  // namespace orvel::google
