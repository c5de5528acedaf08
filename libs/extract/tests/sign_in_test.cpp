#include <gtest/gtest.h>

#include <string>

#include "orvel/extract/otp.h"
#include "otp_words.h"

namespace orvel::extract::otp {
namespace {

TEST(SignInTest, HasPhraseIsWordBoundedExceptForStems) {
  EXPECT_TRUE(has_phrase(link_ac(), "please sign in here"));
  EXPECT_TRUE(has_phrase(link_ac(), "prijavite se"));  // stem "prijavi"
  EXPECT_FALSE(has_phrase(link_ac(), "blogin"));
  EXPECT_FALSE(has_phrase(link_ac(), "login123"));
  EXPECT_TRUE(has_phrase(link_ac(), "вход"));
  EXPECT_FALSE(has_phrase(link_ac(), ""));
  // Letters and numbers of every kind bound a phrase; white space of every kind does not.
  for (const char* joined : {"\u216blogin", "login\u00b2", "login\u0663", "\u00e9login"}) {
    EXPECT_FALSE(has_phrase(link_ac(), joined)) << joined;
  }
  EXPECT_TRUE(has_phrase(link_ac(), "\u3000login\u00a0"));
  // Only the longest entry at a place is tried: when it runs on into a word, the shorter
  // entry it begins with is not tried in its stead.
  EXPECT_FALSE(has_phrase(link_ac(), "verify emails"));
  EXPECT_TRUE(has_phrase(link_ac(), "verify e-mail"));
}

TEST(SignInTest, SignInMail) {
  EXPECT_FALSE(is_sign_in_mail("Reset your password", "Sign in to continue"));
  EXPECT_TRUE(is_sign_in_mail("Confirm your account now", ""));
  EXPECT_TRUE(is_sign_in_mail("SIGN IN TO YOUR ACCOUNT", ""));
  EXPECT_TRUE(is_sign_in_mail("Hello", "\r\n  \r\nSign in to continue\r\nmore"));
  EXPECT_FALSE(is_sign_in_mail("Hello", "Weekly digest\nSign in to continue"));
  const std::string first = "Sign in to continue\n";
  const std::string at_limit = first + std::string(1500 - first.size(), 'x');
  EXPECT_TRUE(is_sign_in_mail("Hello", at_limit));
  EXPECT_FALSE(is_sign_in_mail("Hello", at_limit + "x"));
  EXPECT_FALSE(is_sign_in_mail("Hello", first + std::string(2000, 'x')));
  // The length limit counts characters, not bytes.
  std::string wide_limit = first;
  for (std::size_t i = first.size(); i < 1500; ++i) wide_limit += "\u00e9";
  EXPECT_TRUE(is_sign_in_mail("Hello", wide_limit));
  EXPECT_FALSE(is_sign_in_mail("Hello", wide_limit + "\u00e9"));
  EXPECT_FALSE(is_sign_in_mail("Quarterly report", "Numbers attached"));
  // The pattern's blanks are any Unicode white space, and its letters any case.
  for (const char* subject :
       {"Confirm\u0085your\u00A0\u00D6RG account\u3000now", "VERIFY\u2028YOUR ACCOUNT"}) {
    EXPECT_TRUE(is_sign_in_mail(subject, "")) << subject;
  }
  EXPECT_FALSE(is_sign_in_mail("Confirm your accountant", ""));
  EXPECT_TRUE(is_sign_in_mail("Confirm your account today", ""));
  EXPECT_FALSE(is_sign_in_mail("Confirm your account tomorrow", ""));
  // Password-reset words bar the mail only within the head of the body.
  EXPECT_FALSE(is_sign_in_mail("Sign in", "Hi,\nPassword reset requested"));
  EXPECT_TRUE(is_sign_in_mail("Sign in", std::string(300, 'x') + " password reset"));
  EXPECT_TRUE(is_sign_in_mail("Confirm your a b c account", ""));
  EXPECT_FALSE(is_sign_in_mail("Confirm your a b c d account", ""));
  // The head of the body is 300 characters, not bytes.
  std::string wide;
  for (int i = 0; i < 293; ++i) wide += "\u3000";
  EXPECT_TRUE(is_sign_in_mail("Hello", wide + "Sign in"));
  EXPECT_FALSE(is_sign_in_mail("Hello", wide + "\u3000Sign in"));
}

TEST(SignInTest, HttpsHostAndPath) {
  EXPECT_EQ(https_host("  HTTPS://Login.Example.COM:8443/a?b "), "login.example.com");
  EXPECT_EQ(https_host("https://example.com:"), "example.com");
  EXPECT_EQ(https_host("http://example.com/"), std::nullopt);
  EXPECT_EQ(https_host("https://user@example.com/"), std::nullopt);
  EXPECT_EQ(https_host("https://example.com:80a/"), std::nullopt);
  EXPECT_EQ(https_host("https:///path"), std::nullopt);
  EXPECT_EQ(https_host("https://exa_mple.com"), std::nullopt);
  // Only digits after the last colon are a port; the authority ends at "?" or "#".
  EXPECT_EQ(https_host("https://example.com:80:90/"), std::nullopt);
  EXPECT_EQ(https_host("https://example.com?next=a@b"), "example.com");
  EXPECT_EQ(https_host("https://example.com#a@b"), "example.com");
  EXPECT_EQ(url_path("https://example.com/magic/abc?token=1#x"), "/magic/abc");
  EXPECT_EQ(url_path("https://example.com"), "");
  EXPECT_EQ(url_path("https://example.com?x=/y"), "/y");
  EXPECT_EQ(url_path("https://example.com#/y?z"), "/y");
  EXPECT_EQ(url_path("short"), "");
  // Trimming takes any white space.
  EXPECT_EQ(https_host("\u00a0https://Example.com\u3000"), "example.com");
  EXPECT_EQ(url_path("\u2028https://example.com/a\u00a0"), "/a");
  // The first 8 bytes must end at a character boundary.
  EXPECT_EQ(url_path("https:/\u00e9/path"), "");
}

TEST(LinkRefTest, ContextIsTheLinkLineAndTheLineBefore) {
  const std::string_view t =
      "Hello Ana,\nClick the link below to sign in:\nhttps://x.example/a now\n\nhttps://y.example";
  auto ref = [&](std::string_view url) {
    const auto s = t.find(url);
    return ref_of_link(t, s, s + url.size());
  };
  const auto a = ref("https://x.example/a");
  EXPECT_EQ(a.text, "Click the link below to sign in:\nhttps://x.example/a now");
  EXPECT_EQ(a.url, "https://x.example/a");
  EXPECT_EQ(ref("https://y.example").text, "https://y.example");  // blank line before
  const std::string_view first = "https://z.example here\nnext";
  EXPECT_EQ(ref_of_link(first, 0, 17).text, "https://z.example here");
  const std::string_view two = "go https://a.example or https://b.example";
  EXPECT_EQ(ref_of_link(two, 3, 18).text, ref_of_link(two, 22, 39).text);
  // Only line feeds cut lines; carriage returns and other white space go only at the ends.
  const std::string_view cr = "x\r\n\u3000sign in:\r\nhttps://c.example\u2028\r\nnext";
  EXPECT_EQ(ref_of_link(cr, cr.find("https"), cr.find("https") + 17).text,
            "sign in:\r\nhttps://c.example");
  const std::string_view second = "\nhttps://d.example";  // the line before is empty
  EXPECT_EQ(ref_of_link(second, 1, second.size()).text, "https://d.example");
}

// A long run of white space inside a request that then fails must not use up the matcher's work
// limit and hide the request further on in the subject.
TEST(SignInTest, LongWhiteSpaceBeforeAnAccountRequest) {
  for (const std::string& run : {std::string(400'000, ' '), std::string(400'000, '\t')}) {
    EXPECT_TRUE(is_sign_in_mail("verify your new" + run + "x, verify your work account now", ""))
        << run.size();
  }
}

}  // namespace
}  // namespace orvel::extract::otp
