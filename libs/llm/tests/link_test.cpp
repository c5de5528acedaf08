// The hosted-service sign-in link against the fake hosted service: its consent page sends
// the simulated browser back to the loopback listener, the code is exchanged for a key, the
// key and its origin record are stored; then credits run out and the computer signs out.
// The failures of each step, cancellation and the time limit.
#include "orvel/llm/link.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>

#include "fixture.h"
#include "orvel/contract/codec.h"
#include "orvel/net/oauth.h"
#include "orvel/testing/browser_shell.h"
#include "orvel/testing/log_capture.h"

namespace orvel::llm {
namespace {

using kernel::ApiError;
using kernel::ErrorCode;
using nlohmann::json;
using orvel::testing::BrowserShell;
using orvel::testing::FakeLlmServer;
using Step = OrvelLinkProgress::Kind;

// The service's reply to a link without the mailbox scope. The key's beginning matters: a key of
// another shape is refused as a bad response.
const json kLinked = {
    {"orvel", {{"api_key", "orv_live_linked123456"}, {"scopes", "llm"}, {"email", "me@x.test"}}}};

// The decoded query parameters of a URL.
std::map<std::string, std::string> query_of(const std::string& url) {
  std::map<std::string, std::string> out;
  const auto at = url.find('?');
  if (at == std::string::npos) return out;
  std::string rest = url.substr(at + 1);
  std::size_t start = 0;
  // `<=` lets the loop end by itself: for "a=1&b=2", 7 characters long, start goes from 0 to 4 to
  // 8 and stops. A trailing '&' only adds an empty part, which is ignored.
  while (start <= rest.size()) {
    auto end = rest.find('&', start);
    if (end == std::string::npos) end = rest.size();
    const std::string pair = rest.substr(start, end - start);
    const auto eq = pair.find('=');
    if (eq != std::string::npos) {
      // The flag also turns '+' into a space, so a scope list reads "llm gmail" whichever way the
      // space was encoded.
      out[pair.substr(0, eq)] = httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

// Runs the real link code over TLS against the local service, with a secret store that can be told
// to refuse writes and a clock that moves only by hand.
class HostedLink : public test::LlmFixture {
 protected:
  // The transport has to exist before point_at, which hands it to the account object. The device
  // label is set last because it belongs to that object: a later point_at builds a new one without
  // it.
  HostedLink() : service_(FakeLlmServer::Kind::kHosted, tls_) {
    transport_ = *NetTransport::with_config(store_, transport_settings());
    point_at(service_.origin());
    hosted_->set_device_label("Test Box");
  }

  net::client::ApiClientSettings transport_settings() const {
    auto s = NetTransport::default_settings();
    s.timeout = std::chrono::seconds(30);
    // Trusts the test certificate; without it the TLS connection to the local service would be
    // refused.
    s.ca_file = tls_.cert.string();
    return s;
  }

  // Replaces both objects together, because keys_ holds the account it was built with and would
  // otherwise go on using the old address. The secret store is kept, so stored keys survive the
  // change.
  void point_at(const std::string& base_url) {
    hosted_ =
        std::make_shared<HostedAccount>(transport_, catalog_, nonces_, store_, clock_, base_url);
    keys_ = std::make_shared<ProviderKeys>(store_, clock_, hosted_);
  }

  // Runs the link with `browser` as the shell; the steps it reports land in `steps_`, and
  // `while_waiting` runs when the link reports `at`.
  std::expected<std::optional<hosted::BrokerTokens>, ApiError> link(
      BrowserShell& browser, LinkInputs inputs = {}, std::function<void()> while_waiting = {},
      Step at = Step::kWaitingForConsent) {
    // Overwrites any progress callback in `inputs`. The hook runs inside the callback, so it acts
    // while the link is still at that step.
    inputs.progress = [this, while_waiting, at](const OrvelLinkProgress& p) {
      // Noted before the hook runs, so a step at which the test cancels is still in the list. The
      // list is never cleared and grows over several links in one test.
      steps_.push_back(p.kind);
      if (p.kind == at && while_waiting) while_waiting();
    };
    inputs.open = [&browser](std::string_view url) { return browser.open_url(url); };
    return run(orvel_link(*keys_, *nonces_, std::move(inputs)));
  }

  std::optional<std::string> stored(std::string_view name) { return store_->value(name); }

  FakeLlmServer service_;
  std::shared_ptr<test::FlakySecrets> store_ = std::make_shared<test::FlakySecrets>();
  // The starting value of 5'000 comes back below as the time at which the key was checked.
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>(5'000);
  std::shared_ptr<const Catalog> catalog_ = std::make_shared<const Catalog>(Catalog::compiled_in());
  std::shared_ptr<NonceSource> nonces_ = std::make_shared<RandomNonce>();
  std::shared_ptr<HostedAccount> hosted_;
  std::shared_ptr<ProviderKeys> keys_;
  std::vector<Step> steps_;
};

TEST_F(HostedLink, LinksThroughTheConsentPageThenRunsOutOfCreditsAndSignsOut) {
  service_.reply("/desktop/token", 200, kLinked);
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  orvel::testing::LogCapture logs;
  // A profile goes to the consent page with the mailbox scope only.
  const auto linked = link(browser, {.login_hint = "  me@x.test ", .profile = "readonly"});
  ASSERT_TRUE(linked.has_value()) << linked.error().message;
  // The link succeeded but holds no mailbox grant, since only the llm scope was asked for.
  EXPECT_FALSE(linked->has_value());
  EXPECT_EQ(steps_, (std::vector<Step>{Step::kOpeningBrowser, Step::kWaitingForConsent,
                                       Step::kExchanging}));

  // The consent page got the standard parameters, then this computer's.
  ASSERT_EQ(browser.opened().size(), 1u);
  const std::string opened = browser.opened()[0];
  EXPECT_TRUE(opened.starts_with(service_.origin() + "/desktop/authorize?")) << opened;
  // Not const, because operator[] adds missing names. A missing parameter therefore reads as empty
  // text, and absence has to be tested with contains().
  auto params = query_of(opened);
  EXPECT_EQ(params["response_type"], "code");
  EXPECT_EQ(params["client_id"], "orvel-desktop");
  EXPECT_EQ(params["code_challenge_method"], "S256");
  EXPECT_EQ(params["scope"], "llm");
  EXPECT_EQ(params["device"], "Test Box");
  // The device id is kept in the secret store, so the service sees the same computer again at the
  // next link.
  EXPECT_EQ(params["device_id"], stored("orvel:device-id"));
  // The spaces around the hint were trimmed before it was sent.
  EXPECT_EQ(params["login_hint"], "me@x.test");
  EXPECT_FALSE(params.contains("profile"));
  // The port is left open in the pattern because the listener may get a different one for each
  // link.
  EXPECT_THAT(params["redirect_uri"], ::testing::MatchesRegex(R"(http://127\.0\.0\.1:[0-9]+/)"));

  // The exchange proves the verifier behind the challenge and names the same redirect.
  const auto exchange = service_.requests().back();
  EXPECT_EQ(exchange.path, "/api/orvel/v1/desktop/token");
  // There is no key yet at this point; the code and the verifier are what authorize the exchange.
  EXPECT_FALSE(exchange.header("x-api-key").has_value());
  const json body = exchange.json();
  EXPECT_EQ(body["grant_type"], "authorization_code");
  EXPECT_EQ(body["client_id"], "orvel-desktop");
  EXPECT_EQ(body["code"], "code-1");
  EXPECT_EQ(body["redirect_uri"], params["redirect_uri"]);
  // Hashing the verifier sent now must give the challenge sent with the browser earlier. This ties
  // the exchange to whoever started the link, so a code alone is of no use.
  EXPECT_EQ(net::pkce::challenge_s256(body["code_verifier"].get<std::string>()),
            params["code_challenge"]);
  // Compares the whole line, so neither the key nor the email address can slip into the log
  // unnoticed.
  EXPECT_EQ(logs.line("orvel link redeemed"),
            "info orvel_llm::orvel orvel link redeemed scopes=llm gmail=false");

  // The key is stored with its origin and counts as checked.
  EXPECT_EQ(stored("llm:orvel"), "orv_live_linked123456");
  EXPECT_EQ(stored("orvel:key-origin"), service_.origin());
  EXPECT_EQ(keys_->key_status(LlmProvider::kOrvel),
            (ProviderKeyStatus{LlmProvider::kOrvel, true, true, 5'000}));
  auto status = hosted_->orvel_status(0);
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.email, "me@x.test");
  // The status shows only the first 13 characters of the key, enough to recognize it but not to
  // use it.
  EXPECT_EQ(status.key_prefix, "orv_live_link");

  // A hosted call refused for credits: background calls wait, the status says why.
  service_.answer({.status = 402, .error_body = R"({"error":{"orvel_code":"key_monthly_limit"}})"});
  LlmRequest request;
  request.instruction = "Say hello";
  request.task = Task::kTranslate;
  const auto reply = run(hosted_->orvel_client()->stream(
      request, "claude-haiku-5-5", std::make_shared<test::RecordingSink>(), {}));
  EXPECT_EQ(service_.requests().back().header("x-api-key"), "orv_live_linked123456");
  // The refusal becomes a block through the result handed over here: the 402 with its orvel_code
  // is kept as the kind of credit limit that was hit.
  hosted_->note_orvel_outcome(reply.result);
  EXPECT_EQ(hosted_->orvel_blocked(false), CreditsKind::kKeyMonthlyLimit);
  // Checks the serialized form as well, as its member and value names differ from those in C++.
  const auto exhausted = contract::to_value(hosted_->orvel_status(0));
  ASSERT_TRUE(exhausted.has_value());
  EXPECT_EQ((*exhausted)["creditsExhausted"], "key_monthly_limit");

  // Signing out revokes the key at the service and deletes it here.
  service_.reply("/desktop/revoke", 200, json{{"revoked", true}});
  const auto out = run(keys_->orvel_sign_out());
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(out->configured);
  EXPECT_EQ(service_.requests().back().path, "/api/orvel/v1/desktop/revoke");
  EXPECT_EQ(service_.requests().back().header("x-api-key"), "orv_live_linked123456");
  EXPECT_EQ(logs.line("orvel key revoked"),
            "info orvel_llm::service orvel key revoked revoked=true");
  EXPECT_FALSE(stored("llm:orvel").has_value());
  EXPECT_FALSE(stored("orvel:key-origin").has_value());
  // Signing out also lifts the credit block, which belonged to the old key; a key linked later
  // would otherwise start out blocked.
  status = hosted_->orvel_status(0);
  EXPECT_FALSE(status.signed_in);
  EXPECT_EQ(status.credits_exhausted, std::nullopt);
  EXPECT_EQ(hosted_->orvel_blocked(false), std::nullopt);

  // The service unreachable: the key still goes.
  service_.reply("/desktop/token", 200, kLinked);
  BrowserShell again(BrowserShell::Mode::kFollow, tls_.cert);
  ASSERT_TRUE(link(again).has_value());
  service_.reply("/desktop/revoke", 500, json::object());
  // The sign-out still reports success after the 500, and the failed revocation shows only in the
  // log.
  EXPECT_TRUE(run(keys_->orvel_sign_out()).has_value());
  EXPECT_EQ(logs.line("orvel key revoke failed"),
            "info orvel_llm::service orvel key revoke failed; deleted here only code=unavailable");
  EXPECT_FALSE(stored("llm:orvel").has_value());
}

// What the service answers a revocation is only logged; the key goes here in every case.
TEST_F(HostedLink, SignOutLogsWhatTheRevocationSaid) {
  struct Case {
    const char* name;
    int status;
    json body;
    std::string line;
  };
  const std::string revoked = "info orvel_llm::service orvel key revoked revoked=";
  const std::string failed =
      "info orvel_llm::service orvel key revoke failed; deleted here only code=";
  // With status 200 only a literal false is logged as not revoked; "no", a missing member or a
  // reply that is no object count as true. A 401 or 403 is logged as revoked=false when its error
  // names a refused key or scope, and any other 401 counts as a failed call.
  const std::vector<Case> cases = {
      {"revoked false", 200, json{{"revoked", false}}, revoked + "false"},
      {"revoked not a boolean", 200, json{{"revoked", "no"}}, revoked + "true"},
      {"no member", 200, json::object(), revoked + "true"},
      {"not an object", 200, json("ok"), revoked + "true"},
      {"401 key refused", 401, json{{"error", "invalid_key"}}, revoked + "false"},
      {"403 key refused by code", 403, json{{"error", {{"orvel_code", "insufficient_scope"}}}},
       revoked + "false"},
      {"401 other", 401, json{{"error", "nope"}}, failed + "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each sign-out deletes the key, so every round links again to have one to revoke.
    service_.reply("/desktop/token", 200, kLinked);
    BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
    ASSERT_TRUE(link(browser).has_value());
    // Started after the link, so it holds only the lines of the sign-out.
    orvel::testing::LogCapture logs;
    service_.reply("/desktop/revoke", c.status, c.body);
    const auto out = run(keys_->orvel_sign_out());
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->configured);
    // The two outcomes have different messages, so the expected line decides which one to look up.
    const bool was_revoked = c.line.starts_with(revoked);
    EXPECT_EQ(logs.line(was_revoked ? "orvel key revoked" : "orvel key revoke failed"), c.line);
    EXPECT_FALSE(stored("llm:orvel").has_value());
  }
}

// The service's replies are its own text: a key given twice is still JSON and its last
// value counts, in the code exchange's reply and its refusal as in the revocation's reply.
TEST_F(HostedLink, RepliesWithAKeyGivenTwiceReadTheirLastValue) {
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  // Sent as raw text because a json object can't hold the same key twice.
  service_.reply_text("/desktop/token", 200,
                      R"({"orvel":{"api_key":"orv_live_first123456","scopes":"llm",)"
                      R"("api_key":"orv_live_linked123456"}})");
  ASSERT_TRUE(link(browser).has_value());
  // The first key has a valid shape too, so only reading the last value gives this result.
  EXPECT_EQ(stored("llm:orvel"), "orv_live_linked123456");

  struct Revoke {
    const char* body;
    std::string line;
  };
  const std::string revoked = "info orvel_llm::service orvel key revoked revoked=";
  // Both orders are tried, since with just one of them a rule such as "false wins" would pass as
  // well.
  const Revoke revokes[] = {
      {R"({"revoked":true,"revoked":false})", revoked + "false"},
      {R"({"revoked":false,"revoked":true})", revoked + "true"},
  };
  for (const auto& r : revokes) {
    SCOPED_TRACE(r.body);
    // The first round uses the key linked above; the second needs a new one because the sign-out
    // removed it.
    if (!stored("llm:orvel")) {
      service_.reply("/desktop/token", 200, kLinked);
      ASSERT_TRUE(link(browser).has_value());
    }
    orvel::testing::LogCapture logs;
    service_.reply_text("/desktop/revoke", 200, r.body);
    ASSERT_TRUE(run(keys_->orvel_sign_out()).has_value());
    EXPECT_EQ(logs.line("orvel key revoked"), r.line);
  }

  // Only the last value, invalid_grant, means an expired link; reading "other" would give a
  // different error.
  service_.reply_text("/desktop/token", 400, R"({"error":"other","error":"invalid_grant"})");
  const auto expired = link(browser);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error(), ApiError(ErrorCode::kValidationFailed, "orvel link expired"));
  EXPECT_FALSE(stored("llm:orvel").has_value());
}

TEST_F(HostedLink, AHintOfOnlyWhiteSpaceIsNotSent) {
  service_.reply("/desktop/token", 200, kLinked);
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  // Mixes a plain space and a tab with an ideographic space and a no-break space, so trimming
  // ASCII white space alone would leave something to send.
  ASSERT_TRUE(link(browser, {.login_hint = " \u3000\t\u00a0"}).has_value());
  ASSERT_EQ(browser.opened().size(), 1u);
  // The parameter is left out altogether rather than sent empty.
  EXPECT_FALSE(query_of(browser.opened()[0]).contains("login_hint"));
}

TEST_F(HostedLink, FailuresOfEachStepStoreNothing) {
  struct Case {
    const char* name;
    BrowserShell::Mode mode;
    std::optional<std::string> consent_error;
    int token_status;
    json token_body;
    ApiError error;
  };
  // The first four cases keep a good token reply, so their error can only come from the consent or
  // browser step before it. The last three pass consent and fail at the exchange: a key of the
  // wrong shape despite status 200, an expired code, and a 409 that becomes an error on the device
  // field.
  const std::vector<Case> cases = {
      {"denied", BrowserShell::Mode::kFollow, "access_denied", 200, kLinked,
       ApiError(ErrorCode::kPermissionDenied, "consent denied")},
      {"server", BrowserShell::Mode::kFollow, "temporarily_unavailable", 200, kLinked,
       ApiError(ErrorCode::kProviderUnavailable, "authorization server unavailable", true)},
      {"state", BrowserShell::Mode::kWrongState, std::nullopt, 200, kLinked,
       ApiError(ErrorCode::kValidationFailed, "oauth flow failed")},
      {"shell", BrowserShell::Mode::kFail, std::nullopt, 200, kLinked,
       ApiError(ErrorCode::kUnsupported, "no shell")},
      {"key shape", BrowserShell::Mode::kFollow, std::nullopt, 200,
       json{{"orvel", {{"api_key", "sk-not-hosted"}}}},
       ApiError(ErrorCode::kProviderUnavailable, "bad orvel link response", true)},
      {"expired", BrowserShell::Mode::kFollow, std::nullopt, 400, json{{"error", "invalid_grant"}},
       ApiError(ErrorCode::kValidationFailed, "orvel link expired")},
      {"devices", BrowserShell::Mode::kFollow, std::nullopt, 409, json::object(),
       ApiError::fields({{"device", "too_many_devices"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, also to no error, so that a refusal from an earlier case doesn't carry
    // over.
    service_.consent({.error = c.consent_error});
    service_.reply("/desktop/token", c.token_status, c.token_body);
    BrowserShell browser(c.mode, tls_.cert);
    const auto got = link(browser);
    ASSERT_FALSE(got.has_value());
    // The comparison is with the whole error, including whether it can be retried, which is set
    // for the cases where the service is at fault.
    EXPECT_EQ(got.error(), c.error);
    // All cases share one store, so a key left by any of them would show here.
    EXPECT_FALSE(stored("llm:orvel").has_value());
    EXPECT_FALSE(stored("orvel:key-origin").has_value());
  }
}

TEST_F(HostedLink, CancellingOrWaitingTooLongEndsTheLinkAndFreesThePort) {
  BrowserShell silent(BrowserShell::Mode::kSilent);
  kernel::CancelToken cancel;
  orvel::testing::LogCapture logs;
  // The lambda holds a copy of the token; copies share their state, so cancelling this one ends
  // the link that was given the other.
  auto got = link(silent, {.cancel = cancel}, [cancel] { cancel.cancel(); });
  EXPECT_EQ(got.error(), ApiError(ErrorCode::kCancelled, "cancelled"));
  // The exchange step is missing because no code ever came back.
  EXPECT_EQ(steps_, (std::vector<Step>{Step::kOpeningBrowser, Step::kWaitingForConsent}));
  EXPECT_TRUE(logs.find("orvel link: consent wait cancelled").has_value());
  // Nothing listens at the redirect any more.
  const auto redirect = query_of(silent.opened().at(0))["redirect_uri"];
  // The client takes scheme, host and port only, so the final '/' of the redirect is cut off.
  httplib::Client probe(redirect.substr(0, redirect.size() - 1));
  probe.set_connection_timeout(std::chrono::seconds(1));
  // A browser that answers late must find the port closed, not a listener left over from the
  // cancelled link.
  EXPECT_FALSE(probe.Get("/?code=late&state=x"));

  // The manual clock is never moved here, so this wait passes in real time and is kept short.
  hosted_->set_consent_wait(std::chrono::milliseconds(200));
  got = link(silent);
  // Running out of time is reported with the same error as a cancellation.
  EXPECT_EQ(got.error(), ApiError(ErrorCode::kCancelled, "cancelled"));
  EXPECT_FALSE(stored("llm:orvel").has_value());

  // Cancelled while the code is being exchanged: no key is kept.
  service_.reply("/desktop/token", 200, kLinked);
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  kernel::CancelToken exchange_cancel;
  // By this step the browser has returned with a code and the service is ready to give a key, so
  // the cancellation has to be noticed before anything is stored.
  got = link(
      browser, {.cancel = exchange_cancel}, [exchange_cancel] { exchange_cancel.cancel(); },
      Step::kExchanging);
  EXPECT_EQ(got.error(), ApiError(ErrorCode::kCancelled, "cancelled"));
  EXPECT_FALSE(stored("llm:orvel").has_value());
  EXPECT_FALSE(stored("orvel:key-origin").has_value());
}

TEST_F(HostedLink, AnUnusableBaseUrlEndsBeforeTheBrowserOpens) {
  // The scheme is what makes this address unusable: the destination is refused without trying to
  // connect.
  point_at("ftp://nowhere");
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  EXPECT_EQ(link(browser).error(),
            ApiError(ErrorCode::kProviderUnavailable, "destination refused", true));
  EXPECT_TRUE(browser.opened().empty());
  // Not even the step of opening the browser is reported, so the address is checked before it.
  EXPECT_TRUE(steps_.empty());
}

TEST_F(HostedLink, AKeyWithoutItsOriginRecordIsNotKept) {
  service_.reply("/desktop/token", 200, kLinked);
  // The key's own write still works, so this reaches the state between the two writes: key stored,
  // origin refused.
  store_->failing.insert("orvel:key-origin");
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  orvel::testing::LogCapture logs;
  EXPECT_EQ(link(browser).error().message, "secret store unavailable");
  // The key is taken out again, because a key without a record of the service it came from must
  // not stay in use.
  EXPECT_FALSE(stored("llm:orvel").has_value());
  EXPECT_EQ(logs.line("origin record not stored"),
            "warning orvel_llm::service orvel link: origin record not stored; key dropped");
  EXPECT_EQ(keys_->generation(LlmProvider::kOrvel), 1u);
}

// A store that refuses a write ends the link with its own error: the device id before the
// base URL is looked at (nothing opens), the key before its origin record (nothing stays).
TEST_F(HostedLink, AStoreThatRefusesAWriteEndsTheLinkWithItsError) {
  struct Case {
    const char* name;
    const char* refused;
    bool usable_base_url;
    bool opens;
  };
  // In the first case two things are wrong at once. Getting the store's error instead of
  // "destination refused" shows that the device id is written before the address is checked.
  const Case cases[] = {
      {"device id, unusable base URL", "orvel:device-id", false, false},
      {"key", "llm:orvel", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning replaces the whole set, so the name refused in the previous round can be written
    // again.
    store_->failing = {c.refused};
    point_at(c.usable_base_url ? service_.origin() : "ftp://nowhere");
    service_.reply("/desktop/token", 200, kLinked);
    BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
    const auto got = link(browser);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ApiError(ErrorCode::kInternal, "secret store unavailable"));
    // When the key is refused the browser has already been used, since the key is written only
    // after the exchange.
    EXPECT_EQ(browser.opened().empty(), !c.opens);
    EXPECT_FALSE(stored("llm:orvel").has_value());
    EXPECT_FALSE(stored("orvel:key-origin").has_value());
  }
}

TEST_F(HostedLink, TheMailboxLinkAsksForGmailAndGivesTheGrant) {
  // A copy with the wider scope and a second object for the mailbox; the orvel part stays, so one
  // link gives both the key and the grant.
  json reply = kLinked;
  reply["orvel"]["scopes"] = "llm gmail";
  reply["google"] = {{"access_token", "at-1"},
                     {"refresh_token", "rt-1"},
                     {"email", "Me@X.test"},
                     {"expires_in", 3600}};
  service_.reply("/desktop/token", 200, reply);
  BrowserShell browser(BrowserShell::Mode::kFollow, tls_.cert);
  const auto linked = link(browser, {.profile = "readonly", .scope = hosted::LinkScope::kLlmGmail});
  ASSERT_TRUE(linked.has_value()) << linked.error().message;
  const std::optional<hosted::BrokerTokens>& grant = *linked;
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant.value().refresh_token.view(), "rt-1");
  EXPECT_EQ(grant.value().email, "me@x.test");
  auto params = query_of(browser.opened().at(0));
  EXPECT_EQ(params["scope"], "llm gmail");
  // The profile is sent only together with the mailbox scope; the same input was left out of the
  // llm link above.
  EXPECT_EQ(params["profile"], "readonly");
  EXPECT_EQ(stored("llm:orvel"), "orv_live_linked123456");
  EXPECT_EQ(
      hosted_->orvel_status(0).scopes,
      (std::vector<hosted::OrvelScope>{hosted::OrvelScope::kLlm, hosted::OrvelScope::kGmail}));
}

TEST(LinkProgress, FramesAsTheFrontEndReadsThem) {
  // Without an error the frame has no error member at all, not a null one.
  EXPECT_EQ(to_json({OrvelLinkProgress::Kind::kWaitingForConsent, std::nullopt}).dump(),
            R"({"type":"waitingForConsent"})");
  const auto failed =
      to_json({OrvelLinkProgress::Kind::kFailed, ApiError(ErrorCode::kCancelled, "cancelled")});
  EXPECT_EQ(failed["type"], "failed");
  EXPECT_EQ(failed["error"]["code"], "CANCELLED");
  EXPECT_EQ(failed["error"]["message"], "cancelled");
  // An error counts as not retryable unless it is created with that flag.
  EXPECT_EQ(failed["error"]["retryable"], false);
}

}  // namespace
}  // namespace orvel::llm
