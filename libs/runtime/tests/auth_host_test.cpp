// The sign-in host against the fake Google server: connect and reconnect with the token
// records they write, the cached access token and its refresh (once, however many ask),
// the failure hold, reauthentication, consent supersession and the choice of client.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "fixture.h"
#include "orvel/testing/log_capture.h"

namespace orvel::runtime {
namespace {

using kernel::AuthStepKind;
using kernel::ErrorCode;
using kernel::OAuthClientRef;
using orvel::testing::Fault;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using testing::AuthWorld;
using testing::BrowserShell;
using testing::RefusalIs;
using testing::StepLog;

AuthResult<ConnectedAccount> connect(AuthWorld& w, bool read_only = false) {
  return w.host->connect(read_only, std::nullopt, kernel::CancelToken(),
                         std::make_shared<StepLog>());
}

TEST(RuntimeAuthHost, FullSignInStoresTheGrantAndServesItsToken) {
  AuthWorld w;
  w.google.mailbox([](auto& m) { m.email = "  Ann@Example.COM "; });
  auto steps = std::make_shared<StepLog>();
  auto done = w.run(w.host->connect(false, std::nullopt, kernel::CancelToken(), steps));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->account, 1);
  EXPECT_EQ(done->address, "ann@example.com");
  EXPECT_TRUE(done->can_write);
  EXPECT_FALSE(done->read_only);
  EXPECT_EQ(steps->steps().back(), (kernel::AuthStep{AuthStepKind::kProfile, "ann@example.com"}));

  auto record = w.items->get_password("org.orvel.test", "token:1");
  ASSERT_THAT(record, IsOk());
  ASSERT_TRUE(record->has_value());
  const auto json = nlohmann::json::parse((*record)->view());
  EXPECT_EQ(json["email"], "ann@example.com");
  EXPECT_EQ(json["refresh_token"], w.google.issued_refresh_tokens().at(0));
  EXPECT_EQ(json["profile"], "full");
  EXPECT_EQ(json["oauth_client"], "embedded");
  EXPECT_EQ(w.host->issuing_client(1), OAuthClientKind::kEmbedded);

  // The consent's access token is served without another token request.
  auto token = w.run(w.host->access_token(1));
  ASSERT_THAT(token, IsOk());
  EXPECT_TRUE(token->view().starts_with("ya29."));
  EXPECT_EQ(w.google.count("POST /token"), 1);

  // The same mailbox again: the same account, its grant replaced.
  w.add_account(1, "ann@example.com");
  auto again = w.run(connect(w));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->account, 1);
}

TEST(RuntimeAuthHost, ReconnectRefusesAnotherMailbox) {
  AuthWorld w;
  w.google.mailbox([](auto& m) { m.email = "ann@example.com"; });
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.add_account(1, "ann@example.com");
  const auto first = w.items->get_password("org.orvel.test", "token:1");

  w.google.mailbox([](auto& m) { m.email = "ANN@example.com"; });
  EXPECT_THAT(w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>())), IsOk());
  EXPECT_NE(w.browser->opened().back().find("login_hint=ann%40example.com"), std::string::npos);

  w.google.mailbox([](auto& m) { m.email = "bob@example.com"; });
  const auto before = w.items->get_password("org.orvel.test", "token:1");
  orvel::testing::LogCapture logs;
  EXPECT_THAT(w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>())),
              RefusalIs(ErrorCode::kPermissionDenied, "reconnected a different mailbox"));
  EXPECT_TRUE(logs.find("reconnect identity mismatch").has_value());
  const auto after = w.items->get_password("org.orvel.test", "token:1");
  EXPECT_EQ((*before)->view(), (*after)->view());
  EXPECT_NE((*first)->view(), (*after)->view());
  EXPECT_THAT(w.run(w.host->reconnect(5, false, {}, std::make_shared<StepLog>())),
              RefusalIs(ErrorCode::kNotFound, "account not found"));
}

// The mailbox signed in is compared with the address the reconnect read before the
// consent, the one it gave the browser as the hint; the account's row is not read again.
TEST(RuntimeAuthHost, AReconnectComparesWithTheAddressItAskedFor) {
  AuthWorld w;
  w.google.mailbox([](auto& m) { m.email = "ann@example.com"; });
  w.seed_grant(1, "ann@example.com", OAuthClientRef{OAuthClientRef::Embedded{}});
  w.google.hold("GET /gmail/v1/users/me/profile", [&] {
    testing::exec_sql(w.db, "UPDATE account SET address = 'bob@example.com' WHERE id = 1");
  });
  auto again = w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>()));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->address, "ann@example.com");
  EXPECT_NE(w.browser->opened().back().find("login_hint=ann%40example.com"), std::string::npos);
}

