// The plain API clients against a TLS server on loopback with a certificate made here.
#include "orvel/net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <optional>
#include <thread>
#include <tuple>

#include "fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::net::client {
namespace {

using orvel::testing::IsOk;
using test::run;

// A client of the house settings that trusts the test authority of `tls`.
std::expected<std::shared_ptr<ApiClient>, NetError> tls_client(
    const orvel::testing::TlsFiles& tls) {
  return api_client({.timeout = std::chrono::seconds(10),
                     .connect_timeout = std::chrono::seconds(2),
                     .user_agent = "orvel/0.1.0",
                     .https_only = true,
                     .gzip = false,
                     .ca_file = tls.cert.string()});
}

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
  EXPECT_TRUE(answer.error().refused);
  EXPECT_FALSE(answer.error().may_have_been_sent);
  EXPECT_EQ(hits, 0);
}

// A gzip-encoded answer is decoded only by a client that keeps decoding on; one with it off
// hands the bytes over as they came and asks for no encoding.
TEST(ApiClient, DecodesGzipOnlyWhenAsked) {
  const std::string packed(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00\x86\xa6\x10\x36\x05"
      "\x00\x00\x00",
      25);
  orvel::testing::LoopbackHttpServer server;
  std::string asked;
  server.routes().Get("/packed", [&](const httplib::Request& req, httplib::Response& res) {
    asked = req.get_header_value("Accept-Encoding");
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/octet-stream");
  });
  server.start();
  struct Case {
    bool gzip;
    std::string body;
    bool asks;
  };
  for (const Case& c : {Case{true, "hello", true}, Case{false, packed, false}}) {
    auto http = api_client({.timeout = std::chrono::seconds(10),
                            .connect_timeout = std::chrono::seconds(2),
                            .user_agent = "orvel/0.1.0",
                            .https_only = false,
                            .gzip = c.gzip,
                            .ca_file = {}});
    ASSERT_THAT(http, IsOk());
    auto answer = run(
        (*http)->send({.method = "GET", .url = server.url("/packed"), .headers = {}, .body = {}}));
    ASSERT_THAT(answer, IsOk()) << c.gzip;
    EXPECT_EQ(answer->body, c.body) << c.gzip;
    EXPECT_EQ(asked.find("gzip") != std::string::npos, c.asks) << c.gzip;
  }
}

// A redirect is the provider's answer, handed back as it came: the client never follows it
// (an API call carries a bearer token to one host only), and it sends the agent it was given.
TEST(ApiClient, HandsRedirectsBackUnfollowed) {
  orvel::testing::LoopbackHttpServer server;
  int followed = 0;
  std::string agent;
  server.routes().Get("/moved", [&](const httplib::Request& req, httplib::Response& res) {
    agent = req.get_header_value("User-Agent");
    res.set_redirect("/target", 302);
  });
  server.routes().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
    ++followed;
    res.set_content("here", "text/plain");
  });
  server.start();
  auto http = api_client({.timeout = std::chrono::seconds(10),
                          .connect_timeout = std::chrono::seconds(2),
                          .user_agent = "agent/9",
                          .https_only = false,
                          .gzip = false,
                          .ca_file = {}});
  ASSERT_THAT(http, IsOk());
  auto answer =
      run((*http)->send({.method = "GET", .url = server.url("/moved"), .headers = {}, .body = {}}));
  ASSERT_THAT(answer, IsOk());
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(followed, 0);
  EXPECT_EQ(agent, "agent/9");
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
  auto http = tls_client(tls);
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

