// Provider text helpers and the OAuth client records shared by the sign-in host.
#include "orvel/kernel/provider_text.h"
#include "orvel/kernel/oauth_client.h"

#include <gtest/gtest.h>

namespace orvel::kernel {
namespace {

TEST(DecodeHtmlEntities, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"&lt;", "<"},
      {"a &gt; b &quot;c&quot; &apos;d&apos;", "a > b \"c\" 'd'"},
      {"&amp;&amp;", "&&"},
      {"&amp;lt;", "&lt;"},  // one pass only
      {"&#x1F600;", "\xF0\x9F\x98\x80"},
      {"&#X1f600;", "\xF0\x9F\x98\x80"},
      {"&#xD800;", "&#xD800;"},      // surrogate stays
      {"&#x110000;", "&#x110000;"},  // beyond Unicode stays
      {"&#12;", "\x0C"},
      {"&#0;", std::string("\0", 1).c_str()},  // checked separately below
      {"&amp", "&amp"},                        // no semicolon
      {"&abcdefghijk;", "&abcdefghijk;"},      // reference longer than 10 bytes
      {"&;", "&;"},
      {"&LT;", "&LT;"},  // names are case-sensitive
      {"&#-1;", "&#-1;"},
      {"&#1234567890;", "&#1234567890;"},  // more than 9 decimal digits
      {"&#x;", "&#x;"},
      {"&nbsp;", "\xC2\xA0"},
      {"& &lt;", "& <"},
      {"&&lt;", "&<"},
      {"&#000000065;", "A"},               // a reference of exactly 10 bytes
      {"&#0000000065;", "&#0000000065;"},  // one byte more
  };
  for (const auto& c : cases) {
    if (std::string_view(c.input) == "&#0;") continue;
    EXPECT_EQ(provider::decode_html_entities(c.input), c.expected) << c.input;
  }
  EXPECT_EQ(provider::decode_html_entities("&#0;"), std::string(1, '\0'));
}

// Mail and calendar text from anyone reaches the decoder: a long run of "&" without a ";"
// in reach must be one pass (a search to the end at every "&" outlasts the test timeout).
TEST(DecodeHtmlEntities, ALongRunOfAmpersandsIsOnePass) {
  const std::string run(std::size_t{1} << 24, '&');
  const std::string decoded = provider::decode_html_entities(run + "&lt;;");
  ASSERT_EQ(decoded.size(), run.size() + 2);
  EXPECT_EQ(decoded.find_first_not_of('&'), run.size());
  EXPECT_EQ(decoded.substr(run.size()), "<;");
}

TEST(GrantsFullMail, SplitsAtCommasAndSpacesOnly) {
  EXPECT_TRUE(provider::grants_full_mail("openid, https://mail.google.com/"));
  EXPECT_TRUE(provider::grants_full_mail("https://mail.google.com/"));
  EXPECT_TRUE(provider::grants_full_mail("a,https://mail.google.com/ b"));
  EXPECT_FALSE(provider::grants_full_mail("https://mail.google.com/x"));
  EXPECT_FALSE(provider::grants_full_mail("https://mail.google.com/;openid"));
  EXPECT_FALSE(provider::grants_full_mail("https://www.googleapis.com/auth/gmail.modify"));
  EXPECT_FALSE(provider::grants_full_mail(""));
  EXPECT_FALSE(provider::grants_full_mail(" , "));
}

TEST(ByoGoogleClient, ReadsOnlyObjectsWithBothMembers) {
  auto client = ByoGoogleClient::from_secret(R"({"client_secret":"s","client_id":"id","x":1})");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->client_id, "id");
  EXPECT_EQ(client->client_secret, "s");
  for (const char* bad :
       {R"({"client_id":"id","client_secret":""})", R"(["id","s"])", R"({"client_id":"id"})",
        R"({"client_id":1,"client_secret":"s"})", "not json", "",
        // A key given twice, at the top or deeper, leaves the client in doubt.
        R"({"client_id":"a","client_secret":"s","client_id":"b"})",
        R"({"client_id":"a","client_secret":"s","x":{"k":1,"k":2}})"}) {
    EXPECT_FALSE(ByoGoogleClient::from_secret(bad)) << bad;
  }
  EXPECT_EQ(client->to_secret(), R"({"client_id":"id","client_secret":"s"})");
  auto again = ByoGoogleClient::from_secret(ByoGoogleClient{"a\"b", "c"}.to_secret());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->client_id, "a\"b");
}

TEST(ByoGoogleClient, MaskedId) {
  EXPECT_EQ((ByoGoogleClient{"ab", "s"}.masked_id()), "ab\u2026");
  EXPECT_EQ((ByoGoogleClient{"123456789", "s"}.masked_id()), "1234\u2026");
  EXPECT_EQ((ByoGoogleClient{"1234567-abc.apps.googleusercontent.com", "s"}.masked_id()),
            "1234\u2026.apps.googleusercontent.com");
}

TEST(OAuthClientRef, FromRecord) {
  using R = OAuthClientRef;
  EXPECT_EQ(R::from_record(std::nullopt, std::nullopt), R{R::Embedded{}});
  EXPECT_EQ(R::from_record("embedded", "ignored"), R{R::Embedded{}});
  EXPECT_EQ(R::from_record("orvel", std::nullopt), R{R::Orvel{}});
  EXPECT_EQ(R::from_record("byo", "cid"), (R{R::Byo{"cid"}}));
  EXPECT_EQ(R::from_record("byo", ""), std::nullopt);
  EXPECT_EQ(R::from_record("byo", std::nullopt), std::nullopt);
  EXPECT_EQ(R::from_record("BYO", "cid"), std::nullopt);
  EXPECT_EQ(R::from_record("other", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvel::kernel
