// What the token exchanges leave behind in memory they give back. This binary replaces the
// global allocation functions so that every freed block can be searched for a token's text
// while a case runs; no other test shares the process.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/base/base64.h"
#include "orvel/flows/mcp_client.h"
#include "orvel/google/client.h"
#include "orvel/google/providers.h"
#include "orvel/kernel/oauth_client.h"
#include "orvel/llm/link.h"
#include "orvel/llm/transport.h"
#include "orvel/net/client.h"
#include "orvel/net/oauth.h"
#include "orvel/net/pinned.h"
#include "orvel/runtime/broker.h"
#include "orvel/runtime/keychain.h"
#include "orvel/runtime/oauth.h"
#include "orvel/runtime/token_store.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/sync_fixture.h"
#include "orvel/testing/temp_dir.h"
#include "orvel/testing/tls_files.h"

namespace {

// The watch's state is atomic because blocks are freed on whichever thread drops them, the service
// threads further down included. All three variables start with constant values, so a delete that
// runs during static initialisation already finds the watch off.
std::atomic<bool> g_watching{false};
std::atomic<int> g_found{0};
// Borrowed, not copied: a std::string here would allocate and free blocks of its own through the
// functions under test. The text has to stay alive until the watch is closed.
std::atomic<const char*> g_text{nullptr};

// Has to run before std::free, while the block is still readable. A block adds one to the count
// however often it holds the text, and a null pointer is passed over because deleting null is
// legal.
void look_into(void* block) noexcept {
  if (block == nullptr || !g_watching.load()) return;
  const char* text = g_text.load();
  if (text == nullptr) return;
  const std::size_t length = std::strlen(text);
  const std::size_t size = malloc_usable_size(block);
  // A block shorter than the text cannot hold it whole, so it is passed over: a 24-byte block is
  // not searched for a 44-character token. A text split over two blocks is not counted either.
  if (size >= length && memmem(block, size, text, length) != nullptr) ++g_found;
}

// Both forms of operator new end here. A request for zero bytes becomes one byte, because operator
// new has to return a non-null pointer of its own even then, while malloc(0) may return null.
void* take(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // Room given out again may still hold what a C library freed unseen (libcurl frees its
  // request head, Authorization line and all, with free()), and the scan reads a block's
  // whole room, its unused tail too: starting each block empty keeps that out of its count.
  std::memset(block, 0, malloc_usable_size(block));
  return block;
}

}  // namespace

