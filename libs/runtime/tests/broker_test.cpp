// The hosted broker against a loopback stand-in of the hosted service: refresh with the
// stored key, the reply table, the reply cap, and retiring its accounts.
#include <atomic>
#include <functional>

#include "fixture.h"
#include "orvel/llm/link.h"
#include "orvel/runtime/broker.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/log_capture.h"
#include "sign_in/llm_link.h"

namespace orvel::runtime {
namespace {

using kernel::ErrorCode;
using kernel::OAuthClientRef;
using orvel::testing::IsOk;
using testing::AuthWorld;
using testing::RefusalIs;

// The language-model service's link as the broker sees it, pointed at a loopback service.
class FixedLink final : public OrvelGmailLink {
 public:
  std::optional<std::string> origin_value;
  bool bound = true;
  std::optional<bool> available;
  std::optional<std::string> origin() override { return origin_value; }
  bool key_bound() override { return bound; }
  std::optional<bool> broker_available() override { return available; }
  AuthResult<TokenGrant> link_gmail(bool, std::optional<std::string>, std::shared_ptr<ShellHost>,
                                    CancelToken, std::shared_ptr<AuthProgress>) override {
    ++linked;
    co_return std::unexpected(ApiError(ErrorCode::kCancelled, "cancelled"));
  }
  int linked = 0;
};

struct HostedService {
  orvel::testing::LoopbackHttpServer server;
  std::atomic<int> requests{0};
  std::string last_authorization;
  std::string last_body;
  std::string last_types;  // content-type and accept
  int status = 200;
  std::string body = R"({"access_token":"ya29.broker","expires_in":60,"refresh_token":"rot"})";
  // Runs on the server's thread before each answer.
  std::function<void()> while_serving;

  HostedService() {
    server.routes().Post(
        "/api/orvel/v1/google/token", [this](const httplib::Request& req, httplib::Response& res) {
          ++requests;
          if (while_serving) while_serving();
          last_authorization = req.get_header_value("authorization");
          last_body = req.body;
          last_types = req.get_header_value("content-type") + " " + req.get_header_value("accept");
          res.status = status;
          res.set_content(body, "application/json");
        });
    server.start();
  }

