// The hosted key service's client: origins and pins, its requests, the readers of its
// replies, key shapes, this computer's label and id, and the account check against the
// fake hosted service.
#include "orvel/llm/hosted.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/contract/codec.h"
#include "orvel/llm/http_error.h"

namespace orvel::llm::hosted {
namespace {

using nlohmann::json;
using orvel::testing::FakeLlmServer;

// Checks the client of the hosted key service, for the greater part without a connection: the
// readers of replies get their texts directly, and requests are built with a null transport, since
// building one sends nothing. The account check runs over the fixture's transport against a local
// fake server, where the reply has to be set before the call that fetches it. The device id cases
// look into the secret store after the call, because the id has to be stored as well as returned.
TEST(Hosted, OriginsPinsAndRequests) {
  // Surrounding spaces and a trailing slash go and the host is lower-cased, while a port stays.
  // Text without a scheme or with a path gives no origin.
  EXPECT_EQ(origin_of("  https://API.Orvel.App/ "), "https://api.orvel.app");
  EXPECT_EQ(origin_of("https://api.orvel.app:8443"), "https://api.orvel.app:8443");
  EXPECT_FALSE(origin_of("api.orvel.app").has_value());
  EXPECT_FALSE(origin_of("https://api.orvel.app/path").has_value());
  EXPECT_EQ(
      pins_for("https://api.orvel.app:8443"),
      PinTable(std::vector<std::pair<std::string, std::string>>{{"llm:orvel", "api.orvel.app"}}));
  // Text that is no origin gives an empty table instead of an error, so no key is pinned to any
  // host.
  EXPECT_EQ(pins_for("nothing"), PinTable());

  auto api = OrvelApi::make(nullptr, "https://api.orvel.app/");
  auto keyed = api->request(false, "/account", true, nullptr);
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->url, "https://api.orvel.app/api/orvel/v1/account");
  EXPECT_EQ(keyed->pinned, (PinnedKey{"llm:orvel", "api.orvel.app", false}));
  // The key itself is not among the headers. The request names the item "llm:orvel" and the host
  // it may go to, and the host is given without a port.
  EXPECT_EQ(keyed->headers,
            (std::vector<std::pair<std::string, std::string>>{{"accept", "application/json"}}));
  const json empty = json::object();
  auto post = api->request(true, "/desktop/revoke", true, &empty);
  EXPECT_EQ(post->body, "{}");
  EXPECT_EQ(post->headers.back(),
            (std::pair<std::string, std::string>{"content-type", "application/json"}));
  // A text that is no origin does not fail in make. The refusal comes when a request is built,
  // even for a call without a key.
  auto none = OrvelApi::make(nullptr, "no origin");
  EXPECT_EQ(none->request(false, "/health", false, nullptr).error(),
            LlmError::unavailable("destination refused"));
  // A plain-http origin (allowed for localhost by the setting) carries no key.
  auto local = OrvelApi::make(nullptr, "http://localhost:9000");
  EXPECT_EQ(local->request(false, "/account", true, nullptr).error(),
            LlmError::unavailable("destination refused"));
}

TEST(Hosted, LinkReplies) {
  // The scope words are split at spaces and the second "gmail" is dropped, with the order of first
  // mention kept. The given key_prefix has 45 characters, more than the 32 allowed, so the first
  // 13 characters of the key take its place.
  auto link = parse_link(R"({"orvel":{"api_key":"orv_live_abcdef123456","scopes":"gmail llm gmail",
      "key_prefix":"orv_live_abcdefghijklmnopqrstuvwxyz0123456789","email":"a@b.c"}})");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->api_key.view(), "orv_live_abcdef123456");
  EXPECT_EQ(link->scopes, (std::vector<OrvelScope>{OrvelScope::kGmail, OrvelScope::kLlm}));
  EXPECT_EQ(link->key_prefix, "orv_live_abcd");
  EXPECT_EQ(link->email, "a@b.c");
  EXPECT_FALSE(link->google.has_value());

  // With no scopes member the key counts as good for llm alone. One character after "orv_live_" is
  // too little for a shown prefix, but enough for a key.
  auto plain = parse_link(R"({"orvel":{"api_key":"orv_live_x"}})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->scopes, (std::vector<OrvelScope>{OrvelScope::kLlm}));
  EXPECT_FALSE(plain->key_prefix.has_value());

  auto google = parse_link(R"({"orvel":{"api_key":"orv_live_abcdef123456"},
      "google":{"access_token":"at","refresh_token":"rt","email":"Me@Example.COM","expires_in":3600}})");
  ASSERT_TRUE(google.has_value());
  EXPECT_EQ(google->google->email, "me@example.com");
  EXPECT_EQ(google->google->expires_in, 3600u);

  // In order: a Google part without an email, a key with another beginning, a key with a space, a
  // key outside the "orvel" object, a key given twice whose last value has a space, and text that
  // is not JSON.
  const std::string refused[] = {
      R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":{"access_token":"at","refresh_token":"rt"}})",
      R"({"orvel":{"api_key":"sk-other-key-123"}})",
      R"({"orvel":{"api_key":"orv_live_a b"}})",
      R"({"api_key":"orv_live_abcdef123456"})",
      R"({"orvel":{"api_key":"orv_live_abcdef123456","api_key":"orv_live_a b"}})",
      "not json",
  };
  for (const auto& body : refused) {
    const auto got = parse_link(body);
    ASSERT_FALSE(got.has_value()) << body;
    // One error stands for all these bodies, so a caller cannot tell from it which member was
    // wrong.
    EXPECT_EQ(got.error(), kernel::ApiError(kernel::ErrorCode::kProviderUnavailable,
                                            "bad orvel link response", true));
  }
}

