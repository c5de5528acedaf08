// The Google back-end against the fake Google server: consent through the browser and the
// loopback listener, the code exchange with PKCE, the refresh, the profile lookup, and the
// way every failure of the flow becomes an operation error.
#include <chrono>
#include <fstream>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "fixture.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using kernel::AuthStepKind;
using kernel::ErrorCode;
using orvel::testing::Fault;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing::AuthWorld;
using testing::BrowserShell;
using testing::RefusalIs;
using testing::StepLog;

// Each short scope name in these tests gets this prefix; openid, email, profile and the
// full-mailbox scope are written out whole because they don't carry it.
constexpr std::string_view kPrefix = "https://www.googleapis.com/auth/";

// Vector equality compares order as well as content, so moving an entry in auth_host::scopes fails
// the test just as dropping one does.
TEST(GoogleScopes, ReadOnlyAndFullListsInOrder) {
  std::vector<std::string> read_only = {"openid", "email", "profile"};
  for (auto s :
       {"gmail.readonly", "contacts.readonly", "contacts.other.readonly", "calendar.readonly"}) {
    read_only.push_back(std::string(kPrefix) + s);
  }
  // Full access is not the read-only list plus extras: gmail.readonly is absent, the full-mailbox
  // scope and gmail.modify stand in its place, and calendar.events joins calendar.readonly.
  std::vector<std::string> full = {"openid", "email", "profile", "https://mail.google.com/"};
  for (auto s : {"gmail.modify", "gmail.settings.basic", "contacts.readonly",
                 "contacts.other.readonly", "calendar.readonly", "calendar.events"}) {
    full.push_back(std::string(kPrefix) + s);
  }
  EXPECT_EQ(auth_host::scopes(true), read_only);
  EXPECT_EQ(auth_host::scopes(false), full);
}

// can_write splits the granted scopes at white space and looks for a whole entry equal to one of
// the two write scopes. A substring search would wrongly accept modify + "x", and the bare
// "gmail.modify" fails because the prefix is part of the scope.
TEST(GoogleScopes, WriteAccessNeedsModifyOrTheFullMailbox) {
  const std::string modify = std::string(kPrefix) + "gmail.modify";
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {std::string(kPrefix) + "gmail.readonly " + std::string(kPrefix) + "gmail.settings.basic",
       false},
      {"openid\t" + modify + "\nemail", true},
      {"https://mail.google.com/", true},
      {"gmail.modify", false},
      {modify + "x", false},
      // Scopes apart by white space beyond ASCII are still apart; a scope glued to another by
      // a no-break space is not the modify scope.
      {"openid\u2003" + modify + "\u3000email", true},
      {"openid\u00a0https://mail.google.com/", true},
      {"openid" + modify, false},
  };
  // The cases have no names, so the scope string itself is streamed to tell which one failed.
  for (const auto& [scope, expected] : cases) {
    EXPECT_EQ(auth_host::can_write(scope), expected) << scope;
  }
}