  // A link whose origin is this service.
  std::shared_ptr<FixedLink> link() const {
    auto made = std::make_shared<FixedLink>();
    made->origin_value = server.url("/");
    made->origin_value->pop_back();
    return made;
  }
};

TEST(OrvelBrokerReplies, StatusAndErrorCodeMapping) {
  struct Case {
    std::uint16_t status;
    const char* body;
    ErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", ErrorCode::kAuthReauthRequired, "reconnect required"},
      {401, R"({"error":"missing_key"})", ErrorCode::kAuthReauthRequired, "sign in to orvel again"},
      {401, R"({"error":"grant_unknown"})", ErrorCode::kAuthReauthRequired,
       "this mailbox was disconnected at orvel"},
      {401, R"({"error":"weird"})", ErrorCode::kProviderUnavailable, "orvel refused the refresh"},
      {403, R"({"error":"insufficient_scope"})", ErrorCode::kAuthReauthRequired,
       "the orvel key cannot refresh Gmail"},
      {429, "", ErrorCode::kRateLimited, "orvel rate limit"},
      {503, "", ErrorCode::kProviderUnavailable, "orvel unavailable"},
      {200, R"({"access_token":""})", ErrorCode::kProviderUnavailable, "orvel response unreadable"},
      // One of the reply's own keys given twice makes it unreadable.
      {200, R"({"access_token":"a","access_token":"b"})", ErrorCode::kProviderUnavailable,
       "orvel response unreadable"},
      {400, R"({"error":"other","error":"invalid_grant"})", ErrorCode::kProviderUnavailable,
       "orvel refused the refresh"},
      // Each code answers only with its own status.
      {401, R"({"error":"invalid_key"})", ErrorCode::kAuthReauthRequired, "sign in to orvel again"},
      {400, R"({"error":"invalid_key"})", ErrorCode::kProviderUnavailable,
       "orvel refused the refresh"},
      {403, R"({"error":"invalid_grant"})", ErrorCode::kProviderUnavailable,
       "orvel refused the refresh"},
      {404, "", ErrorCode::kProviderUnavailable, "orvel refused the refresh"},
      {500, R"({"error":"invalid_grant"})", ErrorCode::kProviderUnavailable, "orvel unavailable"},
      {429, R"({"error":"invalid_key"})", ErrorCode::kRateLimited, "orvel rate limit"},
      {200, R"({"access_token":"a","expires_in":-1})", ErrorCode::kProviderUnavailable,
       "orvel response unreadable"},
      {200, R"({"access_token":"a","expires_in":1.5})", ErrorCode::kProviderUnavailable,
       "orvel response unreadable"},
      {200, R"({"access_token":5})", ErrorCode::kProviderUnavailable, "orvel response unreadable"},
      {200, "[]", ErrorCode::kProviderUnavailable, "orvel response unreadable"},
      {200, R"({"access_token":"a","refresh_token":5})", ErrorCode::kProviderUnavailable,
       "orvel response unreadable"},
  };
  // Keys the reply does not name are skipped whatever they hold, repeated ones included.
  for (const char* body :
       {R"({"access_token":"a","scope":{"k":1,"k":2}})", R"({"x":1,"access_token":"a","x":[2]})"}) {
    SCOPED_TRACE(body);
    auto got = orvel_broker::map_refresh(200, body, true);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->access_token.view(), "a");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto got = orvel_broker::map_refresh(c.status, c.body, true);
    EXPECT_THAT(got, RefusalIs(c.code, c.message));
    // Only the reconnect answers are final; the service's other refusals may pass.
    if (!got) {
      EXPECT_EQ(got.error().retryable, c.code != ErrorCode::kAuthReauthRequired);
    }
  }
  {
    // The reason logged: the known code, "other" for another text, "-" for no text.
    orvel::testing::LogCapture logs;
    for (const char* body :
         {R"({"error":"grant_unknown"})", R"({"error":"nope"})", R"({"error":7})", "not json"}) {
      (void)orvel_broker::map_refresh(418, body, true);
    }
    std::vector<std::string> reasons;
    for (const auto& r : logs.records()) {
      if (r.message == "orvel broker: refresh refused") reasons.push_back(*r.field("reason"));
    }
    EXPECT_EQ(reasons, (std::vector<std::string>{"grant_unknown", "other", "-", "-"}));
  }
  auto plain = orvel_broker::map_refresh(200, R"({"access_token":"a","refresh_token":""})", true);
  ASSERT_THAT(plain, IsOk());
  EXPECT_FALSE(plain->rotated_refresh_token.has_value());
  // Optional members given as null are absent, as they are when left out.
  auto nulls = orvel_broker::map_refresh(
      200, R"({"access_token":"a","expires_in":null,"refresh_token":null})", true);
  ASSERT_THAT(nulls, IsOk());
  EXPECT_FALSE(nulls->expires_in.has_value());
  EXPECT_FALSE(nulls->rotated_refresh_token.has_value());
  auto not_rotating =
      orvel_broker::map_refresh(200, R"({"access_token":"a","refresh_token":"r"})", false);
  ASSERT_THAT(not_rotating, IsOk());
  EXPECT_FALSE(not_rotating->rotated_refresh_token.has_value());
}

// The lifetime is a whole number of seconds read as every outside integer is: -0 is zero, and
// a number past the signed 64-bit range is no time, so the reply does not read. A lifetime too
// long to hold in milliseconds is left out.
TEST(OrvelBrokerReplies, TheLifetimeIsAWholeNonNegativeNumberOfSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    const char* expires_in;
    bool reads;
    std::optional<milliseconds> lifetime;
  };
  const Case cases[] = {
      {"0", true, milliseconds(0)},
      {"-0", true, milliseconds(0)},
      {"3600", true, milliseconds(3'600'000)},
      {"9223372036854775", true, milliseconds(9'223'372'036'854'775'000)},
      {"9223372036854776", true, std::nullopt},
      {"9223372036854775807", true, std::nullopt},
      {"9223372036854775808", false, std::nullopt},
      {"18446744073709551615", false, std::nullopt},
      {"18446744073709551616", false, std::nullopt},
      {"-1", false, std::nullopt},
      {"3600.0", false, std::nullopt},
      {"1e2", false, std::nullopt},
      {"\"3600\"", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    const std::string body =
        std::string(R"({"access_token":"a","expires_in":)") + c.expires_in + "}";
    auto got = orvel_broker::map_refresh(200, body, true);
    if (c.reads) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(got->expires_in, c.lifetime);
    } else {
      EXPECT_THAT(got, RefusalIs(ErrorCode::kProviderUnavailable, "orvel response unreadable"));
    }
  }
}