// The Google address of a link reply is lower-cased in ASCII only: letters beyond ASCII
// keep their case.
TEST(Hosted, LinkReplyGoogleAddressIsLowerCasedInAscii) {
  // Lower-casing by the full Unicode rules would turn É into é and İ into two code points, an i
  // and a combining dot, and these rows would fail. The ß is a lower-case letter already.
  const struct {
    const char* given;
    const char* want;
  } cases[] = {
      {"ÉMILE@EXÄMPLE.ORG", "Émile@exÄmple.org"},   {"ΣΟΦΊΑ@Example.GR", "ΣΟΦΊΑ@example.gr"},
      {"ДМИТРИЙ@Example.RU", "ДМИТРИЙ@example.ru"}, {"İNCI@Example.COM.TR", "İnci@example.com.tr"},
      {"STRAßE@Example.DE", "straße@example.de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const auto link = parse_link(std::string(R"({"orvel":{"api_key":"orv_live_abcdef123456"},)") +
                                 R"("google":{"access_token":"at","refresh_token":"rt","email":")" +
                                 c.given + R"("}})");
    ASSERT_TRUE(link.has_value());
    ASSERT_TRUE(link->google.has_value());
    EXPECT_EQ(link->google->email, c.want);
  }
}

TEST(Hosted, AccountKeysLabelsAndRefusals) {
  // The unknown scope "x" is skipped without failing the reply. A negative amount (-4) and a
  // fraction (1.5) both read as 0 instead of being rounded or wrapped to a huge unsigned number.
  // An empty email is kept as an empty text here, while parse_link treats it as absent.
  const auto account = account_info(json::parse(R"({"key":{"scopes":["llm","gmail","x"],
      "prefix":"orv_live_ab12","monthly_limit_micros":5000000,"month_spent_micros":-4},
      "email":"","balance_micros":1.5,"available_micros":700})"));
  EXPECT_EQ(account.scopes, (std::vector<OrvelScope>{OrvelScope::kLlm, OrvelScope::kGmail}));
  EXPECT_EQ(account.key_prefix, "orv_live_ab12");
  EXPECT_EQ(account.key_monthly_limit_micros, 5'000'000u);
  EXPECT_EQ(account.month_spent_micros, 0u);
  EXPECT_EQ(account.email, "");
  EXPECT_EQ(account.balance_micros, 0u);
  EXPECT_EQ(account.available_micros, 700u);

  // The error code may be the "error" text itself or the "orvel_code" inside an "error" object.
  // Codes that do not concern the key, and bodies that are no object, are not a refusal.
  EXPECT_TRUE(key_refused(R"({"error":"invalid_key"})"));
  EXPECT_TRUE(key_refused(R"({"error":{"orvel_code":"insufficient_scope"}})"));
  EXPECT_FALSE(key_refused(R"({"error":"rate_limited"})"));
  EXPECT_FALSE(key_refused("[]"));

  // Letters of both cases, digits, "-" and "_" may follow "orv_live_", and at least one character
  // has to.
  EXPECT_TRUE(key_shape_ok("orv_live_Ab-9_"));
  EXPECT_FALSE(key_shape_ok("orv_live_"));
  EXPECT_FALSE(key_shape_ok("orv_test_abc"));
  // The nine characters of "orv_live_" and four more are shown, 13 in all. A key with three after
  // the beginning gives no prefix, so it is not shown whole.
  EXPECT_EQ(shown_prefix("orv_live_abcdefgh"), "orv_live_abcd");
  EXPECT_FALSE(shown_prefix("orv_live_abc").has_value());

  // When no allowed character is left, the label falls back to "Mac", so it does not end up empty.
  EXPECT_EQ(device_label("!!!???"), "Mac");
  EXPECT_EQ(device_label(std::string(60, 'a')), std::string(40, 'a'));
  // The apostrophe goes as well, and so do the outer spaces, but the space inside the name stays.
  EXPECT_EQ(device_label("  Ana's\tMacBook Pr\xC3\xB6  "),
            "AnasMacBook Pr");  // the tab and the ö are dropped
  EXPECT_EQ(words(LinkScope::kLlmGmail), (std::vector<std::string>{"llm", "gmail"}));

  // Status 409 means too many devices whatever the body says. It becomes a field error on
  // "device", where the other refusals here carry a message.
  const auto conflict = redeem_error(409, std::nullopt, "");
  EXPECT_EQ(conflict, kernel::ApiError::fields({{"device", "too_many_devices"}}));
  // For status 400 the body decides: "invalid_grant" means an expired link. For 401 below the
  // status is enough.
  EXPECT_EQ(redeem_error(400, std::nullopt, R"({"error":"invalid_grant"})").message,
            "orvel link expired");
  EXPECT_EQ(redeem_error(401, std::nullopt, "").message, "orvel link refused this app");
  EXPECT_EQ(redeem_error(503, std::nullopt, "").code, kernel::ErrorCode::kProviderUnavailable);
  EXPECT_EQ(redeem_error(429, 5'000, "").code, kernel::ErrorCode::kRateLimited);
  EXPECT_EQ(redeem_error(418, std::nullopt, "").message, "orvel link failed");
}

TEST(Hosted, DeviceIdIsKeptOrReplaced) {
  orvel::testing::MemoryKeys store;
  RandomNonce source;
  (void)store.set("orvel:device-id", base::Secret(std::string("short12")));
  // "short12" has seven characters, one below the minimum of 8, so a fresh nonce replaces it and
  // is written to the store. The second call has to find that value again: a new draw would
  // differ.
  const auto fresh = device_id(store, source);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->size(), 32u);
  EXPECT_EQ((*store.get("orvel:device-id"))->view(), *fresh);
  EXPECT_EQ(device_id(store, source), fresh);
}