// The mailbox check folds case and white space in Unicode on both sides, and a reconnect
// without a client asks the one that issued the grant only while it may still sign in.
TEST(RuntimeAuthHost, ReconnectComparesMailboxesInUnicodeAndInheritsTheClient) {
  struct Case {
    const char* stored;
    const char* profile;
    bool same;
  };
  const Case cases[] = {
      {"\u00f6mer@example.com", "\u00a0\u00d6MER@Example.com\u3000", true},
      {"\u00d6mer@example.com ", "\u00f6mer@example.com", true},
      {"\u00f6mer@example.com", "omer@example.com", false},
  };
  for (const auto& c : cases) {
    AuthWorld w;
    w.google.mailbox([&](auto& m) { m.email = c.stored; });
    ASSERT_THAT(w.run(connect(w)), IsOk());
    w.add_account(1, c.stored);
    w.google.mailbox([&](auto& m) { m.email = c.profile; });
    auto again = w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>()));
    if (c.same) {
      EXPECT_THAT(again, IsOk()) << c.profile;
    } else {
      EXPECT_THAT(again, RefusalIs(ErrorCode::kPermissionDenied, "reconnected a different mailbox"))
          << c.profile;
    }
  }

  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.add_account(1, "me@example.com");
  w.host->set_embedded(true, false);
  const auto opened = w.browser->opened().size();
  auto refused = w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kernel::ApiError::fields({{"oauthClient", "required"}}));
  EXPECT_EQ(w.browser->opened().size(), opened);
}

TEST(RuntimeAuthHost, ConsentWithoutWriteAccessStoresReadOnly) {
  AuthWorld w;
  w.google.oauth([](auto& o) { o.granted_scope = "openid email"; });
  auto done = w.run(connect(w, false));
  ASSERT_THAT(done, IsOk());
  EXPECT_FALSE(done->can_write);
  EXPECT_TRUE(done->read_only);
  auto set = w.tokens->load(done->account);
  ASSERT_THAT(set, IsOk());
  EXPECT_TRUE((*set)->read_only);
  EXPECT_EQ(w.host->granted_scope(done->account), "openid email");
}

TEST(RuntimeAuthHost, AGrantedScopeOfWhiteSpaceIsNone) {
  AuthWorld w;
  w.add_account(1, "ann@example.com");
  for (const auto& [scope, want] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {" openid\u00a0", " openid\u00a0"},
           {" \t\n", std::nullopt},
           {"\u00a0\u3000\u2028", std::nullopt},
           {"", std::nullopt}}) {
    ASSERT_TRUE(w.tokens
                    ->replace(1, kernel::TokenSet{scope, kernel::OAuthClientRef{},
                                                  Secret("1//seeded"), false})
                    .has_value());
    EXPECT_EQ(w.host->granted_scope(1), want) << scope;
  }
}

TEST(RuntimeAuthHost, ParallelCallersDuringExpiryShareOneRefresh) {
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->advance(3'599'000 - 60'000 - 1);  // 1 ms before the refresh margin
  auto cached = w.run(w.host->access_token(1));
  EXPECT_EQ(w.google.count("POST /token"), 1);
  w.clock->advance(1);

  std::vector<std::shared_ptr<orvel::testing::Outcome<std::expected<Secret, kernel::ApiError>>>>
      calls;
  calls.reserve(16);
  for (int i = 0; i < 16; ++i) {
    calls.push_back(orvel::testing::spawn_on(w.io, w.host->access_token(1)));
  }
  w.io.restart();
  w.io.run();
  std::set<std::string> tokens;
  for (auto& call : calls) {
    auto token = call->get();
    ASSERT_THAT(token, IsOk());
    tokens.insert(std::string(token->view()));
  }
  EXPECT_EQ(w.google.count("POST /token"), 2);
  EXPECT_EQ(tokens.size(), 1u);
  EXPECT_NE(*tokens.begin(), cached->view());
}

// The longest lifetime that still fits in milliseconds: added to the clock it would pass
// the largest moment and wrap into the past, and every call would refresh again.
TEST(RuntimeAuthHost, ALifetimeBeyondTheClockKeepsTheTokenCached) {
  AuthWorld w;
  w.google.oauth([](auto& o) { o.expires_in = 9'223'372'036'854'775; });
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->advance(86'400'000);
  ASSERT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 1);  // the consent's only
}

// An answer without a lifetime is taken as an hour: refreshed once the margin is reached.
TEST(RuntimeAuthHost, ATokenWithoutALifetimeIsKeptForAnHour) {
  AuthWorld w;
  w.google.oauth([](auto& o) { o.expires_in = std::nullopt; });
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->advance(3'540'000 - 1);
  ASSERT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 1);  // the consent's only
  w.clock->advance(1);
  ASSERT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 2);
}