TEST(OrvelBrokerOAuth, RefreshesWithTheStoredKeyOnlyForItsOrigin) {
  AuthWorld w;
  HostedService hosted;
  auto link = hosted.link();
  auto broker = OrvelBrokerOAuth::create(link, w.secrets);
  ASSERT_THAT(broker, IsOk());

  {
    // Each refusal before the request names its cause in a warning.
    orvel::testing::LogCapture logs;
    EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))),
                RefusalIs(ErrorCode::kAuthReauthRequired, "sign in to orvel again"));
    ASSERT_THAT(w.secrets->set(kOrvelKeySecret, Secret("ovk_key")), IsOk());
    link->bound = false;
    EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))),
                RefusalIs(ErrorCode::kProviderUnavailable, "orvel address changed"));
    std::vector<std::string> warned;
    for (const auto& r : logs.records()) {
      if (r.level == log::Level::kWarn && r.target == "orvel_runtime::orvel_broker") {
        warned.push_back(r.message);
      }
    }
    EXPECT_EQ(warned,
              (std::vector<std::string>{
                  "orvel broker: no orvel key on this Mac; reconnect required",
                  "orvel broker: the orvel key belongs to another orvel origin; refresh held"}));
  }
  EXPECT_EQ(hosted.requests.load(), 0);

  link->bound = true;
  auto rotated = w.run((*broker)->refresh_rotating(Secret("r")));
  ASSERT_THAT(rotated, IsOk());
  EXPECT_EQ(rotated->access_token.view(), "ya29.broker");
  EXPECT_EQ(rotated->rotated_refresh_token->view(), "rot");
  EXPECT_EQ(hosted.last_authorization, "Bearer ovk_key");
  EXPECT_EQ(hosted.last_body, R"({"refresh_token":"r"})");
  EXPECT_EQ(hosted.last_types, "application/json application/json");
  auto plain = w.run((*broker)->refresh(Secret("r")));
  ASSERT_THAT(plain, IsOk());
  EXPECT_FALSE(plain->rotated_refresh_token.has_value());

  hosted.body = std::string(R"({"access_token":"x","pad":")") + std::string(65'536, 'p') + "\"}";
  EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))),
              RefusalIs(ErrorCode::kProviderUnavailable, "orvel response too large"));
  hosted.body = R"({"access_token":"x","pad":")";
  hosted.body += std::string(65'536 - hosted.body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(hosted.body.size(), 65'536u);
  EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))), IsOk());

  // A redirect is refused on its status, before its body is read: a long one is no reply
  // that was too large.
  hosted.status = 302;
  for (const std::size_t size : {std::size_t{2}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    hosted.body = std::string(size, 'r');
    EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))),
                RefusalIs(ErrorCode::kProviderUnavailable, "orvel redirected"));
  }
  hosted.status = 200;

  // Nobody answering at the origin is a network error.
  {
    orvel::testing::LoopbackHttpServer closed;
    closed.start();
    link->origin_value = closed.url("/");
    link->origin_value->pop_back();
  }
  EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))),
              RefusalIs(ErrorCode::kOffline, "network error"));

  // An origin that is neither https nor loopback never receives the key.
  link->origin_value = "http://hosted.example.com";
  EXPECT_THAT(w.run((*broker)->refresh(Secret("r"))),
              RefusalIs(ErrorCode::kProviderUnavailable, "orvel not configured"));
}

// A rotated refresh token replaces the stored one only while the grant it came from is still
// the stored one: a grant replaced during the refresh keeps its own token, and the refreshed
// access token is served either way.
TEST(OrvelBrokerOAuth, ARotatedRefreshTokenIsKeptOnlyForTheGrantItCameFrom) {
  AuthWorld w;
  HostedService hosted;
  auto broker = OrvelBrokerOAuth::create(hosted.link(), w.secrets);
  ASSERT_THAT(broker, IsOk());
  ASSERT_THAT(w.secrets->set(kOrvelKeySecret, Secret("ovk_key")), IsOk());
  w.host->with_orvel_backend(*broker);
  const auto refresh_of = [&](AccountKey account) {
    auto stored = w.tokens->load(account);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    return std::string((*stored)->refresh_token.view());
  };

  w.seed_grant(1, "a@x.org", {OAuthClientRef::Orvel{}}, "1//first");
  auto token = w.run(w.host->access_token(1));
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->view(), "ya29.broker");
  EXPECT_EQ(refresh_of(1), "rot");

  w.seed_grant(2, "b@x.org", {OAuthClientRef::Orvel{}}, "1//old");
  hosted.while_serving = [&] {
    auto replaced = w.tokens->replace(
        2, kernel::TokenSet{
               "https://mail.google.com/", {OAuthClientRef::Orvel{}}, Secret("1//new"), false});
    EXPECT_TRUE(replaced.has_value());
  };
  orvel::testing::LogCapture logs;
  token = w.run(w.host->access_token(2));
  ASSERT_THAT(token, IsOk());
  EXPECT_EQ(token->view(), "ya29.broker");
  EXPECT_EQ(refresh_of(2), "1//new");
  EXPECT_TRUE(logs.find("rotated refresh token dropped: the grant was replaced").has_value());
}