// Allocation and release are replaced as a set: blocks come from malloc in take(), so each delete
// below has to give them back with std::free after the search.
void* operator new(std::size_t size) { return take(size); }
void* operator new[](std::size_t size) { return take(size); }
void operator delete(void* block) noexcept {
  look_into(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  look_into(block);
  std::free(block);
}
// The size the compiler passes is ignored. It is the size that was asked for, while the search
// covers the whole room the allocator set aside, which can be larger.
void operator delete(void* block, std::size_t) noexcept {
  look_into(block);
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  look_into(block);
  std::free(block);
}

namespace orvel::runtime {
namespace {

// The number of blocks freed while `work` ran that still held `text`.
template <class F>
int freed_holding(const char* text, F&& work) {
  // The text and the zeroed count are in place before the watch opens, so a delete on another
  // thread cannot match an earlier text or add to an old count. There is one watch for the whole
  // process, so calls must not be nested or run side by side.
  g_text = text;
  g_found = 0;
  g_watching = true;
  // What `work` creates and destroys is searched, and so is what other threads free meanwhile. An
  // ASSERT that fails inside a lambda returns from that lambda only, so the watch is still closed
  // afterwards.
  work();
  // Blocks freed after this point go uncounted. Callers therefore keep objects that may rightly
  // hold the secret outside `work`, and let those that must clear it die inside.
  g_watching = false;
  return g_found.load();
}

// The scan itself: a freed block counts when what was written into it during its life holds
// the text, not when room given out again still holds what a C library freed unseen.
TEST(FreedMemoryScan, ABlockCountsForWhatWasWrittenIntoIt) {
  constexpr const char* kLeft = "text-a-c-library-freed-with-free-unwiped";
  // Both allocations ask for the same size, which makes it likely that the allocator hands the
  // freed room straight out again.
  constexpr std::size_t kRoom = 256;
  struct Case {
    const char* name;
    bool written;
    int found;
  };
  for (const Case& c : {Case{"written by its owner", true, 1}, Case{"left before", false, 0}}) {
    SCOPED_TRACE(c.name);
    void* earlier = std::malloc(kRoom);
    ASSERT_NE(earlier, nullptr);
    std::memcpy(earlier, kLeft, std::strlen(kLeft));
    // The address is kept as an integer taken before the free, since a pointer's value may no
    // longer be used once its block is gone.
    const auto earlier_at = reinterpret_cast<std::uintptr_t>(earlier);
    std::free(earlier);
    bool reused = false;
    const int found = freed_holding(kLeft, [&] {
      char* block = new char[kRoom];
      reused = reinterpret_cast<std::uintptr_t>(block) == earlier_at;
      // The text goes into the middle of the block, bytes 100 to 139 of 256, so the case also
      // shows that the search is not limited to the start.
      if (c.written) std::memcpy(block + 100, kLeft, std::strlen(kLeft));
      delete[] block;
    });
    // The case without a write says something only if the same room came back, so it is skipped
    // otherwise. It comes last in the list, so the skip, which leaves the whole test, does not
    // drop the written case.
    if (!c.written && !reused) {
      GTEST_SKIP() << "the allocator gave other room";
    }
    EXPECT_EQ(found, c.found);
  }
}

// Both tokens are longer than the characters a std::string keeps inside itself, so a string that
// carries one has it in a heap block, where the search can see it.
constexpr const char* kAccess = "ya29.access-token-of-the-hosted-broker-reply";
constexpr const char* kRefresh = "1//refresh-token-of-the-hosted-broker-reply";

TEST(BrokerWipe, ARefreshReplyLeavesNoTokenInFreedMemory) {
  // The body holds both tokens and is built outside the watch. Its own buffer outlives every run,
  // so only what the mapping itself allocates and frees is counted.
  const std::string body = std::string(R"({"access_token":")") + kAccess +
                           R"(","expires_in":3600,"refresh_token":")" + kRefresh + R"("})";
  // The reply carries a refresh token in both rounds. When `rotating` is false the result does not
  // include it, yet whatever was parsed of it on the way still has to be cleared.
  for (const bool rotating : {false, true}) {
    SCOPED_TRACE(rotating);
    // A watch looks for one text at a time, so the mapping is run again for each token.
    for (const char* token : {kAccess, kRefresh}) {
      SCOPED_TRACE(token);
      const int left = freed_holding(token, [&] {
        // `mapped` is destroyed at the end of the lambda, so the release of the tokens it holds
        // falls under the watch as well.
        auto mapped = orvel_broker::map_refresh(200, body, rotating);
        ASSERT_TRUE(mapped.has_value());
        EXPECT_EQ(mapped->access_token.view(), kAccess);
        EXPECT_EQ(mapped->rotated_refresh_token.has_value(), rotating);
      });
      EXPECT_EQ(left, 0);
    }
  }
}

// The Content-Length has to match the body: the braces, the quoted name, the colon and the quoted
// 16-character token make 35 bytes. A changed body needs a new figure.
constexpr std::string_view kBrokerReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 35\r\n"
    "Connection: close\r\n\r\n{\"access_token\":\"ya29.a-new-token\"}";

// A service on loopback, read into a fixed buffer so that it frees nothing it was sent: one
// request per reply, each ending with `last`, answered with its reply in turn, written in
// pieces of at most `piece` bytes. Given `tls` it speaks https (the TLS library's own buffers
// are not taken from the functions above), each piece a record of its own.
class BareService {
 public:
  explicit BareService(std::string_view reply = kBrokerReply, char last = '}')
      : BareService(std::vector<std::string_view>{reply}, last) {}
  // The replies and `tls` are borrowed. The reply texts must outlive the service, because its
  // thread reads them until the last one is sent. The default `piece` of SIZE_MAX sends each reply
  // in a single write.
  BareService(std::vector<std::string_view> replies, char last,
              const orvel::testing::TlsFiles* tls = nullptr, std::size_t piece = SIZE_MAX)
      : replies_(std::move(replies)), last_(last), piece_(piece) {
    if (tls != nullptr) {
      tls_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_chain_file(tls_, tls->cert.c_str()), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(tls_, tls->key.c_str(), SSL_FILETYPE_PEM), 1);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    // The port in `at` is zero, so the system picks a free one and getsockname below reads back
    // which. No fixed port can then clash with another process.
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&at), size), 0);
    // The socket is listening before the constructor returns, so a client that connects at once
    // waits in the queue even if the thread has not reached accept yet.
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &size), 0);
    port_ = ntohs(at.sin_port);
    // Started last, since serve() uses the listener and the TLS context as soon as it runs.
    serving_ = std::thread([this] { serve(); });
  }
  ~BareService() {
    // The join comes first because the thread still uses the listener and the TLS context. It
    // waits until every reply has had its connection, so a case must connect as many times as it
    // lists replies; with an empty list the thread ends at once.
    serving_.join();
    ::close(listener_);
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }
  std::string origin() const {
    return (tls_ != nullptr ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
  }
  // What the service was sent, head and body.
  std::string_view received() const { return {buffer_, got_}; }

 private:
  // Takes one connection per reply, one after another: read the request to its end, write the
  // reply, close. The replies say "Connection: close", so a client's next request comes over a new
  // connection and meets the next reply.
  void serve() {
    for (const std::string_view reply : replies_) {
      const int peer = ::accept(listener_, nullptr, nullptr);
      if (peer < 0) return;
      SSL* ssl = nullptr;
      if (tls_ != nullptr) {
        ssl = SSL_new(tls_);
        SSL_set_fd(ssl, peer);
        // A failed handshake uses up its reply: the loop goes on to the next connection with the
        // next reply.
        if (SSL_accept(ssl) != 1) {
          SSL_free(ssl);
          ::close(peer);
          continue;
        }
      }
      // The buffer keeps all requests end to end, so the end of this one is looked for from
      // `start`. Otherwise the blank line of an earlier request would pass for this one's.
      const std::size_t start = got_;
      for (;;) {
        // The length is an int because SSL_read takes one. Once the buffer is full the room is 0,
        // and a plain recv then returns 0, which ends the reading.
        const int room = static_cast<int>(sizeof buffer_ - got_);
        const auto n = ssl != nullptr ? SSL_read(ssl, buffer_ + got_, room)
                                      : ::recv(peer, buffer_ + got_, room, 0);
        if (n <= 0) break;
        got_ += static_cast<std::size_t>(n);
        const std::string_view seen(buffer_ + start, got_ - start);
        // The request counts as complete when its head has ended and the newest byte is `last`;
        // its Content-Length is not read. A JSON body ends in '}', while a GET has no body, so its
        // `last` is the '\n' that closes the head.
        if (seen.find("\r\n\r\n") != std::string_view::npos && seen.back() == last_) break;
      }
      // With pieces of 64, a reply of 300 bytes goes out as four writes of 64 and one of 44. With
      // SIZE_MAX, substr cuts the first piece to the whole reply, and `at` then stands at
      // SIZE_MAX, past any size, so the loop ends after one write.
      for (std::size_t at = 0; at < reply.size(); at += piece_) {
        const std::string_view part = reply.substr(at, piece_);
        // Write results are ignored, since the client's own checks show whether the reply arrived.
        // The plain send passes MSG_NOSIGNAL, so a client that has hung up causes an error and not
        // a signal that ends the process.
        if (ssl != nullptr) {
          (void)SSL_write(ssl, part.data(), static_cast<int>(part.size()));
        } else {
          (void)::send(peer, part.data(), part.size(), MSG_NOSIGNAL);
        }
      }
      if (ssl != nullptr) {
        // Sends the TLS closing notice before the socket is closed, so the client can tell a
        // finished stream from one cut short.
        SSL_shutdown(ssl);
        SSL_free(ssl);
      }
      ::close(peer);
    }
  }

  std::vector<std::string_view> replies_;
  char last_;
  std::size_t piece_;
  SSL_CTX* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  // Empty until the constructor's body assigns it. By then the members declared below it, the
  // buffer and its length, are initialised too, so the thread does not meet them unset.
  std::thread serving_;
  char buffer_[65536] = {};
  // Grows across connections and is not reset, so received() returns all requests in order. A
  // request is stored before its reply goes out, and the tests look at it after the exchange is
  // over.
  std::size_t got_ = 0;
};