TEST(OAuthClientFile, ReadsInstalledThenWebSections) {
  orvel::testing::TempDir dir;
  struct Case {
    const char* name;
    const char* text;
    // The same field chooses the branch in the loop below: a value is the client_id expected from
    // the file, nullopt means from_file must return an error.
    std::optional<std::string> id;  // none: refused as invalid
    bool secret = false;
  };
  // An "installed" key of the wrong type does not fall back to "web": with installed set to 3, the
  // readable web client "w" is still refused. A client_secret of the wrong type is milder: the
  // value 5 counts as no secret and client "a" is accepted.
  const Case cases[] = {
      {"installed", R"({"installed":{"client_id":"a","client_secret":"s"}})", "a", true},
      {"web only", R"({"web":{"client_id":"w"}})", "w", false},
      {"both, installed wins", R"({"installed":{"client_id":"i"},"web":{"client_id":"w"}})", "i"},
      {"installed not an object", R"({"installed":3,"web":{"client_id":"w"}})", std::nullopt},
      {"numeric secret", R"({"installed":{"client_id":"a","client_secret":5}})", "a", false},
      {"no section", R"({"other":{}})", std::nullopt},
      {"not json", "{", std::nullopt},
      // Numbers past 64 bits under keys the reader does not use are still JSON.
      {"far numbers elsewhere",
       R"({"installed":{"client_id":"a","n":1e300,"m":-184467440737095516160},"x":[1e-400]})", "a"},
      // A key given twice names one of two clients or secrets: neither is taken.
      {"client id twice", R"({"installed":{"client_id":"a","client_id":"b"}})", std::nullopt},
      {"secret twice", R"({"installed":{"client_id":"a","client_secret":"s","client_secret":"t"}})",
       std::nullopt},
      {"section twice", R"({"installed":{"client_id":"a"},"installed":{"client_id":"b"}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "client.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before from_file opens it. A named stream could leave the text in its buffer. Opening
    // truncates, so one file name serves every case.
    std::ofstream(path) << c.text;
    auto client = OAuthClient::from_file(path);
    if (!c.id) {
      EXPECT_THAT(client, RefusalIs(ErrorCode::kInternal, "oauth client invalid"));
      continue;
    }
    ASSERT_THAT(client, IsOk());
    EXPECT_EQ(client->client_id, *c.id);
    // Just the presence of the secret is compared; its value is not checked here.
    EXPECT_EQ(client->client_secret.has_value(), c.secret);
  }
  // Both failures carry kInternal, so the message is what tells an absent file from one whose
  // content was refused.
  EXPECT_THAT(OAuthClient::from_file(dir.path() / "missing.json"),
              RefusalIs(ErrorCode::kInternal, "oauth client missing"));
  // A folder in the file's place opens but cannot be read: missing, not invalid.
  std::filesystem::create_directory(dir.path() / "folder.json");
  EXPECT_THAT(OAuthClient::from_file(dir.path() / "folder.json"),
              RefusalIs(ErrorCode::kInternal, "oauth client missing"));
}

TEST(GoogleOAuth, ConsentExchangesTheCodeWithPkce) {
  AuthWorld w;
  auto backend = w.google_backend();
  auto steps = std::make_shared<StepLog>();
  // The first argument chooses the scope list, as in auth_host::scopes: false asks for full
  // access, which is why can_write must accept the granted scope below.
  auto grant =
      w.run(backend->authorize(false, "Ann@Example.com", w.browser, kernel::CancelToken(), steps));
  ASSERT_THAT(grant, IsOk());
  EXPECT_TRUE(grant->access_token.view().starts_with("ya29."));
  // Comparing with the server's own record shows the token was handed through unchanged, without
  // fixing its text in the test.
  EXPECT_EQ(grant->refresh_token.view(), w.google.issued_refresh_tokens().at(0));
  // OAuth gives the lifetime in seconds and the grant holds milliseconds: 3599 s becomes 3'599'000
  // ms.
  EXPECT_EQ(grant->expires_in, std::chrono::milliseconds(3'599'000));
  EXPECT_TRUE(auth_host::can_write(grant->scope)) << grant->scope;
  std::vector<AuthStepKind> kinds;
  for (const auto& step : steps->steps()) kinds.push_back(step.kind);
  // The whole sequence is compared, so a step that is repeated, missing or reported out of order
  // fails the test.
  EXPECT_EQ(kinds, (std::vector<AuthStepKind>{AuthStepKind::kOpeningBrowser,
                                              AuthStepKind::kWaitingForConsent,
                                              AuthStepKind::kExchanging}));
  const std::string opened = w.browser->opened().at(0);
  // ends_with fixes the order of the last three parameters and puts the hint at the very end. The
  // @ must arrive as %40, and the capitals of the address must survive.
  EXPECT_TRUE(opened.ends_with("&access_type=offline&prompt=consent&login_hint=Ann%40Example.com"))
      << opened;
  // at(0) throws when no request was recorded, so a flow that never reached the token endpoint
  // fails here and not in the checks on the body.
  const auto redeemed = w.google.requests_of("POST /token").at(0);
  EXPECT_NE(redeemed.body.find("code_verifier="), std::string::npos);
  EXPECT_EQ(redeemed.headers.count("authorization"), 1u);  // the secret is never in the body
  EXPECT_EQ(redeemed.body.find("client_secret"), std::string::npos);
}

// The two omissions are treated differently. A missing scope still yields a grant, with an empty
// scope string that can_write judges as no write access. A missing refresh token turns the whole
// consent into an error, although the server did answer the exchange.
TEST(GoogleOAuth, AnswersWithoutScopeOrRefreshToken) {
  AuthWorld w;
  auto backend = w.google_backend();
  auto steps = std::make_shared<StepLog>();
  w.google.oauth([](auto& o) { o.include_scope = false; });
  auto grant = w.run(backend->authorize(true, std::nullopt, w.browser, {}, steps));
  ASSERT_THAT(grant, IsOk());
  EXPECT_EQ(grant->scope, "");
  // With nullopt the parameter is left out of the URL altogether, unlike an empty hint, which is
  // sent as an empty value.
  EXPECT_EQ(w.browser->opened().at(0).find("login_hint"), std::string::npos);
  w.google.oauth([](auto& o) { o.issue_refresh_token = false; });
  EXPECT_THAT(w.run(backend->authorize(true, std::nullopt, w.browser, {}, steps)),
              RefusalIs(ErrorCode::kValidationFailed, "no refresh token issued"));
}

// The login hint reaches Google exactly as the caller gave it: not trimmed, not lower-cased,
// and an empty one is still sent.
TEST(GoogleOAuth, TheLoginHintGoesAsGiven) {
  // Each hint would be changed by a different clean-up: the first has a leading space, capitals
  // and a trailing no-break space, the last a non-ASCII capital and a trailing tab. The explicit
  // std::string wrappers give the braced list a single element type.
  for (const std::string& hint :
       {std::string(" Ann@Example.com\u00a0"), std::string(), std::string("\u0130ris@x.com\t")}) {
    SCOPED_TRACE(hint);
    AuthWorld w;
    auto grant = w.run(
        w.google_backend()->authorize(true, hint, w.browser, {}, std::make_shared<StepLog>()));
    ASSERT_THAT(grant, IsOk());
    const auto opened = base::url::parse(w.browser->opened().at(0));
    ASSERT_TRUE(opened.has_value());
    // Collecting the values in a vector tells "sent empty" from "not sent": for the empty hint the
    // expected list is one empty string, while an omitted parameter would leave no elements. A
    // parameter sent twice fails too.
    std::vector<std::string> sent;
    for (const auto& [name, value] : base::url::parse_query(opened->query.value_or(""))) {
      if (name == "login_hint") sent.push_back(value);
    }
    EXPECT_EQ(sent, std::vector<std::string>{hint});
  }
}

// The ways the flow itself fails, each with its fixed error and the event logged for it.
TEST(GoogleOAuth, EachFailureKindHasItsError) {
  // arrange changes a fresh AuthWorld to provoke one failure; the other fields say how it must
  // surface. An empty event skips the log check for that case.
  struct Case {
    const char* name;
    std::function<void(AuthWorld&)> arrange;
    ErrorCode code;
    std::string message;
    bool retryable = false;
    std::string event = {};  // what the network layer logs for it
  };
  // The "invalid grant" lambda captures this by reference, so it has to outlive the case table and
  // the loop that calls the lambdas.
  const Fault token_answer = {.status = 400, .body = R"({"error":"invalid_grant"})"};
  const Case cases[] = {
      {"wait runs out", [](AuthWorld& w) { w.browser->set_mode(BrowserShell::Mode::kSilent); },
       ErrorCode::kCancelled, "cancelled", false, "oauth: loopback wait timed out"},
      {"state mismatch", [](AuthWorld& w) { w.browser->set_mode(BrowserShell::Mode::kWrongState); },
       ErrorCode::kValidationFailed, "oauth flow failed"},
      {"consent denied",
       [](AuthWorld& w) { w.google.oauth([](auto& o) { o.consent_error = "access_denied"; }); },
       ErrorCode::kPermissionDenied, "consent denied"},
      {"server unavailable",
       [](AuthWorld& w) {
         w.google.oauth([](auto& o) { o.consent_error = "temporarily_unavailable"; });
       },
       ErrorCode::kProviderUnavailable, "authorization server unavailable", true},
      {"invalid grant", [&](AuthWorld& w) { w.google.fail("POST /token", token_answer); },
       ErrorCode::kAuthReauthRequired, "reconnect required", false, "oauth: invalid_grant"},
      {"invalid client",
       [](AuthWorld& w) {
         // The server says unauthorized_client, yet the logged event is "oauth: invalid_client":
         // the flow files both names under one refused-client kind.
         w.google.fail("POST /token",
                       {.status = 401, .body = R"({"error":"unauthorized_client"})"});
       },
       ErrorCode::kAuthReauthRequired, "oauth client refused", false, "oauth: invalid_client"},
      {"other token error",
       [](AuthWorld& w) {
         w.google.fail("POST /token", {.status = 400, .body = R"({"error":"x"})"});
       },
       ErrorCode::kValidationFailed, "oauth flow failed"},
      {"unreadable token answer",
       [](AuthWorld& w) { w.google.fail("POST /token", {.status = 200, .body = "[]"}); },
       ErrorCode::kValidationFailed, "oauth flow failed"},
      {"token request redirected",
       [](AuthWorld& w) {
         // A redirect from the token endpoint counts as a network error, with the same code,
         // message and retryable flag as an endpoint that cannot be reached.
         w.google.fail("POST /token",
                       {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
       },
       ErrorCode::kOffline, "network error", true},
      {"token endpoint unreachable",
       [](AuthWorld& w) { w.endpoints.token = "http://127.0.0.1:1/token"; }, ErrorCode::kOffline,
       "network error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthWorld w;
    // A new capture for each case keeps an event logged by an earlier case from satisfying the
    // search below.
    orvel::testing::LogCapture logs;
    // arrange has to run before google_backend, because one case replaces w.endpoints.token and
    // the backend must be built with that address.
    c.arrange(w);
    // The short wait bounds the "wait runs out" case: the silent browser never answers, so the
    // flow ends after about 300 ms.
    auto backend = w.google_backend(std::chrono::milliseconds(300));
    auto result =
        w.run(backend->authorize(false, std::nullopt, w.browser, {}, std::make_shared<StepLog>()));
    EXPECT_THAT(result, RefusalIs(c.code, c.message));
    // EXPECT_THAT records a failure and carries on, so the guard is needed: calling error() on a
    // result that holds a value is undefined behaviour.
    if (!result) {
      EXPECT_EQ(result.error().retryable, c.retryable);
    }
    if (!c.event.empty()) {
      EXPECT_TRUE(logs.find(c.event).has_value());
    }
    // Only a cancellation by the caller is told as such.
    EXPECT_FALSE(logs.find("oauth: consent wait cancelled").has_value());
  }
}

TEST(GoogleOAuth, EndpointsThatAreNeitherHttpsNorLoopbackAreRefused) {
  auto endpoints = GoogleOAuthEndpoints::at("http://oauth.example.com");
  EXPECT_THAT(GoogleOAuth::create(AuthWorld::fake_client(), endpoints),
              RefusalIs(ErrorCode::kInternal, "oauth setup failed"));
  EXPECT_TRUE(secure_endpoint("https://oauth2.googleapis.com/token"));
  EXPECT_TRUE(secure_endpoint("http://127.0.0.1:8080/token"));
  EXPECT_FALSE(secure_endpoint("http://10.0.0.1/token"));
  EXPECT_FALSE(secure_endpoint("ftp://127.0.0.1/token"));
}

TEST(GoogleOAuth, CancellingTheConsentEndsTheWait) {
  AuthWorld w;
  orvel::testing::LogCapture logs;
  w.browser->set_mode(BrowserShell::Mode::kSilent);
  kernel::CancelToken cancel;
  auto backend = w.google_backend();
  // The lambda captures by reference and its coroutine reads those captures through the lambda
  // object, so the object needs a name that outlives w.run. Invoking a temporary lambda and
  // running the task later would leave the captures dangling.
  auto task = [&]() -> asio::awaitable<std::expected<TokenGrant, kernel::ApiError>> {
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    // The handler holds its own copy of the token while authorize receives the original, so the
    // test relies on copies sharing one cancelled state. The timer lives in the coroutine frame
    // and stays armed while authorize is awaited.
    later.async_wait([cancel](auto) { cancel.cancel(); });
    co_return co_await backend->authorize(false, std::nullopt, w.browser, cancel,
                                          std::make_shared<StepLog>());
  };
  // A cancelled wait and one that ran out return the same code and message; the log events checked
  // next are what tells them apart.
  EXPECT_THAT(w.run(task()), RefusalIs(ErrorCode::kCancelled, "cancelled"));
  EXPECT_TRUE(logs.find("oauth: consent wait cancelled").has_value());
  EXPECT_FALSE(logs.find("oauth: loopback wait timed out").has_value());
}

TEST(GoogleOAuth, ShellThatCannotOpenTheBrowser) {
  AuthWorld w;
  w.browser->set_mode(BrowserShell::Mode::kFail);
  auto steps = std::make_shared<StepLog>();
  EXPECT_THAT(w.run(w.google_backend()->authorize(false, std::nullopt, w.browser, {}, steps)),
              RefusalIs(ErrorCode::kUnsupported, "no shell"));
  // The flow stops after its first step: once the shell fails to open the browser, neither waiting
  // for consent nor exchanging is reported.
  EXPECT_EQ(steps->steps().size(), 1u);
}

// Whatever way a sign-in ends, its listener is gone by the time the answer is handed back:
// a browser redirect that comes later finds no one listening.
TEST(GoogleOAuth, TheListenerIsClosedBeforeTheAnswer) {
  // mode, cancel and token_answer together choose how the sign-in ends; a case without
  // token_answer leaves the server's normal reply in place.
  struct Case {
    const char* name;
    BrowserShell::Mode mode;
    bool cancel = false;
    std::optional<Fault> token_answer;
  };
  const Case cases[] = {
      {"signed in", BrowserShell::Mode::kFollow},
      {"cancelled", BrowserShell::Mode::kSilent, true},
      {"wait runs out", BrowserShell::Mode::kSilent},
      {"state mismatch", BrowserShell::Mode::kWrongState},
      {"shell fails", BrowserShell::Mode::kFail},
      {"exchange refused", BrowserShell::Mode::kFollow, false,
       Fault{.status = 400, .body = R"({"error":"invalid_grant"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthWorld w;
    w.browser->set_mode(c.mode);
    if (c.token_answer) w.google.fail("POST /token", *c.token_answer);
    kernel::CancelToken cancel;
    auto backend = w.google_backend(std::chrono::milliseconds(300));
    // The result has three meanings: nullopt when the consent URL gave no usable redirect address,
    // 0 when the connection failed, and the port number when something still accepts connections
    // there.
    auto task = [&]() -> asio::awaitable<std::optional<std::uint16_t>> {
      asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      if (c.cancel) {
        later.async_wait([cancel](auto) { cancel.cancel(); });
      }
      auto answer = co_await backend->authorize(false, std::nullopt, w.browser, cancel,
                                                std::make_shared<StepLog>());
      // Success is expected in the "signed in" case alone: "exchange refused" also uses kFollow,
      // but its token_answer makes the condition false. EXPECT is required here, since ASSERT
      // expands to a plain return, which a coroutine does not allow.
      EXPECT_EQ(answer.has_value(), c.mode == BrowserShell::Mode::kFollow && !c.token_answer);
      // Still inside the caller, before anything else runs: is the port still taken?
      auto url = base::url::parse(w.browser->opened().at(0));
      if (!url) co_return std::nullopt;
      // The listener's port is not known beforehand, so it is read back from the redirect_uri
      // inside the URL the browser was given. Other parameters are skipped.
      for (const auto& [name, value] : base::url::parse_query(url->query.value_or(""))) {
        if (name != "redirect_uri") continue;
        auto redirect = base::url::parse(value);
        if (!redirect || !redirect->port_or_default()) co_return std::nullopt;
        asio::ip::tcp::socket probe(co_await asio::this_coro::executor);
        asio::error_code ec;
        // The connect blocks instead of being awaited, so this coroutine does not suspend between
        // the answer and the probe, and a listener closed slightly late on the same executor would
        // be caught. The error_code overload reports a refused connection without throwing.
        probe.connect({asio::ip::make_address("127.0.0.1"), *redirect->port_or_default()}, ec);
        if (!ec) co_return *redirect->port_or_default();
        // The explicit type returns an optional that holds 0, which the caller must be able to
        // tell from nullopt.
        co_return std::uint16_t{0};
      }
      co_return std::nullopt;
    };
    const auto listening = w.run(task());
    // Without this check, a missing redirect address would reach the dereference below as an empty
    // optional.
    ASSERT_TRUE(listening.has_value()) << "no redirect address in the consent URL";
    EXPECT_EQ(*listening, 0) << "port " << *listening << " still accepts connections";
  }
}

// A refresh maps its failures as a consent does, except that a refused client also asks for
// a reconnect; a refresh token or scope in Google's answer is not taken.
TEST(GoogleOAuth, EachRefreshFailureHasItsError) {
  struct Case {
    const char* name;
    std::optional<Fault> token_answer;  // none: the token endpoint cannot be reached
    ErrorCode code;
    std::string message;
    bool retryable = false;
  };
  // unauthorized_client gives "reconnect required" here, where a consent gives "oauth client
  // refused". The "unreadable token answer" case shows that an access_token alone is not enough
  // for an answer with status 200 to be accepted.
  const Case cases[] = {
      {"invalid grant", Fault{.status = 400, .body = R"({"error":"invalid_grant"})"},
       ErrorCode::kAuthReauthRequired, "reconnect required"},
      {"unauthorized client", Fault{.status = 401, .body = R"({"error":"unauthorized_client"})"},
       ErrorCode::kAuthReauthRequired, "reconnect required"},
      {"other token error", Fault{.status = 400, .body = R"({"error":"x"})"},
       ErrorCode::kValidationFailed, "oauth flow failed"},
      {"unreadable error answer", Fault{.status = 400, .body = "<html>"},
       ErrorCode::kValidationFailed, "oauth flow failed"},
      {"unreadable token answer", Fault{.status = 200, .body = R"({"access_token":"a"})"},
       ErrorCode::kValidationFailed, "oauth flow failed"},
      {"redirected", Fault{.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}},
       ErrorCode::kOffline, "network error", true},
      {"unreachable", std::nullopt, ErrorCode::kOffline, "network error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthWorld w;
    if (c.token_answer) {
      w.google.fail("POST /token", *c.token_answer);
    } else {
      // The endpoint is replaced before google_backend is called further down, so that the backend
      // is built with the unreachable address.
      w.endpoints.token = "http://127.0.0.1:1/token";
    }
    const auto refreshed = w.run(w.google_backend()->refresh(Secret("1//refresh")));
    EXPECT_THAT(refreshed, RefusalIs(c.code, c.message));
    if (!refreshed) {
      EXPECT_EQ(refreshed.error().retryable, c.retryable);
    }
  }
  AuthWorld w;
  // The answer offers a different refresh token on purpose. The refresh must take the new access
  // token and turn 60 s into 60'000 ms, yet leave rotated_refresh_token empty, so the caller gets
  // no replacement for the token it already has.
  w.google.fail("POST /token",
                {.status = 200,
                 .body = R"({"access_token":"ya29.new","token_type":"Bearer","expires_in":60,)"
                         R"("refresh_token":"1//other","scope":"openid"})"});
  const auto refreshed = w.run(w.google_backend()->refresh(Secret("1//refresh")));
  ASSERT_THAT(refreshed, IsOk());
  EXPECT_EQ(refreshed->access_token.view(), "ya29.new");
  EXPECT_EQ(refreshed->expires_in, std::chrono::milliseconds(60'000));
  EXPECT_FALSE(refreshed->rotated_refresh_token.has_value());
}

TEST(GoogleOAuth, RefreshAndProfile) {
  AuthWorld w;
  auto backend = w.google_backend();
  auto grant =
      w.run(backend->authorize(false, std::nullopt, w.browser, {}, std::make_shared<StepLog>()));
  ASSERT_THAT(grant, IsOk());
  // This refresh uses the token that the consent just returned, which joins the two halves of the
  // flow against the same server.
  auto refreshed = w.run(backend->refresh(grant->refresh_token));
  ASSERT_THAT(refreshed, IsOk());
  EXPECT_FALSE(refreshed->rotated_refresh_token.has_value());
  // invalid_client leads to the same reconnect error as unauthorized_client does in the refresh
  // cases above.
  w.google.fail("POST /token", {.status = 401, .body = R"({"error":"invalid_client"})"});
  EXPECT_THAT(w.run(backend->refresh(grant->refresh_token)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));

  // The mailbox address has capitals so that a lookup which lower-cased it would fail the
  // comparison.
  w.google.mailbox([](auto& m) { m.email = "Ann@Example.com"; });
  EXPECT_THAT(w.run(backend->profile_address(grant->access_token)),
              IsOkAndHolds(std::string("Ann@Example.com")));
  // The status is judged before the body is read: a refused lookup whose body does not read
  // (it claims a compression it does not have) is still a refused lookup, while the same body
  // under 200 is one that could not be read.
  const std::vector<std::pair<std::string, std::string>> broken_body = {
      {"Content-Encoding", "gzip"}};
  struct ProfileCase {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    ErrorCode code;
    const char* message;
  };
  // The element type is spelled out because a range-for cannot deduce one from nested braces.
  for (const auto& c :
       {ProfileCase{401, {}, ErrorCode::kProviderUnavailable, "profile request failed"},
        ProfileCase{401, broken_body, ErrorCode::kProviderUnavailable, "profile request failed"},
        ProfileCase{200, broken_body, ErrorCode::kOffline, "network error"}}) {
    SCOPED_TRACE(c.status);
    // The body is valid JSON with an address in every case, so nothing but the status or the false
    // gzip header can cause the failure.
    w.google.fail(
        "GET /gmail/v1/users/me/profile",
        {.status = c.status, .body = "{\"emailAddress\":\"a@b.c\"}", .headers = c.headers});
    const auto looked_up = w.run(backend->profile_address(grant->access_token));
    EXPECT_THAT(looked_up, RefusalIs(c.code, c.message));
    if (!looked_up) {
      // Refused and unreadable lookups are both marked retryable, though their codes differ.
      EXPECT_TRUE(looked_up.error().retryable);
    }
  }
  // The first count is ten times 2^64 and fits no 64-bit integer; the address must still come
  // through, because the lookup does not use the totals.
  w.google.fail("GET /gmail/v1/users/me/profile",
                {.status = 200,
                 .body = R"({"emailAddress":"a@b.c","messagesTotal":184467440737095516160,)"
                         R"("threadsTotal":1e300})"});
  EXPECT_THAT(w.run(backend->profile_address(grant->access_token)),
              IsOkAndHolds(std::string("a@b.c")));
  // Keys the lookup does not read are skipped whatever they hold, repeated ones included; only
  // the address given twice is unreadable.
  for (const char* body : {R"({"historyId":"1","emailAddress":"a@b.c","historyId":"2"})",
                           R"({"x":{"k":1,"k":2},"emailAddress":"a@b.c"})"}) {
    SCOPED_TRACE(body);
    w.google.fail("GET /gmail/v1/users/me/profile", {.status = 200, .body = body});
    EXPECT_THAT(w.run(backend->profile_address(grant->access_token)),
                IsOkAndHolds(std::string("a@b.c")));
  }
  // Both bodies are well-formed JSON under status 200, so the refusal comes from the address
  // itself: a number in the first, two competing values in the second. The message differs from
  // "profile request failed", which a refused status gives.
  for (const char* body : {R"({"emailAddress":5})",
                           R"({"emailAddress":"ann@example.com","emailAddress":"b@x.com"})"}) {
    SCOPED_TRACE(body);
    w.google.fail("GET /gmail/v1/users/me/profile", {.status = 200, .body = body});
    EXPECT_THAT(w.run(backend->profile_address(grant->access_token)),
                RefusalIs(ErrorCode::kProviderUnavailable, "profile unreadable"));
  }
}

}  // namespace
}  // namespace orvel::runtime
