// The provider transport: pins, URL reading, retry-after, capped reads, and keys that reach
// only their pinned host over TLS, against a fake provider on loopback.
#include "orvel/llm/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fixture.h"
#include "orvel/testing/http_server.h"

namespace orvel::llm {
namespace {

using orvel::testing::FakeAnswer;
using orvel::testing::FakeLlmServer;

// Tests the reading of URLs and headers with tables, then sends requests through the transport to
// fake TLS servers on loopback. The Transport fixture builds a keyed request with a pinned host,
// sends it and reads the body up to a cap, which gives either a status with the text or a
// transport error. A refusal is checked from both ends: by the error the caller gets and by the
// number of requests the fake received.
TEST(UrlSchemeHost, Forms) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string url;
    std::optional<Pair> want;
  };
  const Case cases[] = {
      {"HTTPS://API.Example.COM/v1", Pair{"https", "api.example.com"}},
      {"https://host", Pair{"https", "host"}},
      {"https://host?x=1", Pair{"https", "host"}},
      {"https://host:8443/x", Pair{"https", "host"}},
      {"https://[::1]:443/x", Pair{"https", "::1"}},
      {"https://user@host/", std::nullopt},
      {"https:///path", std::nullopt},
      {"https://:443/", std::nullopt},
      {"host/path", std::nullopt},
      {"https://[::1", Pair{"https", "::1"}},
      {"https://[]:443/", std::nullopt},
      {"https://host#top", Pair{"https", "host"}},
      {"https://host/a@b", Pair{"https", "host"}},
  };
  for (const auto& c : cases) EXPECT_EQ(url_scheme_host(c.url), c.want) << c.url;
}

TEST(PinTable, AuthorizesOnlyThePinnedHttpsHost) {
  const auto pins = PinTable::production();
  const auto ok = pins.authorize("https://API.OPENAI.com/v1/responses", "llm:openai", true);
  ASSERT_TRUE(ok.has_value());
  // The host comes back in lower case although the URL had it in capitals.
  EXPECT_EQ(*ok, (PinnedKey{"llm:openai", "api.openai.com", true}));
  // These fail for different reasons: no TLS, a longer host that merely starts with the pinned
  // one, user information before the host, and a host that is pinned for another key.
  const std::string refused[] = {
      "http://api.openai.com/v1/responses",
      "https://api.openai.com.evil.test/v1",
      "https://key@api.openai.com/v1/responses",
      "https://api.anthropic.com/v1/messages",
  };
  for (const auto& url : refused) {
    EXPECT_EQ(pins.authorize(url, "llm:openai", true).error(), TransportError::kDestinationRefused)
        << url;
  }
  EXPECT_FALSE(pins.authorize("https://api.openai.com/", "llm:orvel", false).has_value());
}