// A far timeout, the settings' or a request's, is a deadline at the clock's last moment
// instead of ticks that overflow into the past, where every call would time out at once.
TEST(ApiClient, FarTimeoutsDoNotEndTheCallAtOnce) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::LoopbackHttpServer server(tls);
  server.routes().Get("/small", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain");
  });
  server.start();
  constexpr auto kFar = std::chrono::milliseconds::max();
  auto patient = api_client({.timeout = kFar,
                             .connect_timeout = std::chrono::seconds(2),
                             .user_agent = "orvel/0.1.0",
                             .https_only = true,
                             .gzip = false,
                             .ca_file = tls.cert.string()});
  ASSERT_THAT(patient, IsOk());
  auto http = tls_client(tls);
  ASSERT_THAT(http, IsOk());
  for (const auto& [name, client, timeout] :
       {std::tuple{"the settings'", *patient, std::optional<std::chrono::milliseconds>{}},
        std::tuple{"the request's", *http, std::optional{kFar}}}) {
    auto answer = run(client->send({.method = "GET",
                                    .url = server.url("/small"),
                                    .headers = {},
                                    .body = {},
                                    .timeout = timeout}));
    ASSERT_THAT(answer, IsOk()) << name;
    EXPECT_EQ(answer->body, "ok") << name;
  }
}

// Reads a streamed answer piece by piece, counting the pieces read so far.
asio::awaitable<std::vector<std::string>> read_pieces(std::shared_ptr<ApiClient> client,
                                                      std::string url, std::atomic<int>* count) {
  std::vector<std::string> out;
  // A named request: g++ 12 mishandles aggregate temporaries inside a co_await.
  Request request;
  request.url = std::move(url);
  auto answer = co_await client->open(std::move(request));
  if (!answer || answer->status != 200) co_return out;
  while (true) {
    auto piece = co_await answer->body->next();
    if (!piece || !*piece) break;
    out.push_back(std::move(**piece));
    count->store(static_cast<int>(out.size()));
  }
  co_return out;
}

// A streamed answer hands each piece on while the exchange goes on (the server writes the
// next piece only once the previous one was read), and ends with none.
TEST(ApiClient, OpenHandsTheBodyOnPieceByPiece) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::LoopbackHttpServer server(tls);
  std::atomic<int> written{0};
  server.routes().Get("/events", [&written](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "text/event-stream", [&written](std::size_t, httplib::DataSink& sink) {
          for (int i = 0; i < 3; ++i) {
            for (int waited = 0; written.load() < i && waited < 3000; ++waited) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            const std::string piece = "piece" + std::to_string(i) + "\n";
            sink.write(piece.data(), piece.size());
          }
          sink.done();
          return true;
        });
  });
  server.start();
  auto http = tls_client(tls);
  ASSERT_THAT(http, IsOk());
  auto pieces = run(read_pieces(*http, server.url("/events"), &written));
  EXPECT_EQ(pieces, (std::vector<std::string>{"piece0\n", "piece1\n", "piece2\n"}));
}

// A capped stream counts its cap as the pieces arrive: a reader that comes late finds no more
// than the cap waiting for it, then the failure.
TEST(ApiClient, OpenCountsItsCapBeforePiecesWaitForTheReader) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::LoopbackHttpServer server(tls);
  std::atomic<bool> ended{false};
  server.routes().Get("/flood", [&ended](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&ended](std::size_t, httplib::DataSink& sink) {
          const std::string piece(1000, 'x');
          for (int i = 0; i < 1000 && sink.write(piece.data(), piece.size()); ++i) {
          }
          ended = true;
          sink.done();
          return true;
        });
  });
  server.start();
  auto http = tls_client(tls);
  ASSERT_THAT(http, IsOk());
  struct Read {
    std::size_t bytes = 0;
    std::optional<TransportFailure> failure;
  };
  auto read = run([](std::shared_ptr<ApiClient> client, std::string url,
                     std::atomic<bool>* ended) -> asio::awaitable<Read> {
    Request request;
    request.url = std::move(url);
    Read out;
    auto answer = co_await client->open(std::move(request), 5000);
    if (!answer) {
      out.failure = answer.error();
      co_return out;
    }
    // Not a word read until the server is through (or held back by a full exchange).
    for (int waited = 0; !ended->load() && waited < 3000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    while (true) {
      auto piece = co_await answer->body->next();
      if (!piece) {
        out.failure = piece.error();
        break;
      }
      if (!*piece) break;
      out.bytes += (*piece)->size();
    }
    co_return out;
  }(*http, server.url("/flood"), &ended));
  EXPECT_LE(read.bytes, 5000U);
  ASSERT_TRUE(read.failure.has_value());
  EXPECT_TRUE(read.failure->too_large);
}