// Fixed answers for the broker under test: the loopback service is its origin, a key is bound and
// the broker is available. Linking is not part of these cases, so link_gmail ignores its arguments
// and reports a cancellation.
class BareLink final : public OrvelGmailLink {
 public:
  explicit BareLink(std::string origin) : origin_(std::move(origin)) {}
  std::optional<std::string> origin() override { return origin_; }
  bool key_bound() override { return true; }
  std::optional<bool> broker_available() override { return true; }
  AuthResult<TokenGrant> link_gmail(bool, std::optional<std::string>, std::shared_ptr<ShellHost>,
                                    CancelToken, std::shared_ptr<AuthProgress>) override {
    co_return std::unexpected(ApiError(kernel::ErrorCode::kCancelled, "cancelled"));
  }

 private:
  std::string origin_;
};

constexpr const char* kKey = "ovk_the-hosted-service-key-of-this-computer";

// The key reaches the request from the secret store and the refresh token from the caller. Each is
// searched for in an exchange of its own, with a fresh store and service.
TEST(BrokerWipe, ARefreshLeavesNeitherTheKeyNorTheRefreshTokenInFreedMemory) {
  for (const char* secret : {kKey, kRefresh}) {
    SCOPED_TRACE(secret);
    // Declared before the store that keeps its files in it, so the directory is removed after the
    // store is gone.
    orvel::testing::TempDir dir;
    auto items = std::make_shared<keychain::FileCredentialStore>(dir.path() / "keys");
    auto secrets = std::make_shared<KeychainSecretStore>(items, "org.orvel.test");
    // The key is stored before the watch opens, so only the refresh's own handling of it is
    // counted, not this write.
    ASSERT_TRUE(secrets->set(kOrvelKeySecret, Secret(std::string(kKey))).has_value());
    BareService service;
    auto broker = OrvelBrokerOAuth::create(std::make_shared<BareLink>(service.origin()), secrets);
    ASSERT_TRUE(broker.has_value());
    const int left = freed_holding(secret, [&] {
      // The temporary string that carries the token into its Secret is built inside the watch, so
      // anything it leaves behind counts too.
      auto refreshed = orvel::testing::run((*broker)->refresh(Secret(std::string(kRefresh))));
      ASSERT_TRUE(refreshed.has_value()) << refreshed.error().message;
      EXPECT_EQ(refreshed->access_token.view(), "ya29.a-new-token");
    });
    EXPECT_EQ(left, 0);
    // A count of zero would also come from a call that sent nothing. Finding both secrets in the
    // request shows that they really passed through the client's buffers.
    EXPECT_NE(service.received().find(std::string("Bearer ") + kKey), std::string_view::npos);
    EXPECT_NE(service.received().find(kRefresh), std::string_view::npos);
  }
}