TEST(OrvelBrokerOAuth, ConsentOnlyWhileTheServiceOffersGmail) {
  AuthWorld w;
  auto link = std::make_shared<FixedLink>();
  auto broker = OrvelBrokerOAuth::create(link, w.secrets);
  ASSERT_THAT(broker, IsOk());
  link->available = false;
  EXPECT_THAT(w.run((*broker)->authorize(false, std::nullopt, w.browser, {},
                                         std::make_shared<testing::StepLog>())),
              RefusalIs(ErrorCode::kProviderUnavailable, "Gmail through orvel is not available"));
  EXPECT_EQ(link->linked, 0);
  link->available.reset();
  EXPECT_THAT(w.run((*broker)->authorize(false, std::nullopt, w.browser, {},
                                         std::make_shared<testing::StepLog>())),
              RefusalIs(ErrorCode::kCancelled, "cancelled"));
  EXPECT_EQ(link->linked, 1);

  LateLlmLink empty;
  EXPECT_EQ(empty.origin(), std::nullopt);
  EXPECT_THAT(w.run(empty.link_gmail(false, std::nullopt, w.browser, {},
                                     std::make_shared<testing::StepLog>())),
              RefusalIs(ErrorCode::kUnsupported, "orvel is not available here"));
  // Before the link is bound a refresh has no origin to go to, even with the key stored.
  EXPECT_FALSE(empty.key_bound());
  EXPECT_EQ(empty.broker_available(), std::nullopt);
  auto unbound = OrvelBrokerOAuth::create(std::make_shared<LateLlmLink>(), w.secrets);
  ASSERT_THAT(unbound, IsOk());
  ASSERT_THAT(w.secrets->set(kOrvelKeySecret, Secret("ovk_key")), IsOk());
  EXPECT_THAT(w.run((*unbound)->refresh(Secret("r"))),
              RefusalIs(ErrorCode::kProviderUnavailable, "orvel not configured"));

  // The link is bound once: a later one leaves the first in place.
  auto first = std::make_shared<FixedLink>();
  first->origin_value = "https://first.example";
  auto second = std::make_shared<FixedLink>();
  second->origin_value = "https://second.example";
  LateLlmLink late;
  late.set(first);
  late.set(second);
  EXPECT_EQ(late.origin(), "https://first.example");
}