// Adds nothing to LlmFixture; it gives the account checks a group name of their own.
class HostedCalls : public test::LlmFixture {};

TEST_F(HostedCalls, AccountCheckAgainstTheFake) {
  // The fake presents the certificate made by the fixture, the same one that transport_ was told
  // to trust.
  FakeLlmServer fake(FakeLlmServer::Kind::kHosted, tls_);
  auto api = OrvelApi::make(transport_, fake.origin());
  fake.reply("/account", 200, json::parse(R"({"balance_micros":42,"email":"me@x.test"})"));
  auto check = run(fetch_account(api));
  ASSERT_TRUE(std::holds_alternative<OrvelAccount>(check));
  EXPECT_EQ(std::get<OrvelAccount>(check).balance_micros, 42u);
  // The request lists no key among its headers, so this shows that the key is added on the way to
  // the server.
  EXPECT_EQ(fake.requests().at(0).header("x-api-key"), "key-orvel");
  EXPECT_EQ(fake.requests().at(0).path, "/api/orvel/v1/account");

  fake.reply("/account", 401, json{{"error", "invalid_key"}});
  EXPECT_TRUE(std::holds_alternative<KeyRefused>(run(fetch_account(api))));
  // A 403 without a known key error is treated as an outage, not as a refused key, so the caller
  // gets no KeyRefused for a reply that does not name the key as the cause.
  fake.reply("/account", 403, json{{"error", "nope"}});
  EXPECT_EQ(std::get<LlmError>(run(fetch_account(api))),
            LlmError::unavailable("127.0.0.1 unreachable"));
  fake.reply("/account", 500, json::object());
  EXPECT_EQ(std::get<LlmError>(run(fetch_account(api))), LlmError::unavailable("provider error"));

  // The service's text: a key given twice is still JSON, and its last value counts.
  fake.reply_text("/account", 200,
                  R"({"balance_micros":1,"email":"me@x.test","balance_micros":42})");
  const auto twice = run(fetch_account(api));
  ASSERT_TRUE(std::holds_alternative<OrvelAccount>(twice));
  EXPECT_EQ(std::get<OrvelAccount>(twice).balance_micros, 42u);
  // The last of two equal members counts for errors too: "invalid_key" wins over "nope".
  fake.reply_text("/account", 401, R"({"error":"nope","error":"invalid_key"})");
  EXPECT_TRUE(std::holds_alternative<KeyRefused>(run(fetch_account(api))));
  // The closing brace is missing, so this 200 gives an error and not an account with a balance of
  // 42.
  fake.reply_text("/account", 200, R"({"balance_micros":42)");
  EXPECT_EQ(std::get<LlmError>(run(fetch_account(api))), LlmError::unavailable("bad account body"));
}