constexpr const char* kClientCredentials = "b3A9JJvvVXSnu5PacOscnQasmzNbp2DrlbA6CQ8mROJdiJFiPXRb";

// A token request (a refresh token in the body, the client's secret in a header) sent with
// the plain API client, as the Google sign-in's token calls are.
TEST(TokenRequestWipe, ASentRequestLeavesNeitherItsBodyNorItsHeadersInFreedMemory) {
  static constexpr std::string_view kReply =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
      "Connection: close\r\n\r\n{}";
  for (const char* secret : {kRefresh, kClientCredentials}) {
    SCOPED_TRACE(secret);
    // The form body ends with the refresh token, so its last character marks the end of the
    // request. It is taken from the constant and follows when the token's text is changed.
    BareService service(kReply, kRefresh[std::strlen(kRefresh) - 1]);
    // The service speaks plain http here, which the client has to be told to allow.
    auto http = net::client::api_client({.https_only = false});
    ASSERT_TRUE(http.has_value());
    net::Request request;
    request.method = "POST";
    request.url = service.origin() + "/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Authorization", std::string("Basic ") + kClientCredentials}};
    request.body = std::string("grant_type=refresh_token&refresh_token=") + kRefresh;
    const int left = freed_holding(secret, [&] {
      // The request is given up with std::move. A copy would leave the original's buffers, which
      // hold both secrets, to be freed only after the watch has closed.
      auto answer = orvel::testing::run((*http)->send(std::move(request)));
      ASSERT_TRUE(answer.has_value()) << answer.error().detail;
      EXPECT_EQ(answer->status, 200);
    });
    EXPECT_EQ(left, 0);
    EXPECT_NE(service.received().find(kRefresh), std::string_view::npos);
    EXPECT_NE(service.received().find(kClientCredentials), std::string_view::npos);
  }
}

constexpr const char* kClientSecret = "client-secret-of-this-desktop-app";
constexpr const char* kNewAccess = "ya29.access-token-of-the-provider-reply";
constexpr const char* kNewRefresh = "1//refresh-token-the-provider-gave-in-reply";
// The code and the verifier end in 'y', as kRefresh does, because that is the byte the service in
// the token call test waits for. A new text for any of them has to keep that ending.
constexpr const char* kCode = "4/0AX4-authorization-code-of-the-redirect-reply";
constexpr const char* kVerifier = "pkce-verifier-of-this-sign-in-attempt-in-reply";

