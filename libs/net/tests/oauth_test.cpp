// OAuth: PKCE against RFC 7636's example, the authorization URL, token requests and
// answers, and the loopback listener driven through raw sockets.
#include "orvel/net/oauth.h"

#include <asio/io_context.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/base/base64.h"
#include "orvel/contract/settings.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/temp_dir.h"

namespace orvel::net {
namespace {

using namespace std::chrono_literals;
using orvel::testing::IsOk;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns the query of a URL into a map for lookups by name. A repeated key keeps its last value,
// and a URL without a query gives an empty map. The parse result is dereferenced unchecked, so the
// text must be a valid URL.
std::map<std::string, std::string> query_of(const std::string& text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : base::url::parse_query(base::url::parse(text)->query.value_or("")))
    out[k] = v;
  return out;
}

TEST(Pkce, Rfc7636AppendixB) {
  // The S256 challenge is the SHA-256 digest of the verifier's text in base64url, so the 43
  // characters are hashed as they stand and not decoded first.
  EXPECT_EQ(pkce::challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const std::string octets = {'\x74', '\x18', '\x37', '\x1f', '\x14', '\x4c', '\xc5', '\x71'};
  // Eight bytes are 64 bits and need 11 characters of 6 bits; ordinary base64 would add one "=" to
  // reach 12, and base64url must leave it out.
  EXPECT_EQ(base::base64url(octets), "dBg3HxRMxXE");
}

TEST(OAuthConfig, GoogleAuthorizationUrl) {
  // The second argument is the client secret; nullopt makes this a client that has none.
  auto config = OAuthConfig::google("id-1.apps.example", std::nullopt, {"openid", "email"});
  ASSERT_THAT(config, IsOk());
  asio::io_context io;
  auto flow = LoopbackFlow::start(io.get_executor(), *config);
  ASSERT_THAT(flow, IsOk());
  EXPECT_THAT(flow->redirect_url(), StartsWith("http://127.0.0.1:"));
  EXPECT_EQ(flow->redirect_url().back(), '/');
  EXPECT_THAT(flow->authorize_url(),
              StartsWith("https://accounts.google.com/o/oauth2/v2/auth?response_type=code"));
  auto q = query_of(flow->authorize_url());
  // Google issues a refresh token for offline access, and the forced consent prompt makes it do so
  // again for a user who has already agreed.
  EXPECT_EQ(q["access_type"], "offline");
  EXPECT_EQ(q["prompt"], "consent");
  EXPECT_EQ(q["code_challenge_method"], "S256");
  // The redirect address in the query must be the very one the listener reports, since the
  // provider sends the browser there and compares it again when the code is redeemed.
  EXPECT_EQ(q["redirect_uri"], flow->redirect_url());
  EXPECT_EQ(q["client_id"], "id-1.apps.example");
  EXPECT_EQ(q["scope"], "openid email");
  EXPECT_EQ(q["state"], flow->state());
  EXPECT_EQ(flow->state().size(), 22u);  // 16 random bytes in base64url
  // A SHA-256 digest has 32 bytes, which is 43 base64url characters without padding.
  EXPECT_EQ(q["code_challenge"].size(), 43u);
  // into_redeem is called on an rvalue and gives up the flow, so the URLs and the state are read
  // before this point.
  const auto redeem = std::move(*flow).into_redeem(Secret("the-code"));
  // Hashing the verifier handed over for redemption must give the challenge already sent in the
  // authorization URL; otherwise the provider would reject the code.
  EXPECT_EQ(pkce::challenge_s256(redeem.pkce_verifier.view()), q["code_challenge"]);
  EXPECT_EQ(redeem.pkce_verifier.view().size(), 43u);
}

// A client with a secret identifies itself in a Basic authorization header and leaves client_id
// out of the form. A client without one sends no such header and puts client_id in the form
// instead. The code exchange and the refresh both follow this.
TEST(OAuthConfig, TokenRequestAuthenticatesTheClient) {
  auto with_secret =
      OAuthConfig::google("my id", Secret("s&cret"), {})->client("http://127.0.0.1:5/");
  const auto request =
      with_secret->token_request(Redeem{"http://127.0.0.1:5/", Secret("c/1"), Secret("v")});
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://oauth2.googleapis.com/token");
  // The id and the secret are form-encoded before they are joined with ":", so a colon or an
  // ampersand inside either cannot be confused with the separator.
  EXPECT_EQ(header_value(request.headers, "authorization"),
            "Basic bXkraWQ6cyUyNmNyZXQ=");  // my+id:s%26cret
  // Form encoding turns the slash of "c/1" into %2F; a raw value could break the field apart when
  // it holds "&" or "=".
  EXPECT_THAT(request.body, HasSubstr("code=c%2F1"));
  EXPECT_THAT(request.body, HasSubstr("code_verifier=v"));
  EXPECT_THAT(request.body, ::testing::Not(HasSubstr("client_id")));
  auto without = OAuthConfig::google("my id", std::nullopt, {})->client("http://127.0.0.1:5/");
  const auto plain =
      without->token_request(Redeem{"http://127.0.0.1:5/", Secret("c"), Secret("v")});
  EXPECT_FALSE(header_value(plain.headers, "authorization"));
  EXPECT_THAT(plain.body, HasSubstr("client_id=my+id"));
  // The whole form, field by field in order.
  EXPECT_EQ(plain.body,
            "grant_type=authorization_code&code=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2F&"
            "code_verifier=v&client_id=my+id");
  // A refresh sends neither a redirect address nor a verifier. The token "1//r t" shows both
  // encodings: the slashes become %2F and the space becomes "+".
  EXPECT_EQ(without->refresh_request(Secret("1//r t")).body,
            "grant_type=refresh_token&refresh_token=1%2F%2Fr+t&client_id=my+id");
  EXPECT_EQ(with_secret->refresh_request(Secret("1//r")).body,
            "grant_type=refresh_token&refresh_token=1%2F%2Fr");
  // A redirect address that does not parse is refused when the client is made, before a request
  // could be built from it.
  EXPECT_FALSE(OAuthConfig::google("x", std::nullopt, {})->client("not a url").has_value());
  // A malformed authorization URL already fails in make, with the kind that marks a configuration
  // mistake and not a provider's answer.
  EXPECT_EQ(OAuthConfig::make("x", "::bad", "https://t.example/", std::nullopt, {}).error().kind,
            OAuthErrorKind::kConfiguration);
}

TEST(OAuthBuiltinClient, ComesFromSettings) {
  using contract::settings::find;
  const auto* id = find(oauth::kBuiltinClientIdSetting);
  const auto* secret = find(oauth::kBuiltinClientSecretSetting);
  // Both settings must be registered under these names, and the checks end the test before the
  // pointers are dereferenced below.
  ASSERT_NE(id, nullptr);
  ASSERT_NE(secret, nullptr);
  // With both settings at their defaults there is no built-in client, so an id has to be supplied
  // before one exists.
  EXPECT_FALSE(oauth::builtin_google_client(id->default_value(), secret->default_value()));
  auto client = oauth::builtin_google_client("123-abc.apps.googleusercontent.com", "GOCSPX-x");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->client_id, "123-abc.apps.googleusercontent.com");
  EXPECT_EQ(client->client_secret->view(), "GOCSPX-x");
  // An empty secret reads as no secret at all, while the client itself still exists; the result is
  // dereferenced to look inside.
  EXPECT_FALSE(oauth::builtin_google_client("id", "")->client_secret);
  // The arguments can hold values that are not text; a number as the id gives no client instead of
  // being turned into a string.
  EXPECT_FALSE(oauth::builtin_google_client(42, "s"));
}

// Maps a failed token request to the kind callers act on, and checks what is logged on the way.
// Unknown codes and failures without a code fall to kTokenResponse, unless the flag in the second
// member is set, which gives kTransport.
TEST(OAuthTokens, ErrorClassificationTable) {
  struct Case {
    oauth::TokenFailure failure;
    OAuthErrorKind kind;
    std::string log;  // the one line written, or ""
  };
  // The log line names the resulting kind, not the provider's code: unauthorized_client is
  // reported as invalid_client. The generic kinds write nothing here.
  const Case cases[] = {
      {{"invalid_grant", false, ""},
       OAuthErrorKind::kInvalidGrant,
       "info orvel_net::oauth oauth: invalid_grant"},
      {{"invalid_client", false, ""},
       OAuthErrorKind::kInvalidClient,
       "info orvel_net::oauth oauth: invalid_client"},
      {{"unauthorized_client", false, ""},
       OAuthErrorKind::kInvalidClient,
       "info orvel_net::oauth oauth: invalid_client"},
      {{"invalid_scope", false, ""}, OAuthErrorKind::kTokenResponse, ""},
      {{"x-extension", false, ""}, OAuthErrorKind::kTokenResponse, ""},
      {{std::nullopt, true, ""}, OAuthErrorKind::kTransport, ""},
      {{std::nullopt, false, ""}, OAuthErrorKind::kTokenResponse, ""},
  };
  for (const auto& c : cases) {
    // The capture is made anew for each row, so the record count below covers that row's mapping
    // alone.
    const orvel::testing::LogCapture logs;
    EXPECT_EQ(oauth::map_token_error(c.failure), c.kind);
    EXPECT_EQ(logs.records().size(), c.log.empty() ? 0u : 1u) << c.log;
    // Rows with an empty text expect no record, so there is no line to look up for them.
    if (!c.log.empty()) {
      EXPECT_EQ(logs.line("oauth:"), c.log);
    }
  }
}

TEST(OAuthTokens, ReadsTokenAnswers) {
  auto tokens = oauth::token_set(
      R"({"access_token":"ya29","token_type":"Bearer","expires_in":3599,"refresh_token":"1//r","scope":"a b"})");
  ASSERT_THAT(tokens, IsOk());
  EXPECT_EQ(tokens->access_token.view(), "ya29");
  EXPECT_EQ(tokens->refresh_token->view(), "1//r");
  EXPECT_EQ(tokens->expires_in, 3599u);
  // The scope member is one string, split at its space into separate entries.
  EXPECT_THAT(tokens->scopes, ::testing::ElementsAre("a", "b"));
  // Of the members used here, these two are enough for a valid answer. The token type is accepted
  // as "bearer" as well as "Bearer".
  auto minimal = oauth::token_set(R"({"access_token":"t","token_type":"bearer"})");
  ASSERT_THAT(minimal, IsOk());
  EXPECT_TRUE(minimal->scopes.empty());
  EXPECT_FALSE(minimal->refresh_token);
  // Null optional members read as absent: a refresh must not fail on them.
  auto nulls = oauth::token_set(
      R"({"access_token":"t","token_type":"bearer","expires_in":null,"refresh_token":null,"scope":null})");
  ASSERT_THAT(nulls, IsOk());
  EXPECT_FALSE(nulls->expires_in);
  EXPECT_FALSE(nulls->refresh_token);
  EXPECT_TRUE(nulls->scopes.empty());
  auto empty_refresh =
      oauth::token_set(R"({"access_token":"t","token_type":"bearer","refresh_token":""})");
  ASSERT_THAT(empty_refresh, IsOk());
  // An empty refresh token counts as absent, so a caller testing the optional does not take an
  // empty string for a usable token.
  EXPECT_FALSE(empty_refresh->refresh_token);
  // Without an access token the answer is an error, even though it is well-formed JSON; text that
  // is not JSON fails the same way.
  EXPECT_FALSE(oauth::token_set(R"({"token_type":"bearer"})").has_value());
  EXPECT_FALSE(oauth::token_set("<html>").has_value());
  // A key of the answer given twice makes it unreadable rather than one of two.
  for (const char* repeated : {
           R"({"access_token":"a","access_token":"b","token_type":"Bearer"})",
           R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","refresh_token":"s"})",
       }) {
    EXPECT_FALSE(oauth::token_set(repeated).has_value()) << repeated;
  }
  // The provider's text: a key the reader skips may repeat, and so may one inside it.
  for (const char* skipped : {
           R"({"access_token":"a","token_type":"Bearer","id_token":"x","id_token":"y"})",
           R"({"access_token":"a","token_type":"Bearer","x":{"k":1,"k":2}})",
           R"({"x":[{"k":1,"k":2}],"access_token":"a","token_type":"Bearer","x":0})",
       }) {
    auto read = oauth::token_set(skipped);
    ASSERT_THAT(read, IsOk()) << skipped;
    // In the third row "x" appears twice at the top level, first as an array with a repeated key
    // inside and then as a number. Neither repetition touches a member the reader uses, so the
    // access token still comes through.
    EXPECT_EQ(read->access_token.view(), "a") << skipped;
  }
}

// Runs the code exchange over real TLS. The test picks the server's behaviour through the code it
// redeems: the handler reads that code from the form and answers with a matching status and body.
TEST(OAuthTokens, RedeemsAgainstATokenEndpoint) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::LoopbackHttpServer server(tls);
  std::string seen_body;
  server.routes().Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    // The code is taken by position: the form begins with grant_type, so the pair at index 1 is
    // the code. Reordering the fields of the request would break this lookup.
    const auto code = base::url::parse_query(req.body)[1].second;
    if (code == "good") {
      res.set_content(R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt"})",
                      "application/json");
    } else if (code == "client") {
      res.status = 401;
      res.set_content(R"({"error":"unauthorized_client"})", "application/json");
    } else if (code == "twice") {
      res.status = 400;
      res.set_content(R"({"error":"invalid_grant","error":"invalid_scope"})", "application/json");
    } else if (code == "described twice") {
      res.status = 400;
      res.set_content(
          R"({"error":"invalid_grant","error_description":"a","error_description":"b"})",
          "application/json");
    } else if (code == "nested twice") {
      res.status = 401;
      res.set_content(R"({"error":"invalid_client","details":{"k":1,"k":2}})", "application/json");
    } else if (code == "html") {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    } else {
      // A code without a branch of its own, such as "redirect" below, ends here and is sent to
      // another host. The client must report that as kTransport.
      res.set_redirect("https://elsewhere.example/token");
    }
  });
  server.start();
  client::ApiClientSettings settings;
  // The server's certificate is self-signed, so the client has to be given it as its authority;
  // otherwise the TLS handshake would fail before a request is sent.
  settings.ca_file = tls.cert.string();
  auto http = client::api_client(settings);
  // The server has a route for the token endpoint alone; the authorization URL merely has to be
  // well-formed.
  auto config =
      OAuthConfig::make("cid", "https://127.0.0.1/auth", server.url("/token"), std::nullopt, {});
  auto client = config->client("http://127.0.0.1:9/");
  // Each call runs one whole exchange to its end and returns its result, so the checks below run
  // strictly one after another.
  auto redeem = [&](const char* code) {
    return test::run(
        client->redeem(**http, Redeem{"http://127.0.0.1:9/", Secret(code), Secret("ver")}));
  };
  auto good = redeem("good");
  ASSERT_THAT(good, IsOk());
  EXPECT_EQ(good->access_token.view(), "at");
  // seen_body holds the form of the latest request, so it is checked before the next exchange
  // overwrites it.
  EXPECT_THAT(seen_body, HasSubstr("grant_type=authorization_code"));
  EXPECT_EQ(redeem("client").error().kind, OAuthErrorKind::kInvalidClient);
  // A 500 with an HTML page did arrive as an answer, so it counts as an unreadable token response
  // and not as a transport failure.
  EXPECT_EQ(redeem("html").error().kind, OAuthErrorKind::kTokenResponse);
  // The member "error" is given twice, so neither value is used. Taking the first would have given
  // kInvalidGrant.
  EXPECT_EQ(redeem("twice").error().kind, OAuthErrorKind::kTokenResponse);
  // A key the reading skips may repeat: the code still decides.
  EXPECT_EQ(redeem("described twice").error().kind, OAuthErrorKind::kInvalidGrant);
  EXPECT_EQ(redeem("nested twice").error().kind, OAuthErrorKind::kInvalidClient);
  EXPECT_EQ(redeem("redirect").error().kind, OAuthErrorKind::kTransport);
}