// The broker's Gmail sign-in through the language-model layer's link, against the fake
// hosted service, with the keys in the real secret store.
TEST(OrvelBroker, GmailSignInRunsTheHostedLink) {
  AuthWorld w;
  const auto tls = orvel::testing::make_self_signed_cert(w.dir.path());
  orvel::testing::FakeLlmServer service(orvel::testing::FakeLlmServer::Kind::kHosted, tls);
  auto settings = llm::NetTransport::default_settings();
  settings.ca_file = tls.cert.string();
  auto transport = llm::NetTransport::with_config(w.secrets, settings);
  ASSERT_TRUE(transport.has_value());
  auto nonces = std::make_shared<llm::RandomNonce>();
  auto hosted =
      std::make_shared<llm::HostedAccount>(*transport, std::make_shared<const llm::Catalog>(),
                                           nonces, w.secrets, w.clock, service.origin());
  auto keys = std::make_shared<llm::ProviderKeys>(w.secrets, w.clock, hosted);
  auto late = std::make_shared<LateLlmLink>();
  late->set(std::make_shared<LlmGmailLink>(keys, nonces));
  EXPECT_EQ(late->origin(), service.origin());
  EXPECT_FALSE(late->key_bound());
  EXPECT_EQ(late->broker_available(), std::nullopt);

  nlohmann::json reply = {{"orvel", {{"api_key", "orv_live_mailbox123"}, {"scopes", "llm gmail"}}},
                          {"google",
                           {{"access_token", "ya29.hosted"},
                            {"refresh_token", "rt-hosted"},
                            {"email", "a@x.org"},
                            {"scope", "gmail.modify"},
                            {"expires_in", 60}}}};
  service.reply("/desktop/token", 200, reply);
  auto broker = OrvelBrokerOAuth::create(late, w.secrets);
  ASSERT_THAT(broker, IsOk());
  auto browser =
      std::make_shared<testing::BrowserShell>(testing::BrowserShell::Mode::kFollow, tls.cert);
  auto steps = std::make_shared<testing::StepLog>();
  // The login hint goes out trimmed of any white space.
  auto grant = w.run((*broker)->authorize(true, "\u3000a@x.org\u00a0", browser, {}, steps));
  ASSERT_THAT(grant, IsOk());
  EXPECT_EQ(grant->refresh_token.view(), "rt-hosted");
  EXPECT_EQ(grant->access_token.view(), "ya29.hosted");
  EXPECT_EQ(grant->expires_in, std::chrono::milliseconds(60'000));
  EXPECT_EQ(grant->scope, "gmail.modify");
  EXPECT_EQ(steps->steps(),
            (std::vector<kernel::AuthStep>{{kernel::AuthStepKind::kOpeningBrowser, {}},
                                           {kernel::AuthStepKind::kWaitingForConsent, {}},
                                           {kernel::AuthStepKind::kExchanging, {}}}));
  const auto opened = browser->opened().at(0);
  EXPECT_NE(opened.find("scope=llm+gmail"), std::string::npos) << opened;
  EXPECT_NE(opened.find("profile=readonly"), std::string::npos) << opened;
  // The extra parameters in their order: device, device id, login hint, profile.
  std::vector<std::size_t> at;
  for (const char* name : {"&device=", "&device_id=", "&login_hint=a%40x.org&", "&profile="}) {
    at.push_back(opened.find(name));
    EXPECT_NE(at.back(), std::string::npos) << name << " in " << opened;
  }
  EXPECT_TRUE(std::ranges::is_sorted(at)) << opened;
  // The hosted key is in the secret store, bound to the service that issued it.
  auto stored = w.secrets->get(kOrvelKeySecret);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->view(), "orv_live_mailbox123");
  EXPECT_TRUE(late->key_bound());

  // A reply without a Google grant leaves the key but fails the mailbox sign-in.
  reply.erase("google");
  service.reply("/desktop/token", 200, reply);
  EXPECT_THAT(w.run((*broker)->authorize(false, std::nullopt, browser, {}, steps)),
              RefusalIs(ErrorCode::kProviderUnavailable, "orvel returned no Gmail grant"));
  EXPECT_TRUE(late->key_bound());
}

TEST(OrvelBroker, CountAndRetireItsAccounts) {
  AuthWorld w;
  w.seed_grant(1, "a@x.org", {OAuthClientRef::Orvel{}});
  w.seed_grant(2, "b@x.org", {OAuthClientRef::Embedded{}});
  w.seed_grant(3, "c@x.org", {OAuthClientRef::Orvel{}});
  EXPECT_EQ(orvel_broker::count_broker(*w.host, {1, 2, 3, 4}), 2u);
  EXPECT_EQ(orvel_broker::retire_broker(*w.host, {1, 2, 3, 4}), (std::vector<AccountKey>{1, 3}));
  EXPECT_THAT(w.run(w.host->access_token(3)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  EXPECT_EQ(orvel_broker::count_broker(*w.host, {}), 0u);

  // Through the account list: the retired are nudged in list order; a list that cannot be
  // read counts and retires none.
  std::vector<AccountKey> nudged;
  auto lister = std::make_shared<AccountLister>(AccountLister{
      [] {
        return std::expected<std::vector<AccountKey>, ApiError>(std::vector<AccountKey>{3, 2, 1});
      },
      [&](AccountKey a) { nudged.push_back(a); }});
  BrokerAccounts accounts(w.host, lister);
  EXPECT_EQ(w.run(accounts.count()), 2u);
  EXPECT_EQ(w.run(accounts.retire()), 2u);
  EXPECT_EQ(nudged, (std::vector<AccountKey>{3, 1}));
  lister->list = [] {
    return std::expected<std::vector<AccountKey>, ApiError>(
        std::unexpected(ApiError(ErrorCode::kInternal, "database error")));
  };
  nudged.clear();
  EXPECT_EQ(w.run(accounts.count()), 0u);
  EXPECT_EQ(w.run(accounts.retire()), 0u);
  EXPECT_TRUE(nudged.empty());
}

}  // namespace
}  // namespace orvel::runtime