// Each answer of the account endpoint: a body that is JSON but no object gives an empty
// account, a refusal whose body does not read is an outage, other statuses go to the shared
// HTTP error mapping.
TEST_F(HostedCalls, AccountCheckAnswersByStatusAndBody) {
  FakeLlmServer fake(FakeLlmServer::Kind::kHosted, tls_);
  auto api = OrvelApi::make(transport_, fake.origin());
  fake.reply_text("/account", 200, " [] ");
  const auto empty = run(fetch_account(api));
  ASSERT_TRUE(std::holds_alternative<OrvelAccount>(empty));
  EXPECT_EQ(std::get<OrvelAccount>(empty).balance_micros, 0u);
  EXPECT_TRUE(std::get<OrvelAccount>(empty).scopes.empty());
  EXPECT_FALSE(std::get<OrvelAccount>(empty).email.has_value());
  // An empty body is not JSON, so unlike the empty array above it does not count as an empty
  // account.
  fake.reply_text("/account", 200, "");
  EXPECT_EQ(std::get<LlmError>(run(fetch_account(api))), LlmError::unavailable("bad account body"));
  for (const int status : {401, 403}) {
    SCOPED_TRACE(status);
    fake.reply_text("/account", status, "not json");
    EXPECT_EQ(std::get<LlmError>(run(fetch_account(api))),
              LlmError::unavailable("127.0.0.1 unreachable"));
    fake.reply("/account", status, json{{"error", {{"orvel_code", "missing_key"}}}});
    EXPECT_TRUE(std::holds_alternative<KeyRefused>(run(fetch_account(api))));
  }
  // The body names a refused key, yet outside 401 and 403 it does not lead to KeyRefused. The
  // result has to equal what http_error makes of the same status and body.
  for (const int status : {404, 429, 502}) {
    SCOPED_TRACE(status);
    fake.reply("/account", status, json{{"error", "invalid_key"}});
    const auto body = json{{"error", "invalid_key"}}.dump();
    EXPECT_EQ(std::get<LlmError>(run(fetch_account(api))),
              http_error(static_cast<std::uint16_t>(status), std::nullopt, body));
  }
}

}  // namespace
}  // namespace orvel::llm::hosted