// A connection to the listener that sends `bytes` and reads at most 10 s at a time; -1
// when it cannot connect.
int send_to(int port, const std::string& bytes) {
  // A plain blocking socket lets a test send bytes no HTTP client would produce, and leave a
  // request unfinished or a connection open.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The receive limit turns a listener that never answers into a failed read instead of a test
  // that hangs.
  timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // The caller owns the descriptor from here on and must close it. The result of the send is
  // dropped; a test sees a failed send through the missing or wrong answer.
  return fd;
}

// Everything the listener writes until it ends its side.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  // recv returns 0 once the other side has closed and -1 on an error or a timeout. Both end the
  // loop, and what had arrived by then is returned.
  ssize_t n = 0;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Sends raw bytes to the listener and reads the whole answer.
std::string raw_exchange(int port, const std::string& bytes) {
  const int fd = send_to(port, bytes);
  // The text takes the place of an answer, so a comparison with an expected status line fails and
  // shows why.
  if (fd < 0) return "connect failed";
  std::string out = read_all(fd);
  close(fd);
  return out;
}

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// Starts a real listener for each test and lets a client thread talk to it through blocking
// sockets while the test's own thread runs the io_context. Answers collected by the client may be
// read once wait has returned.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto config = OAuthConfig::google("cid", std::nullopt, {"email"});
    auto flow = LoopbackFlow::start(io_.get_executor(), *config);
    ASSERT_THAT(flow, IsOk());
    // emplace destroys a flow left from an earlier call before it stores the new one, which lets a
    // test call SetUp again for a fresh listener and state.
    flow_.emplace(std::move(*flow));
    // The listener's port is known from its redirect URL, so it is read from there after each
    // start.
    port_ = base::url::parse(flow_->redirect_url())->port.value();
  }
  // Runs the wait while `client` talks to the listener from another thread.
  std::expected<Secret, OAuthError> wait(std::function<void()> client,
                                         std::chrono::milliseconds limit = 8s) {
    // The client needs its own thread: its reads block until the listener answers, and the
    // listener makes progress while io_ runs on this one.
    auto talk = std::async(std::launch::async, std::move(client));
    auto result = orvel::testing::run(io_, flow_->wait_for_code(limit));
    // Waiting for the client here keeps the variables its lambda captured by reference alive until
    // it is done, and passes on an exception it threw.
    talk.get();
    return result;
  }
  std::string callback(const std::string& query) { return get("/?" + query); }

  // Declared before flow_, so it is destroyed after it: the flow was started on this context's
  // executor.
  asio::io_context io_;
  std::optional<LoopbackFlow> flow_;
  int port_ = 0;
};

