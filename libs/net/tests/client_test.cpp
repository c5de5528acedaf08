// The plain API clients against a TLS server on loopback with a certificate made here.
#include "orvel/net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::net::client {
namespace {

using orvel::testing::IsOk;
using test::run;

TEST(ApiClient, OauthClientRefusesPlainHttp) {
  orvel::testing::LoopbackHttpServer server;
  int hits = 0;
  server.routes().Post("/token", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  server.start();
  auto http = oauth_client();
  ASSERT_THAT(http, IsOk());
  auto answer = run(
      (*http)->send({.method = "POST", .url = server.url("/token"), .headers = {}, .body = "a=b"}));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, TransportFailureKind::kOther);
  EXPECT_FALSE(answer.error().may_have_been_sent);
  EXPECT_EQ(hits, 0);
}

TEST(ApiClient, TalksTlsAndCapsBodies) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::LoopbackHttpServer server(tls);
  server.routes().Get("/small", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("User-Agent"), "text/plain");
  });
  server.routes().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'b'), "text/plain");
  });
  server.start();
  auto http = api_client({.timeout = std::chrono::seconds(5),
                          .connect_timeout = std::chrono::seconds(2),
                          .user_agent = "orvel/0.1.0",
                          .https_only = true,
                          .gzip = false,
                          .ca_file = tls.cert.string()});
  ASSERT_THAT(http, IsOk());
  auto small =
      run((*http)->send({.method = "GET", .url = server.url("/small"), .headers = {}, .body = {}}));
  ASSERT_THAT(small, IsOk());
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "orvel/0.1.0");
  auto big = run(
      (*http)->send({.method = "GET", .url = server.url("/big"), .headers = {}, .body = {}}, 4999));
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().too_large);
  // Without the test authority the same server is not trusted.
  ApiClientSettings plain;
  plain.timeout = std::chrono::seconds(5);
  auto untrusted = api_client(plain);
  auto refused =
      run((*untrusted)
              ->send({.method = "GET", .url = server.url("/small"), .headers = {}, .body = {}}));
  EXPECT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace orvel::net::client