// A client of plain HTTP, for the raw loopback peers.
std::expected<std::shared_ptr<ApiClient>, NetError> plain_client() {
  return api_client({.timeout = std::chrono::seconds(30),
                     .connect_timeout = std::chrono::seconds(5),
                     .user_agent = "orvel/0.1.0",
                     .https_only = false,
                     .gzip = false,
                     .ca_file = {}});
}

// Awaits `work` until the peer has had a moment to take the request, then stops waiting
// and hands back what the work ended with. The peer never answers further, so the outcome
// is the client's own failure whatever the moment.
template <class T>
asio::awaitable<T> stop_waiting(asio::awaitable<T> work) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer moment(executor, std::chrono::milliseconds(100));
  auto [order, error, outcome, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, std::move(work), asio::experimental::deferred),
          moment.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_error;
  if (error) std::rethrow_exception(error);
  co_return std::move(outcome);
}

// The client's own failures (a caller that stopped waiting, a stream whose reader stopped
// waiting) say that the request may have been sent, and are never read as refused as built:
// a retry rule that trusts "refused" would otherwise take a sent request for one never sent.
TEST(ApiClient, OwnFailuresAreNotRefusals) {
  struct Case {
    const char* name;
    std::string greeting;  // what the peer writes before it falls silent
    bool streamed;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"a send the caller stops waiting for", "", false, "the caller stopped waiting"},
      {"a stream whose body the reader stops waiting for",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n", true,
       "the stream was closed"},
  };
  auto http = plain_client();
  ASSERT_THAT(http, IsOk());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::SilentPeer peer(c.greeting);
    const std::string url = "http://127.0.0.1:" + std::to_string(peer.port()) + "/hold";
    auto failure = run([](std::shared_ptr<ApiClient> client, std::string url,
                          bool streamed) -> asio::awaitable<std::optional<TransportFailure>> {
      Request request;
      request.url = std::move(url);
      if (!streamed) {
        auto answer = co_await stop_waiting(client->send(std::move(request)));
        if (answer) co_return std::nullopt;
        co_return answer.error();
      }
      auto answer = co_await client->open(std::move(request));
      if (!answer) co_return answer.error();
      auto piece = co_await stop_waiting(answer->body->next());
      if (piece) co_return std::nullopt;
      co_return piece.error();
    }(*http, url, c.streamed));
    ASSERT_TRUE(failure.has_value());
    EXPECT_FALSE(failure->refused);
    EXPECT_TRUE(failure->may_have_been_sent);
    EXPECT_FALSE(failure->too_large);
    EXPECT_EQ(failure->detail, c.detail);
  }
}

// A header whose name or value holds a line break or a NUL is refused before anything is
// sent: written as given it would add header lines of its own.
TEST(ApiClient, HeadersWithLineBreaksAreRefusedUnsent) {
  orvel::testing::LoopbackHttpServer server;
  int hits = 0;
  server.routes().Get("/h", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("{}", "application/json");
  });
  server.start();
  auto http = plain_client();
  ASSERT_THAT(http, IsOk());
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"Authorization", "Bearer a\r\nX-Injected: 1"},
      {"Authorization", "Bearer a\nX-Injected: 1"},
      {"Authorization", "Bearer a\rb"},
      {"Authorization", std::string("Bearer a\0b", 10)},
      {"X-A\r\nX-Injected", "1"},
  };
  for (const auto& [name, value] : refused) {
    SCOPED_TRACE(name + "=" + value);
    auto answer = run((*http)->send(
        {.method = "GET", .url = server.url("/h"), .headers = {{name, value}}, .body = {}}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().refused);
    EXPECT_FALSE(answer.error().may_have_been_sent);
    EXPECT_EQ(answer.error().detail, "a header carries a line break");
  }
  EXPECT_EQ(hits, 0);
  // A tab and text beyond ASCII are no line breaks.
  auto sent = run((*http)->send({.method = "GET",
                                 .url = server.url("/h"),
                                 .headers = {{"X-Note", "a\tb \xC3\xB6"}},
                                 .body = {}}));
  ASSERT_THAT(sent, IsOk());
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace orvel::net::client
