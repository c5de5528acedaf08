// List-Unsubscribe reading: RFC 2369 and RFC 8058 headers, the strict target reader and the
// simple one-action reader, and the web addresses they accept.
#include "orvel/mail/unsubscribe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvel/mail/list_unsubscribe.h"

namespace orvel::mail::unsubscribe {
namespace {

using list_unsubscribe::parse_url;
using list_unsubscribe::parse_with_post;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(Unsubscribe, Rfc2369Examples) {
  auto subject = parse("<mailto:list@host.com?subject=unsubscribe>", std::nullopt);
  EXPECT_EQ(subject.mailto, (MailtoTarget{"list@host.com", "unsubscribe", std::nullopt}));
  auto body = parse("<mailto:list-manager@host.com?body=unsubscribe%20list>", std::nullopt);
  EXPECT_EQ(body.mailto, (MailtoTarget{"list-manager@host.com", std::nullopt, "unsubscribe list"}));
  auto both = parse(
      "<mailto:list-request@host.com?subject=unsubscribe>,\r\n"
      "    <http://www.host.com/list.cgi?cmd=unsub&lst=list>",
      std::nullopt);
  EXPECT_THAT(both.http, ElementsAre("http://www.host.com/list.cgi?cmd=unsub&lst=list"));
  EXPECT_THAT(both.https, IsEmpty());
  EXPECT_TRUE(both.mailto.has_value());
  EXPECT_FALSE(both.one_click);
}

TEST(Unsubscribe, Rfc8058OneClick) {
  const std::string value =
      "<mailto:listrequest@example.com?subject=unsubscribe>,\r\n"
      "    <https://example.com/unsubscribe.html?opaque=123456789>";
  auto targets = parse(value, "List-Unsubscribe=One-Click");
  EXPECT_TRUE(targets.one_click);
  EXPECT_THAT(targets.https, ElementsAre("https://example.com/unsubscribe.html?opaque=123456789"));
  EXPECT_TRUE(targets.mailto.has_value());
  EXPECT_TRUE(parse(value, "  List-Unsubscribe=One-Click \t").one_click);

  // Lower case: not one-click for the strict reader, still one-click for the simple one.
  EXPECT_FALSE(parse(value, "list-unsubscribe=one-click").one_click);
  auto action = parse_with_post(value, "list-unsubscribe=one-click");
  ASSERT_TRUE(std::holds_alternative<list_unsubscribe::OneClick>(action));
  EXPECT_EQ(std::get<list_unsubscribe::OneClick>(action).url.href,
            "https://example.com/unsubscribe.html?opaque=123456789");
  EXPECT_FALSE(parse(value, std::nullopt).one_click);
}

TEST(Unsubscribe, CandidatesAndCleanUp) {
  auto comma = parse("<https://a.example/u?x=1,2>", std::nullopt);
  EXPECT_THAT(comma.https, ElementsAre("https://a.example/u?x=1,2"));
  // The simple reader splits at that comma, leaving two halves that are no addresses.
  auto split = parse_with_post("<https://a.example/u?x=1,2>", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(split));

  auto folded = parse("<https://a.example/un\r\n  subscribe>", std::nullopt);
  EXPECT_THAT(folded.https, ElementsAre("https://a.example/unsubscribe"));

  auto dropped = parse(
      "<https://user:pw@a.example/u>, <https://user@a.example/u>, <https://:443/u>, "
      "<ftp://a.example/u>, <https://b.example/ok>",
      std::nullopt);
  EXPECT_THAT(dropped.https, ElementsAre("https://b.example/ok"));

  std::string many;
  for (int i = 0; i < 20; ++i) many += "<https://a.example/" + std::to_string(i) + ">,";
  auto capped = parse(many, std::nullopt);
  ASSERT_EQ(capped.https.size(), 16u);
  EXPECT_EQ(capped.https.back(), "https://a.example/15");
  // Empty pieces are dropped before the cap counts.
  std::string sparse;
  for (int i = 0; i < 20; ++i) sparse += ", ,<https://a.example/" + std::to_string(i) + ">";
  EXPECT_EQ(parse(sparse, std::nullopt).https.size(), 16u);

  // The scheme is read case-blind, the text kept as written; a later mailto is not taken.
  auto written =
      parse("<HTTPS://A.Example/u>, <MAILTO:x@y.example>, <mailto:z@y.example>", std::nullopt);
  EXPECT_THAT(written.https, ElementsAre("HTTPS://A.Example/u"));
  EXPECT_EQ(written.mailto, (MailtoTarget{"x@y.example", std::nullopt, std::nullopt}));

  EXPECT_EQ(parse("", std::nullopt), UnsubscribeTargets{});
}

TEST(Unsubscribe, MailtoTargets) {
  auto second =
      parse("<mailto:not-an-address>, <mailto:ok@list.example?subject=bye>", std::nullopt);
  EXPECT_EQ(second.mailto, (MailtoTarget{"ok@list.example", "bye", std::nullopt}));
  auto encoded =
      parse("<mailto:u%40x@list.example?Subject=Unsub%C3%A9&subject=second&body=line%0Atwo>",
            std::nullopt);
  EXPECT_EQ(encoded.mailto, std::nullopt);  // decodes to two at-signs
  auto values = parse("<mailto:u@list.example?Subject=Unsub%C3%A9&body=line%0Atwo>", std::nullopt);
  EXPECT_EQ(values.mailto, (MailtoTarget{"u@list.example", "Unsubé", "line\ntwo"}));
  auto control = parse("<mailto:u@list.example?subject=a%0Ab&subject=c>", std::nullopt);
  EXPECT_EQ(control.mailto, (MailtoTarget{"u@list.example", "c", std::nullopt}));

  // Line and paragraph separators and C1 controls are refused like C0 ones; a tab is not.
  struct Case {
    const char* subject;
    std::optional<std::string> kept;
  };
  const Case cases[] = {
      {"a%E2%80%A8b", std::nullopt}, {"a%E2%80%A9b", std::nullopt}, {"a%C2%85b", std::nullopt},
      {"a%7Fb", std::nullopt},       {"a%C2%9Fb", std::nullopt},    {"a%09b", "a\tb"},
      {"a%C2%A0b", "a\u00a0b"},      {"50%off", "50%off"},          {"%zz%4", "%zz%4"},
  };
  for (const Case& c : cases) {
    auto got =
        parse(std::string("<mailto:u@list.example?subject=") + c.subject + ">", std::nullopt);
    ASSERT_TRUE(got.mailto.has_value()) << c.subject;
    EXPECT_EQ(got.mailto->subject, c.kept) << c.subject;
  }
}

TEST(Unsubscribe, UnicodeWhiteSpace) {
  // Every white-space character inside a candidate goes, not only ASCII ones.
  for (const char* space : {"\u00a0", "\u2007", "\u3000", "\u2028", "\u0085", "\t", "\f"}) {
    auto got = parse(std::string("<https://a.example/un") + space + "subscribe>", std::nullopt);
    EXPECT_THAT(got.https, ElementsAre("https://a.example/unsubscribe")) << space;
    EXPECT_TRUE(
        parse("<https://a.example/u>", std::string(space) + "List-Unsubscribe=One-Click").one_click)
        << space;
    auto simple = parse_with_post(std::string("<") + space + "mailto:x@y.example" + space + ">",
                                  std::nullopt);
    EXPECT_EQ(simple, list_unsubscribe::UnsubscribeAction(
                          list_unsubscribe::Mailto{"x@y.example", std::nullopt}))
        << space;
  }
}

TEST(ParseWithPost, PreferredAction) {
  auto mail = parse_with_post("<https://a.example/u>, <mailto:x@y.example?subject=Un+sub%21>",
                              std::nullopt);
  EXPECT_EQ(mail, list_unsubscribe::UnsubscribeAction(
                      list_unsubscribe::Mailto{"x@y.example", "Un sub!"}));
  auto empty_mail = parse_with_post("<mailto:?subject=x>, <https://a.example/u>", std::nullopt);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(empty_mail));
  auto fallback =
      parse_with_post("<https://[::1>, <mailto:x@y.example>", "List-Unsubscribe=One-Click");
  EXPECT_TRUE(std::holds_alternative<list_unsubscribe::Mailto>(fallback));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(parse_with_post("junk", std::nullopt)));
}

TEST(WebAddress, WhatwgReading) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: failure
  };
  const Case cases[] = {
      {"https://EXAMPLE.com", "https://example.com/"},
      {"HTTP://example.com:80/a/./b/../c", "http://example.com/a/c"},
      {"https://example.com:8443/x?q=a b#f", "https://example.com:8443/x?q=a%20b#f"},
      {"https:\\\\example.com\\p", "https://example.com/p"},
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]/"},
      {"https://u:p@example.com/", "https://u:p@example.com/"},
      {"https://exa mple.com/", nullptr},
      {"https://example.com:99999/", nullptr},
      {"https://256.256.256.256/", nullptr},
      {"https://", nullptr},
      {"ftp://example.com/", nullptr},
  };
  for (const Case& c : cases) {
    auto url = parse_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(url.has_value()) << c.input;
    } else {
      ASSERT_TRUE(url.has_value()) << c.input;
      EXPECT_EQ(url->href, c.href) << c.input;
    }
  }
}

}  // namespace
}  // namespace orvel::mail::unsubscribe
