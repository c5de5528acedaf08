// Provider keys and the hosted account state: the form check, storing, checking against the
// fake providers, roll-back to the last checked key, deletion; the hosted key's origin
// record and binding, the credits block, the account snapshot and the status record.
#include "orvel/llm/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/base/unicode_space.h"
#include "orvel/contract/codec.h"
#include "orvel/llm/config.h"
#include "orvel/llm/http_error.h"
#include "orvel/testing/log_capture.h"

namespace orvel::llm {
namespace {

using kernel::ApiError;
using kernel::ErrorCode;
using nlohmann::json;
using orvel::testing::FakeLlmServer;
using P = LlmProvider;

constexpr kernel::TimeMs kStart = 1'800'000'000'000;

ApiError field_error(const char* reason) { return service::key_field_error(reason); }

class Keys : public test::LlmFixture {
 protected:
  Keys() {
    clock_->set(kStart);
    // The transport reads the keys set here at the moment it sends.
    transport_ = *NetTransport::with_config(store_, settings());
    hosted_ = std::make_shared<HostedAccount>(transport_, catalog_, nonces_, store_, clock_,
                                              std::string(LlmConfig::kDefaultBaseUrl));
    keys_ = std::make_shared<ProviderKeys>(store_, clock_, hosted_);
  }

  net::client::ApiClientSettings settings() const {
    auto s = NetTransport::default_settings();
    s.timeout = std::chrono::seconds(30);
    s.ca_file = tls_.cert.string();
    return s;
  }

  KeyCheckClients clients(FakeLlmServer* anthropic, FakeLlmServer* openai,
                          FakeLlmServer* openrouter) {
    KeyCheckClients c;
    if (anthropic) {
      c.anthropic = AnthropicClient::direct(transport_, catalog_, nonces_,
                                            endpoint(*anthropic, "llm:anthropic"));
    }
    if (openai) {
      c.openai = OpenAiClient::make(transport_, catalog_, nonces_, endpoint(*openai, "llm:openai"));
    }
    if (openrouter) {
      c.openrouter = OpenRouterClient::make(transport_, catalog_, nonces_,
                                            endpoint(*openrouter, "llm:openrouter"));
    }
    return c;
  }

  // Points the hosted clients at a fake service over the fixture's transport.
  void use_hosted(const FakeLlmServer& fake) {
    hosted_ = std::make_shared<HostedAccount>(transport_, catalog_, nonces_, store_, clock_,
                                              fake.origin());
    keys_ = std::make_shared<ProviderKeys>(store_, clock_, hosted_);
  }

  std::expected<ProviderKeyStatus, ApiError> verify(P provider, KeyCheckClients c) {
    return run(keys_->verify_key(provider, std::move(c)));
  }

