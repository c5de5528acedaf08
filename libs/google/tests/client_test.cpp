/*
 * Drives the Google client's call path through a fake account and checks both what was sent and
 * what came back. A typical test queues faults for a method and path, runs execute to completion,
 * then reads the result next to the requests the server counted, the gate's asks and freezes, the
 * token refreshes and the log records. That state builds up within one account, so later
 * expectations in a test are running totals, and a fault has to be queued before the call meant to
 * meet it. The last three tests check request building, URL encoding and back-off arithmetic
 * directly, without sending anything.
 */
#include <limits>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::google {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::Fault;
using orvel::testing::IsOk;
using test::run;

// The faults and counts below are keyed by "GET /gmail/v1/users/me/messages", so this URL has to
// keep resolving to that path or the queued faults would miss the call.
Call list_call(test::FakeAccount& a) {
  return Call::get(a.url("messages"), ApiMethod::kMessagesList, Priority::kDelta);
}

// Matches the whole message and keeps the captured order, so callers can count events and index
// them. The records are copied into the result.
std::vector<log::Record> with_message(const orvel::testing::LogCapture& logs,
                                      std::string_view message) {
  std::vector<log::Record> out;
  for (auto& r : logs.records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

TEST(CallPath, RetriesTransientFailuresWithBackoff) {
  test::FakeAccount account;
  orvel::testing::LogCapture logs;
  // Jitter is added on top of the step, so the first wait is at least the full 100 ms and the
  // elapsed-time check below can rely on it.
  account.client->base_delay_ms = 100;
  account.client->max_delay_ms = 30000;
  account.google.fail("GET /gmail/v1/users/me/messages", {.status = 503});
  const auto start = std::chrono::steady_clock::now();
  auto answer = run(account.client->execute(list_call(account)));
  ASSERT_THAT(answer, IsOk());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  auto failed = with_message(logs, "google call failed");
  auto ok = with_message(logs, "google call ok");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(ok.size(), 1u);
  // Attempts are numbered from 1: the 503 is logged as attempt 1 and the success that follows as
  // attempt 2.
  EXPECT_EQ(failed[0].field("attempt"), "1");
  EXPECT_EQ(failed[0].field("error"), "transient: server error");
  EXPECT_EQ(failed[0].target, "orvel_diag::provider");
  EXPECT_EQ(ok[0].field("attempt"), "2");
  EXPECT_EQ(ok[0].field("endpoint"), "messages.list");
  EXPECT_EQ(ok[0].field("lane"), "Delta");
  EXPECT_EQ(ok[0].field("units"), "5");

  // Ten faults outlast the retries, so the call ends with the last server error. It sends four
  // times, with waits of at least 100, 200 and 400 ms between; the count below adds the two sends
  // of the first call.
  account.google.fail("GET /gmail/v1/users/me/messages", {.status = 500}, 10);
  EXPECT_THAT(run(account.client->execute(list_call(account))),
              ErrorIs(PError::transient("server error")));
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages"), 2 + 4);
}

// A batch is charged the sum of its parts in one ask that lists them, and logged so.
TEST(CallPath, BatchPartsArePricedAndLoggedTogether) {
  test::FakeAccount account;
  orvel::testing::LogCapture logs;
  Call call = list_call(account);
  // Part costs take the place of the method's single price: 5 + 5 + 5 is logged as 15 units, where
  // the plain list call logs 5.
  call.part_costs = {5, 5, 5};
  ASSERT_THAT(run(account.client->execute(call)), IsOk());
  ASSERT_EQ(account.gate->asks.size(), 1u);
  EXPECT_EQ(account.gate->asks[0].costs, (std::vector<std::uint32_t>{5, 5, 5}));
  auto ok = with_message(logs, "google call ok");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_EQ(ok[0].field("units"), "15");
  EXPECT_EQ(ok[0].field("parts"), "3");
  EXPECT_EQ(ok[0].field("status"), "200");
}

TEST(CallPath, SingleAttemptMethodsAreNeverRepeated) {
  test::FakeAccount account;
  // Exactly these seven methods make one attempt; every other method is retried.
  const std::set<ApiMethod> single{ApiMethod::kFiltersCreate, ApiMethod::kMessagesSend,
                                   ApiMethod::kDraftsCreate,  ApiMethod::kDraftsSend,
                                   ApiMethod::kEventsPatch,   ApiMethod::kEventsInsert,
                                   ApiMethod::kEventsDelete};
  // Walks the enumerators by value from zero, so it relies on kEventsDelete being the last one; a
  // method placed after it would not be checked here.
  for (int m = 0; m <= static_cast<int>(ApiMethod::kEventsDelete); ++m) {
    const auto method = static_cast<ApiMethod>(m);
    EXPECT_EQ(method_retried(method), !single.contains(method)) << method_name(method);
  }
  // One fault is enough: a second send would succeed, so getting the error back shows that the
  // draft was not sent again.
  account.google.fail("POST /gmail/v1/users/me/drafts", {.status = 503});
  Call call = Call::make(HttpVerb::kPost, account.url("drafts"), ApiMethod::kDraftsCreate,
                         Priority::kInteractive);
  EXPECT_THAT(run(account.client->execute(call)), ErrorIs(PError::transient("server error")));
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/drafts"), 1);
  // A 401 still gets its one refresh and resend.
  account.google.fail("POST /gmail/v1/users/me/drafts", {.status = 401}, 2);
  // The first 401 leads to a refresh and a resend, the second ends the call. Those two sends and
  // the earlier one make the three counted below.
  EXPECT_THAT(run(account.client->execute(call)), ErrorIs(PError::reauth_required()));
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/drafts"), 3);
}

TEST(CallPath, RefreshesTheTokenOnceOn401) {
  test::FakeAccount account;
  account.google.fail("GET /gmail/v1/users/me/messages", {.status = 401});
  ASSERT_THAT(run(account.client->execute(list_call(account))), IsOk());
  auto sent = account.google.requests_of("GET /gmail/v1/users/me/messages");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer token-0");
  EXPECT_EQ(sent[1].headers.at("authorization"), "Bearer token-1");
  // The resend asks the gate for a permit of its own, so one call that meets a 401 makes two asks.
  EXPECT_EQ(account.gate->asks.size(), 2u);
  // A 401 on the refreshed token is final: the call does not refresh again but asks for a new
  // sign-in. The refresh count of 2 below is one from each call.
  account.google.fail("GET /gmail/v1/users/me/messages", {.status = 401}, 2);
  EXPECT_THAT(run(account.client->execute(list_call(account))), ErrorIs(PError::reauth_required()));
  EXPECT_EQ(account.tokens->refreshes, 2);
}

TEST(CallPath, RateLimitsFreezeTheGate) {
  test::FakeAccount account;
  // Retry-After is in seconds, the error and the freeze in milliseconds: 40 becomes 40000. That is
  // past the client's default limit for waiting, so the call returns after one send.
  account.google.fail("GET /gmail/v1/users/me/messages",
                      {.status = 429, .headers = {{"Retry-After", "40"}}});
  EXPECT_THAT(run(account.client->execute(list_call(account))),
              ErrorIs(PError::rate_limited(40000)));
  EXPECT_THAT(account.gate->freezes, ::testing::ElementsAre(40000u));
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages"), 1);

  // A 403 counts as a rate limit when the reason in its body says so. No header gives a wait here,
  // and the daily limit maps to one hour, 3,600,000 ms.
  account.google.fail(
      "GET /gmail/v1/users/me/messages",
      {.status = 403, .body = R"({"error":{"errors":[{"reason":"dailyLimitExceeded"}]}})"});
  EXPECT_THAT(run(account.client->execute(list_call(account))),
              ErrorIs(PError::rate_limited(3'600'000)));

  // A wait of zero is within the limit, so the call is retried and succeeds, yet the gate still
  // receives a freeze of 0 as the third entry.
  account.client->max_retry_after_ms = 30000;
  account.google.fail("GET /gmail/v1/users/me/messages",
                      {.status = 429, .headers = {{"Retry-After", "0"}}});
  EXPECT_THAT(run(account.client->execute(list_call(account))), IsOk());
  EXPECT_THAT(account.gate->freezes, ::testing::ElementsAre(40000u, 3'600'000u, 0u));
}

// A server-requested wait up to the longest the client waits out is retried; one past it
// goes back to the caller after the first attempt, the gate frozen all the same when it was a
// rate limit.
TEST(CallPath, RequestedWaitsPastTheLimitAreNotWaitedOut) {
  struct Case {
    const char* name;
    int status;
    const char* retry_after;
    // Also decides the expected outcome: one fault is queued per case, so two sends mean the retry
    // succeeded and one send means the error was returned.
    int sends;
    std::vector<std::uint64_t> freezes;
  };
  // With the limit at 1000 ms, a header of "1" equals it and is retried, while "2" asks for 2000
  // ms and is not. Server errors leave the gate unfrozen; without a header they are still retried.
  const Case cases[] = {
      {"server error, wait at the limit", 503, "1", 2, {}},
      {"server error, wait past the limit", 503, "2", 1, {}},
      {"rate limit, wait at the limit", 429, "1", 2, {1000}},
      {"rate limit, wait past the limit", 429, "2", 1, {2000}},
      // Without a Retry-After header a rate limit asks for the mapping's 2000 ms.
      {"rate limit without a wait", 429, nullptr, 1, {2000}},
      {"server error without a wait", 503, nullptr, 2, {}},
  };
  for (const auto& c : cases) {
    // Counts and freezes accumulate, so a fresh account keeps one case from leaking into the next.
    test::FakeAccount account;
    account.client->max_retry_after_ms = 1000;
    Fault fault{.status = c.status};
    // Null leaves the header out altogether, which differs from sending a zero wait.
    if (c.retry_after) {
      fault.headers = {{"Retry-After", c.retry_after}};
    }
    account.google.fail("GET /gmail/v1/users/me/messages", fault);
    auto answer = run(account.client->execute(list_call(account)));
    EXPECT_EQ(answer.has_value(), c.sends == 2) << c.name;
    EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages"), c.sends) << c.name;
    EXPECT_EQ(account.gate->freezes, c.freezes) << c.name;
  }
}

TEST(CallPath, GateAndTokenFailuresEndTheCallAtOnce) {
  test::FakeAccount account;
  account.gate->refuse = AcquireError::kInvalidCost;
  EXPECT_THAT(run(account.client->execute(list_call(account))),
              ErrorIs(PError::permanent("invalid quota cost")));
  account.gate->refuse = AcquireError::kClosed;
  EXPECT_THAT(run(account.client->execute(list_call(account))),
              ErrorIs(PError::transient("quota scheduler closed")));
  // The refusal has to be cleared first, so that the token failure is what ends the next two
  // calls.
  account.gate->refuse.reset();
  account.tokens->fail = TokenError::kReauth;
  EXPECT_THAT(run(account.client->execute(list_call(account))), ErrorIs(PError::reauth_required()));
  account.tokens->fail = TokenError::kFailed;
  EXPECT_THAT(run(account.client->execute(list_call(account))),
              ErrorIs(PError::transient("token refresh failed")));
  // None of the four calls reached the server: the permit and the token both have to be in hand
  // before a request is sent.
  EXPECT_EQ(account.google.count("GET"), 0);
}

// After a 401 the forced refresh and the second permit end the call as the first ones do:
// at once, with no retry and no failure event.
TEST(CallPath, RefreshAndSecondPermitFailuresEndTheCallAtOnce) {
  struct Case {
    const char* name;
    std::optional<TokenError> refresh_fails;
    bool second_permit_refused;
    PError want;
  };
  const Case cases[] = {
      {"refresh needs sign-in", TokenError::kReauth, false, PError::reauth_required()},
      {"refresh offline", TokenError::kOffline, false, PError::offline()},
      {"refresh failed", TokenError::kFailed, false, PError::transient("token refresh failed")},
      {"second permit refused", std::nullopt, true, PError::transient("quota scheduler closed")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAccount account;
    orvel::testing::LogCapture logs;
    // Hits the forced refresh and leaves the first token fetch working, so the request goes out
    // once and meets the 401. Setting fail instead stops the call before any send, as the offline
    // case after the loop does.
    account.tokens->fail_refresh = c.refresh_fails;
    // The first ask is granted and the second, made for the resend, is refused.
    if (c.second_permit_refused) account.gate->refuse_from = 2;
    account.google.fail("GET /gmail/v1/users/me/messages", {.status = 401});
    EXPECT_THAT(run(account.client->execute(list_call(account))), ErrorIs(c.want));
    EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages"), 1);
    EXPECT_TRUE(with_message(logs, "google call failed").empty());
  }
  test::FakeAccount offline;
  offline.tokens->fail = TokenError::kOffline;
  EXPECT_THAT(run(offline.client->execute(list_call(offline))), ErrorIs(PError::offline()));
}

TEST(CallPath, HangsTimeOutAndForeignHostsAreRefused) {
  test::FakeAccount account;
  account.google.fail("GET /gmail/v1/users/me/messages", {.hang = std::chrono::milliseconds(3000)});
  Call call = list_call(account);
  // Well below the 3000 ms hang, so the first attempt is cut off by the timeout, which is treated
  // as retryable.
  call.timeout_ms = 200;
  EXPECT_THAT(run(account.client->execute(call)), IsOk());  // the retry gets through
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages"), 2);

  orvel::testing::LogCapture logs;
  Call foreign = Call::get("http://198.51.100.1/x", ApiMethod::kMessagesList, Priority::kDelta);
  // The caller sees the same error as for a lost connection, so the log record checked next is
  // what tells a refused host apart.
  EXPECT_THAT(run(account.client->execute(foreign)), ErrorIs(PError::offline()));
  EXPECT_TRUE(logs.find("google transport refused a non-Google host"));
}

TEST(CallPath, RequestBuildingAndUrlHelpers) {
  test::FakeAccount account;
  Call raw = Call::get("https://x/y", ApiMethod::kMessagesGet, Priority::kDelta);
  raw.format = MessageFormat::kRaw;
  // Header names are lowercased when built, and added ones follow the standard headers.
  raw.header("X-Extra", "v");
  auto built = account.client->build(raw, "tok");
  EXPECT_EQ(built.headers, (Headers{{"authorization", "Bearer tok"},
                                    {"accept", "application/json"},
                                    {"accept-encoding", "identity"},
                                    {"x-extra", "v"}}));
  // A call that sets no timeout of its own takes the client's.
  EXPECT_EQ(built.timeout_ms, account.client->timeout_ms);
  EXPECT_EQ(raw.costs(), std::vector<std::uint32_t>{60});
  Call batch = Call::make(HttpVerb::kPost, "https://x", ApiMethod::kMessagesGet, Priority::kDelta);
  batch.part_costs = {5, 5, 5};
  // Keys are serialised in sorted order, so the body text does not depend on the order given here.
  batch.json({{"b", 1}, {"a", 2}});
  EXPECT_EQ(*batch.body->second, R"({"a":2,"b":1})");
  // The content type is appended last and comes with the body; the GET above has none.
  EXPECT_EQ(account.client->build(batch, "t").headers.back(),
            (std::pair<std::string, std::string>{"content-type", "application/json"}));
  // The slash is escaped too, so a value cannot split into two path segments. A space becomes %20
  // here but a plus sign in a query.
  EXPECT_EQ(client::seg("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(client::seg("me@x.org"), "me%40x.org");
  EXPECT_EQ(client::query({}), "");
  EXPECT_EQ(client::query({{"q", "a b"}, {"pageToken", "x&y"}}), "?q=a+b&pageToken=x%26y");
  // Form encoding keeps only alphanumerics and *-._ as they are; a path segment keeps ~ too.
  EXPECT_EQ(client::query({{"q~", "*-._~+=\xc3\xa9"}}), "?q%7E=*-._%7E%2B%3D%C3%A9");
  EXPECT_EQ(client::seg("*~\xc3\xa9"), "%2A~%C3%A9");
  EXPECT_EQ(client::seg(""), "");

  GoogleClient timing;
  timing.base_delay_ms = 500;
  for (std::uint32_t attempt : {1u, 2u, 3u}) {
    const std::uint64_t d = timing.backoff_ms(attempt);
    // Steps are 500, 1000 and 2000 ms, with jitter below a quarter of the step: attempt 1 gives
    // 500 to 624 ms, attempt 3 gives 2000 to 2499 ms.
    const std::uint64_t low = 500ull << (attempt - 1);
    EXPECT_GE(d, low);
    EXPECT_LT(d, low + low / 4);
  }
}

// The steps of the back-off from the client's seeded jitter state: base 500 ms doubled per
// attempt, plus the next xorshift value modulo a quarter of the step.
TEST(CallPath, BackoffFollowsTheSeededJitterSequence) {
  // Needs a new client and attempts in this order, since drawing a wait advances the jitter state.
  // Over steps of 500, 1000, 2000, 4000 and 8000 ms the jitter is 114, 74, 30, 260 and 268 ms.
  GoogleClient timing;
  timing.base_delay_ms = 500;
  timing.max_delay_ms = 30000;
  std::vector<std::uint64_t> waits;
  for (std::uint32_t attempt = 1; attempt <= 5; ++attempt)
    waits.push_back(timing.backoff_ms(attempt));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{614, 1074, 2030, 4260, 8268}));
}

// A wait at the top of the range stays at the cap: the jitter added to it must not wrap it
// back to a short wait.
TEST(CallPath, BackoffAtTheTopOfTheRangeStaysAtTheCap) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t base;
    std::uint32_t attempt;
  };
  // The first case starts at the maximum, so any jitter above zero would overflow. The other two
  // overflow in the doubling itself: 2^63 doubled once is 2^64, and 2^62 doubled twenty times is
  // 2^82.
  for (const Case& c :
       {Case{kMax, 1}, Case{std::uint64_t{1} << 63, 2}, Case{std::uint64_t{1} << 62, 21}}) {
    SCOPED_TRACE(c.attempt);
    GoogleClient timing;
    timing.base_delay_ms = c.base;
    timing.max_delay_ms = kMax;
    // A single draw could happen to add nothing and hide a wrap, so several are taken from the
    // advancing jitter state.
    for (int draw = 0; draw < 8; ++draw) EXPECT_EQ(timing.backoff_ms(c.attempt), kMax);
  }
}

}  // namespace
}  // namespace orvel::google