namespace orvel::llm::hosted {
namespace {
// Bounds and forms beyond the common ones: white space beyond ASCII, prefix lengths at their
// limits, members of the wrong kind, the ends of the status ranges.
TEST(Hosted, RepliesAndLabelsAtTheirEdges) {
  // Only one trailing slash is dropped: two are no base URL at all.
  EXPECT_FALSE(origin_of("https://api.orvel.app//").has_value());
  // A no-break space and an ideographic space are trimmed like plain spaces.
  EXPECT_EQ(origin_of("\u00a0https://API.orvel.app\u3000"), "https://api.orvel.app");
  // The same two spaces separate scope words, and "x" is skipped as unknown. A key_prefix of just
  // "orv_" is accepted as given.
  auto link = parse_link(
      "{\"orvel\":{\"api_key\":\"orv_live_abcdef123456\",\"scopes\":\"gmail\u00a0llm\u3000x\","
      "\"key_prefix\":\"orv_\"}}");
  ASSERT_TRUE(link.has_value());
  EXPECT_EQ(link->scopes, (std::vector<OrvelScope>{OrvelScope::kGmail, OrvelScope::kLlm}));
  EXPECT_EQ(link->key_prefix, "orv_");
  // "orv_" and 28 letters make 32 characters, the longest prefix taken as given. With 29 letters
  // it is 33, and the prefix is cut from the key instead.
  auto p32 = parse_link(
      std::string("{\"orvel\":{\"api_key\":\"orv_live_abcdef123456\",\"key_prefix\":\"orv_") +
      std::string(28, 'a') + "\"}}");
  EXPECT_EQ(p32->key_prefix, "orv_" + std::string(28, 'a'));
  auto p33 = parse_link(
      std::string("{\"orvel\":{\"api_key\":\"orv_live_abcdef123456\",\"key_prefix\":\"orv_") +
      std::string(29, 'a') + "\"}}");
  EXPECT_EQ(p33->key_prefix, "orv_live_abcd");
  // Given scopes that name nothing known give no scope; only absent or other kinds give llm.
  for (const char* scopes : {R"([])", R"(" \u3000")", R"(["x",1])"}) {
    SCOPED_TRACE(scopes);
    auto none = parse_link(std::string(R"({"orvel":{"api_key":"orv_live_abcdef123456","scopes":)") +
                           scopes + "}}");
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->scopes.empty());
  }
  auto other_kind = parse_link(R"({"orvel":{"api_key":"orv_live_abcdef123456","scopes":7}})");
  ASSERT_TRUE(other_kind.has_value());
  EXPECT_EQ(other_kind->scopes, (std::vector<OrvelScope>{OrvelScope::kLlm}));
  // A "google" member of the wrong kind fails the whole reply, while null, further down, counts as
  // not given.
  EXPECT_FALSE(
      parse_link(R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":"x"})").has_value());
  auto g = parse_link(
      R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":{"access_token":"at","refresh_token":"rt","email":"a@b.c","expires_in":-5,"profile":""}})");
  ASSERT_TRUE(g.has_value());
  // A negative lifetime and an empty profile are dropped one by one; the tokens and the email
  // still stand.
  EXPECT_FALSE(g->google->expires_in.has_value());
  EXPECT_FALSE(g->google->profile.has_value());
  EXPECT_TRUE(
      parse_link(R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":null})").has_value());
  // The code in the body gives status 400 the same field error that 409 gives without a body.
  EXPECT_EQ(redeem_error(400, std::nullopt, R"({"error":"too_many_devices"})"),
            kernel::ApiError::fields({{"device", "too_many_devices"}}));
  // The outage range runs from 500 to 599 with both ends included; 600 falls to the general
  // message.
  EXPECT_EQ(redeem_error(500, std::nullopt, "").retryable, true);
  EXPECT_EQ(redeem_error(599, std::nullopt, "").code, kernel::ErrorCode::kProviderUnavailable);
  EXPECT_EQ(redeem_error(600, std::nullopt, "").message, "orvel link failed");
  // The cut comes before the trim: 38 spaces and "ab" fill the 40 characters, "c" is lost, and
  // then the spaces go.
  EXPECT_EQ(device_label(std::string(38, ' ') + "abc"), "ab");  // spaces count toward the 40
  EXPECT_EQ(device_label("a\u00a0b"), "ab");
  // The first 13 characters would make a prefix, but the letter after them is not allowed in a
  // key, so none is shown.
  EXPECT_FALSE(shown_prefix("orv_live_abcd\xC3\xB6").has_value());
  // Here scopes must be a list: the text "llm" gives none, while parse_link splits a text into
  // words. The limit is the largest unsigned 64-bit number and has to come through exactly. A
  // number written as text counts as 0.
  const auto account = account_info(json::parse(
      R"({"key":{"scopes":"llm","prefix":"orv_live_ab12","monthly_limit_micros":18446744073709551615},"email":5,"balance_micros":"7"})"));
  EXPECT_TRUE(account.scopes.empty());
  EXPECT_EQ(account.key_monthly_limit_micros, 18446744073709551615u);
  EXPECT_FALSE(account.email.has_value());
  EXPECT_EQ(account.balance_micros, 0u);
}
}  // namespace
}  // namespace orvel::llm::hosted