// The OAuth token calls with a client's secret, each built, sent and its answer read: the
// code's redemption and a refresh. A short answer arrives in one piece; a long one (an identity
// token after the tokens) in several, so its buffer grows while it already holds them.
TEST(TokenRequestWipe, OAuthTokenCallsLeaveNoSecretInFreedMemory) {
  // Builds a whole reply with its length counted from the body. `more` goes in before the closing
  // brace and so has to begin with its own comma.
  auto reply_with = [](const std::string& more) {
    const std::string body = std::string(R"({"access_token":")") + kNewAccess +
                             R"(","refresh_token":")" + kNewRefresh +
                             R"(","token_type":"Bearer","expires_in":3599)" + more + "}";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  };
  static const std::string replies[] = {
      reply_with(""), reply_with(R"(,"id_token":")" + std::string(40000, 'e') + "\"")};
  using Call = std::expected<net::TokenSet, net::OAuthError> (*)(const net::OAuthClient&,
                                                                 const net::client::ApiClient&);
  // The lambdas capture nothing, so they convert to plain function pointers. They build their
  // Secrets when called, which puts those temporaries under the watch.
  const std::pair<const char*, Call> calls[] = {
      {"redeem",
       [](const net::OAuthClient& oauth, const net::client::ApiClient& http) {
         return orvel::testing::run(
             oauth.redeem(http, net::Redeem{"http://127.0.0.1:1/", Secret(std::string(kCode)),
                                            Secret(std::string(kVerifier))}));
       }},
      {"refresh",
       [](const net::OAuthClient& oauth, const net::client::ApiClient& http) {
         return orvel::testing::run(oauth.refresh(http, Secret(std::string(kRefresh))));
       }},
  };
  // Values travel form-encoded ("1%2F%2F..."), the secret inside the Basic credentials.
  const std::string credentials = base::base64(std::string("orvel-desktop:") + kClientSecret);
  // The searches for the refresh token and the code start behind their slashes:
  // "1//refresh-token..." travels as "1%2F%2Frefresh-token...", and the part from "refresh" on
  // reads the same in both forms. The tokens of the reply are plain JSON text and are searched for
  // whole.
  const char* secrets[] = {kRefresh + 3,        kCode + 4,  kVerifier,  kClientSecret,
                           credentials.c_str(), kNewAccess, kNewRefresh};
  // Two calls, seven texts and two replies make 28 exchanges, each with its own service. A text
  // that has no part in a call, such as the code in a refresh, is expected to count zero as well.
  for (const auto& [name, call] : calls) {
    for (const char* secret : secrets) {
      for (const auto& reply : replies) {
        SCOPED_TRACE(std::string(name) + " " + secret + " " + std::to_string(reply.size()));
        BareService service(reply, 'y');
        auto http = net::client::api_client({.https_only = false});
        ASSERT_TRUE(http.has_value());
        auto config = net::OAuthConfig::make("orvel-desktop", service.origin() + "/auth",
                                             service.origin() + "/token",
                                             Secret(std::string(kClientSecret)), {});
        ASSERT_TRUE(config.has_value());
        auto oauth = config->client(std::nullopt);
        ASSERT_TRUE(oauth.has_value());
        // Declared outside the watch because the caller is meant to keep these tokens. They are
        // moved out of `got`, whose remains are still destroyed and searched inside, and their
        // values are checked once the watch is closed.
        std::optional<net::TokenSet> tokens;
        const int left = freed_holding(secret, [&] {
          auto got = call(*oauth, **http);
          ASSERT_TRUE(got.has_value());
          tokens = std::move(*got);
        });
        EXPECT_EQ(left, 0);
        ASSERT_TRUE(tokens.has_value());
        EXPECT_EQ(tokens->access_token.view(), kNewAccess);
        ASSERT_TRUE(tokens->refresh_token.has_value());
        EXPECT_EQ(tokens->refresh_token->view(), kNewRefresh);
      }
    }
  }
}

constexpr const char* kApiKey = "sk-the-api-key-of-a-model-provider-account";

// An API key added to a request by its pin: in the Authorization header or one of its own,
// and when the header cannot carry it.
TEST(PinnedKeyWipe, AttachingAKeyLeavesItInNoFreedBlock) {
  struct Case {
    const char* name;
    std::optional<std::string> header;
    net::AuthorizeOutcome outcome;
  };
  // Without a header name the key goes into Authorization, with one into that header. The space in
  // "bad header" is not allowed in a header name, so that case takes the failing path, which must
  // clear the key as well.
  const Case cases[] = {
      {"bearer", std::nullopt, net::AuthorizeOutcome::kAuthorized},
      {"own header", "x-api-key", net::AuthorizeOutcome::kAuthorized},
      {"invalid header name", "bad header", net::AuthorizeOutcome::kInvalidHeader},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const net::HostPinnedSecret key{net::HostPin::https("api.example.com"),
                                    Secret(std::string(kApiKey)), c.header};
    // The pinned key and the request both outlive the watch. An authorized request goes on holding
    // the key, so only the blocks that authorize() itself gives up are counted.
    net::Request request;
    request.method = "POST";
    // The URL matches the pin's scheme and host, so the outcome depends on the header name alone.
    request.url = "https://api.example.com/v1/chat";
    const int left = freed_holding(kApiKey, [&] { EXPECT_EQ(key.authorize(request), c.outcome); });
    EXPECT_EQ(left, 0);
  }
}

constexpr const char* kApiToken = "ya29.access-token-for-the-google-api-calls";
constexpr const char* kRefreshedToken = "ya29.access-token-given-by-a-forced-refresh";

// The account's token, a new one when a refresh is forced, as the sign-in host gives them.
class GivenTokens final : public google::TokenSource {
 public:
  asio::awaitable<std::expected<std::string, google::TokenError>> token(bool refresh) override {
    // Each call makes a new plain string under the watch, so the copy handed to the Google client
    // has to be cleared like any other.
    co_return std::string(refresh ? kRefreshedToken : kApiToken);
  }
};