// Requests that are not the redirect get an error answer and leave the flow waiting; the sixth
// carries the code and the right state and ends it. The right path with unrelated parameters is
// still a 404, while a wrong method, a missing version and an oversized head are each a 400.
TEST_F(LoopbackTest, ServesStrayRequestsThenTakesTheCode) {
  std::vector<std::string> answers;
  auto result = wait([&] {
    answers.push_back(raw_exchange(port_, get("/favicon.ico")));
    answers.push_back(raw_exchange(port_, get("/?foo=1")));
    answers.push_back(raw_exchange(port_, "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n"));
    answers.push_back(raw_exchange(port_, "GET /\r\n\r\n"));
    answers.push_back(
        raw_exchange(port_, "GET / HTTP/1.1\r\n" + std::string(16'400, 'a') + "\r\n\r\n"));
    answers.push_back(
        raw_exchange(port_, callback("code=4%2F0AX&state=" + flow_->state() + "&scope=email")));
  });
  ASSERT_THAT(result, IsOk());
  // The code is percent-decoded before it is returned: "4%2F0AX" becomes "4/0AX". The extra scope
  // parameter does no harm.
  EXPECT_EQ(result->view(), "4/0AX");
  ASSERT_EQ(answers.size(), 6u);
  EXPECT_EQ(
      answers[0],
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(answers[1], StartsWith("HTTP/1.1 404 Not Found\r\n"));
  for (int i : {2, 3, 4}) {
    EXPECT_THAT(answers[i], StartsWith("HTTP/1.1 400 Bad Request\r\n")) << i;
    // The length is the byte count of the error page, so a change to the page's text changes this
    // number; the same holds for the success page's 251.
    EXPECT_THAT(answers[i], HasSubstr("Content-Length: 233\r\n")) << i;
  }
  EXPECT_THAT(answers[5], StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(answers[5], HasSubstr("Content-Length: 251\r\n"));
  EXPECT_THAT(answers[5], HasSubstr("You can close this tab"));
}

// A head of exactly the buffer's 16,384 bytes is read; one byte more is refused.
TEST_F(LoopbackTest, AHeadOfTheWholeBufferIsReadAndOneByteMoreIsNot) {
  // Builds a head of exactly the given size by padding one header value. The fixed parts take 34
  // and 4 bytes, so 16,384 leaves 16,346 letters. A size below 38 would wrap around in the
  // unsigned subtraction.
  const auto head_of = [](std::size_t size) {
    const std::string start = "GET /favicon.ico HTTP/1.1\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  };
  std::vector<std::string> answers;
  auto result = wait([&] {
    answers.push_back(raw_exchange(port_, head_of(16'384)));
    answers.push_back(raw_exchange(port_, head_of(16'385)));
    // A valid redirect ends the flow; without it the wait would run into its limit and the check
    // on the result would fail.
    raw_exchange(port_, callback("code=c&state=" + flow_->state()));
  });
  ASSERT_THAT(result, IsOk());
  ASSERT_EQ(answers.size(), 2u);
  // A 404 proves the head was read, since the path had to be known to refuse it; an unreadable
  // head gives a 400.
  EXPECT_THAT(answers[0], StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(answers[1], StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

// A head of 64 header lines is read; a 65th makes it unreadable.
TEST_F(LoopbackTest, SixtyFourHeadersAreReadAndOneMoreIsNot) {
  // The limit counts header lines alone: the request line and the closing blank line are added on
  // top of the given number.
  const auto head_with = [](int headers) {
    std::string head = "GET /favicon.ico HTTP/1.1\r\n";
    for (int i = 0; i < headers; ++i) head += "X-H" + std::to_string(i) + ": v\r\n";
    return head + "\r\n";
  };
  std::vector<std::string> answers;
  auto result = wait([&] {
    answers.push_back(raw_exchange(port_, head_with(64)));
    answers.push_back(raw_exchange(port_, head_with(65)));
    raw_exchange(port_, callback("code=c&state=" + flow_->state()));
  });
  ASSERT_THAT(result, IsOk());
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(answers[0], StartsWith("HTTP/1.1 404 Not Found\r\n"));
  EXPECT_THAT(answers[1], StartsWith("HTTP/1.1 400 Bad Request\r\n"));
}

// Each of these redirects ends the flow with an error. A state that is wrong or missing is
// answered with 400, an error the provider reports under the right state with 200, and both show
// the same page text.
TEST_F(LoopbackTest, EndingRedirectsTable) {
  struct Case {
    std::string query;  // "{state}" stands for the flow's state
    const char* status;
    OAuthErrorKind kind;
  };
  const auto log_of = [](OAuthErrorKind kind) -> std::string {
    if (kind == OAuthErrorKind::kStateMismatch)
      return "warning orvel_net::oauth oauth: loopback state mismatch";
    if (kind == OAuthErrorKind::kConsentDenied)
      return "info orvel_net::oauth oauth: consent denied";
    return "info orvel_net::oauth oauth: authorization server unavailable";
  };
  const Case cases[] = {
      {"code=x&state=wrong", "HTTP/1.1 400", OAuthErrorKind::kStateMismatch},
      {"code=x", "HTTP/1.1 400", OAuthErrorKind::kStateMismatch},
      {"error=access_denied&state={state}", "HTTP/1.1 200", OAuthErrorKind::kConsentDenied},
      {"error=temporarily_unavailable&state={state}", "HTTP/1.1 200",
       OAuthErrorKind::kServerUnavailable},
      {"error=server_error&state={state}", "HTTP/1.1 200", OAuthErrorKind::kServerUnavailable},
      // A repeated parameter: the later one counts.
      {"code=x&state={state}&state=wrong", "HTTP/1.1 400", OAuthErrorKind::kStateMismatch},
      // The state is checked before an error is read; an error outweighs a code.
      {"error=access_denied&state=wrong", "HTTP/1.1 400", OAuthErrorKind::kStateMismatch},
      {"code=x&error=access_denied&state={state}", "HTTP/1.1 200", OAuthErrorKind::kConsentDenied},
  };
  for (const auto& c : cases) {
    // An ending redirect uses up its flow, so each row starts a new listener with a new state and
    // port.
    SetUp();
    // A stopped io_context runs no handlers until it is restarted, so without this the second
    // row's wait could not proceed.
    io_.restart();
    auto query = c.query;
    // The 7 is the length of "{state}". One occurrence is replaced, which is as many as a row has;
    // rows without it go out unchanged.
    if (auto at = query.find("{state}"); at != std::string::npos)
      query.replace(at, 7, flow_->state());
    std::string answer;
    const orvel::testing::LogCapture logs;
    auto result = wait([&] { answer = raw_exchange(port_, callback(query)); });
    ASSERT_FALSE(result.has_value()) << c.query;
    EXPECT_EQ(result.error().kind, c.kind) << c.query;
    EXPECT_EQ(logs.line("oauth:"), log_of(c.kind)) << c.query;
    EXPECT_THAT(answer, StartsWith(c.status)) << c.query;
    EXPECT_THAT(answer, HasSubstr("Sign-in did not complete")) << c.query;
  }
}

TEST_F(LoopbackTest, StateDifferingInItsLastCharacterIsRefused) {
  auto state = flow_->state();
  // Picks a letter that surely differs from the present one. The 22 characters hold 132 bits for
  // 128 bits of state, so "A" and "B" at the end differ in a spare bit alone: the text has to be
  // compared, not decoded bytes.
  state.back() = state.back() == 'A' ? 'B' : 'A';
  auto result = wait([&] { raw_exchange(port_, callback("code=x&state=" + state)); });
  EXPECT_EQ(result.error().kind, OAuthErrorKind::kStateMismatch);
}

// The flow gives up sooner than an idle connection's read limit, so a listener that served
// the idle connection first would end without the code.
TEST_F(LoopbackTest, IdleConnectionDoesNotBlockTheRedirect) {
  std::string answer;
  auto result = wait(
      [&] {
        // This connection sends the start of a request line and then stays silent, so its head
        // remains incomplete while the real redirect arrives on a second connection.
        const int idle = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)!connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)!send(idle, "GET /", 5, MSG_NOSIGNAL);
        answer = raw_exchange(port_, callback("code=c1&state=" + flow_->state()));
        close(idle);
      },
      4s);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->view(), "c1");
}

// The first request that ends the flow decides it: a request read while the redirect's
// answer is still going out does not turn the code into a failure.
TEST_F(LoopbackTest, TheRequestThatEndsTheFlowDecidesIt) {
  auto result = wait([&] {
    // The descriptor is kept instead of using raw_exchange, which would close the connection as
    // soon as the answer had been read.
    const int held = send_to(port_, callback("code=c1&state=" + flow_->state()));
    ASSERT_GE(held, 0);
    // The whole answer, but the connection is kept open.
    EXPECT_THAT(read_all(held), StartsWith("HTTP/1.1 200 OK\r\n"));
    // Sent alone, this wrong state would end the flow as kStateMismatch. Coming after the valid
    // redirect, it must not replace the code already taken.
    raw_exchange(port_, callback("code=x&state=wrong"));
    close(held);
  });
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->view(), "c1");
}

TEST_F(LoopbackTest, TimesOutWithoutARedirect) {
  const orvel::testing::LogCapture logs;
  // The stray request is answered but does not end the wait, so the 300 ms limit does.
  auto result = wait([&] { raw_exchange(port_, get("/favicon.ico")); }, 300ms);
  EXPECT_EQ(result.error().kind, OAuthErrorKind::kTimedOut);
  EXPECT_EQ(logs.line("oauth:"), "info orvel_net::oauth oauth: loopback wait timed out");
}

}  // namespace
}  // namespace orvel::net