namespace orvel::llm::hosted {
namespace {

// A secret store whose reads or writes fail, and a nonce source that gives a fixed text.
class FailingKeys final : public kernel::SecretStore {
 public:
  bool fail_get = false;
  bool fail_set = false;
  // Reached directly by the cases, so they can set up and read back an id whatever the two flags
  // say.
  orvel::testing::MemoryKeys inner;
  std::expected<std::optional<base::Secret>, kernel::ApiError> get(std::string_view name) override {
    // The message names the call that failed, which lets a case see that device_id passes on the
    // store's own error.
    if (fail_get) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "get"));
    return inner.get(name);
  }
  std::expected<void, kernel::ApiError> set(std::string_view name, base::Secret value) override {
    if (fail_set) return std::unexpected(kernel::ApiError(kernel::ErrorCode::kInternal, "set"));
    return inner.set(name, std::move(value));
  }
  std::expected<void, kernel::ApiError> remove(std::string_view name) override {
    return inner.remove(name);
  }
};

// Gives the same text on each call, so a case knows the fresh id beforehand and can also offer one
// that breaks the rule.
class FixedNonce final : public NonceSource {
 public:
  explicit FixedNonce(std::string value) : value_(std::move(value)) {}
  std::string nonce() override { return value_; }

 private:
  std::string value_;
};