TEST(RuntimeAuthHost, FailedRefreshIsHeldThenRetried) {
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->advance(4'000'000);
  w.google.fail("POST /token", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"));
  w.clock->advance(4'999);
  EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"));
  EXPECT_EQ(w.google.count("POST /token"), 2);  // the consent's and the failed refresh
  w.clock->advance(1);
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 3);
}

// The hold counts from when the failed refresh answered: however long the refresh took,
// the calls of the next five seconds get its error without asking the provider again.
TEST(RuntimeAuthHost, TheFailureHoldCountsFromTheFailedAnswer) {
  struct Case {
    kernel::TimeMs during;  // how long the failed refresh took
    kernel::TimeMs after;   // how long after its answer the next call comes
    bool refreshes;
  };
  const Case cases[] = {
      {4'000, 999, false}, {4'000, 4'999, false}, {4'000, 5'000, true},
      {6'000, 0, false},   {6'000, 4'999, false}, {6'000, 5'000, true},
  };
  for (const auto& c : cases) {
    AuthWorld w;
    ASSERT_THAT(w.run(connect(w)), IsOk());
    w.clock->advance(4'000'000);
    w.google.hold("POST /token", [&] { w.clock->advance(c.during); });
    w.google.fail("POST /token", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}},
                  2);
    EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"))
        << c.during;
    w.clock->advance(c.after);
    EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"))
        << c.during;
    // The consent's request, the failed refresh and, past the hold, one more.
    EXPECT_EQ(w.google.count("POST /token"), c.refreshes ? 3 : 2) << c.during << " " << c.after;
  }
}

// At the clock's ends the hold and the margin stop there instead of wrapping: a failure is
// still held, and a token with less left than the margin is refreshed.
TEST(RuntimeAuthHost, HoldAndMarginAtTheEndsOfTheClock) {
  constexpr kernel::TimeMs kLast = std::numeric_limits<kernel::TimeMs>::max();
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->set(kLast - 1'000);
  w.google.fail("POST /token", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"));
  w.clock->advance(1);
  EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"));
  EXPECT_EQ(w.google.count("POST /token"), 2);  // the consent's and the failed refresh

  AuthWorld early;
  early.google.oauth([](auto& o) { o.expires_in = 30; });  // 30 s: inside the margin at once
  early.clock->set(std::numeric_limits<kernel::TimeMs>::min());
  ASSERT_THAT(early.run(connect(early)), IsOk());
  EXPECT_THAT(early.run(early.host->access_token(1)), IsOk());
  EXPECT_EQ(early.google.count("POST /token"), 2);  // the consent's and one refresh
}

TEST(RuntimeAuthHost, RejectedRefreshTokenNeedsReconnecting) {
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.add_account(1, "me@example.com");
  const auto issued = w.google.issued_refresh_tokens();
  w.google.oauth([&](auto& o) { o.revoked = issued; });
  w.clock->advance(4'000'000);
  orvel::testing::LogCapture logs;
  EXPECT_THAT(w.run(w.host->access_token(1)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  EXPECT_TRUE(logs.find("refresh token rejected; reconnect required").has_value());
  EXPECT_THAT(w.run(w.host->access_token(1)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  EXPECT_EQ(w.google.count("POST /token"), 2);
  // A reconnect serves its new token at once.
  ASSERT_THAT(w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>())), IsOk());
  const int requests = w.google.count("POST /token");
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), requests);
}

TEST(RuntimeAuthHost, NoStoredTokenThenMarkedForReauth) {
  AuthWorld w;
  orvel::testing::LogCapture logs;
  w.add_account(2, "x@example.com");
  EXPECT_THAT(w.run(w.host->access_token(2)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "no token"));
  EXPECT_THAT(w.run(w.host->access_token(2)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  // A grant that was never stored is no refusal: neither answer writes an event.
  const auto records = logs.records();
  EXPECT_EQ(
      std::count_if(records.begin(), records.end(),
                    [](const log::Record& r) { return r.target == "orvel_runtime::auth_host"; }),
      0);
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.host->mark_reauth(3);
  EXPECT_THAT(w.run(w.host->access_token(3)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
}

TEST(RuntimeAuthHost, InvalidationKeepsATokenFetchedMomentsAgo) {
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->advance(1'500);
  w.run(w.host->invalidate_access_token(1));
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 1);
  w.clock->advance(1'000);
  w.run(w.host->invalidate_access_token(1));
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 2);

  // A held failure is forgotten at once: the next call refreshes inside the hold.
  w.clock->advance(4'000'000);
  w.google.fail("POST /token", {.status = 302, .headers = {{"Location", "http://127.0.0.1:1/"}}});
  EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(ErrorCode::kOffline, "network error"));
  w.run(w.host->invalidate_access_token(1));
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_EQ(w.google.count("POST /token"), 4);

  // A reconnect is still needed after an invalidation.
  w.host->mark_reauth(1);
  w.run(w.host->invalidate_access_token(1));
  EXPECT_THAT(w.run(w.host->access_token(1)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  EXPECT_EQ(w.google.count("POST /token"), 4);
}

TEST(RuntimeAuthHost, ANewerConnectSupersedesThePendingConsent) {
  AuthWorld w;
  orvel::testing::LogCapture logs;
  w.browser->set_mode(BrowserShell::Mode::kSilent);
  auto first = orvel::testing::spawn_on(w.io, connect(w));
  auto second = [&]() -> AuthResult<ConnectedAccount> {
    asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(30));
    co_await later.async_wait(asio::use_awaitable);
    w.browser->set_mode(BrowserShell::Mode::kFollow);
    co_return co_await connect(w);
  };
  auto done = w.run(second());
  EXPECT_THAT(done, IsOk());
  EXPECT_THAT(first->get(), RefusalIs(ErrorCode::kCancelled, "cancelled"));
  int supersessions = 0;
  for (const auto& r : logs.records()) {
    supersessions += r.message == "oauth: a newer connect supersedes the pending consent";
  }
  EXPECT_EQ(supersessions, 1);
}

// Cancelling the call cancels its consent: the browser's wait ends and nothing is stored.
TEST(RuntimeAuthHost, CancellingTheCallWhileTheBrowserIsOpenStoresNothing) {
  AuthWorld w;
  w.browser->set_mode(BrowserShell::Mode::kSilent);
  kernel::CancelToken cancel;
  auto pending = orvel::testing::spawn_on(
      w.io, w.host->connect(false, std::nullopt, cancel, std::make_shared<StepLog>()));
  ASSERT_TRUE(orvel::testing::run_until(w.io, [&] { return !w.browser->opened().empty(); }));
  cancel.cancel();
  ASSERT_TRUE(orvel::testing::run_until(w.io, [&] { return pending->done; }));
  EXPECT_THAT(pending->get(), RefusalIs(ErrorCode::kCancelled, "cancelled"));
  auto record = w.items->get_password("org.orvel.test", "token:1");
  ASSERT_THAT(record, IsOk());
  EXPECT_FALSE(record->has_value());
  EXPECT_EQ(w.google.count("POST /token"), 0);
}

TEST(RuntimeAuthHost, ClientChoiceOnAReleaseBuild) {
  AuthWorld w;
  w.host->set_embedded(true, false);
  EXPECT_THAT(w.run(connect(w)), RefusalIs(ErrorCode::kValidationFailed, "validation failed"));
  auto result = w.run(connect(w));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), kernel::ApiError::fields({{"oauthClient", "required"}}));
  auto embedded = w.run(w.host->connect_with(OAuthClientKind::kEmbedded, false, std::nullopt, {},
                                             std::make_shared<StepLog>()));
  EXPECT_EQ(embedded.error(), kernel::ApiError::fields({{"oauthClient", "retired"}}));
  auto orvel = w.run(w.host->connect_with(OAuthClientKind::kOrvel, false, std::nullopt, {},
                                          std::make_shared<StepLog>()));
  EXPECT_THAT(orvel, RefusalIs(ErrorCode::kUnsupported,
                               "connecting through orvel is not available in this build"));
  EXPECT_TRUE(w.browser->opened().empty());

  // An account the embedded client signed in earlier still refreshes.
  w.host->set_embedded(true, true);
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.host->set_embedded(true, false);
  w.clock->advance(4'000'000);
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
}

TEST(RuntimeAuthHost, OwnClientIsUsedAndItsChangeRetiresRefreshes) {
  AuthWorld w;
  const auto fake = AuthWorld::fake_client();
  auto previous = w.host->set_byo_client({fake.client_id, std::string(fake.client_secret->view())});
  EXPECT_THAT(previous, IsOkAndHolds(std::nullopt));
  auto done = w.run(connect(w));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(w.host->issuing_client_ref(done->account),
            (OAuthClientRef{OAuthClientRef::Byo{fake.client_id}}));
  w.clock->advance(4'000'000);
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  EXPECT_THAT(w.host->set_byo_client({"999-other.apps.googleusercontent.com", "GOCSPX-x"}),
              IsOkAndHolds(std::optional<std::string>(fake.client_id)));
  w.clock->advance(4'000'000);
  EXPECT_THAT(w.run(w.host->access_token(1)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
}

// A host made without own-client support: storing or removing an own client is refused,
// none is ever read, and an own-client sign-in is refused before any browser opens, while the
// automatic choice still takes the application's own client.
TEST(RuntimeAuthHost, WithoutOwnClientSupport) {
  AuthWorld w;
  w.host = std::make_shared<RuntimeAuthHost>(w.google_backend(), w.browser, w.tokens, w.directory,
                                             w.clock);
  w.host->set_embedded(true, true);
  EXPECT_THAT(w.host->set_byo_client({"1-a.apps.googleusercontent.com", "GOCSPX-x"}),
              RefusalIs(ErrorCode::kUnsupported, "own Google client not available"));
  EXPECT_THAT(w.host->delete_byo_client(),
              RefusalIs(ErrorCode::kUnsupported, "own Google client not available"));
  auto read = w.host->byo_client();
  ASSERT_THAT(read, IsOk());
  EXPECT_FALSE(read->has_value());
  auto own = w.run(w.host->connect_with(OAuthClientKind::kByo, false, std::nullopt, {},
                                        std::make_shared<StepLog>()));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), kernel::ApiError::fields({{"oauthClient", "not_configured"}}));
  EXPECT_TRUE(w.browser->opened().empty());
  auto done = w.run(connect(w));
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(w.host->issuing_client(done->account), OAuthClientKind::kEmbedded);
}

// The own client stored again under the same identifier with another secret: the next
// refresh goes out with the new secret, not through the back-end built for the old one.
TEST(RuntimeAuthHost, AnOwnClientStoredAgainRefreshesWithItsNewSecret) {
  AuthWorld w;
  const auto fake = AuthWorld::fake_client();
  ASSERT_THAT(w.host->set_byo_client({fake.client_id, std::string(fake.client_secret->view())}),
              IsOk());
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.clock->advance(4'000'000);
  ASSERT_THAT(w.run(w.host->access_token(1)), IsOk());
  const int requests = w.google.count("POST /token");
  EXPECT_THAT(w.host->set_byo_client({fake.client_id, "GOCSPX-another"}),
              IsOkAndHolds(std::optional<std::string>(fake.client_id)));
  w.clock->advance(4'000'000);
  EXPECT_FALSE(w.run(w.host->access_token(1)).has_value());  // the fake knows the old secret
  EXPECT_EQ(w.google.count("POST /token"), requests + 1);
}

}  // namespace
}  // namespace orvel::runtime

namespace orvel::runtime {
namespace {

// Own-client grants whose back end cannot be had: the own client's read or its back end's
// making fails (held like any refresh failure of that code), or the own client is gone or is
// another client now (whose back end is never made for this grant, failing or not).
TEST(RuntimeAuthHost, AnOwnClientBackEndThatCannotBeHadIsARefreshFailure) {
  struct Case {
    const char* name;
    std::optional<ApiError> made;  // the factory's answer; none: the own client is removed
    ErrorCode want;
    const char* text;
    bool held;                  // a hold of 5 s: the next call within it makes no back end
    const char* own = nullptr;  // the own client stored now; none: the grant's own
  };
  const Case cases[] = {
      {"offline", ApiError(ErrorCode::kOffline, "no network", true), ErrorCode::kOffline,
       "no network", true},
      {"rejected", ApiError(ErrorCode::kAuthReauthRequired, "gone"), ErrorCode::kAuthReauthRequired,
       "gone", false},
      {"removed", std::nullopt, ErrorCode::kAuthReauthRequired, "reconnect required", false},
      {"replaced by one whose back end fails", ApiError(ErrorCode::kOffline, "no network", true),
       ErrorCode::kAuthReauthRequired, "reconnect required", false,
       "999-other.apps.googleusercontent.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AuthWorld w;
    int made = 0;
    w.host->with_byo(w.secrets,
                     [&](OAuthClient) -> std::expected<std::shared_ptr<OAuthBackend>, ApiError> {
                       ++made;
                       return std::unexpected(*c.made);
                     });
    const auto fake = AuthWorld::fake_client();
    ASSERT_THAT(w.host->set_byo_client({c.own ? c.own : fake.client_id, "GOCSPX-x"}), IsOk());
    if (!c.made) {
      ASSERT_THAT(w.host->delete_byo_client(), IsOk());
    }
    w.seed_grant(1, "a@example.com", {OAuthClientRef::Byo{fake.client_id}});
    orvel::testing::LogCapture logs;
    EXPECT_THAT(w.run(w.host->access_token(1)), RefusalIs(c.want, c.text));
    const bool warned = logs.find("refresh token rejected; reconnect required").has_value();
    EXPECT_EQ(warned, c.want == ErrorCode::kAuthReauthRequired);
    const int first = made;
    w.clock->advance(4'999);
    auto again = w.run(w.host->access_token(1));
    ASSERT_FALSE(again.has_value());
    if (c.want == ErrorCode::kAuthReauthRequired) {
      EXPECT_THAT(again, RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
    } else {
      EXPECT_THAT(again, RefusalIs(c.want, c.text));
    }
    EXPECT_EQ(made, first);
    w.clock->advance(1);
    (void)w.run(w.host->access_token(1));
    EXPECT_EQ(made, c.held ? first + 1 : first);
  }
}

}  // namespace
}  // namespace orvel::runtime

namespace orvel::runtime {
namespace {

// The host's log lines carry the names and fields the support notes rely on, and no secret.
TEST(RuntimeAuthHost, SignInsAndOwnClientChangesLogTheirFields) {
  AuthWorld w;
  orvel::testing::LogCapture logs;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.add_account(1, "ann@example.com");
  ASSERT_THAT(w.run(w.host->reconnect(1, false, {}, std::make_shared<StepLog>())), IsOk());
  ASSERT_THAT(w.host->set_byo_client({"1-a.apps.googleusercontent.com", "GOCSPX-first"}), IsOk());
  ASSERT_THAT(w.host->set_byo_client({"1-a.apps.googleusercontent.com", "GOCSPX-second"}), IsOk());
  ASSERT_THAT(w.host->delete_byo_client(), IsOk());
  ASSERT_THAT(w.host->delete_byo_client(), IsOk());
  std::vector<std::string> lines;
  for (const auto& r : logs.records()) {
    if (r.target != "orvel_runtime::auth_host") continue;
    std::string line = std::string(r.level == log::Level::kInfo ? "info " : "other ") + r.message;
    for (const auto& f : r.fields) line += " " + f.name + "=" + f.value;
    lines.push_back(std::move(line));
  }
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "info account connected account=1 can_write=true client=embedded",
                         "info account reconnected account=1 client=embedded",
                         "info oauth: own google client stored replaced=false",
                         "info oauth: own google client stored replaced=true",
                         "info oauth: own google client removed existed=true",
                         "info oauth: own google client removed existed=false"));
}

}  // namespace
}  // namespace orvel::runtime

namespace orvel::runtime {
namespace {

// The flag stored is the one asked for only when the consent allows writing; a consent that
// does not is stored read-only whatever was asked.
TEST(RuntimeAuthHost, TheStoredReadOnlyFlagFollowsTheGrantedScope) {
  const std::string modify = "https://www.googleapis.com/auth/gmail.modify";
  struct Case {
    bool asked_read_only;
    std::string scope;
    bool stored_read_only;
    bool can_write;
  };
  const Case cases[] = {
      {false, "openid email " + modify, false, true},
      {true, "openid email " + modify, true, true},
      {false, "openid email", true, false},
      {true, "openid email", true, false},
      // Scope pieces split at any white space.
      {false, "openid\u00a0" + modify + "\u3000email", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    AuthWorld w;
    w.google.oauth([&](auto& o) { o.granted_scope = c.scope; });
    auto done = w.run(connect(w, c.asked_read_only));
    ASSERT_THAT(done, IsOk());
    EXPECT_EQ(done->read_only, c.stored_read_only);
    EXPECT_EQ(done->can_write, c.can_write);
    auto set = w.tokens->load(done->account);
    ASSERT_THAT(set, IsOk());
    ASSERT_TRUE(set->has_value());
    EXPECT_EQ((*set)->read_only, c.stored_read_only);
  }
}

// Once the newer consent has ended its slot is empty: a later connect supersedes nothing.
TEST(RuntimeAuthHost, AConsentThatEndedLeavesNothingToSupersede) {
  AuthWorld w;
  w.browser->set_mode(BrowserShell::Mode::kSilent);
  auto first = orvel::testing::spawn_on(w.io, connect(w));
  ASSERT_TRUE(orvel::testing::run_until(w.io, [&] { return !w.browser->opened().empty(); }));
  w.browser->set_mode(BrowserShell::Mode::kFollow);
  ASSERT_THAT(w.run(connect(w)), IsOk());
  ASSERT_TRUE(orvel::testing::run_until(w.io, [&] { return first->done; }));
  EXPECT_THAT(first->get(), RefusalIs(ErrorCode::kCancelled, "cancelled"));
  orvel::testing::LogCapture logs;
  EXPECT_THAT(w.run(connect(w)), IsOk());
  EXPECT_FALSE(logs.find("oauth: a newer connect supersedes the pending consent").has_value());
}

// A refresh still running when the account is marked for reconnecting finishes on its old
// cell: its caller gets the token, later callers the reconnect the mark asks for.
TEST(RuntimeAuthHost, AMarkDuringARefreshIsWhatLaterCallersSee) {
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.add_account(1, "me@example.com");
  w.clock->advance(4'000'000);
  w.google.hold("POST /token", [&] { w.host->mark_reauth(1); });
  EXPECT_THAT(w.run(w.host->access_token(1)), IsOk());
  const int requests = w.google.count("POST /token");
  EXPECT_THAT(w.run(w.host->access_token(1)),
              RefusalIs(ErrorCode::kAuthReauthRequired, "reconnect required"));
  EXPECT_EQ(w.google.count("POST /token"), requests);
}

// Token store failures on either side of the cell: a record that does not read leaves the
// cell as it was (no hold, so the first call after the record reads again refreshes), and a
// grant the store refuses to write leaves the cached token in place.
TEST(RuntimeAuthHost, AStoreThatFailsLeavesTheTokenCellAsItWas) {
  AuthWorld w;
  ASSERT_THAT(w.run(connect(w)), IsOk());
  w.add_account(1, "me@example.com");
  w.clock->advance(4'000'000);
  auto record = w.items->get_password("org.orvel.test", "token:1");
  ASSERT_THAT(record, IsOk());
  ASSERT_TRUE(record->has_value());
  const std::string kept((*record)->view());
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:1", "{"), IsOk());
  const int requests = w.google.count("POST /token");
  EXPECT_FALSE(w.run(w.host->access_token(1)).has_value());
  EXPECT_EQ(w.google.count("POST /token"), requests);
  ASSERT_THAT(w.items->set_password("org.orvel.test", "token:1", kept), IsOk());
  auto served = w.run(w.host->access_token(1));
  ASSERT_THAT(served, IsOk());
  EXPECT_EQ(w.google.count("POST /token"), requests + 1);

  // The record's place taken by a folder: the next grant cannot be written.
  const std::string before(served->view());
  std::optional<std::filesystem::path> item;
  for (const auto& entry : std::filesystem::directory_iterator(w.dir.path() / "keys")) {
    if (entry.path().filename().string().find("token") != std::string::npos) item = entry.path();
  }
  ASSERT_TRUE(item.has_value());
  std::filesystem::remove(*item);
  std::filesystem::create_directories(*item / "taken");
  EXPECT_FALSE(w.run(connect(w)).has_value());
  std::filesystem::remove_all(*item);
  auto cached = w.run(w.host->access_token(1));
  ASSERT_THAT(cached, IsOk());
  EXPECT_EQ(cached->view(), before);
  EXPECT_EQ(w.google.count("POST /token"), requests + 2);  // the refused consent's only
}

}  // namespace
}  // namespace orvel::runtime