// The account's access token sent as a bearer: the profile lookup of a sign-in and the
// Google call path (answered, answered after a refresh, refused by the transport's hosts).
TEST(BearerWipe, AnAccessTokenSentAsBearerIsLeftInNoFreedBlock) {
  static constexpr std::string_view kProfile =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 33\r\n"
      "Connection: close\r\n\r\n{\"emailAddress\":\"me@example.com\"}";
  static constexpr std::string_view kRejected =
      "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // `origin` sets the endpoints the transport is built for and `at` the place the call is sent to;
  // they differ in one case only. An empty `status` means that the call must end without an
  // answer.
  auto google_call = [](const std::string& origin, std::string_view at, std::optional<int> status) {
    google::GoogleClient client;
    client.endpoints = google::Endpoints::at(origin);
    auto transport = google::GoogleTransport::for_endpoints(client.endpoints, false);
    ASSERT_TRUE(transport.has_value());
    client.transport = *transport;
    client.tokens = std::make_shared<GivenTokens>();
    client.gate = std::make_shared<sync::testing::FetchGate>();
    // One attempt is enough for the refresh case too: it expects a 200 after the 401, so the
    // second request, sent with the forced token, is not held back by this limit.
    client.max_attempts = 1;
    auto answer = orvel::testing::run(client.execute(
        google::Call::get(std::string(at) + "/gmail/v1/users/me/profile",
                          google::ApiMethod::kUsersGetProfile, google::Priority::kInteractive)));
    EXPECT_EQ(answer.has_value(), status.has_value());
    if (status) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, *status);
    }
  };
  struct Case {
    const char* name;
    std::vector<std::string_view> replies;
    std::function<void(const std::string&)> call;
    // The tokens that the service must have been sent. A token missing from the list must not turn
    // up in a request, so the list is checked in both directions.
    std::vector<const char*> sent;
  };
  const Case cases[] = {
      {"profile lookup",
       {kProfile},
       [](const std::string& origin) {
         auto http = net::client::api_client({.https_only = false});
         ASSERT_TRUE(http.has_value());
         auto address = orvel::testing::run(
             fetch_profile_address(**http, origin, Secret(std::string(kApiToken))));
         ASSERT_TRUE(address.has_value()) << address.error().message;
         EXPECT_EQ(*address, "me@example.com");
       },
       {kApiToken}},
      {"google call",
       {kProfile},
       [&](const std::string& origin) { google_call(origin, origin, 200); },
       {kApiToken}},
      {"google call after a refresh",
       {kRejected, kProfile},
       [&](const std::string& origin) { google_call(origin, origin, 200); },
       {kApiToken, kRefreshedToken}},
      {"google call to a host not its own",
       {},
       [&](const std::string& origin) {
         std::string other = origin;
         other.replace(other.find("127.0.0.1"), 9, "localhost");
         google_call(origin, other, std::nullopt);
       },
       {}},
  };
  for (const auto& c : cases) {
    // Named, not quoted: a failure's report holds its trace and would be counted.
    for (const auto& [which, token] :
         {std::pair{"token", kApiToken}, {"refreshed", kRefreshedToken}}) {
      SCOPED_TRACE(std::string(c.name) + ", " + which);
      // These requests are GETs without a body, so the last byte is the newline that ends the
      // head.
      BareService service(c.replies, '\n');
      const int left = freed_holding(token, [&] { c.call(service.origin()); });
      EXPECT_EQ(left, 0);
      // This compares pointers, not characters. It works because the lists and the loop use the
      // same constants, so a literal with equal text put into a list might not be found.
      const bool sent = std::find(c.sent.begin(), c.sent.end(), token) != c.sent.end();
      EXPECT_EQ(service.received().find(std::string("Bearer ") + token) != std::string_view::npos,
                sent);
    }
  }
}