// The stored id is kept from 8 to 64 characters of the allowed set; anything else is
// replaced by a fresh value that must pass the same rule, and a store failure ends the call.
TEST(Hosted, DeviceIdBoundsAndFailures) {
  // 8 and 64 characters are both inside the bounds, 65 is not. "abcdéfgh" has eight characters,
  // but é is outside the allowed set, so it is replaced. The last two rows give a good fresh value
  // and fail through the store alone.
  const struct {
    std::optional<std::string> stored;
    std::string fresh;
    bool fail_get;
    bool fail_set;
    std::optional<std::string> want;  // none: an error
    std::string message;
  } cases[] = {
      {std::string(8, 'a'), "freshfresh", false, false, std::string(8, 'a'), ""},
      {std::string(64, 'Z'), "freshfresh", false, false, std::string(64, 'Z'), ""},
      {std::string(65, 'Z'), "freshfresh", false, false, "freshfresh", ""},
      {std::string("abc_def-9"), "freshfresh", false, false, "abc_def-9", ""},
      {std::string("abcd efgh"), "freshfresh", false, false, "freshfresh", ""},
      {std::string("abcdéfgh"), "freshfresh", false, false, "freshfresh", ""},
      {std::nullopt, "freshfresh", false, false, "freshfresh", ""},
      {std::nullopt, "short", false, false, std::nullopt, "device id unavailable"},
      {std::nullopt, std::string(65, 'a'), false, false, std::nullopt, "device id unavailable"},
      {std::nullopt, "fresh fresh", false, false, std::nullopt, "device id unavailable"},
      {std::string(8, 'a'), "freshfresh", true, false, std::nullopt, "get"},
      {std::nullopt, "freshfresh", false, true, std::nullopt, "set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(none)") + " / " + c.fresh);
    FailingKeys store;
    // Written to inner, past the flags, so the row with a failing read does hold a valid id. It
    // has to give the error and not a fresh id that would replace the stored one.
    if (c.stored) (void)store.inner.set("orvel:device-id", base::Secret(*c.stored));
    store.fail_get = c.fail_get;
    store.fail_set = c.fail_set;
    FixedNonce source(c.fresh);
    // With a fresh value that breaks the rule the call has to give up: the source repeats itself,
    // so drawing until one fits would not end.
    const auto got = device_id(store, source);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
      // The returned id and the stored one must agree, or the next call would give this computer
      // another id.
      EXPECT_EQ((*store.inner.get("orvel:device-id"))->view(), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.message);
      EXPECT_FALSE(got.error().retryable);
    }
  }
}