TEST(RetryAfter, Forms) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> want;
  };
  // Seconds become milliseconds. 18446744073709551 * 1000 still fits 64 bits; one second more
  // would overflow and gives the largest value instead. 99999999999999999999 does not fit before
  // the multiplication and gives none. Spaces and tabs around the number are dropped, a no-break
  // space is not, and a date is not read.
  const Case cases[] = {
      {"20", 20'000},
      {" +7 ", 7'000},
      {"\t3\t", 3'000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"18446744073709552", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551", 18446744073709551000u},
      {"99999999999999999999", std::nullopt},
      {"5\x01", std::nullopt},
      {"0", 0},
      {"+ 7", std::nullopt},
      {"++7", std::nullopt},
      {"7\xc2\xa0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.want) << c.value;
}

// A missing key means the provider is not set up, and a failed send means there is no connection.
// The other errors here keep their own text under unavailable.
TEST(TransportErrors, BecomeLlmErrors) {
  EXPECT_EQ(to_llm_error(TransportError::kKeyUnavailable), LlmError::not_configured());
  EXPECT_EQ(to_llm_error(TransportError::kDestinationRefused),
            LlmError::unavailable("destination refused"));
  EXPECT_EQ(to_llm_error(TransportError::kRedirectRefused),
            LlmError::unavailable("redirect refused"));
  EXPECT_EQ(to_llm_error(TransportError::kTimeout), LlmError::unavailable("timeout"));
  EXPECT_EQ(to_llm_error(TransportError::kSendFailed), LlmError::offline());
  EXPECT_EQ(to_llm_error(TransportError::kConnectionReset),
            LlmError::unavailable("connection reset"));
}

class Transport : public test::LlmFixture {
 protected:
  // Sends one keyed request to the fake Anthropic-style server and reads its body.
  std::expected<std::pair<int, std::string>, TransportError> exchange(HttpRequest request,
                                                                      std::size_t cap = 1 << 20) {
    auto transport = transport_;
    // The lambda captures nothing and takes its values as parameters, because a coroutine keeps
    // its parameters in its own frame but leaves captures in the lambda object.
    return run([](std::shared_ptr<NetTransport> t, HttpRequest r, std::size_t c)
                   -> asio::awaitable<std::expected<std::pair<int, std::string>, TransportError>> {
      auto answer = co_await t->send(std::move(r));
      if (!answer) co_return std::unexpected(answer.error());
      auto body = co_await read_capped(*answer->body, c);
      if (!body) co_return std::unexpected(body.error());
      // An error status such as 500 is a normal result here; the error side is for failures of the
      // transport itself.
      co_return std::pair<int, std::string>{answer->status, std::move(*body)};
    }(transport, std::move(request), cap));
  }

  // The pinned host is given apart from the URL so that a test can make the two disagree. bearer
  // chooses the header that carries the key.
  HttpRequest keyed(const std::string& url, const std::string& host, bool bearer = false) {
    return HttpRequest{.url = url,
                       .headers = {{"content-type", "application/json"}},
                       .pinned = PinnedKey{"llm:anthropic", host, bearer},
                       .body = "{}",
                       .post = true};
  }
};

TEST_F(Transport, KeyGoesToThePinnedHostOnly) {
  FakeLlmServer fake(FakeLlmServer::Kind::kAnthropic, tls_);
  fake.answer({.raw = std::string("data: {}\n\n")});
  auto ok = exchange(keyed(fake.base_url() + "/v1/messages", "127.0.0.1"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, 200);
  EXPECT_EQ(ok->second, "data: {}\n\n");
  ASSERT_EQ(fake.count(), 1u);
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "key-anthropic");
  EXPECT_EQ(fake.requests()[0].header("user-agent"), "orvel/0.1.0");

  // The same fake under another host name: the key is pinned to 127.0.0.1, so the request
  // never leaves, and the fake receives nothing.
  const int reads = secrets_->reads();
  auto foreign = exchange(keyed(fake.base_url("localhost") + "/v1/messages", "127.0.0.1"));
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(foreign.error(), TransportError::kDestinationRefused);
  EXPECT_EQ(fake.count(), 1u);
  // The unchanged count shows that the destination is checked before the key is read from the
  // secret store.
  EXPECT_EQ(secrets_->reads(), reads);

  // Bearer keys use the authorization header.
  fake.answer({.raw = std::string("x")});
  ASSERT_TRUE(exchange(keyed(fake.base_url() + "/v1/messages", "127.0.0.1", true)).has_value());
  // Index 1 although this is the third exchange: the refused one never reached the fake.
  EXPECT_EQ(fake.requests()[1].header("authorization"), "Bearer key-anthropic");
  EXPECT_FALSE(fake.requests()[1].header("x-api-key").has_value());
}

TEST_F(Transport, PlainHttpIsRefusedEvenOnLoopback) {
  orvel::testing::LoopbackHttpServer plain;
  int hits = 0;
  plain.routes().Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  plain.start();
  auto keyed_answer = exchange(keyed(plain.url("/v1/messages"), "127.0.0.1"));
  EXPECT_EQ(keyed_answer.error(), TransportError::kDestinationRefused);
  // A request without a key is refused as well, so the rule concerns plain HTTP itself and not
  // just the protection of keys.
  auto open_answer = exchange({.url = plain.url("/v1/messages"), .post = true});
  EXPECT_EQ(open_answer.error(), TransportError::kDestinationRefused);
  EXPECT_EQ(hits, 0);
}

TEST_F(Transport, RequestsTheClientRefusesAsBuiltAreRefusedDestinations) {
  // A space is fine for the URL parser but the client will not build a request from it.
  FakeLlmServer fake(FakeLlmServer::Kind::kAnthropic, tls_);
  // No pin here, so the URL goes to the client as written, space included.
  auto open_answer = exchange({.url = fake.base_url() + "/v1/mess ages", .post = true});
  ASSERT_FALSE(open_answer.has_value());
  EXPECT_EQ(open_answer.error(), TransportError::kDestinationRefused);
  EXPECT_EQ(fake.count(), 0u);
  // A keyed request goes out as its pin read the URL: the space escaped (the server reads it
  // back), to the pinned host.
  std::vector<std::string> served;
  std::mutex lock;
  // The list is shared with the fake's callback, so both sides take the lock.
  fake.on_served([&](const std::string&, const std::string& path, int) {
    const std::lock_guard hold(lock);
    served.push_back(path);
  });
  ASSERT_TRUE(exchange(keyed(fake.base_url() + "/v1/mess ages", "127.0.0.1")).has_value());
  const std::lock_guard hold(lock);
  EXPECT_EQ(served, std::vector<std::string>{"/v1/mess ages"});
}

// A backslash before an "@" is a path to the URL reader but user information before another
// host to the HTTP client: the key must reach the pinned host, never the other one.
TEST_F(Transport, AKeyNeverFollowsAHostTheClientWouldReadOtherwise) {
  FakeLlmServer pinned(FakeLlmServer::Kind::kAnthropic, tls_);
  FakeLlmServer elsewhere(FakeLlmServer::Kind::kAnthropic, tls_);
  pinned.answer({.raw = std::string("x")});
  elsewhere.answer({.raw = std::string("x")});
  const std::string url =
      pinned.base_url() + "\\@localhost:" + std::to_string(elsewhere.port()) + "/v1/messages";
  std::vector<std::string> served;
  std::mutex lock;
  pinned.on_served([&](const std::string&, const std::string& path, int) {
    const std::lock_guard hold(lock);
    served.push_back(path);
  });
  (void)exchange(keyed(url, "127.0.0.1"));
  EXPECT_EQ(elsewhere.count(), 0u);
  const std::lock_guard hold(lock);
  // The backslash arrives as a slash, which shows that the request was sent as the pin read the
  // URL.
  EXPECT_EQ(served, std::vector<std::string>{"/@localhost:" + std::to_string(elsewhere.port()) +
                                             "/v1/messages"});
}

TEST_F(Transport, RedirectsAreNeverFollowed) {
  FakeLlmServer fake(FakeLlmServer::Kind::kAnthropic, tls_);
  FakeLlmServer elsewhere(FakeLlmServer::Kind::kAnthropic, tls_);
  // The target is on the same host and differs in its port alone, so a check of the host name
  // would let it through. The redirect itself has to be refused.
  fake.answer({.status = 301, .location = elsewhere.base_url() + "/v1/messages"});
  auto answer = exchange(keyed(fake.base_url() + "/v1/messages", "127.0.0.1"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), TransportError::kRedirectRefused);
  EXPECT_EQ(fake.count(), 1u);
  EXPECT_EQ(elsewhere.count(), 0u);
}

TEST_F(Transport, MissingKeyFailsBeforeAnyByteIsSent) {
  FakeLlmServer fake(FakeLlmServer::Kind::kAnthropic, tls_);
  (void)secrets_->remove("llm:anthropic");
  auto answer = exchange(keyed(fake.base_url() + "/v1/messages", "127.0.0.1"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), TransportError::kKeyUnavailable);
  // The destination is right and the server is up, so the missing key alone stops the request.
  EXPECT_EQ(fake.count(), 0u);
}

TEST_F(Transport, StatusRetryAfterAndCappedBodies) {
  FakeLlmServer fake(FakeLlmServer::Kind::kAnthropic, tls_);
  // The body is exactly as long as the cap, 65,536 bytes, and must arrive whole. The next answer
  // is one byte longer.
  fake.answer({.status = 429, .error_body = std::string(65'536, 'e'), .retry_after = "20"});
  auto transport = transport_;
  auto request = keyed(fake.base_url() + "/v1/messages", "127.0.0.1");
  // Written out instead of using exchange, which does not pass on the retry-after value.
  auto got =
      run([](std::shared_ptr<NetTransport> t, HttpRequest r)
              -> asio::awaitable<std::tuple<int, std::optional<std::uint64_t>, std::size_t>> {
        auto answer = co_await t->send(std::move(r));
        auto body = co_await read_capped(*answer->body, kErrorBodyCap);
        // A failed read counts as 0, which cannot equal the expected size.
        co_return std::tuple{answer->status, answer->retry_after_ms, body ? body->size() : 0};
      }(transport, request));
  EXPECT_EQ(got, (std::tuple<int, std::optional<std::uint64_t>, std::size_t>{429, 20'000, 65'536}));

  fake.answer({.status = 500, .error_body = std::string(65'537, 'e')});
  auto over = exchange(keyed(fake.base_url() + "/v1/messages", "127.0.0.1"), kErrorBodyCap);
  ASSERT_FALSE(over.has_value());
  // A body over the cap hides the status: the caller gets a reset connection, not the 500.
  EXPECT_EQ(over.error(), TransportError::kConnectionReset);
}

TEST_F(Transport, ExplicitPortsAreKeyedByTheirOrigin) {
  // The fake's port is not 443, so the pin is the URL's own origin; the host must still
  // match the pinned one, in any letter case.
  FakeLlmServer fake(FakeLlmServer::Kind::kAnthropic, tls_);
  fake.answer({.raw = std::string("x")});
  auto answer = exchange(keyed(fake.base_url("LOCALHOST") + "/v1/messages", "localhost"));
  ASSERT_TRUE(answer.has_value());
  // The key header shows that the pin matched, not merely that the server was reached.
  EXPECT_EQ(fake.requests()[0].header("x-api-key"), "key-anthropic");
}

}  // namespace
}  // namespace orvel::llm