// An MCP server's bearer over streamable HTTP while a session opens: the initialize request,
// then the notification that also carries the session id and the revision. A bearer short
// enough to sit inside its string object is moved along with the headers it is sent among.
TEST(BearerWipe, AnMcpServersBearerIsLeftInNoFreedBlock) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  // The id of 1 has to be the one the client gives its first request, since JSON-RPC pairs an
  // answer with its request by id.
  const std::string answer =
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("serverInfo":{"name":"bare","version":"1"}}})";
  const std::string opened =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nMcp-Session-Id: session-1\r\n"
      "Content-Length: " +
      std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
  static constexpr std::string_view kAccepted =
      "HTTP/1.1 202 Accepted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    const char* given;  // as the owner typed it
    const char* sent;   // the bearer itself
  };
  const Case cases[] = {
      {"long", "mcp-bearer-of-a-notes-server-0123456789",
       "mcp-bearer-of-a-notes-server-0123456789"},
      {"given with its scheme", "Bearer mcp-bearer-typed-with-its-scheme",
       "mcp-bearer-typed-with-its-scheme"},
      {"short", "k3y-8chr", "k3y-8chr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of the replies is that of the session's opening: the initialize answer first, then
    // the bare 202 for the notification. Both requests are JSON and end in '}'.
    BareService service({opened, kAccepted}, '}', &tls);
    // The certificate is self-signed, so the connector is given it as its CA file; without that
    // the handshake would fail.
    flows::mcp_client::ProtocolConnector connector({.ca_file = tls.cert.string()});
    const int left = freed_holding(c.sent, [&] {
      // The session ends with the lambda, so what it frees on closing is searched too. The
      // connector lives on outside the watch.
      auto session = orvel::testing::run(connector.connect(
          flows::McpHttp{service.origin() + "/mcp"}, Secret(std::string(c.given))));
      ASSERT_TRUE(session.has_value()) << session.error().message;
    });
    EXPECT_EQ(left, 0);
    // The line end makes the match exact: the bearer must follow one "Bearer ", even when the
    // owner typed the scheme as well, and nothing may come after it.
    const std::string header = std::string("authorization: Bearer ") + c.sent + "\r\n";
    const std::string_view received = service.received();
    const auto first = received.find(header);
    ASSERT_NE(first, std::string_view::npos);
    // The second search starts behind the first hit, so it succeeds only if the header was sent
    // twice, in the initialize request and in the notification.
    EXPECT_NE(received.find(header, first + 1), std::string_view::npos);
  }
}

constexpr const char* kLinkCode = "orvel-link-authorization-code-of-the-redirect";
constexpr const char* kLinkVerifier = "pkce-verifier-of-this-orvel-link-attempt-0123";
constexpr const char* kLinkKey = "orv_live_the-hosted-service-key-the-link-issued";
constexpr const char* kLinkAccess = "ya29.google-access-token-handed-over-by-the-link";
constexpr const char* kLinkRefresh = "1//google-refresh-token-handed-over-by-the-link";

// The hosted link's code exchange: the code and the verifier go out in a JSON body; an
// accepted one answers with the service's key and the mailbox's tokens, a refused one with
// an error.
TEST(HostedLinkWipe, RedeemingACodeLeavesNoSecretInFreedMemory) {
  const std::string linked =
      std::string(R"({"orvel":{"api_key":")") + kLinkKey +
      R"(","scopes":"llm gmail","email":"me@example.com"},"google":{"access_token":")" +
      kLinkAccess + R"(","refresh_token":")" + kLinkRefresh +
      R"(","expires_in":3599,"scope":"openid","email":"me@example.com","profile":"full"}})";
  const std::string accepted =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(linked.size()) + "\r\nConnection: close\r\n\r\n" + linked;
  static constexpr std::string_view kRefused =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 25\r\n"
      "Connection: close\r\n\r\n{\"error\":\"invalid_grant\"}";
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  auto items = std::make_shared<keychain::FileCredentialStore>(dir.path() / "keys");
  auto secrets = std::make_shared<KeychainSecretStore>(items, "org.orvel.test");
  const std::pair<const char*, const char*> texts[] = {{"code", kLinkCode},
                                                       {"verifier", kLinkVerifier},
                                                       {"key", kLinkKey},
                                                       {"access token", kLinkAccess},
                                                       {"refresh token", kLinkRefresh}};
  // Each of the three answers is run once per text, 15 exchanges in all. In the refused one the
  // key and tokens do not occur, while the code and the verifier have still been sent and must be
  // cleared.
  struct Answer {
    const char* name;
    bool accept;
    std::size_t piece;  // the answer arrives in records of this size
  };
  for (const Answer answer :
       {Answer{"accepted", true, SIZE_MAX}, Answer{"accepted in pieces", true, 64},
        Answer{"refused", false, SIZE_MAX}}) {
    const bool accept = answer.accept;
    for (const auto& [which, secret] : texts) {
      SCOPED_TRACE(std::string(answer.name) + ", " + which);
      // In pieces of 64 bytes the answer reaches the client as many small TLS records, so its
      // secrets can be split between reads and are gathered bit by bit. The views borrow
      // `accepted`, which outlives each service.
      BareService service({accept ? std::string_view(accepted) : kRefused}, '}', &tls,
                          answer.piece);
      auto http = net::client::api_client({.ca_file = tls.cert.string()});
      ASSERT_TRUE(http.has_value());
      auto api = llm::hosted::OrvelApi::make(
          std::make_shared<llm::NetTransport>(std::move(*http), secrets), service.origin());
      // The reply is read and destroyed inside the lambda, so the key and tokens it holds must be
      // cleared by the time it goes.
      const int left = freed_holding(secret, [&] {
        auto reply = orvel::testing::run(llm::hosted::redeem_code(
            api,
            net::Redeem{"http://127.0.0.1:1/", Secret(std::string(kLinkCode)),
                        Secret(std::string(kLinkVerifier))},
            kernel::CancelToken()));
        ASSERT_EQ(reply.has_value(), accept);
        if (accept) {
          EXPECT_EQ(reply->api_key.view(), kLinkKey);
          ASSERT_TRUE(reply->google.has_value());
          EXPECT_EQ(reply->google->refresh_token.view(), kLinkRefresh);
        }
      });
      EXPECT_EQ(left, 0);
      // nlohmann::json keeps object keys sorted and dump() adds no spaces, so the expected body
      // starts with client_id, whatever the order written here. The search has it follow the blank
      // line directly, which pins the start of the body byte for byte.
      const std::string sent = nlohmann::json{
          {"grant_type", "authorization_code"},
          {"client_id", "orvel-desktop"},
          {"code", kLinkCode},
          {"code_verifier", kLinkVerifier},
          {"redirect_uri",
           "http://127.0.0.1:1/"}}.dump();
      EXPECT_NE(service.received().find("\r\n\r\n" + sent), std::string_view::npos);
    }
  }
}