// Readers of the service's replies at the edges of numbers, white space and members.
TEST(Hosted, ReplyReadersAtNumberAndSpaceEdges) {
  // Amounts past 64 bits count as absent, as a fraction does; the rest of the reply stands.
  const auto big = account_info(*contract::parse_json(
      R"({"key":{"monthly_limit_micros":18446744073709551616,"month_spent_micros":-9223372036854775809},
          "balance_micros":18446744073709551616,"available_micros":5,"email":"a@b"})"));
  // 18446744073709551616 is 2^64, one more than 64 unsigned bits can hold. The limit can be absent
  // and is; the balance has no such state and becomes 0.
  EXPECT_FALSE(big.key_monthly_limit_micros.has_value());
  EXPECT_EQ(big.balance_micros, 0u);
  EXPECT_EQ(big.available_micros, 5u);
  EXPECT_EQ(big.email, "a@b");
  // Scope words split at any Unicode white space.
  for (const char* sep : {"\\t", "\\f", "\u0085", "\u2028", "\u2007", "\u3000", "\u00a0"}) {
    // The tab and the form feed are passed as JSON escapes, because a JSON string may not hold raw
    // control characters below U+0020. The other separators go in as plain UTF-8.
    SCOPED_TRACE(sep);
    const auto link = parse_link(std::string(R"({"orvel":{"api_key":"orv_live_abcdef123456",)") +
                                 R"("scopes":"gmail)" + sep + R"(llm"}})");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->scopes, (std::vector<OrvelScope>{OrvelScope::kGmail, OrvelScope::kLlm}));
  }
  // A key with nothing after its beginning, a letter outside ASCII, an empty token or email, a
  // token that is a number, and an "orvel" object of the wrong kind or wrapped in a list each
  // refuse the whole reply.
  const std::string refused[] = {
      R"({"orvel":{"api_key":"orv_live_"}})",
      R"({"orvel":{"api_key":"orv_live_\u00e9abc"}})",
      R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":{"access_token":"","refresh_token":"rt","email":"a@b"}})",
      R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":{"access_token":"at","refresh_token":"rt","email":""}})",
      R"({"orvel":{"api_key":"orv_live_abcdef123456"},"google":{"access_token":"at","refresh_token":5,"email":"a@b"}})",
      R"({"orvel":"x"})",
      R"([{"orvel":{"api_key":"orv_live_abcdef123456"}}])",
  };
  for (const auto& body : refused) {
    EXPECT_FALSE(parse_link(body).has_value()) << body;
  }
  // Optional members that do not fit do not fail the reply: the prefix "orv" lacks the underscore
  // and is replaced from the key, the empty email is absent, and a scope of 7 reads as an empty
  // text.
  const auto far = parse_link(
      R"({"orvel":{"api_key":"orv_live_abcdefgh","key_prefix":"orv","email":""},"google":{"access_token":"at","refresh_token":"rt","email":"a@b","expires_in":18446744073709551615,"scope":7}})");
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->key_prefix, "orv_live_abcd");
  EXPECT_FALSE(far->email.has_value());
  EXPECT_EQ(far->google->expires_in, 18446744073709551615u);
  EXPECT_EQ(far->google->scope, "");
  // The given prefix does not fit and the key is too short to cut one from, so none is left, yet
  // the link is good.
  const auto short_key = parse_link(R"({"orvel":{"api_key":"orv_live_abc","key_prefix":"orv"}})");
  ASSERT_TRUE(short_key.has_value());
  EXPECT_FALSE(short_key->key_prefix.has_value());
  EXPECT_FALSE(key_refused(R"({"error":{"orvel_code":5}})"));
  // Error codes are compared with their case.
  EXPECT_FALSE(key_refused(R"({"error":"INVALID_KEY"})"));
  EXPECT_TRUE(key_refused(R"({"error":"key_in_query"})"));
  EXPECT_TRUE(key_refused(R"({"error":"missing_key"})"));
  EXPECT_EQ(redeem_error(400, std::nullopt, R"(["invalid_grant"])").message, "orvel link failed");
  // One character after the closing brace makes the text no JSON, so its "invalid_grant" does not
  // count.
  EXPECT_EQ(redeem_error(400, std::nullopt, R"({"error":"invalid_grant"}x)").message,
            "orvel link failed");
  // The code in the body goes before the status: without it, 429 is a rate limit.
  EXPECT_EQ(redeem_error(429, std::nullopt, R"({"error":"too_many_devices"})"),
            kernel::ApiError::fields({{"device", "too_many_devices"}}));
  EXPECT_EQ(origin_of("\u0085https://API.orvel.app/\u2028"), "https://api.orvel.app");
  EXPECT_EQ(device_label("\xC3\x96sterreich-PC.local_1"), "sterreich-PC.local_1");
  // A body that cannot be written as JSON (a text that is not UTF-8) fails before sending.
  auto api = OrvelApi::make(nullptr, "https://api.orvel.app");
  // The byte 0xFF cannot occur in UTF-8, and the JSON library throws when asked to write such a
  // text. The caller has to get an error value instead.
  const json bad = {{"code", std::string("\xff")}};
  EXPECT_EQ(api->request(true, "/desktop/token", false, &bad).error(),
            LlmError::invalid_output("encode"));
}

}  // namespace
}  // namespace orvel::llm::hosted
