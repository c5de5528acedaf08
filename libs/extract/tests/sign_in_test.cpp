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
  EXPECT_FALSE(is_sign_in_mail("Quarterly report", "Numbers attached"));
}

TEST(SignInTest, HttpsHostAndPath) {
  EXPECT_EQ(https_host("  HTTPS://Login.Example.COM:8443/a?b "), "login.example.com");
  EXPECT_EQ(https_host("https://example.com:"), "example.com");
  EXPECT_EQ(https_host("http://example.com/"), std::nullopt);
  EXPECT_EQ(https_host("https://user@example.com/"), std::nullopt);
  EXPECT_EQ(https_host("https://example.com:80a/"), std::nullopt);
  EXPECT_EQ(https_host("https:///path"), std::nullopt);
  EXPECT_EQ(https_host("https://exa_mple.com"), std::nullopt);
  EXPECT_EQ(url_path("https://example.com/magic/abc?token=1#x"), "/magic/abc");
  EXPECT_EQ(url_path("https://example.com"), "");
  EXPECT_EQ(url_path("https://example.com?x=/y"), "/y");
  EXPECT_EQ(url_path("short"), "");
}

}  // namespace
}  // namespace orvel::extract::otp