constexpr const char* kStoredRefresh = "1//refresh-token-kept-in-the-account-token-record";

// An account's token record as the token store writes it and reads it back.
TEST(TokenRecordWipe, TheRecordLeavesItsRefreshTokenInNoFreedBlock) {
  // The last member holds further fields as raw JSON text, which is why the value carries its own
  // quotes: it comes out as "oauth_client":"embedded" at the end of the record. The record stays
  // alive throughout, so its own copy of the token is not counted.
  const TokenFile file{"me@example.com",
                       Secret(std::string(kStoredRefresh)),
                       "full",
                       "openid email https://www.googleapis.com/auth/gmail.modify",
                       {{"oauth_client", "\"embedded\""}}};
  std::string text;
  EXPECT_EQ(freed_holding(kStoredRefresh,
                          [&] {
                            auto written = file.to_json();
                            ASSERT_TRUE(written.has_value());
                            // The finished text rightly holds the token, so it is moved out to a
                            // string that outlives the watch. What is counted is the scratch space
                            // used while writing.
                            text = std::move(*written);
                          }),
            0);
  // The comparison is exact, so it also fixes the order of the fields. The strings built for it
  // hold the token too, but they are freed with the watch closed.
  EXPECT_EQ(text, std::string(R"({"email":"me@example.com","refresh_token":")") + kStoredRefresh +
                      R"(","profile":"full",)"
                      R"("scope":"openid email https://www.googleapis.com/auth/gmail.modify",)"
                      R"("oauth_client":"embedded"})");
  EXPECT_EQ(freed_holding(kStoredRefresh,
                          [&] {
                            auto read = TokenFile::parse(text);
                            ASSERT_TRUE(read.has_value());
                            EXPECT_EQ(read->refresh_token.view(), kStoredRefresh);
                          }),
            0);
  // The written text belongs to the caller, so the test wipes it itself. No watch is open any
  // more, and no count depends on this.
  base::wipe(text);
}

constexpr const char* kOwnClientSecret = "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-google-client";

// The owner's own Google client as the secret store keeps it, written and read back; the
// caller wipes the read client's secret, as the sign-in host does.
TEST(OwnClientWipe, TheStoredClientLeavesItsSecretInNoFreedBlock) {
  const kernel::ByoGoogleClient client{"1234-own.apps.googleusercontent.com", kOwnClientSecret};
  std::string text;
  // The returned string is moved into `text`, which was empty, so the assignment itself gives up
  // no block that holds the secret.
  EXPECT_EQ(freed_holding(kOwnClientSecret, [&] { text = client.to_secret(); }), 0);
  EXPECT_EQ(text, std::string(R"({"client_id":"1234-own.apps.googleusercontent.com",)") +
                      R"("client_secret":")" + kOwnClientSecret + R"("})");
  EXPECT_EQ(freed_holding(kOwnClientSecret,
                          [&] {
                            auto read = kernel::ByoGoogleClient::from_secret(text);
                            ASSERT_TRUE(read.has_value());
                            EXPECT_EQ(read->client_secret, kOwnClientSecret);
                            // The secret is a plain member here, not a Secret, so the reader has
                            // to wipe it. This must happen before `read` is destroyed at the end
                            // of the lambda, or its buffer would be freed with the text inside and
                            // counted.
                            base::wipe(read->client_secret);
                          }),
            0);
  base::wipe(text);
}

}  // namespace
}  // namespace orvel::runtime