  std::shared_ptr<test::FlakySecrets> store_ = std::make_shared<test::FlakySecrets>();
  std::shared_ptr<kernel::ManualClock> clock_ = std::make_shared<kernel::ManualClock>();
  std::shared_ptr<const Catalog> catalog_ = std::make_shared<const Catalog>(Catalog::compiled_in());
  std::shared_ptr<NonceSource> nonces_ = std::make_shared<RandomNonce>();
  std::shared_ptr<HostedAccount> hosted_;
  std::shared_ptr<ProviderKeys> keys_;
};

TEST_F(Keys, TheFormOfAKeyIsCheckedBeforeAnythingIsStored) {
  const std::string long_key(513, 'a');
  const auto two_byte = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "\u00e9";
    return out;
  };
  struct Case {
    P provider;
    std::string key;
    std::optional<ApiError> error;  // none: accepted
  };
  const ApiError unsupported(ErrorCode::kUnsupported, "local models need no key");
  const std::vector<Case> cases = {
      {P::kOllama, "x", unsupported},
      {P::kAnthropic, "   ", field_error("format")},
      {P::kAnthropic, long_key, field_error("format")},
      {P::kAnthropic, "sk-ant-a b", field_error("format")},
      {P::kAnthropic, "sk-ant-a\tb", field_error("format")},
      {P::kAnthropic, "sk-ant-a\u0085b", field_error("format")},
      // Controls are not white space: at an end they stay in the key and refuse it.
      {P::kOpenai, "sk-a\u007fb", field_error("format")},
      {P::kOpenai, "sk-a\u009f", field_error("format")},
      {P::kOpenai, "sk-a\x1f", field_error("format")},
      {P::kOpenai, "sk-a\u2028b", field_error("format")},
      {P::kOpenai, "sk-a\u200bb", std::nullopt},
      // The limit counts bytes of the trimmed key.
      {P::kOpenai, "\u3000" + std::string(512, 'a') + "\u2029", std::nullopt},
      {P::kAnthropic, two_byte(256), std::nullopt},
      {P::kAnthropic, two_byte(257), field_error("format")},
      {P::kAnthropic, "sk-", field_error("wrong_provider")},
      {P::kOpenai, "sk-or-", field_error("wrong_provider")},
      {P::kOpenrouter, "sk-proj-1", field_error("wrong_provider")},
      {P::kOpenrouter, "orv_live_abcdef", field_error("orvel_key")},
      {P::kAnthropic, "sk-proj-123", field_error("wrong_provider")},
      {P::kAnthropic, "legacy-key-123", std::nullopt},
      {P::kAnthropic, " \u00a0sk-ant-abc\n", std::nullopt},
      {P::kOpenai, "sk-or-v1-abc", field_error("wrong_provider")},
      {P::kOpenai, "sk-ant-abc", field_error("wrong_provider")},
      {P::kOpenai, "sk-abc", std::nullopt},
      {P::kOpenai, "orv_live_abcdef", field_error("orvel_key")},
      {P::kOpenrouter, "sk-ant-abc", field_error("wrong_provider")},
      {P::kOpenrouter, "sk-or-v1-abc", std::nullopt},
      {P::kOrvel, "sk-abc", field_error("wrong_provider")},
      {P::kOrvel, "orv_test_abc", field_error("format")},
      {P::kOrvel, "orv_live_abc123", std::nullopt},
      // The checks in their order: length, then the characters inside, then the hosted
      // prefix, then the provider prefixes.
      {P::kOpenai, "orv_" + std::string(509, 'a'), field_error("format")},
      {P::kOpenai, "orv_live a", field_error("format")},
      {P::kOpenai, std::string("orv_live\0a", 10), field_error("format")},
      {P::kAnthropic, "sk-ant-a\fb", field_error("format")},
      {P::kAnthropic, "sk-ant-a\u3000b", field_error("format")},
      {P::kAnthropic, "orv_", field_error("orvel_key")},
      {P::kOrvel, "sk-orv_live_abc", field_error("wrong_provider")},
      {P::kOrvel, "\u2007orv_live_abc123\u2028", std::nullopt},
      {P::kAnthropic, "\u2007sk-ant-abc\u00a0\u0085", std::nullopt},
      {P::kOpenrouter, "sk-orx", field_error("wrong_provider")},
      // The prefixes are lower-case ASCII: an upper-case one is no common prefix.
      {P::kOpenrouter, "SK-ant-abc", std::nullopt},
      {P::kOpenai, std::string(512, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto got = keys_->set_key(c.provider, c.key);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
      EXPECT_FALSE(keys_->has_key(c.provider));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, (ProviderKeyStatus{c.provider, true, std::nullopt, std::nullopt}));
      // Stored trimmed, never as entered.
      EXPECT_EQ(store_->value(key_item(c.provider)), std::string(base::trim_unicode_space(c.key)));
      ASSERT_TRUE(keys_->delete_key(c.provider).has_value());
    }
  }
}

// Presence is what the store holds under the provider's name, whatever the value.
TEST_F(Keys, AStoredEmptyValueCountsAsAKey) {
  ASSERT_TRUE(store_->set("llm:openrouter", base::Secret(std::string())).has_value());
  EXPECT_TRUE(keys_->has_key(P::kOpenrouter));
  EXPECT_FALSE(keys_->has_key(P::kOllama));
}

TEST_F(Keys, ASetKeyIsCheckedWithItsProviderAndReportedWithoutTheKey) {
  FakeLlmServer anthropic(FakeLlmServer::Kind::kAnthropic, tls_);
  anthropic.reply("/v1/models", 200, json{{"data", json::array()}});
  ASSERT_TRUE(keys_->set_key(P::kAnthropic, "sk-ant-first").has_value());
  clock_->advance(5'000);
  const auto verified = verify(P::kAnthropic, clients(&anthropic, nullptr, nullptr));
  ASSERT_TRUE(verified.has_value()) << verified.error().message;
  EXPECT_EQ(*verified, (ProviderKeyStatus{P::kAnthropic, true, true, kStart + 5'000}));
  const auto sent = anthropic.requests().at(0);
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/v1/models?limit=1");
  EXPECT_EQ(sent.header("x-api-key"), "sk-ant-first");

  const auto listed = contract::to_value(keys_->key_statuses());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(
      listed->dump(),
      R"({"providers":[)"
      R"({"configured":true,"lastVerifiedAt":1800000005000,"provider":"anthropic","verified":true},)"
      R"({"configured":false,"lastVerifiedAt":null,"provider":"openai","verified":null},)"
      R"({"configured":false,"lastVerifiedAt":null,"provider":"orvel","verified":null},)"
      R"({"configured":false,"lastVerifiedAt":null,"provider":"openrouter","verified":null}]})");
  EXPECT_EQ(listed->dump().find("sk-ant-first"), std::string::npos);
}

TEST_F(Keys, ARejectedKeyGivesBackTheLastCheckedOne) {
  FakeLlmServer openai(FakeLlmServer::Kind::kOpenAi, tls_);
  const auto c = clients(nullptr, &openai, nullptr);
  openai.reply("/v1/models", 200, json::object());
  ASSERT_TRUE(keys_->set_key(P::kOpenai, "sk-a").has_value());
  ASSERT_TRUE(verify(P::kOpenai, c).has_value());
  const KeyVerification a_checked{true, kStart};

  // B then C, both unchecked; C's rejection brings back A, not B.
  clock_->advance(1'000);
  ASSERT_TRUE(keys_->set_key(P::kOpenai, "sk-b").has_value());
  ASSERT_TRUE(keys_->set_key(P::kOpenai, "sk-c").has_value());
  openai.reply("/v1/models", 401, json{{"error", "bad key"}});
  EXPECT_EQ(verify(P::kOpenai, c).error(), field_error("rejected"));
  EXPECT_EQ(store_->value("llm:openai"), "sk-a");
  EXPECT_EQ(keys_->verification(P::kOpenai), a_checked);
  EXPECT_EQ(openai.requests().back().header("authorization"), "Bearer sk-c");

  // With nothing to roll back, the rejected key stays and reads as not verified.
  const auto kept = verify(P::kOpenai, c);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, (ProviderKeyStatus{P::kOpenai, true, false, kStart + 1'000}));
  EXPECT_EQ(store_->value("llm:openai"), "sk-a");

  // A first key that is rejected is deleted again.
  FakeLlmServer anthropic(FakeLlmServer::Kind::kAnthropic, tls_);
  anthropic.reply("/v1/models", 403, json::object());
  ASSERT_TRUE(keys_->set_key(P::kAnthropic, "sk-ant-new").has_value());
  EXPECT_EQ(verify(P::kAnthropic, clients(&anthropic, nullptr, nullptr)).error(),
            field_error("rejected"));
  EXPECT_FALSE(keys_->has_key(P::kAnthropic));
  EXPECT_EQ(keys_->key_status(P::kAnthropic),
            (ProviderKeyStatus{P::kAnthropic, false, std::nullopt, std::nullopt}));
}

// The real transport; a hook runs once when an answer has come back, while the caller has
// not seen it yet.
class AnsweredHook final : public HttpTransport {
 public:
  explicit AnsweredHook(std::shared_ptr<HttpTransport> inner) : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<HttpResponse, TransportError>> send(HttpRequest request) override {
    auto answer = co_await inner_->send(std::move(request));
    if (auto hook = std::exchange(after, nullptr)) hook();
    co_return answer;
  }
  std::function<void()> after;

 private:
  std::shared_ptr<HttpTransport> inner_;
};

TEST_F(Keys, AKeyCheckedWhileANewerOneWasSetBecomesItsRollBackTarget) {
  FakeLlmServer openai(FakeLlmServer::Kind::kOpenAi, tls_);
  auto hooked = std::make_shared<AnsweredHook>(transport_);
  KeyCheckClients c{
      .openai = OpenAiClient::make(hooked, catalog_, nonces_, endpoint(openai, "llm:openai"))};
  openai.reply("/v1/models", 200, json::object());
  ASSERT_TRUE(keys_->set_key(P::kOpenai, "sk-a").has_value());
  ASSERT_TRUE(verify(P::kOpenai, c).has_value());
  ASSERT_TRUE(keys_->set_key(P::kOpenai, "sk-b").has_value());

  // B's check is accepted after C was set: C's status comes back, unchecked.
  clock_->advance(7);
  hooked->after = [this] { ASSERT_TRUE(keys_->set_key(P::kOpenai, "sk-c").has_value()); };
  const auto during = verify(P::kOpenai, c);
  ASSERT_TRUE(during.has_value());
  EXPECT_EQ(*during, (ProviderKeyStatus{P::kOpenai, true, std::nullopt, std::nullopt}));
  EXPECT_EQ(openai.requests().back().header("authorization"), "Bearer sk-b");

  // C rejected: B, the last key known good, comes back with its check.
  openai.reply("/v1/models", 401, json::object());
  EXPECT_EQ(verify(P::kOpenai, c).error(), field_error("rejected"));
  EXPECT_EQ(store_->value("llm:openai"), "sk-b");
  EXPECT_EQ(keys_->verification(P::kOpenai), (KeyVerification{true, kStart + 7}));
}

// A hosted key checked while a newer one was set becomes the roll-back target together with
// the origin it was checked at: rolled back to, it is still bound to the configured origin.
TEST_F(Keys, AHostedKeyCheckedMeanwhileComesBackWithItsOwnOrigin) {
  FakeLlmServer first(FakeLlmServer::Kind::kHosted, tls_);
  FakeLlmServer second(FakeLlmServer::Kind::kHosted, tls_);
  auto hooked = std::make_shared<AnsweredHook>(transport_);
  hosted_ =
      std::make_shared<HostedAccount>(hooked, catalog_, nonces_, store_, clock_, first.origin());
  keys_ = std::make_shared<ProviderKeys>(store_, clock_, hosted_);
  first.reply("/account", 200, json{{"email", "a@x.test"}, {"available_micros", 1}});
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_a").has_value());
  ASSERT_TRUE(verify(P::kOrvel, {}).has_value());

  // B is set at the second origin; C arrives while B's check is under way.
  hosted_->set_base_url(second.origin());
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_b").has_value());
  second.reply("/account", 200, json{{"email", "b@x.test"}, {"available_micros", 1}});
  clock_->advance(3);
  hooked->after = [this] { ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_c").has_value()); };
  ASSERT_TRUE(verify(P::kOrvel, {}).has_value());

  second.reply("/account", 401, json{{"error", "invalid_key"}});
  EXPECT_EQ(verify(P::kOrvel, {}).error(), field_error("rejected"));
  EXPECT_EQ(store_->value("llm:orvel"), "orv_live_b");
  EXPECT_EQ(store_->value("orvel:key-origin"), second.origin());
  EXPECT_EQ(keys_->key_status(P::kOrvel), (ProviderKeyStatus{P::kOrvel, true, true, kStart + 3}));
}

TEST_F(Keys, AnAccountAnswerForAKeyReplacedMeanwhileIsDropped) {
  FakeLlmServer service(FakeLlmServer::Kind::kHosted, tls_);
  auto hooked = std::make_shared<AnsweredHook>(transport_);
  hosted_ =
      std::make_shared<HostedAccount>(hooked, catalog_, nonces_, store_, clock_, service.origin());
  keys_ = std::make_shared<ProviderKeys>(store_, clock_, hosted_);
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_first").has_value());
  service.reply("/health", 200, json{{"broker", false}});
  service.reply("/account", 200, json{{"email", "first@x.test"}, {"available_micros", 1}});
  // The health answer passes; the account answer arrives after a new key was set.
  hooked->after = [this, hooked] {
    hooked->after = [this] {
      ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_second").has_value());
    };
  };
  run(keys_->orvel_refresh());
  EXPECT_EQ(service.requests().back().path, "/api/orvel/v1/account");
  const auto state = hosted_->state();
  EXPECT_FALSE(state.account.has_value());
  EXPECT_FALSE(state.email.has_value());
  EXPECT_EQ(state.broker_available, false);
  EXPECT_EQ(keys_->verification(P::kOrvel), KeyVerification{});
}

TEST_F(Keys, ChecksThatFailChangeNothing) {
  FakeLlmServer openrouter(FakeLlmServer::Kind::kOpenRouter, tls_);
  const auto c = clients(nullptr, nullptr, &openrouter);
  ASSERT_TRUE(keys_->set_key(P::kOpenrouter, "sk-or-v1-abc").has_value());
  // The bodies are the provider's text: a key given twice is still JSON, its last value counts.
  struct Case {
    int status;
    std::string body;
    std::optional<ApiError> error;
  };
  const auto exhausted = kernel::to_api_error(LlmError::unavailable("provider quota exhausted"));
  const std::vector<Case> cases = {
      {200, R"({"data":{"limit_remaining":0}})", exhausted},
      {200, R"({"data":{"limit_remaining":-0.5}})", exhausted},
      {200, R"({"data":{"limit_remaining":5,"limit_remaining":0}})", exhausted},
      {200, R"({"data":{"limit_remaining":5},"data":{"limit_remaining":0}})", exhausted},
      {200, R"({"data":{"limit_remaining":5})",
       kernel::to_api_error(LlmError::unavailable("provider error"))},
      {500, "{}", kernel::to_api_error(openrouter::http_error(500, std::nullopt, "{}"))},
      {200, R"({"data":{"limit_remaining":null}})", std::nullopt},
      {200, R"({"data":{"limit_remaining":0,"limit_remaining":5}})", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    openrouter.reply_text("/api/v1/key", k.status, k.body);
    const auto got = verify(P::kOpenrouter, c);
    if (k.error) {
      EXPECT_EQ(got.error(), *k.error);
      EXPECT_EQ(keys_->key_status(P::kOpenrouter).verified, std::nullopt);
      EXPECT_EQ(store_->value("llm:openrouter"), "sk-or-v1-abc");
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->verified, true);
    }
  }
  EXPECT_EQ(openrouter.requests().back().path, "/api/v1/key");
  EXPECT_EQ(openrouter.requests().back().header("authorization"), "Bearer sk-or-v1-abc");

  const ApiError not_configured = kernel::to_api_error(LlmError::not_configured());
  EXPECT_EQ(verify(P::kOllama, c).error(), not_configured);
  EXPECT_EQ(verify(P::kOpenai, c).error(), not_configured);
  const auto deleted = keys_->delete_key(P::kOpenai);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_FALSE(deleted->configured);
  EXPECT_EQ(keys_->delete_key(P::kOllama).error().code, ErrorCode::kUnsupported);
  EXPECT_EQ(keys_->generation(P::kOpenai), 1u);
  EXPECT_EQ(keys_->generation(P::kOpenrouter), 1u);
}

TEST_F(Keys, TheHostedKeyCarriesItsOriginRecord) {
  FakeLlmServer service(FakeLlmServer::Kind::kHosted, tls_);
  use_hosted(service);
  const std::string origin = service.origin();
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_first").has_value());
  EXPECT_EQ(store_->value("orvel:key-origin"), origin);
  service.reply("/account", 200, json{{"email", "me@x.test"}, {"available_micros", 5}});
  ASSERT_TRUE(verify(P::kOrvel, {}).has_value());
  EXPECT_EQ(hosted_->state().email, "me@x.test");

  // A second key with the origin record unwritable: the first key stays in place.
  store_->failing.insert("orvel:key-origin");
  const auto refused = keys_->set_key(P::kOrvel, "orv_live_second");
  EXPECT_EQ(refused.error().message, "secret store unavailable");
  EXPECT_EQ(store_->value("llm:orvel"), "orv_live_first");
  store_->failing.clear();

  // A rejected new key brings back the old key and its origin record.
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_second").has_value());
  service.reply("/account", 401, json{{"error", "invalid_key"}});
  EXPECT_EQ(verify(P::kOrvel, {}).error(), field_error("rejected"));
  EXPECT_EQ(store_->value("llm:orvel"), "orv_live_first");
  EXPECT_EQ(store_->value("orvel:key-origin"), origin);

  const auto removed = keys_->delete_key(P::kOrvel);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(store_->value("orvel:key-origin").has_value());
  EXPECT_FALSE(hosted_->state().email.has_value());
}

// The origin record cannot be written and the first key cannot be put back either: no key is
// left without its origin record, and the warning says so.
TEST_F(Keys, AHostedKeyWhoseRollBackFailsIsDeleted) {
  FakeLlmServer service(FakeLlmServer::Kind::kHosted, tls_);
  use_hosted(service);
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_first").has_value());
  store_->failing.insert("orvel:key-origin");
  store_->writes_left["llm:orvel"] = 1;
  orvel::testing::LogCapture logs;
  const auto refused = keys_->set_key(P::kOrvel, "orv_live_second");
  EXPECT_EQ(refused.error().message, "secret store unavailable");
  EXPECT_FALSE(store_->value("llm:orvel").has_value());
  EXPECT_EQ(logs.line("orvel key not stored"),
            "warning orvel_llm::service orvel key not stored: origin record and rollback failed");
  EXPECT_FALSE(keys_->key_status(P::kOrvel).configured);
}

class CountedBroker final : public hosted::OrvelBrokerAccounts {
 public:
  explicit CountedBroker(std::uint32_t n) : n_(n) {}
  asio::awaitable<std::uint32_t> count() override { co_return n_; }
  asio::awaitable<std::uint32_t> retire() override { co_return n_; }

 private:
  std::uint32_t n_;
};

TEST_F(Keys, TheHostedKeyStaysWhileMailboxesUseTheBroker) {
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_abc").has_value());
  CountedBroker two(2);
  CountedBroker none(0);
  EXPECT_EQ(run(keys_->broker_guard(P::kOrvel, &two)).error(), field_error("broker_mailboxes"));
  EXPECT_TRUE(run(keys_->broker_guard(P::kOrvel, &none)).has_value());
  EXPECT_TRUE(run(keys_->broker_guard(P::kOrvel, nullptr)).has_value());
  EXPECT_TRUE(run(keys_->broker_guard(P::kOpenai, &two)).has_value());
  // A key of another origin is not what the mailboxes use.
  hosted_->set_base_url("https://other.example");
  EXPECT_TRUE(run(keys_->broker_guard(P::kOrvel, &two)).has_value());
}

TEST_F(Keys, HostedKeyBindingFollowsTheBaseUrl) {
  // No origin record: issued by the built-in default origin.
  ASSERT_TRUE(store_->set("llm:orvel", base::Secret(std::string("orv_live_abc"))).has_value());
  EXPECT_TRUE(hosted_->orvel_key_bound());
  hosted_->set_base_url("https://API.orvel.app/");
  EXPECT_TRUE(hosted_->orvel_key_bound());

  orvel::testing::LogCapture logs;
  EXPECT_TRUE(hosted_->set_base_url("https://other.example"));
  EXPECT_FALSE(hosted_->set_base_url("https://other.example"));
  EXPECT_EQ(logs.line("orvel base url changed"),
            "info orvel_llm::service orvel base url changed valid=true");
  EXPECT_FALSE(hosted_->orvel_key_bound());
  const auto status = hosted_->orvel_status(3);
  EXPECT_TRUE(status.signed_in);
  EXPECT_EQ(status.key_origin_other, "https://api.orvel.app");
  EXPECT_EQ(status.base_url, "https://other.example");
  EXPECT_EQ(keys_->key_status(P::kOrvel).configured, false);
  EXPECT_EQ(run(keys_->verify_key(P::kOrvel, {})).error().code, ErrorCode::kLlmNotConfigured);
}

TEST_F(Keys, CreditsRefusalsBlockBackgroundCallsForFiveMinutes) {
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_abc").has_value());
  const std::expected<LlmResponse, LlmError> refused =
      std::unexpected(LlmError::credits_exhausted(CreditsKind::kDailyCap));
  orvel::testing::LogCapture logs;
  hosted_->note_orvel_outcome(refused);
  EXPECT_EQ(logs.line("orvel credits exhausted"),
            "info orvel_llm::service orvel credits exhausted reason=daily_cap");
  clock_->advance(60'000);
  EXPECT_EQ(hosted_->orvel_blocked(false), CreditsKind::kDailyCap);
  EXPECT_EQ(hosted_->orvel_blocked(true), std::nullopt);
  EXPECT_EQ(hosted_->orvel_credits_exhausted(true), CreditsKind::kDailyCap);
  EXPECT_EQ(hosted_->orvel_credits_exhausted(false), std::nullopt);

  // A snapshot without available credit leaves the block; other failures change nothing.
  hosted_->store_account(hosted::OrvelAccount{.available_micros = 0});
  hosted_->note_orvel_outcome(std::unexpected(LlmError::offline()));
  EXPECT_EQ(hosted_->orvel_blocked(false), CreditsKind::kDailyCap);
  clock_->advance(240'000);
  EXPECT_EQ(hosted_->orvel_blocked(false), std::nullopt);
  EXPECT_EQ(hosted_->orvel_status(0).credits_exhausted, CreditsKind::kDailyCap);

  // A success clears the kind the status shows; so does a snapshot with credit.
  hosted_->note_orvel_outcome(LlmResponse{});
  EXPECT_EQ(hosted_->orvel_status(0).credits_exhausted, std::nullopt);
  hosted_->note_orvel_outcome(refused);
  hosted_->store_account(hosted::OrvelAccount{.available_micros = 1});
  EXPECT_EQ(hosted_->orvel_blocked(false), std::nullopt);
  EXPECT_EQ(hosted_->orvel_status(0).credits_exhausted, std::nullopt);
}

TEST_F(Keys, RefreshReadsHealthAndTheAccount) {
  FakeLlmServer service(FakeLlmServer::Kind::kHosted, tls_);
  use_hosted(service);
  // Never signed in: the health check still runs.
  EXPECT_EQ(hosted_->orvel_status(0).broker_available, std::nullopt);
  service.reply("/health", 200, json{{"broker", true}});
  run(keys_->orvel_refresh());
  auto status = contract::to_value(hosted_->orvel_status(0));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(
      status->dump(),
      R"({"availableMicroUsd":null,"balanceMicroUsd":null,"baseUrl":")" + service.origin() +
          R"(","brokerAccounts":0,"brokerAvailable":true,"checkedAt":null,"creditsExhausted":null,)"
          R"("email":null,"keyMonthSpentMicroUsd":null,"keyMonthlyLimitMicroUsd":null,)"
          R"("keyOriginOther":null,"keyPrefix":null,"scopes":[],"signedIn":false})");
  EXPECT_EQ(service.count(), 1u);

  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_abcdefghij").has_value());
  service.reply("/health", 503, json::object());
  service.reply("/account", 200, json::parse(R"({"email":"me@x.test","balance_micros":9,
      "available_micros":7,"key":{"scopes":["llm","gmail"],"monthly_limit_micros":100,
      "month_spent_micros":3}})"));
  clock_->advance(10);
  orvel::testing::LogCapture logs;
  run(keys_->orvel_refresh());
  EXPECT_EQ(logs.line("orvel health check failed"),
            "info orvel_llm::service orvel health check failed code=unavailable");
  const auto signed_in = hosted_->orvel_status(2);
  EXPECT_TRUE(signed_in.signed_in);
  EXPECT_EQ(signed_in.broker_available, true);
  EXPECT_EQ(signed_in.email, "me@x.test");
  EXPECT_EQ(signed_in.key_prefix, "orv_live_abcd");
  EXPECT_EQ(signed_in.scopes, (std::vector<hosted::OrvelScope>{hosted::OrvelScope::kLlm,
                                                               hosted::OrvelScope::kGmail}));
  EXPECT_EQ(signed_in.balance_micro_usd, 9u);
  EXPECT_EQ(signed_in.available_micro_usd, 7u);
  EXPECT_EQ(signed_in.key_monthly_limit_micro_usd, 100u);
  EXPECT_EQ(signed_in.key_month_spent_micro_usd, 3u);
  EXPECT_EQ(signed_in.checked_at, kStart + 10);
  EXPECT_EQ(signed_in.broker_accounts, 2u);
  EXPECT_EQ(keys_->verification(P::kOrvel), (KeyVerification{true, kStart + 10}));

  service.reply("/account", 401, json{{"error", "invalid_key"}});
  run(keys_->orvel_refresh());
  EXPECT_FALSE(hosted_->orvel_status(0).balance_micro_usd.has_value());
  EXPECT_EQ(keys_->key_status(P::kOrvel).verified, false);
}

// Only a boolean "broker" member of an object says the broker is there; any other answer of
// status 200 says it is not, and a failed check keeps what the last one said.
TEST_F(Keys, TheHealthAnswerSetsTheBrokerAvailability) {
  FakeLlmServer service(FakeLlmServer::Kind::kHosted, tls_);
  use_hosted(service);
  struct Case {
    int status;
    json body;
    std::optional<bool> broker;
  };
  const std::vector<Case> cases = {
      {200, json{{"broker", true}}, true},   {500, json{{"broker", false}}, true},
      {200, json{{"broker", "yes"}}, false}, {429, json{{"broker", true}}, false},
      {200, json{{"broker", true}}, true},   {200, json::array({true}), false},
      {200, json{{"broker", true}}, true},   {200, json::object(), false},
      {200, json{{"broker", true}}, true},   {200, json{{"broker", 1}}, false},
      {200, json{{"broker", true}}, true},   {200, json(nullptr), false},
  };

  for (std::size_t i = 0; i < cases.size(); ++i) {
    service.reply("/health", cases[i].status, cases[i].body);
    run(keys_->orvel_refresh());
    EXPECT_EQ(hosted_->orvel_status(0).broker_available, cases[i].broker) << "case " << i;
  }

  // The answer is the service's text, not an input of ours: a key given twice is still JSON,
  // its last value counts. Only a body that is not JSON is a failed check.
  struct Text {
    const char* body;
    std::optional<bool> broker;
  };
  const std::vector<Text> texts = {
      {R"({"broker":false})", false},
      {R"({"broker":false,"broker":true})", true},
      {R"({"status":"ok","status":"ok","broker":true})", true},
      {R"({"broker":true,"broker":false})", false},
      {R"({"info":{"v":1,"v":2},"broker":true})", true},
      {R"({"broker":false)", true},
  };
  for (const auto& t : texts) {
    service.reply_text("/health", 200, t.body);
    run(keys_->orvel_refresh());
    EXPECT_EQ(hosted_->orvel_status(0).broker_available, t.broker) << t.body;
  }
}

// A key linked through the browser starts with a fresh account state (the broker's availability
// kept) holding what the link gave; a later snapshot without an address clears it.
TEST_F(Keys, ALinkedKeyStartsFromAFreshState) {
  FakeLlmServer service(FakeLlmServer::Kind::kHosted, tls_);
  use_hosted(service);
  ASSERT_TRUE(keys_->set_key(P::kOrvel, "orv_live_abcdefghij").has_value());
  service.reply("/health", 200, json{{"broker", true}});
  service.reply("/account", 200, json::parse(R"({"email":"me@x.test","available_micros":0,
      "key":{"scopes":["llm"]}})"));
  run(keys_->orvel_refresh());
  hosted_->note_orvel_outcome(std::unexpected(LlmError::credits_exhausted(CreditsKind::kDailyCap)));
  ASSERT_TRUE(hosted_->state().account.has_value());
  const auto g = keys_->generation(P::kOrvel);
  clock_->advance(5);
  keys_->note_orvel_key_linked(std::nullopt, {}, std::nullopt);
  const auto s = hosted_->state();
  EXPECT_FALSE(s.account.has_value());
  EXPECT_FALSE(s.checked_at.has_value());
  EXPECT_FALSE(s.email.has_value());
  EXPECT_TRUE(s.scopes.empty());
  EXPECT_FALSE(s.block_kind.has_value());
  EXPECT_FALSE(s.last_credits_kind.has_value());
  EXPECT_EQ(s.broker_available, true);
  EXPECT_EQ(keys_->generation(P::kOrvel), g + 1);
  EXPECT_EQ(keys_->verification(P::kOrvel), (KeyVerification{true, kStart + 5}));
  EXPECT_EQ(hosted_->orvel_blocked(false), std::nullopt);
  // A snapshot without an address clears it; without scopes or a prefix it keeps them.
  keys_->note_orvel_key_linked("a@b.c", {hosted::OrvelScope::kGmail}, "orv_x");
  hosted_->store_account(hosted::OrvelAccount{});
  const auto t = hosted_->state();
  EXPECT_FALSE(t.email.has_value());
  EXPECT_EQ(t.scopes, std::vector<hosted::OrvelScope>{hosted::OrvelScope::kGmail});
  EXPECT_EQ(t.key_prefix, "orv_x");
  // The origin record is compared as an origin; an empty one binds to nothing.
  ASSERT_TRUE(store_->set("orvel:key-origin", base::Secret(service.origin() + "/")).has_value());
  EXPECT_TRUE(hosted_->orvel_key_bound());
  ASSERT_TRUE(store_->set("orvel:key-origin", base::Secret(std::string(""))).has_value());
  EXPECT_FALSE(hosted_->orvel_key_bound());
  EXPECT_EQ(hosted_->orvel_status(0).key_origin_other, "");
}
}  // namespace
}  // namespace orvel::llm
