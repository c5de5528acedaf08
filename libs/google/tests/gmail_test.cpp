/*
 * Runs GmailProvider through a real client and transport against a fake Google server on loopback.
 * A typical test fills the fake mailbox, queues faults for a method and path, runs one coroutine
 * to its end, and then compares the result with the requests, permits, freezes and log lines that
 * were recorded. Faults have to be queued before the call that should meet them, and those on the
 * same path are used up in order. Request counts matter as much as results, because a repeated
 * send or draft creation could leave a duplicate.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>

#include "fixture.h"
#include "orvel/google/wire.h"
#include "orvel/kernel/wake.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/log_capture.h"

namespace orvel::google {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::FakeMailbox;
using orvel::testing::FakeMessage;
using orvel::testing::Fault;
using orvel::testing::IsOk;
using orvel::testing::IsOkAndHolds;
using orvel::testing::PartFault;
using test::run;
using Outcome = kernel::provider::SendOutcome;
using namespace std::chrono_literals;

std::vector<std::string> seed(test::FakeAccount& account, int n) {
  std::vector<std::string> ids;
  account.google.mailbox([&](FakeMailbox& m) {
    for (int k = 0; k < n; ++k) {
      const std::string id = "m" + std::to_string(k);
      m.add_message({.id = id,
                     .thread_id = "t" + std::to_string(k / 2),
                     .label_ids = {"INBOX"},
                     .raw = FakeMailbox::make_raw({{"From", "a@x.org"},
                                                   {"Subject", "S" + std::to_string(k)},
                                                   {"Message-ID", "<" + id + "@x.org>"}}),
                     .internal_date = 1000 + k});
      ids.push_back(id);
    }
  });
  return ids;
}

// Gives the message of an item that is expected to have been fetched. If the item holds a failure,
// std::get throws and the test fails there. The reference points into the item, so the fetched
// list must outlive it.
const kernel::provider::RemoteMessage& message(const kernel::provider::FetchedMessage& item) {
  return std::get<kernel::provider::RemoteMessage>(item);
}
// The counterpart for items expected to have failed; it throws in the same way when the item is a
// message.
const PError& failure(const kernel::provider::FetchedMessage& item) {
  return std::get<kernel::provider::FetchFailure>(item).error;
}

// A fetch stopped while its first chunk's answer is late ends as stopped, and no later
// chunk is asked.
TEST(GmailBatchFetch, AStoppedFetchAsksNoLaterChunk) {
  test::FakeAccount account;
  // 41 ids make chunks of 20, 20 and 1. The last would be a plain GET for m40, so the checks below
  // can watch for both a second batch and that GET.
  const auto ids = seed(account, 41);
  // The answer is held back for three seconds, which keeps the first batch in flight while the
  // stop arrives.
  account.google.fail("POST /batch/gmail/v1", Fault{.status = 200, .hang = 3s});
  // The test drives its own io_context instead of using run, because it has to act while the fetch
  // is still suspended.
  asio::io_context io;
  asio::cancellation_signal stop;
  // Holds three states: empty while the fetch runs, true when it ended with an exception, false
  // when it returned normally. A plain bool could not tell "not finished" from "finished without a
  // stop".
  std::optional<bool> stopped;
  asio::co_spawn(io, account.gmail->get_many(ids, MessageFormat::kMetadata, Priority::kDelta),
                 asio::bind_cancellation_slot(stop.slot(), [&](const std::exception_ptr& thrown,
                                                               auto) { stopped = !!thrown; }));
  // Waits until the fake has counted the batch request. Stopping earlier could end the fetch
  // before it had asked anything, and the test would then prove nothing about later chunks.
  ASSERT_TRUE(orvel::testing::run_until(
      io, [&] { return account.google.count("POST /batch/gmail/v1") == 1; }));
  // The signal is emitted from a handler of the same io_context, so it does not run alongside the
  // coroutine it cancels.
  asio::post(io, [&] { stop.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(orvel::testing::run_until(
      io, [&] { return stopped.has_value(); }, 5s));
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), 1);
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages/m40"), 0);
  // One recorded ask shows that the stopped fetch did not even request a permit for its second
  // chunk.
  EXPECT_EQ(account.gate->asks.size(), 1u);
}

// Metadata is fetched in chunks of 20 ids and raw messages in chunks of 6. A chunk of a single id
// skips the batch endpoint and goes as an ordinary GET.
TEST(GmailBatchFetch, ChunksBatchesAndPlainGets) {
  test::FakeAccount account;
  auto ids = seed(account, 21);
  // No ids: no items and no call, in every form.
  for (const auto format : {MessageFormat::kMetadata, MessageFormat::kRaw}) {
    EXPECT_THAT(run(account.gmail->get_many({}, format, Priority::kDelta)),
                IsOkAndHolds(::testing::IsEmpty()));
  }
  // The empty fetch does not reach the quota gate either, so it spends nothing.
  EXPECT_TRUE(account.gate->asks.empty());
  auto items = run(account.gmail->get_many(ids, MessageFormat::kMetadata, Priority::kDelta));
  ASSERT_THAT(items, IsOk());
  ASSERT_EQ(items->size(), 21u);
  // Items come back in the order of the ids asked, also across the border between the batch and
  // the single GET. Callers can pair results with ids by position.
  for (int k = 0; k < 21; ++k) EXPECT_EQ(message((*items)[k]).id, ids[k]);
  EXPECT_EQ(message((*items)[3]).headers.at("subject").front(), "S3");
  EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), 1);
  // The 21st goes alone as a plain GET (one outside the batch, 20 inside it).
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages/m20"), 1);
  ASSERT_EQ(account.gate->asks.size(), 2u);
  // The gate is told one cost per message: twenty parts of 20 units for the batch, then a single
  // 20 for the plain GET.
  EXPECT_EQ(account.gate->asks[0].costs, std::vector<std::uint32_t>(20, 20));
  EXPECT_EQ(account.gate->asks[1].costs, std::vector<std::uint32_t>{20});
  // The fake records the requests inside a batch like ordinary ones, so the format of a part can
  // be checked on its own.
  auto parts = account.google.requests_of("GET /gmail/v1/users/me/messages/m1");
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts[0].query.at("format"), "metadata");

  auto raw = run(account.gmail->get_many(std::vector<std::string>(ids.begin(), ids.begin() + 7),
                                         MessageFormat::kRaw, Priority::kDelta));
  ASSERT_THAT(raw, IsOk());
  // Seven ids split into six and one, with a raw message costing 60 instead of 20. The first two
  // asks belong to the metadata fetch above, so these are at index 2 and 3.
  EXPECT_EQ(account.gate->asks[2].costs, std::vector<std::uint32_t>(6, 60));
  EXPECT_EQ(account.gate->asks[3].costs, std::vector<std::uint32_t>{60});
  // The seventh message came through the plain GET, which shows that raw content is read on that
  // path as well.
  ASSERT_TRUE(message((*raw)[6]).raw);
  EXPECT_THAT(*message((*raw)[6]).raw, ::testing::HasSubstr("Subject: S6"));
}

// Chunks go one after another: each batch takes the next boundary (the counter starts at 1)
// and its parts are served
// in id order; a chunk whose batch request fails ends the fetch before any later chunk.
TEST(GmailBatchFetch, ChunksRunOneAfterAnother) {
  test::FakeAccount account;
  // 60 ids fill three chunks of 20 exactly, so every message goes through a batch and no plain GET
  // mixes into the order.
  const auto ids = seed(account, 60);
  auto items = run(account.gmail->get_many(ids, MessageFormat::kMetadata, Priority::kDelta));
  ASSERT_THAT(items, IsOk());
  std::vector<std::string> served;
  // The trailing slash in the prefix limits the selection to requests for single messages. The id
  // is what follows the last slash of the path.
  for (const auto& r : account.google.requests_of("GET /gmail/v1/users/me/messages/")) {
    served.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  EXPECT_EQ(served, ids);
  const auto batches = account.google.requests_of("POST /batch/gmail/v1");
  ASSERT_EQ(batches.size(), 3u);
  for (std::size_t k = 0; k < batches.size(); ++k) {
    EXPECT_THAT(
        batches[k].headers.at("content-type"),
        ::testing::HasSubstr("batch_orvel_" + std::string(15, '0') + std::to_string(k + 1)));
  }

  test::FakeAccount failing;
  const auto more = seed(failing, 41);
  // The 401 is queued twice because a first 401 leads to one repeat of the request. The second one
  // ends the fetch, so both counted posts belong to the first chunk.
  failing.google.fail("POST /batch/gmail/v1", {.status = 401}, 2);
  EXPECT_THAT(run(failing.gmail->get_many(more, MessageFormat::kMetadata, Priority::kDelta)),
              ErrorIs(PError::reauth_required()));
  EXPECT_EQ(failing.google.count("POST /batch/gmail/v1"), 2);
  EXPECT_EQ(failing.google.count("GET /gmail/v1/users/me/messages/m40"), 0);
}

TEST(GmailBatchFetch, AsksOnlyFailedPartsAgain) {
  test::FakeAccount account;
  orvel::testing::LogCapture logs;
  auto ids = seed(account, 5);
  // Four kinds of trouble meet in one batch. An omitted part, a wrong id and a 503 are worth
  // another pass, while a 404 is final. The wrong id is queued ten times, more than there are
  // passes, so m1 never recovers; the others fail once.
  account.google.fail_part("m2", {.kind = PartFault::Kind::kOmit});
  account.google.fail_part("m3", {.kind = PartFault::Kind::kStatus, .status = 404});
  account.google.fail_part("m4", {.kind = PartFault::Kind::kStatus, .status = 503});
  account.google.fail_part("m1", {.kind = PartFault::Kind::kOtherId, .other_id = "m0"}, 10);
  auto items = run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta));
  ASSERT_THAT(items, IsOk());
  EXPECT_EQ(message((*items)[0]).id, "m0");
  // The last trouble a part met becomes its error. The item stays at the position of m1 although
  // the answers named m0.
  EXPECT_EQ(failure((*items)[1]), PError::transient("batch part answered for another id"));
  EXPECT_EQ(message((*items)[2]).id, "m2");
  EXPECT_EQ(failure((*items)[3]), PError::not_found());
  EXPECT_EQ(message((*items)[4]).id, "m4");
  // Pass 1 asks 5, pass 2 asks m1, m2, m4, passes 3 and 4 ask m1 alone.
  EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), 4);
  // Parts that were answered in the first pass, or failed for good as m3 did, are not asked again
  // with the retried ones.
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages/m0"), 1);
  EXPECT_EQ(account.google.count("GET /gmail/v1/users/me/messages/m3"), 1);
  // The line found describes the first retry: three of the five parts are asked again. Only the
  // 503 counts as s5xx; the omitted part and the wrong id have no such status.
  auto retried = logs.find("gmail batch parts retried");
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->field("parts"), "3");
  EXPECT_EQ(retried->field("of"), "5");
  EXPECT_EQ(retried->field("round"), "1");
  EXPECT_EQ(retried->field("s5xx"), "1");
}

// A part that is never answered is asked in as many passes as the client makes attempts,
// at least one, and then ends as missing.
TEST(GmailBatchFetch, PassesOfAPartNeverAnswered) {
  // Pairs of configured attempts and expected batch posts. Zero attempts still gives one pass, so
  // a fetch cannot end without having asked.
  const std::pair<std::uint32_t, int> cases[] = {{0, 1}, {1, 1}, {2, 2}};
  for (const auto& [attempts, posts] : cases) {
    SCOPED_TRACE(attempts);
    test::FakeAccount account;
    account.client->max_attempts = attempts;
    auto ids = seed(account, 2);
    // Ten omissions outlast any number of passes in the table, so the part stays unanswered to the
    // end.
    account.google.fail_part("m1", {.kind = PartFault::Kind::kOmit}, 10);
    auto items = run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta));
    ASSERT_THAT(items, IsOk());
    EXPECT_EQ(message((*items)[0]).id, "m0");
    EXPECT_EQ(failure((*items)[1]), PError::transient("batch part missing"));
    // The second pass asks for m1 alone and still goes through the batch endpoint. The plain GET
    // is used for a chunk that starts with one id, not for a retry that has shrunk to one.
    EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), posts);
  }
}

TEST(GmailBatchFetch, RateLimitedPartFreezesTheGate) {
  test::FakeAccount account;
  auto ids = seed(account, 2);
  // The batch request itself succeeds; only the part inside it carries the 429. Its own
  // Retry-After of 40 seconds has to reach the gate as 40000 milliseconds all the same.
  account.google.fail_part(
      "m1", {.kind = PartFault::Kind::kStatus, .status = 429, .headers = {{"Retry-After", "40"}}});
  auto items = run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta));
  ASSERT_THAT(items, IsOk());
  EXPECT_EQ(failure((*items)[1]), PError::rate_limited(40000));
  EXPECT_THAT(account.gate->freezes, ::testing::ElementsAre(40000u));
  // A wait of 40 seconds is longer than the client accepts, so the part ends with its error and no
  // second batch is made.
  EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), 1);
}

// A part held back for at most the longest wait the client accepts is asked again; one held
// back longer ends as it is. Rate-limit refusals of either status are counted as theirs.
TEST(GmailBatchFetch, RetryAfterBoundOfAPart) {
  struct Case {
    int status;
    std::string retry_after;
    int posts;      // batch requests made
    bool answered;  // the part ends as a message
    // Expected retry counts in the log, as text. They are empty in the row that is not retried and
    // are not looked at there.
    std::string s429, s403;
  };
  // A 403 by itself would be a permanent refusal. This reason is what makes the part a rate limit,
  // so only the 403 row sends it.
  const std::string limited = R"({"error":{"errors":[{"reason":"rateLimitExceeded"}]}})";
  // The bound is 30 seconds and includes 30: a wait of 29 or 30 is followed by a second batch, a
  // wait of 31 is not.
  const Case cases[] = {
      {429, "29", 2, true, "1", "0"},
      {429, "30", 2, true, "1", "0"},
      {429, "31", 1, false, "", ""},
      {403, "30", 2, true, "0", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " after " + c.retry_after);
    test::FakeAccount account;
    orvel::testing::LogCapture logs;
    auto ids = seed(account, 2);
    account.google.fail_part("m1", {.kind = PartFault::Kind::kStatus,
                                    .status = c.status,
                                    .body = c.status == 403 ? limited : "",
                                    .headers = {{"Retry-After", c.retry_after}}});
    auto items = run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta));
    ASSERT_THAT(items, IsOk());
    EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), c.posts);
    EXPECT_EQ(std::holds_alternative<kernel::provider::RemoteMessage>((*items)[1]), c.answered);
    // The gate is frozen in all rows, whether or not the part is asked again.
    EXPECT_THAT(account.gate->freezes, ::testing::ElementsAre(std::stoull(c.retry_after) * 1000));
    if (c.answered) {
      auto retried = logs.find("gmail batch parts retried");
      ASSERT_TRUE(retried);
      EXPECT_EQ(retried->field("s429"), c.s429);
      EXPECT_EQ(retried->field("s403"), c.s403);
    }
  }
}

// A part answered as a success whose body is no message is final: asked once, never again.
TEST(GmailBatchFetch, APartThatIsNoMessageIsFinal) {
  // Three ways not to be a message: valid JSON that is no object, an object whose id has the wrong
  // type, and no body at all.
  for (const std::string body : {"[1]", R"({"id":5})", ""}) {
    SCOPED_TRACE(body);
    test::FakeAccount account;
    auto ids = seed(account, 2);
    // Queued ten times so that a mistaken second pass would meet the same answer and show up in
    // the request count instead of quietly succeeding.
    account.google.fail_part("m1", {.kind = PartFault::Kind::kStatus, .status = 200, .body = body},
                             10);
    auto items = run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta));
    ASSERT_THAT(items, IsOk());
    EXPECT_EQ(message((*items)[0]).id, "m0");
    EXPECT_EQ(failure((*items)[1]), PError::permanent("unexpected response shape"));
    EXPECT_EQ(account.google.count("POST /batch/gmail/v1"), 1);
  }
}

// The plain GET of a chunk of one id ends in that id's item whatever it meets; only a batch
// request that fails ends the whole fetch, and the other chunk's items are then dropped.
TEST(GmailBatchFetch, FailuresOfAChunkOfOneId) {
  // A row sets either item or whole. With item the fetch succeeds and the 21st entry carries the
  // error; with whole there is no list of items.
  struct Case {
    std::string prefix;
    Fault fault;
    int times;
    std::optional<PError> item;   // the 21st item's error
    std::optional<PError> whole;  // the fetch's error
  };
  const Case cases[] = {
      {"GET /gmail/v1/users/me/messages/m20", {.status = 404}, 1, PError::not_found(), {}},
      {"GET /gmail/v1/users/me/messages/m20",
       {.status = 200, .body = "[1]"},
       1,
       PError::permanent("unexpected response shape"),
       {}},
      {"POST /batch/gmail/v1", {.status = 401}, 2, {}, PError::reauth_required()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix + " " + std::to_string(c.fault.status));
    test::FakeAccount account;
    // One id more than a full chunk, so m0 to m19 travel in the batch and m20 goes alone.
    const auto ids = seed(account, 21);
    account.google.fail(c.prefix, c.fault, c.times);
    auto items = run(account.gmail->get_many(ids, MessageFormat::kMetadata, Priority::kDelta));
    if (c.whole) {
      EXPECT_THAT(items, ErrorIs(*c.whole));
      continue;
    }
    ASSERT_THAT(items, IsOk());
    ASSERT_EQ(items->size(), 21u);
    // The last item of the batch is still a message, so the failure of the single GET has not
    // touched its neighbours.
    EXPECT_EQ(message((*items)[19]).id, "m19");
    ASSERT_TRUE(std::holds_alternative<kernel::provider::FetchFailure>((*items)[20]));
    // A failed item keeps its id, so a caller knows which message is missing.
    EXPECT_EQ(std::get<kernel::provider::FetchFailure>((*items)[20]).id, "m20");
    EXPECT_EQ(failure((*items)[20]), *c.item);
  }
}

// Failures of the batch request itself have no part to be pinned on, so they end the fetch as one
// error instead of three failed items.
TEST(GmailBatchFetch, WholeBatchFailures) {
  test::FakeAccount account;
  auto ids = seed(account, 3);
  account.google.fail("POST /batch/gmail/v1", {.status = 401}, 2);
  EXPECT_THAT(run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta)),
              ErrorIs(PError::reauth_required()));
  // The earlier call has used up both 401 faults, so this one is met by the second fetch. The
  // status is a success but the body cannot be split into parts, which is reported as transient.
  account.google.fail("POST /batch/gmail/v1", {.status = 200, .body = "not multipart"});
  EXPECT_THAT(run(account.gmail->get_many(ids, MessageFormat::kMinimal, Priority::kDelta)),
              ErrorIs(PError::transient("batch response malformed")));
}

TEST(GmailReading, ProfileListingsAndThreads) {
  test::FakeAccount account;
  auto ids = seed(account, 4);
  auto profile = run(account.gmail->profile(Priority::kDelta));
  ASSERT_THAT(profile, IsOk());
  EXPECT_EQ(profile->email, "me@example.com");
  // Four messages were seeded, and the fake's history stands at 1003 after them.
  EXPECT_EQ(profile->history_id, "1003");
  // A profile without a history id is an error and not an empty string, since the id is the
  // starting point for later change requests.
  account.google.fail("GET /gmail/v1/users/me/profile",
                      {.status = 200, .body = R"({"emailAddress":"me@example.com"})"});
  EXPECT_THAT(run(account.gmail->profile(Priority::kDelta)),
              ErrorIs(PError::permanent("profile without history id")));

  // Named arguments: g++ 12 destroys a braced temporary argument of a coroutine twice.
  const kernel::provider::ListQuery inbox{.label_id = "INBOX", .page_size = 3};
  // Three of the four inbox messages fit on the first page. The returned token then fetches the
  // remaining one, and that page carries no token, which ends the listing.
  auto page = run(account.gmail->list_ids(inbox, std::nullopt, Priority::kDelta));
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->messages.size(), 3u);
  ASSERT_TRUE(page->next_page_token);
  auto rest = run(account.gmail->list_ids(inbox, page->next_page_token, Priority::kDelta));
  ASSERT_THAT(rest, IsOk());
  EXPECT_EQ(rest->messages.size(), 1u);
  EXPECT_FALSE(rest->next_page_token);
  auto sent = account.google.requests_of("GET /gmail/v1/users/me/messages");
  EXPECT_EQ(sent[0].query.at("maxResults"), "3");
  // A page size of 1000 is lowered to 500 without an error; the caller gets a smaller page and
  // goes on with the token.
  const kernel::provider::ListQuery large{.page_size = 1000};
  EXPECT_THAT(run(account.gmail->list_ids(large, std::nullopt, Priority::kDelta)), IsOk());
  EXPECT_EQ(account.google.requests().back().query.at("maxResults"), "500");

  // An empty nextPageToken counts as none. Passing it on would make a caller ask for another page
  // that does not exist.
  account.google.fail("GET /gmail/v1/users/me/messages",
                      {.status = 200, .body = R"({"messages":[{"id":"a"}],"nextPageToken":""})"});
  auto last = run(account.gmail->search_remote("from:a", std::nullopt));
  ASSERT_THAT(last, IsOk());
  EXPECT_FALSE(last->next_page_token);
  // A search asks for pages of 100, unlike listings, whose default is 500.
  EXPECT_EQ(account.google.requests().back().query.at("maxResults"), "100");

  // Thread t0 holds m0 and m1 by the pairing in seed. Reading a thread is announced to the gate
  // with a cost of 40, twice that of one message.
  auto thread = run(account.gmail->thread_message_ids("t0", Priority::kDelta));
  ASSERT_THAT(thread, IsOk());
  EXPECT_THAT(*thread, ::testing::ElementsAre("m0", "m1"));
  EXPECT_EQ(account.gate->asks.back().costs, std::vector<std::uint32_t>{40});
}

// The listing asks its pairs in one order, each only when given, with the page size capped.
TEST(GmailReading, ListingQueriesInTheirOrder) {
  test::FakeAccount account;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  using kernel::provider::ListQuery;
  struct Case {
    const char* name;
    ListQuery query;
    // Given and empty differ from absent: an empty token is sent as pageToken with no value, while
    // nullopt leaves the pair out.
    std::optional<std::string> token;
    Pairs want;
  };
  // Sizes at 500, just above it and at the 32-bit maximum all give 500. Zero is passed through as
  // it is and does not stand for the default.
  const Case cases[] = {
      {"nothing given", ListQuery{}, std::nullopt, {{"maxResults", "500"}}},
      {"size zero", ListQuery{.page_size = 0}, std::nullopt, {{"maxResults", "0"}}},
      {"size at the cap", ListQuery{.page_size = 500}, std::nullopt, {{"maxResults", "500"}}},
      {"size past the cap", ListQuery{.page_size = 501}, std::nullopt, {{"maxResults", "500"}}},
      {"largest size", ListQuery{.page_size = 4294967295u}, std::nullopt, {{"maxResults", "500"}}},
      {"empty token", ListQuery{}, "", {{"maxResults", "500"}, {"pageToken", ""}}},
      {"everything",
       ListQuery{.label_id = "INBOX", .q = "from:a", .include_spam_trash = true, .page_size = 7},
       "p2",
       {{"labelIds", "INBOX"},
        {"q", "from:a"},
        {"includeSpamTrash", "true"},
        {"maxResults", "7"},
        {"pageToken", "p2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake mailbox knows no page "p2": only the request asked counts here.
    (void)run(account.gmail->list_ids(c.query, c.token, Priority::kDelta));
    // The list of pairs keeps the order in which they were sent, which a lookup by name would
    // lose. It also shows that no further pair was added.
    EXPECT_EQ(account.google.requests().back().query_pairs, c.want);
  }
}

// A candidate that cannot be fetched is passed over; a message without a Message-ID still
// matches by its send id; a failed search is the error.
TEST(GmailFindSent, CandidatesThatDoNotFetchArePassedOver) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    // Both messages carry the same Message-ID, so the first search returns two candidates and one
    // of them can fail while the other is accepted.
    for (const char* id : {"s1", "s2"}) {
      m.add_message({.id = id,
                     .thread_id = "t",
                     .label_ids = {"SENT"},
                     .raw = FakeMailbox::make_raw({{"Message-ID", "<abc@x>"}})});
    }
    m.add_message({.id = "s3",
                   .thread_id = "t",
                   .label_ids = {"SENT"},
                   .raw = FakeMailbox::make_raw({{"X-Orvel-Send-Id", "send-3"}})});
  });
  // The two candidates are fetched in one batch, so the failure is set on the part. Without a send
  // id to compare, the matching Message-ID is enough to accept s2.
  account.google.fail_part("s1", {.status = 404});
  EXPECT_THAT(run(account.gmail->find_sent("<abc@x>", "")),
              IsOkAndHolds(std::optional<std::string>("s2")));
  // No message has this Message-ID, so the first search is empty and the second one recognises s3
  // by its X-Orvel-Send-Id header.
  EXPECT_THAT(run(account.gmail->find_sent("<none@x>", "send-3")),
              IsOkAndHolds(std::optional<std::string>("s3")));
  // The first search's only candidate is fetched alone and fails: passed over, not the error.
  account.google.mailbox([](FakeMailbox& m) {
    m.add_message({.id = "s4",
                   .thread_id = "t",
                   .label_ids = {"SENT"},
                   .raw = FakeMailbox::make_raw({{"Message-ID", "<four@x>"}})});
  });
  // A single candidate is fetched by a plain GET and not as a batch part, so the message itself is
  // refused instead of a part.
  account.google.refuse("s4", 404);
  EXPECT_THAT(run(account.gmail->find_sent("<four@x>", "send-3")),
              IsOkAndHolds(std::optional<std::string>("s3")));
  // A failed search must stay apart from an empty result. Nullopt tells the caller that the
  // message was not found, while an error leaves that question open.
  account.google.fail("GET /gmail/v1/users/me/messages", {.status = 404});
  EXPECT_THAT(run(account.gmail->find_sent("<abc@x>", "")), ErrorIs(PError::not_found()));
}

// The second search of a sent message looks at the last three days of SENT, spam and trash
// included, on the interactive priority.
TEST(GmailFindSent, SecondSearchAsksTheRecentSentMessages) {
  test::FakeAccount account;
  // The mailbox is empty, so the first search finds nothing and the second has to run. Both end
  // without a match, which is a success holding nullopt.
  EXPECT_THAT(run(account.gmail->find_sent("<abc@x>", "send-1")),
              IsOkAndHolds(std::optional<std::string>()));
  auto asked = account.google.requests_of("GET /gmail/v1/users/me/messages");
  ASSERT_EQ(asked.size(), 2u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The pairs are compared in full and in order. The first search asks for 10 results and names no
  // label; the second asks for 25 and is limited to SENT.
  EXPECT_EQ(
      asked[0].query_pairs,
      (Pairs{{"q", "rfc822msgid:abc@x"}, {"includeSpamTrash", "true"}, {"maxResults", "10"}}));
  EXPECT_EQ(asked[1].query_pairs, (Pairs{{"labelIds", "SENT"},
                                         {"q", "newer_than:3d"},
                                         {"includeSpamTrash", "true"},
                                         {"maxResults", "25"}}));
  EXPECT_EQ(account.gate->asks.back().priority, Priority::kInteractive);
}

TEST(GmailReading, HistoryDeltasAndExpiry) {
  test::FakeAccount account;
  // Two messages leave the history at 1001, and the label change below is recorded as 1002. Asking
  // for changes after 1001 therefore returns just that one record.
  seed(account, 2);
  account.google.mailbox([](FakeMailbox& m) { m.change_labels("m0", {"STARRED"}, {"INBOX"}); });
  auto page = run(account.gmail->changes("1001", std::nullopt, Priority::kDelta));
  ASSERT_THAT(page, IsOk());
  ASSERT_EQ(page->entries.size(), 1u);
  using C = kernel::provider::HistoryChange;
  // One history record becomes two changes, with the added labels before the removed ones. A
  // reader applying them in order gets the same labels as the mailbox.
  EXPECT_THAT(page->entries[0].changes,
              ::testing::ElementsAre(C{C::LabelsAdded{"m0", {"STARRED"}}},
                                     C{C::LabelsRemoved{"m0", {"INBOX"}}}));
  // The new history id is the cursor for the next call; it has moved past the record just read.
  EXPECT_EQ(page->history_id, "1002");
  auto sent = account.google.requests().back();
  EXPECT_EQ(sent.query_pairs[0], (std::pair<std::string, std::string>{"startHistoryId", "1001"}));
  EXPECT_EQ(sent.query.at("maxResults"), "500");

  // With the old history gone, the start id no longer works. The error is cursor_expired and not
  // not_found, which tells the caller that the cursor is the problem and not a message.
  account.google.mailbox([](FakeMailbox& m) { m.expire_history(); });
  EXPECT_THAT(run(account.gmail->changes("1001", std::nullopt, Priority::kDelta)),
              ErrorIs(PError::cursor_expired()));
}

TEST(GmailReading, LabelsIdentitiesAndAttachments) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.add_label({.id = "INBOX", .name = "INBOX", .type = "system"});
    m.add_label({.id = "Label_1", .name = "Work", .color = "#fb4c2f"});
    // The entry is primary and has no verification status, yet the identity is expected to count
    // as verified. Its empty display name has to come back as absent.
    m.send_as.push_back({{"sendAsEmail", "me@example.com"},
                         {"isPrimary", true},
                         {"isDefault", true},
                         {"displayName", ""}});
    m.add_message({.id = "m",
                   .thread_id = "t",
                   .label_ids = {"Label_1"},
                   .raw = "A: b\r\n\r\n",
                   .attachments = {{"att1", std::string("\x00\xff\x10", 3)}}});
  });
  auto labels = run(account.gmail->labels());
  ASSERT_THAT(labels, IsOk());
  // The type "system" becomes the flag at the end. A label without a colour gets nullopt, while
  // Work keeps its background colour.
  EXPECT_EQ((*labels)[0], (kernel::provider::RemoteLabel{"INBOX", "INBOX", std::nullopt, true}));
  EXPECT_EQ((*labels)[1], (kernel::provider::RemoteLabel{"Label_1", "Work", "#fb4c2f", false}));
  // Reading the labels runs on the delta priority, while the label total below runs in the
  // background. The last recorded ask shows the priority of the call just made.
  EXPECT_EQ(account.gate->asks.back().priority, Priority::kDelta);
  EXPECT_THAT(run(account.gmail->label_total("Label_1")),
              IsOkAndHolds(std::optional<std::uint64_t>(1)));
  EXPECT_EQ(account.gate->asks.back().priority, Priority::kBackground);
  auto identities = run(account.gmail->identities());
  ASSERT_THAT(identities, IsOk());
  EXPECT_TRUE((*identities)[0].verified);
  EXPECT_FALSE((*identities)[0].display_name);
  auto data = run(account.gmail->attachment("m", "att1", Priority::kInteractive));
  EXPECT_THAT(data, IsOkAndHolds(std::string("\x00\xff\x10", 3)));
  // The attachment request asks for an uncompressed answer.
  EXPECT_EQ(account.google.requests().back().headers.at("accept-encoding"), "identity");
  // An answer without data is an error even though it names a size. The next fault gives present
  // but empty data, which is a valid attachment of zero bytes.
  account.google.fail("GET /gmail/v1/users/me/messages/m/attachments",
                      {.status = 200, .body = R"({"size":3})"});
  EXPECT_THAT(run(account.gmail->attachment("m", "att1", Priority::kInteractive)),
              ErrorIs(PError::permanent("attachment without data")));
  account.google.fail("GET /gmail/v1/users/me/messages/m/attachments",
                      {.status = 200, .body = R"({"size":0,"data":""})"});
  EXPECT_THAT(run(account.gmail->attachment("m", "att1", Priority::kInteractive)),
              IsOkAndHolds(std::string()));

  // Only the exact type "system" marks a system label; a colour without a background is none.
  account.google.fail("GET /gmail/v1/users/me/labels",
                      {.status = 200,
                       .body = R"({"labels":[{"id":"A","name":"a","type":"System"},)"
                               R"({"id":"B","name":"b","type":"user","color":{}}]})"});
  labels = run(account.gmail->labels());
  ASSERT_THAT(labels, IsOk());
  EXPECT_THAT(*labels,
              ::testing::ElementsAre(kernel::provider::RemoteLabel{"A", "a", std::nullopt, false},
                                     kernel::provider::RemoteLabel{"B", "b", std::nullopt, false}));
  // The label exists but the answer holds no count. The result is nullopt and not 0, so an unknown
  // total is not shown as an empty label.
  account.google.fail("GET /gmail/v1/users/me/labels/B",
                      {.status = 200, .body = R"({"id":"B","name":"b"})"});
  EXPECT_THAT(run(account.gmail->label_total("B")), IsOkAndHolds(std::optional<std::uint64_t>()));
}

// Classifies one answer to a send. Rejected means that the message was refused, RateLimited that
// it may be tried later, and Ambiguous that it may or may not have gone out. A success without a
// readable id is Ambiguous too.
TEST(GmailSend, OutcomesOfOneAttempt) {
  struct Case {
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Whether the send names a thread. This changes the reading of an empty 404: with a thread it
    // means that the thread was not found, without one it is a plain refusal.
    bool with_thread;
    Outcome expected;
  };
  // A bare 400 is told apart by its text, compared without regard to case. "Thread is too large"
  // counts as a size problem and not as a missing thread, although the send names one. Reasons
  // such as invalid_grant or userRateLimitExceeded are used before the text.
  const Case cases[] = {
      {404, "", {}, true, {Outcome::Rejected{"thread not found"}}},
      {404, "", {}, false, {Outcome::Rejected{"refused by provider"}}},
      {400,
       R"({"error":{"message":"Invalid To header"}})",
       {},
       false,
       {Outcome::Rejected{"invalid recipient"}}},
      {400,
       R"({"error":{"message":"Thread is too large"}})",
       {},
       true,
       {Outcome::Rejected{"message too large"}}},
      {400, "not json", {}, false, {Outcome::Rejected{"invalid message"}}},
      // Google's answer is a peer's text: a key it repeats keeps its last value, and a
      // repeated key the reading skips leaves the rest readable.
      {400,
       R"({"error":{"message":"bad","message":"size limit"}})",
       {},
       false,
       {Outcome::Rejected{"message too large"}}},
      {400,
       R"({"error":{"code":400,"code":400,"message":"Invalid To header"}})",
       {},
       false,
       {Outcome::Rejected{"invalid recipient"}}},
      {400,
       R"({"error":{"message":"Bad","errors":[{"message":"x","message":"Recipient rejected"}]},)"
       R"("trace":1,"trace":2})",
       {},
       false,
       {Outcome::Rejected{"invalid recipient"}}},
      {503, "", {}, false, {Outcome::Ambiguous{}}},
      {408, "", {}, false, {Outcome::Ambiguous{}}},
      {429, "", {}, false, {Outcome::RateLimited{2000}}},
      {409, "", {}, false, {Outcome::Rejected{"refused by provider"}}},
      {403, "", {}, false, {Outcome::Rejected{"not allowed"}}},
      {200, "{}", {}, false, {Outcome::Ambiguous{}}},
      {200, R"({"id":"m9","threadId":""})", {}, true, {Outcome::Accepted{"m9", std::nullopt}}},
      {400,
       R"({"error":{"message":"Bad","errors":[{"message":"INVALID BCC HEADER"}]}})",
       {},
       false,
       {Outcome::Rejected{"invalid recipient"}}},
      {400,
       R"({"error":{"errors":[{"message":7},{"message":"Recipient rejected"}]}})",
       {},
       false,
       {Outcome::Rejected{"invalid recipient"}}},
      {400,
       R"({"error":"invalid_grant"})",
       {},
       false,
       {Outcome::Rejected{"re-authentication required"}}},
      {403,
       R"({"error":{"errors":[{"reason":"insufficientPermissions"}]}})",
       {},
       false,
       {Outcome::Rejected{"insufficient scope"}}},
      {403,
       R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}]}})",
       {},
       false,
       {Outcome::RateLimited{2000}}},
      // Full lower-casing: a dotted capital I becomes i with a combining dot, which no rule
      // names; a size named only in the listed errors still counts.
      {400,
       R"({"error":{"message":"\u0130nvalid To header"}})",
       {},
       false,
       {Outcome::Rejected{"invalid message"}}},
      {400,
       R"({"error":{"message":"Bad","errors":[{"message":"SIZE LIMIT exceeded"}]}})",
       {},
       true,
       {Outcome::Rejected{"message too large"}}},
      {413, "", {}, false, {Outcome::Rejected{"message too large"}}},
      {302, "", {}, false, {Outcome::Ambiguous{}}},
  };
  for (const auto& c : cases) {
    // Every row gets its own account, so neither requests nor freezes of an earlier row are
    // counted.
    test::FakeAccount account;
    seed(account, 1);
    // The fault is queued once. A wrongly repeated send would then reach the mailbox, be accepted,
    // and show as a different outcome and a count of two.
    account.google.fail("POST /gmail/v1/users/me/messages/send",
                        {.status = c.status, .body = c.body, .headers = c.headers});
    auto outcome = run(account.gmail->send(
        "Subject: x\r\n\r\nhi", c.with_thread ? std::optional<std::string>("t0") : std::nullopt));
    EXPECT_EQ(outcome, c.expected) << c.status << " " << c.body;
    // A 503 or 408 is not tried again either: the server may have taken the message before it
    // failed, and a repeat could deliver it twice.
    EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/send"), 1) << c.status;
    if (c.status == 429) {
      // Without a Retry-After header the gate is frozen for the default of 2000 milliseconds, the
      // same wait the outcome carries.
      EXPECT_THAT(account.gate->freezes, ::testing::ElementsAre(2000u));
    }
  }
}

TEST(GmailSend, AcceptedRefreshedAndReadOnly) {
  test::FakeAccount account;
  orvel::testing::LogCapture logs;
  seed(account, 1);
  auto accepted = run(account.gmail->send("Subject: x\r\n\r\nhi", "t0"));
  ASSERT_TRUE(std::holds_alternative<Outcome::Accepted>(accepted.value));
  EXPECT_EQ(std::get<Outcome::Accepted>(accepted.value).thread_id, "t0");
  auto sent = account.google.requests_of("POST /gmail/v1/users/me/messages/send");
  auto body = nlohmann::json::parse(sent[0].body);
  EXPECT_EQ(body["threadId"], "t0");
  // The message travels as base64url inside the JSON. Decoding it again shows that its line breaks
  // and blank line arrive unchanged.
  EXPECT_EQ(*wire::b64url_decode(body["raw"].get<std::string>()), "Subject: x\r\n\r\nhi");
  // The complete line is compared, so a field added to it has to be added here too. The reason is
  // empty for an accepted send, and the line shows neither subject nor message text.
  EXPECT_EQ(logs.line("gmail send outcome"),
            "info orvel_google::gmail gmail send outcome endpoint=messages.send "
            "outcome=accepted status=200 reason= thread=true");

  // One 401 leads to a token refresh and a single resend. This cannot duplicate the message,
  // because the 401 refused the first request.
  account.google.fail("POST /gmail/v1/users/me/messages/send", {.status = 401});
  auto refreshed = run(account.gmail->send("Subject: y\r\n\r\nhi", std::nullopt));
  EXPECT_TRUE(std::holds_alternative<Outcome::Accepted>(refreshed.value));
  EXPECT_EQ(account.tokens->refreshes, 1);
  // The resend is refused as well, so the account has to sign in again; there is no third attempt.
  account.google.fail("POST /gmail/v1/users/me/messages/send", {.status = 401}, 2);
  EXPECT_EQ(run(account.gmail->send("Subject: z\r\n\r\nhi", std::nullopt)),
            (Outcome{Outcome::Rejected{"re-authentication required"}}));

  // The provider shares the client but may not write. The refusal comes before any request, which
  // the unchanged POST count shows.
  auto read_only = std::make_shared<GmailProvider>(account.client, false);
  const int before = account.google.count("POST");
  EXPECT_EQ(run(read_only->send("x", std::nullopt)),
            (Outcome{Outcome::Rejected{"read-only account"}}));
  EXPECT_EQ(account.google.count("POST"), before);
  EXPECT_EQ(read_only->capabilities(), (std::array<std::uint8_t, 5>{0, 1, 0, 0, 1}));
}

// The answer to the one resend after a 401 is classified like a first answer, its wait comes
// from the answer, and a thread named only in a 400's text is no thread without a thread id.
TEST(GmailSend, TheResendAfterA401IsClassifiedLikeAFirstAnswer) {
  struct Case {
    // The answers in the order the server gives them. Two entries mean a 401 followed by the
    // answer to the resend; one entry means that the first answer is final.
    std::vector<Fault> answers;
    bool with_thread;
    Outcome expected;
    std::string status;  // the logged status
    std::vector<std::uint64_t> freezes;
  };
  const Fault reauth{.status = 401};
  // After the refresh, a 503 is as uncertain as it would have been at first, so it ends Ambiguous
  // and is not retried. The dailyLimitExceeded row has no header and gets the long default wait of
  // 3600000 milliseconds.
  const Case cases[] = {
      {{reauth, {.status = 503}}, false, {Outcome::Ambiguous{}}, "503", {}},
      {{reauth, {.status = 429, .headers = {{"Retry-After", "7"}}}},
       false,
       {Outcome::RateLimited{7000}},
       "429",
       {7000}},
      {{reauth, {.status = 404}}, false, {Outcome::Rejected{"refused by provider"}}, "404", {}},
      {{{.status = 429, .headers = {{"Retry-After", "7"}}}},
       true,
       {Outcome::RateLimited{7000}},
       "429",
       {7000}},
      {{{.status = 403, .body = R"({"error":{"errors":[{"reason":"dailyLimitExceeded"}]}})"}},
       false,
       {Outcome::RateLimited{3'600'000}},
       "403",
       {3'600'000}},
      {{{.status = 400, .body = R"({"error":{"message":"Invalid thread_id value"}})"}},
       false,
       {Outcome::Rejected{"refused by provider"}},
       "400",
       {}},
      {{{.status = 400, .body = R"({"error":{"message":"Invalid thread_id value"}})"}},
       true,
       {Outcome::Rejected{"thread not found"}},
       "400",
       {}},
      // A repeated key of the record does not read: whether the message went out is unknown.
      {{{.status = 200, .body = R"({"id":"m1","id":"m2"})"}},
       false,
       {Outcome::Ambiguous{}},
       "200",
       {}},
      {{reauth, {.status = 200, .body = R"({"id":"m1","threadId":"t1"})"}},
       false,
       {Outcome::Accepted{"m1", "t1"}},
       "200",
       {}},
      {{{.status = 400, .body = R"({"error":{"message":"Invalid\u00a0To header"}})"}},
       false,
       {Outcome::Rejected{"invalid message"}},
       "400",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + (c.with_thread ? " thread" : ""));
    test::FakeAccount account;
    orvel::testing::LogCapture logs;
    seed(account, 1);
    // Faults on the same path form a queue, so the first request meets the first answer and the
    // resend meets the second.
    for (const auto& a : c.answers) account.google.fail("POST /gmail/v1/users/me/messages/send", a);
    auto outcome = run(account.gmail->send(
        "Subject: x\r\n\r\nhi", c.with_thread ? std::optional<std::string>("t0") : std::nullopt));
    EXPECT_EQ(outcome, c.expected);
    // The number of requests equals the number of answers, which rules out an extra attempt after
    // the last one.
    EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/send"),
              static_cast<int>(c.answers.size()));
    EXPECT_EQ(account.tokens->refreshes, c.answers.size() > 1 ? 1 : 0);
    // The spaces on both sides make the match exact, so a status is not found inside a longer
    // number. For a resend the logged status is that of the second answer and not 401.
    EXPECT_THAT(logs.line("gmail send outcome"), ::testing::HasSubstr(" status=" + c.status + " "));
    // The gate is frozen for the same wait as the outcome names, and stays untouched in the rows
    // without a rate limit.
    EXPECT_EQ(account.gate->freezes, c.freezes);
  }
}

// Sends that got no answer: no permit, no token (first try or the refresh after a 401).
TEST(GmailSend, FailuresWithoutAnAnswer) {
  struct Case {
    std::optional<AcquireError> refuse;
    // With 2 the first permit is granted and the second refused, so the send gets its 401 and then
    // fails to get the permit for the resend.
    std::optional<std::size_t> refuse_from;
    std::optional<TokenError> token_fails;
    std::optional<TokenError> refresh_fails;
    bool first_answer_401;
    Outcome expected;
    int requests;
  };
  // Used wherever the message surely did not go out: no request was made, or the one made was
  // refused with a 401. It is reported as a rate limit of 30 seconds, so the message can be sent
  // again later without risk of a duplicate.
  const Outcome not_sent{Outcome::RateLimited{30000}};
  // The last column tells the rows apart: 0 where the send failed before its first request, 1
  // where a 401 came back and the refresh or the second permit failed. Only a token error of
  // kReauth ends as a rejection; kOffline and kFailed may pass by themselves.
  const Case cases[] = {
      {AcquireError::kClosed, std::nullopt, std::nullopt, std::nullopt, false, not_sent, 0},
      {std::nullopt, std::nullopt, TokenError::kReauth, std::nullopt, false,
       Outcome{Outcome::Rejected{"re-authentication required"}}, 0},
      {std::nullopt, std::nullopt, TokenError::kOffline, std::nullopt, false, not_sent, 0},
      {std::nullopt, std::nullopt, TokenError::kFailed, std::nullopt, false, not_sent, 0},
      {std::nullopt, std::nullopt, std::nullopt, TokenError::kReauth, true,
       Outcome{Outcome::Rejected{"re-authentication required"}}, 1},
      {std::nullopt, std::nullopt, std::nullopt, TokenError::kFailed, true, not_sent, 1},
      {std::nullopt, 2, std::nullopt, std::nullopt, true, not_sent, 1},
  };
  for (const auto& c : cases) {
    test::FakeAccount account;
    orvel::testing::LogCapture logs;
    // The failures are set on the recording gate and token source before the send, since the first
    // permit and the first token are asked right at its start.
    account.gate->refuse = c.refuse;
    account.gate->refuse_from = c.refuse_from;
    account.tokens->fail = c.token_fails;
    account.tokens->fail_refresh = c.refresh_fails;
    if (c.first_answer_401) {
      account.google.fail("POST /gmail/v1/users/me/messages/send", {.status = 401});
    }
    const auto outcome = run(account.gmail->send("Subject: x\r\n\r\nhi", std::nullopt));
    EXPECT_EQ(outcome, c.expected) << c.requests;
    EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/send"), c.requests);
    // A status of 0 stands for a send that ended without a final answer. It is logged even in the
    // rows where a 401 came back first.
    EXPECT_THAT(logs.line("gmail send outcome"), ::testing::HasSubstr(" status=0 "));
    // A temporary failure holds the gate for 30 seconds, while a demand to sign in again leaves it
    // open.
    if (outcome == not_sent) {
      EXPECT_THAT(account.gate->freezes, ::testing::ElementsAre(30000u));
    } else {
      EXPECT_TRUE(account.gate->freezes.empty());
    }
  }
}

// A thread id that is not UTF-8 still gives an outcome: the send never throws.
TEST(GmailSend, ThreadIdThatIsNotUtf8StillGivesAnOutcome) {
  test::FakeAccount account;
  seed(account, 1);
  // The JSON writer throws on bytes that are not UTF-8, so the id has to be repaired before the
  // body is written. The single byte ff becomes the replacement character, which is three bytes
  // long.
  auto outcome = run(account.gmail->send("Subject: x\r\n\r\nhi", std::string("t\xff")));
  // The repaired id names no thread of the mailbox.
  EXPECT_EQ(outcome, (Outcome{Outcome::Rejected{"thread not found"}}));
  auto sent = account.google.requests_of("POST /gmail/v1/users/me/messages/send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["threadId"], "t\xef\xbf\xbd");

  // An empty thread id is still a thread id: it is sent, and a 404 keeps its reason.
  orvel::testing::LogCapture logs;
  account.google.fail("POST /gmail/v1/users/me/messages/send", {.status = 404});
  EXPECT_EQ(run(account.gmail->send("Subject: x\r\n\r\nhi", std::string())),
            (Outcome{Outcome::Rejected{"thread not found"}}));
  sent = account.google.requests_of("POST /gmail/v1/users/me/messages/send");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(sent[1].body)["threadId"], "");
  EXPECT_THAT(logs.line("gmail send outcome"), ::testing::HasSubstr("thread=true"));
}

TEST(GmailSend, LostAnswerIsAmbiguousAndNeverResent) {
  test::FakeAccount account;
  // The client gives up after 300 milliseconds while the fake hangs for 3000, so the timeout is
  // reached on every run.
  account.client->send_timeout_ms = 300;
  // The fake stores the message first and then holds back its answer. This is the case where a
  // resend would deliver the message twice.
  account.google.fail("POST /gmail/v1/users/me/messages/send",
                      {.hang = std::chrono::milliseconds(3000), .apply_then_hang = true});
  auto outcome = run(account.gmail->send("Subject: lost\r\n\r\nhi", std::nullopt));
  EXPECT_EQ(outcome, (Outcome{Outcome::Ambiguous{}}));
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/send"), 1);
  // The mailbox is checked as well as the request count: exactly one message was stored although
  // the client never saw an answer.
  EXPECT_EQ(account.google.read_mailbox<std::size_t>(
                [](const FakeMailbox& m) { return m.messages.size(); }),
            1u);

  // Nothing listens: the request never left, so it may be sent again later.
  test::FakeAccount offline;
  // The transport is built again along with the endpoints, because the one from the fixture was
  // made for the address of the fake.
  offline.client->endpoints = Endpoints::at("http://127.0.0.1:9");
  offline.client->transport = *GoogleTransport::for_endpoints(offline.client->endpoints, false);
  // A refused connection differs from a lost answer. No byte of the message left, so the outcome
  // is a wait of 30 seconds and not Ambiguous.
  EXPECT_EQ(run(offline.gmail->send("x", std::nullopt)), (Outcome{Outcome::RateLimited{30000}}));
}

TEST(GmailSend, LargeMessagesGoAsMultipartUploads) {
  test::FakeAccount account;
  std::string raw = "Subject: big\r\n\r\n";
  // The message is filled up to exactly the limit, header lines included. The limit itself still
  // goes as inline JSON; one more byte below moves the message to the upload endpoint.
  raw.resize(gmail::kSimpleUploadLimit, 'a');
  EXPECT_TRUE(
      std::holds_alternative<Outcome::Accepted>(run(account.gmail->send(raw, std::nullopt)).value));
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/send"), 1);
  raw.push_back('b');
  EXPECT_TRUE(
      std::holds_alternative<Outcome::Accepted>(run(account.gmail->send(raw, std::nullopt)).value));
  auto uploads = account.google.requests_of("POST /upload/gmail/v1/users/me/messages/send");
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].query.at("uploadType"), "multipart");
  EXPECT_THAT(uploads[0].headers.at("content-type"),
              ::testing::StartsWith("multipart/related; boundary=orvel_upload_"));
  auto stored = account.google.read_mailbox<std::string>([](const FakeMailbox& m) {
    // The stored message is found by its size, since its id is chosen by the fake. The first
    // message has exactly the limit and is passed over. If none is larger, the empty string makes
    // the comparison below fail.
    for (const auto& [id, msg] : m.messages) {
      if (msg.raw.size() > gmail::kSimpleUploadLimit) return msg.raw;
    }
    return std::string();
  });
  EXPECT_EQ(stored, raw);
}

TEST(GmailSend, UploadBoundaryAvoidsTheMessageBytes) {
  test::FakeAccount account;
  std::string raw(gmail::kSimpleUploadLimit + 1, 'x');
  // The text replaced is 29 bytes long: 13 for the prefix and 16 digits. The message now contains
  // the first boundary the provider would use, which would split the body in the wrong place, so
  // the next number has to be taken.
  raw.replace(10, 29, "orvel_upload_0000000000000001");
  // raw_call only builds the request, so the boundary can be read from it without sending
  // anything. The path already has a query, so the upload type is joined with an ampersand and not
  // a second question mark.
  auto call = account.gmail->raw_call(ApiMethod::kDraftsCreate, MessageFormat::kMinimal,
                                      HttpVerb::kPost, "drafts?x=1", raw, "{}", true);
  EXPECT_EQ(call.body->first, "multipart/related; boundary=orvel_upload_0000000000000002");
  EXPECT_THAT(call.url,
              ::testing::EndsWith("/upload/gmail/v1/users/me/drafts?x=1&uploadType=multipart"));
  // A slash inside an id is escaped so that it stays part of one path segment and cannot lead to
  // another resource.
  EXPECT_EQ(GmailProvider::get_path("a/b", MessageFormat::kMetadata, {}),
            "messages/a%2Fb?format=metadata");
  // The list of header names applies to the metadata format; for a raw message it is left out of
  // the path.
  EXPECT_EQ(GmailProvider::get_path("a", MessageFormat::kRaw, {"From"}), "messages/a?format=raw");
}

// The call that carries a whole message: inline JSON up to the limit, the "raw" key at the
// top or inside "message"; above it the multipart body, byte for byte, on the upload URL.
TEST(GmailSend, RawCallsCarryTheMessageInlineOrAsAnUpload) {
  test::FakeAccount account;
  const std::string raw = "Subject: s\r\n\r\nhi";
  const std::string b64 = wire::b64url_encode(raw);
  struct Case {
    const char* value;
    // Places the encoded message inside "message", as the draft calls need it, instead of at the
    // top of the object.
    bool wrap;
    nlohmann::json body;
  };
  // With wrap set, an existing "message" object keeps its other members. One that is no object,
  // such as 5, is replaced, and a missing one is created, so the raw text always has a place to
  // go.
  const Case cases[] = {
      {R"({"threadId":"t"})", false, {{"raw", b64}, {"threadId", "t"}}},
      {R"({"id":"d","message":{"threadId":"t"}})",
       true,
       {{"id", "d"}, {"message", {{"raw", b64}, {"threadId", "t"}}}}},
      {R"({"id":"d","message":5})", true, {{"id", "d"}, {"message", {{"raw", b64}}}}},
      {R"({})", true, {{"message", {{"raw", b64}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto call = account.gmail->raw_call(ApiMethod::kDraftsUpdate, MessageFormat::kRaw,
                                        HttpVerb::kPut, "drafts/d", raw, c.value, c.wrap);
    ASSERT_TRUE(call.body);
    EXPECT_EQ(call.body->first, "application/json");
    // The body is parsed before the comparison, so the order of its keys does not matter.
    EXPECT_EQ(nlohmann::json::parse(*call.body->second), c.body);
    EXPECT_THAT(call.url, ::testing::EndsWith("/gmail/v1/users/me/drafts/d"));
    EXPECT_EQ(call.verb, HttpVerb::kPut);
    EXPECT_EQ(call.method, ApiMethod::kDraftsUpdate);
    EXPECT_EQ(call.format, MessageFormat::kRaw);
    EXPECT_EQ(call.priority, Priority::kInteractive);
    EXPECT_EQ(call.error_context, ErrorContext::kPlain);
    EXPECT_FALSE(call.part_costs);
  }

  std::string big(gmail::kSimpleUploadLimit + 1, 'z');
  // The JSON part goes out exactly as given, although wrap is true: in an upload the message has a
  // part of its own, so nothing has to be put into the JSON.
  auto upload =
      account.gmail->raw_call(ApiMethod::kMessagesSend, MessageFormat::kMinimal, HttpVerb::kPost,
                              "messages/send", big, R"({"threadId":"t"})", true);
  ASSERT_TRUE(upload.body);
  const std::string boundary = "orvel_upload_0000000000000001";
  EXPECT_EQ(upload.body->first, "multipart/related; boundary=" + boundary);
  // Compared byte for byte. The closing boundary carries two extra dashes, and the line breaks
  // around the message belong to the delimiters and not to its content.
  EXPECT_EQ(*upload.body->second, "--" + boundary +
                                      "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
                                      R"({"threadId":"t"})"
                                      "\r\n--" +
                                      boundary + "\r\nContent-Type: message/rfc822\r\n\r\n" + big +
                                      "\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(upload.url, account.client->endpoints.gmail +
                            "/upload/gmail/v1/users/me/messages/send?uploadType=multipart");
  EXPECT_EQ(upload.priority, Priority::kInteractive);
  EXPECT_EQ(upload.verb, HttpVerb::kPost);
}

TEST(GmailFindSent, SearchesByMessageIdThenBySendId) {
  test::FakeAccount account;
  // Three sent messages, each with its own trap. s1 has the right Message-ID but a foreign send
  // id, s2 has the right send id with spaces around it, and d1 is labelled SENT but is still a
  // draft.
  account.google.mailbox([](FakeMailbox& m) {
    m.add_message(
        {.id = "s1",
         .thread_id = "t",
         .label_ids = {"SENT"},
         .raw = FakeMailbox::make_raw({{"Message-ID", "<abc@x>"}, {"X-Orvel-Send-Id", "other"}})});
    m.add_message({.id = "s2",
                   .thread_id = "t",
                   .label_ids = {"SENT"},
                   .raw = FakeMailbox::make_raw(
                       {{"Message-ID", "<zzz@x>"}, {"X-Orvel-Send-Id", " send-1 "}})});
    m.add_message({.id = "d1",
                   .thread_id = "t",
                   .label_ids = {"SENT", "DRAFT"},
                   .raw = FakeMailbox::make_raw({{"Message-ID", "<d@x>"}})});
  });
  // Spaces and brackets are removed from the id before it goes into the query. The empty send id
  // switches off the second condition, so s1 is accepted by its Message-ID alone.
  EXPECT_THAT(run(account.gmail->find_sent(" <abc@x> ", "")),
              IsOkAndHolds(std::optional<std::string>("s1")));
  auto first = account.google.requests_of("GET /gmail/v1/users/me/messages")[0];
  EXPECT_EQ(first.query.at("q"), "rfc822msgid:abc@x");
  EXPECT_EQ(first.query.at("includeSpamTrash"), "true");
  // The id matches s1 but its send id differs: the second search finds s2 by send id.
  EXPECT_THAT(run(account.gmail->find_sent("<abc@x>", "send-1")),
              IsOkAndHolds(std::optional<std::string>("s2")));
  // The search does return d1, but a message with the DRAFT label does not count as sent.
  EXPECT_THAT(run(account.gmail->find_sent("<d@x>", "")),
              IsOkAndHolds(std::optional<std::string>()));
  // An empty Message-ID ends the call before any request, even though a send id is given. The send
  // id serves as a second attempt and does not start a search by itself.
  const int before = account.google.count("GET");
  EXPECT_THAT(run(account.gmail->find_sent("", "send-1")),
              IsOkAndHolds(std::optional<std::string>()));
  EXPECT_EQ(account.google.count("GET"), before);
}

// White space around the ids is any Unicode white space; inside a Message-ID it ends the
// search before any request.
TEST(GmailFindSent, UnicodeWhiteSpaceAroundAndInsideTheIds) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.add_message(
        {.id = "s1",
         .thread_id = "t",
         .label_ids = {"SENT"},
         .raw = FakeMailbox::make_raw({{"Message-ID", "<abc@x>"}, {"X-Orvel-Send-Id", "send-1"}})});
  });
  struct Case {
    std::string message_id;
    std::string send_id;
    std::optional<std::string> found;
    // Whether a request is expected at all. Nullopt alone would not show whether the mailbox was
    // searched or the id was turned down first.
    bool searched;
  };
  // The first two rows have white space only at the ends, where it is trimmed. A line separator or
  // a tab inside the id cannot be trimmed away, and an id of nothing but white space becomes
  // empty; those three find nothing although s1 would match the send id.
  const Case cases[] = {
      {"\u00a0<abc@x>\u3000", "", "s1", true},
      {"<abc@x>", "\u2007send-1\u0085", "s1", true},
      {"<ab\u2028c@x>", "send-1", std::nullopt, false},
      {"<ab\tc@x>", "send-1", std::nullopt, false},
      {"\u3000", "send-1", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message_id + " / " + c.send_id);
    // All rows share one account, so the count is taken anew for each row and compared with its
    // own start.
    const int before = account.google.count("GET");
    EXPECT_THAT(run(account.gmail->find_sent(c.message_id, c.send_id)), IsOkAndHolds(c.found));
    EXPECT_EQ(account.google.count("GET") > before, c.searched);
    if (c.searched) {
      EXPECT_EQ(account.google.requests_of("GET /gmail/v1/users/me/messages")[0].query.at("q"),
                "rfc822msgid:abc@x");
    }
  }
}

TEST(GmailDrafts, CreateUpdateGetListDelete) {
  test::FakeAccount account;
  seed(account, 1);
  // No draft id means create, which goes as a POST; with an id the same function replaces the
  // draft with a PUT.
  auto created =
      run(account.gmail->draft_upsert_in_thread(std::nullopt, "Subject: d\r\n\r\nv1", "t0"));
  ASSERT_THAT(created, IsOk());
  auto body =
      nlohmann::json::parse(account.google.requests_of("POST /gmail/v1/users/me/drafts")[0].body);
  EXPECT_EQ(body["message"]["threadId"], "t0");
  EXPECT_TRUE(body["message"].contains("raw"));
  EXPECT_EQ(created->thread_id, "t0");

  auto updated = run(account.gmail->draft_upsert(created->id, "Subject: d\r\n\r\nv2"));
  ASSERT_THAT(updated, IsOk());
  // Replacing a draft keeps the draft id but gives its message a new id. A message id stored from
  // the earlier answer is therefore out of date after an update.
  EXPECT_NE(updated->message_id, created->message_id);
  auto put = nlohmann::json::parse(
      account.google.requests_of("PUT /gmail/v1/users/me/drafts/" + created->id)[0].body);
  EXPECT_EQ(put["id"], created->id);
  // The message holds nothing but its raw text. No thread was named in this call, so no thread id
  // is sent.
  EXPECT_EQ(put["message"].size(), 1u);

  auto raw = run(account.gmail->draft_get(created->id, MessageFormat::kRaw));
  ASSERT_THAT(raw, IsOk());
  EXPECT_EQ(*raw->raw, "Subject: d\r\n\r\nv2");
  // Reading a draft costs as much as reading a message in the same format: 60 for raw.
  EXPECT_EQ(account.gate->asks.back().costs, std::vector<std::uint32_t>{60});

  auto list = run(account.gmail->drafts_list(std::nullopt));
  ASSERT_THAT(list, IsOk());
  ASSERT_EQ(list->drafts.size(), 1u);
  EXPECT_EQ(account.google.requests().back().query_pairs,
            (std::vector<std::pair<std::string, std::string>>{{"maxResults", "100"}}));

  EXPECT_THAT(run(account.gmail->draft_delete(created->id)), IsOk());
  // The second delete finds nothing and says so. Unlike the deletion of filters, a draft that is
  // already gone is an error here.
  EXPECT_THAT(run(account.gmail->draft_delete(created->id)), ErrorIs(PError::not_found()));

  account.google.fail("POST /gmail/v1/users/me/drafts", {.status = 503});
  EXPECT_THAT(run(account.gmail->draft_upsert(std::nullopt, "x")),
              ErrorIs(PError::transient("server error")));
  // The count of two is the create at the start of the test and this failed one. The 503 was not
  // retried, since the draft might exist already.
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/drafts"), 2);

  auto read_only = std::make_shared<GmailProvider>(account.client, false);
  // A read-only account may list drafts but not delete them.
  EXPECT_THAT(run(read_only->draft_delete("r1")), ErrorIs(PError::insufficient_scope()));
  EXPECT_THAT(run(read_only->drafts_list(std::nullopt)), IsOk());
}

TEST(GmailDrafts, ListPagesSkipEntriesWithoutMessage) {
  test::FakeAccount account;
  // The draft without a message has no message id to report, so it is skipped and the page goes
  // on. Reading such a draft directly is an error, as the last check shows.
  account.google.fail("GET /gmail/v1/users/me/drafts",
                      {.status = 200,
                       .body = R"({"drafts":[{"id":"r1"},{"id":"r2","message":{"id":"m2",)"
                               R"("threadId":"t2"}}],"nextPageToken":""})"});
  // The token holds a space and an ampersand. Without escaping, the ampersand would end the value
  // and start a new pair; the fake has to see the token whole.
  auto page = run(account.gmail->drafts_list(std::string("a b&c")));
  ASSERT_THAT(page, IsOk());
  EXPECT_EQ(page->drafts, (std::vector<std::pair<std::string, std::string>>{{"r2", "m2"}}));
  EXPECT_FALSE(page->next_page_token.has_value());
  EXPECT_EQ(account.google.requests().back().query_pairs,
            (std::vector<std::pair<std::string, std::string>>{{"maxResults", "100"},
                                                              {"pageToken", "a b&c"}}));
  EXPECT_THAT(run(account.gmail->draft_get("nope", MessageFormat::kMinimal)),
              ErrorIs(PError::not_found()));
  account.google.fail("GET /gmail/v1/users/me/drafts/r1",
                      {.status = 200, .body = R"({"id":"r1"})"});
  EXPECT_THAT(run(account.gmail->draft_get("r1", MessageFormat::kMetadata)),
              ErrorIs(PError::permanent("draft without message")));
}

// Ids read back from the store are not guaranteed UTF-8; a request carrying one must still
// end as an answer, never as an exception out of the JSON writer.
TEST(GmailDrafts, IdsThatAreNotUtf8StillEndInAnAnswer) {
  test::FakeAccount account;
  seed(account, 1);
  // The optional lets the result be declared outside the macro and filled inside it, so an
  // exception fails the test there and the value can still be checked afterwards.
  std::optional<std::expected<kernel::provider::RemoteDraft, PError>> created;
  ASSERT_NO_THROW(created = run(account.gmail->draft_upsert_in_thread(
                      std::nullopt, "Subject: d\r\n\r\nv1", std::string("t\xff", 2))));
  ASSERT_EQ(account.google.count("POST /gmail/v1/users/me/drafts"), 1);
  auto body =
      nlohmann::json::parse(account.google.requests_of("POST /gmail/v1/users/me/drafts")[0].body);
  EXPECT_EQ(body["message"]["threadId"], "t\xEF\xBF\xBD");

  std::optional<std::expected<kernel::provider::RemoteDraft, PError>> updated;
  // The byte c3 starts a two-byte character that never ends. This time the bad id is in the path
  // as well as in the body, and the call ends with an ordinary not_found.
  ASSERT_NO_THROW(updated = run(account.gmail->draft_upsert(std::string("r\xc3", 2), "x")));
  EXPECT_THAT(*updated, ErrorIs(PError::not_found()));
}

// What an answer holds decides the result, whatever the format asked: raw bytes only when
// "raw" came back, an empty thread id as none; an answer without "drafts" is an empty page.
TEST(GmailDrafts, AnswersReadAsTheyCome) {
  test::FakeAccount account;
  // The answer holds raw text although metadata was asked. The text is decoded and handed on,
  // while the cost announced to the gate follows the format that was asked.
  account.google.fail("GET /gmail/v1/users/me/drafts/r1",
                      {.status = 200,
                       .body = R"({"id":"r1","message":{"id":"m1","threadId":"",)"
                               R"("raw":"U3ViamVjdDogeA"}})"});
  auto got = run(account.gmail->draft_get("r1", MessageFormat::kMetadata));
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(account.gate->asks.back().costs, std::vector<std::uint32_t>{20});
  EXPECT_EQ(account.google.requests().back().query.at("format"), "metadata");
  EXPECT_FALSE(got->thread_id.has_value());
  ASSERT_TRUE(got->raw);
  EXPECT_EQ(*got->raw, "Subject: x");

  // A raw member that cannot be decoded fails the whole call. Returning the draft without its text
  // could pass for an empty draft.
  account.google.fail("GET /gmail/v1/users/me/drafts/r2",
                      {.status = 200, .body = R"({"id":"r2","message":{"id":"m2","raw":"*"}})"});
  EXPECT_THAT(run(account.gmail->draft_get("r2", MessageFormat::kRaw)),
              ErrorIs(PError::permanent("invalid base64 payload")));
  account.google.fail("GET /gmail/v1/users/me/drafts/r3", {.status = 200, .body = "[]"});
  EXPECT_THAT(run(account.gmail->draft_get("r3", MessageFormat::kMinimal)),
              ErrorIs(PError::permanent("unexpected response shape")));
  // The create itself succeeded on the server, but without a message in the answer there is no
  // message id to return, so the caller gets an error.
  account.google.fail("POST /gmail/v1/users/me/drafts", {.status = 200, .body = R"({"id":"r4"})"});
  EXPECT_THAT(run(account.gmail->draft_upsert(std::nullopt, "x")),
              ErrorIs(PError::permanent("draft without message")));

  // An object without a list is an empty last page, in contrast to the array above, which has the
  // wrong shape altogether.
  account.google.fail("GET /gmail/v1/users/me/drafts", {.status = 200, .body = "{}"});
  auto page = run(account.gmail->drafts_list(std::nullopt));
  ASSERT_THAT(page, IsOk());
  EXPECT_TRUE(page->drafts.empty());
  EXPECT_FALSE(page->next_page_token.has_value());

  auto read_only = std::make_shared<GmailProvider>(account.client, false);
  const auto before = account.google.requests().size();
  // Both ways to write a draft are refused before any request, with and without a draft id.
  // Reading through the same provider still works.
  EXPECT_THAT(run(read_only->draft_upsert_in_thread(std::nullopt, "x", "t1")),
              ErrorIs(PError::insufficient_scope()));
  EXPECT_THAT(run(read_only->draft_upsert(std::string("r1"), "x")),
              ErrorIs(PError::insufficient_scope()));
  EXPECT_EQ(account.google.requests().size(), before);
  account.google.fail("GET /gmail/v1/users/me/drafts/r1",
                      {.status = 200, .body = R"({"id":"r1","message":{"id":"m1"}})"});
  EXPECT_THAT(run(read_only->draft_get("r1", MessageFormat::kMinimal)), IsOk());
}

// A create is sent once whatever went wrong, a lost answer included; a replace is retried as
// any call; a missing draft stays NotFound; a delete ends on any success status, whatever
// its body.
TEST(GmailDrafts, FailuresOfWritesAndDeletes) {
  // draft_id selects the call: absent for a create, present for a replace. The expected number of
  // requests is what separates the two.
  struct Case {
    const char* name;
    std::optional<std::string> draft_id;
    Fault fault;
    int fault_times;
    std::optional<PError> error;  // absent: success
    int requests;
  };
  // A create that timed out or met a 500 may have been carried out, so it is sent once and its
  // error handed on. Replacing with the same content twice leaves one draft, so the 500 on r1 is
  // followed by a second request.
  const Case cases[] = {
      {"create, lost answer", std::nullopt, {.hang = 3000ms}, 1, PError::transient("timeout"), 1},
      {"create, 500", std::nullopt, {.status = 500}, 1, PError::transient("server error"), 1},
      {"create, 429", std::nullopt, {.status = 429}, 1, PError::rate_limited(2000), 1},
      {"replace, 500 then answered", "r1", {.status = 500}, 1, std::nullopt, 2},
      {"replace, missing", "gone", {.status = 404}, 1, PError::not_found(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeAccount account;
    // Far shorter than the hang of 3000 milliseconds, so the first row ends with a timeout instead
    // of a late answer.
    account.client->timeout_ms = 300;
    // The same text is used to queue the fault and to count the requests, so both look at the same
    // call.
    const std::string key = c.draft_id ? "PUT /gmail/v1/users/me/drafts/" + *c.draft_id
                                       : "POST /gmail/v1/users/me/drafts";
    account.google.fail(key, c.fault, c.fault_times);
    if (!c.error) {
      // The mailbox has no draft r1, so the retry needs a prepared answer. It is queued after the
      // fault and is met by the second request.
      account.google.fail(key, {.status = 200, .body = R"({"id":"r1","message":{"id":"m9"}})"});
    }
    auto got = run(account.gmail->draft_upsert(c.draft_id, "Subject: d\r\n\r\nv"));
    if (c.error) {
      EXPECT_THAT(got, ErrorIs(*c.error));
    } else {
      EXPECT_THAT(got, IsOk());
    }
    EXPECT_EQ(account.google.count(key), c.requests);
  }

  // An empty 204 and a 200 with unreadable text both count as deleted. Treating the body as an
  // answer to parse would turn a finished deletion into an error.
  for (const Fault& answer : {Fault{.status = 204}, Fault{.status = 200, .body = "not json"}}) {
    test::FakeAccount account;
    account.google.fail("DELETE /gmail/v1/users/me/drafts/r1", answer);
    EXPECT_THAT(run(account.gmail->draft_delete("r1")), IsOk());
    EXPECT_EQ(account.google.count("DELETE /gmail/v1/users/me/drafts/r1"), 1);
  }
}

TEST(GmailWrites, ModifyLabelsAndDeletions) {
  test::FakeAccount account;
  auto ids = seed(account, 3);
  using Set = kernel::provider::LabelSet;
  // The members are the message ids, the labels to add and the labels to remove, in that order.
  const Set star{{"m0"}, {"STARRED"}, {"INBOX"}};
  auto one = run(account.gmail->modify(star, Priority::kInteractive));
  ASSERT_THAT(one, IsOk());
  // A change to a single message returns the labels it has afterwards: STARRED was added and INBOX
  // taken away.
  EXPECT_THAT(one->at("m0"), ::testing::ElementsAre("STARRED"));
  const Set two{{"m1", "m2"}, {"X"}, {}};
  auto many = run(account.gmail->modify(two, Priority::kBackground));
  ASSERT_THAT(many, IsOk());
  // Several messages go through batchModify, whose result holds no labels. An empty map after a
  // success means that the new labels were not reported, not that the messages have none.
  EXPECT_TRUE(many->empty());
  auto batch = nlohmann::json::parse(
      account.google.requests_of("POST /gmail/v1/users/me/messages/batchModify")[0].body);
  // A list with nothing in it is written as an empty array and not left out.
  EXPECT_EQ(batch["removeLabelIds"], nlohmann::json::array());
  const int before = static_cast<int>(account.google.requests().size());
  // With no label to add or remove there is nothing to do, so the call succeeds without a request.
  const Set nothing{{"m1"}, {}, {}};
  const Set too_many{std::vector<std::string>(1001, "x"), {"A"}, {}};
  EXPECT_THAT(run(account.gmail->modify(nothing, Priority::kDelta)), IsOk());
  const std::vector<std::string> hundred(100, "X");
  const std::vector<std::string> past(101, "X");
  // Each set breaks one limit by one: 1001 ids, 101 labels to add, 101 labels to remove. They are
  // refused as a whole before any request and are not split into smaller batches.
  for (const Set& over : {too_many, Set{{"m1"}, past, {}}, Set{{"m1"}, {}, past}}) {
    EXPECT_THAT(run(account.gmail->modify(over, Priority::kDelta)),
                ErrorIs(PError::permanent("label batch exceeds provider limits")));
  }
  EXPECT_EQ(static_cast<int>(account.google.requests().size()), before);
  // At the limits: one request.
  const Set full{std::vector<std::string>(1000, "m1"), hundred, hundred};
  EXPECT_THAT(run(account.gmail->modify(full, Priority::kDelta)), IsOk());
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/batchModify"), 2);

  // 2500 ids make chunks of 1000, 1000 and 500. The first three ids are real and the rest name no
  // message.
  std::vector<std::string> many_ids(2500, "gone");
  std::copy(ids.begin(), ids.end(), many_ids.begin());
  EXPECT_THAT(run(account.gmail->delete_forever(many_ids)), IsOk());
  auto chunks = account.google.requests_of("POST /gmail/v1/users/me/messages/batchDelete");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(chunks[2].body)["ids"].size(), 500u);
  // The first chunk is refused, so the remaining two are not sent: the count goes from 3 to 4.
  // After the 404 below all three go out, which brings it to 7.
  account.google.fail("POST /gmail/v1/users/me/messages/batchDelete", {.status = 400}, 1);
  EXPECT_THAT(run(account.gmail->delete_forever(many_ids)),
              ErrorIs(PError::permanent("bad request")));
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/batchDelete"), 4);
  // A chunk whose messages are gone already moves on to the next one.
  account.google.fail("POST /gmail/v1/users/me/messages/batchDelete", {.status = 404}, 1);
  EXPECT_THAT(run(account.gmail->delete_forever(many_ids)), IsOk());
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/messages/batchDelete"), 7);
}

// A filter address is counted in bytes after trimming Unicode white space, and refuses the
// C0 and C1 control characters and white space of any kind inside it.
TEST(GmailWrites, FilterAddressLimits) {
  struct Case {
    std::string address;
    bool valid;
  };
  // The limit is 320 bytes in all. 316 letters and the four bytes of the ending reach it exactly,
  // and 317 pass it. The accented letter takes two bytes, so 314 letters are the most that fit
  // beside it. U+00A1 is neither a control character nor white space and is accepted.
  const Case cases[] = {
      {"  a@b.example\u3000", true},
      {std::string(316, 'a') + "@b.e", true},
      {std::string(317, 'a') + "@b.e", false},
      {std::string(314, 'a') + "\u00e9@b.e", true},
      {std::string(315, 'a') + "\u00e9@b.e", false},
      {"a\u0085b@c", false},
      {"a\u009fb@c", false},
      {"a\u007fb@c", false},
      {"a\u00a0b@c", false},
      {"a\u00a1b@c", true},
      {"@b", false},
      {"a\\b@c", false},
      {"a'b@c", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gmail::block_filter_from(c.address).has_value(), c.valid) << c.address;
  }
}

TEST(GmailWrites, LabelCreationFiltersAndSignatures) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.add_label({.id = "Label_9", .name = "Work"});
    m.send_as.push_back({{"sendAsEmail", "me@example.com"}});
  });
  auto label = run(account.gmail->create_label("  Travel "));
  ASSERT_THAT(label, IsOk());
  EXPECT_EQ(label->name, "Travel");
  // Creating "work" conflicts with the label "Work", and the existing label is returned as if it
  // had just been created. A caller can ask for a label without checking first.
  auto existing = run(account.gmail->create_label("work"));
  ASSERT_THAT(existing, IsOk());
  EXPECT_EQ(existing->id, "Label_9");
  EXPECT_THAT(run(account.gmail->create_label("   ")),
              ErrorIs(PError::permanent("empty label name")));
  // Names are trimmed of any Unicode white space; a conflict matches names in ASCII case only.
  auto spaced = run(account.gmail->create_label("\u3000\u00c4rger\u00a0"));
  ASSERT_THAT(spaced, IsOk());
  EXPECT_EQ(spaced->name, "\u00c4rger");
  // The mailbox holds the name with a capital letter, but the two differ outside ASCII and do not
  // match. A conflict whose label cannot be found is reported as an error.
  account.google.fail("POST /gmail/v1/users/me/labels", {.status = 409}, 1);
  EXPECT_THAT(run(account.gmail->create_label("\u00e4rger")),
              ErrorIs(PError::permanent("label conflict without a matching label")));

  auto filter = run(account.gmail->block_filter_create(" spam@x.org "));
  ASSERT_THAT(filter, IsOk());
  auto posted = nlohmann::json::parse(
      account.google.requests_of("POST /gmail/v1/users/me/settings/filters")[0].body);
  // Both sides are compared as JSON values, so the check covers the members and not their order.
  EXPECT_EQ(
      posted,
      nlohmann::json::parse(
          R"({"action":{"removeLabelIds":["INBOX","UNREAD"]},"criteria":{"from":"spam@x.org"}})"));
  // The filters are looked up before one is created, and the address is compared without regard to
  // case. The call returns the id of the first filter and makes no second POST.
  EXPECT_THAT(run(account.gmail->block_filter_create("SPAM@x.org")), IsOkAndHolds(*filter));
  EXPECT_EQ(account.google.count("POST /gmail/v1/users/me/settings/filters"), 1);
  for (const char* bad : {"-a@b", "a b@c", "a@@b", "a@", "a,b@c", ""}) {
    EXPECT_THAT(run(account.gmail->block_filter_create(bad)),
                ErrorIs(PError::permanent("invalid filter address")))
        << bad;
  }
  // The first deletion finds the filter by its address and removes it. The second finds none and
  // succeeds without a DELETE. The third uses an id that does not exist, and its failure is
  // accepted too, so two DELETE requests are counted.
  EXPECT_THAT(run(account.gmail->block_filter_delete("spam@x.org", std::nullopt)), IsOk());
  EXPECT_THAT(run(account.gmail->block_filter_delete("spam@x.org", std::nullopt)), IsOk());
  EXPECT_THAT(run(account.gmail->block_filter_delete("", "filter-404")), IsOk());
  EXPECT_EQ(account.google.count("DELETE /gmail/v1/users/me/settings/filters"), 2);

  EXPECT_THAT(run(account.gmail->signature_update(" me@example.com ", "<b>Me</b>")), IsOk());
  auto patch = account.google.requests_of("PATCH /gmail/v1/users/me/settings/sendAs/");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(patch[0].body)["signature"], "<b>Me</b>");
  // The address becomes part of the path, so one with a slash is refused instead of being sent.
  EXPECT_THAT(run(account.gmail->signature_update("a/b@c", "x")),
              ErrorIs(PError::permanent("bad send-as address")));
}

// The lookup takes, in list order, the first filter that only moves the sender's mail out of
// the inbox as read; a create Gmail refuses as a bad request is looked up once more.
TEST(GmailWrites, BlockFilterLookupAndRefusedCreates) {
  using nlohmann::json;
  const std::string filters = "/gmail/v1/users/me/settings/filters";
  // Builds a filter for mail from one sender with the given labels removed, in the form the fake
  // returns. The rows below alter a copy to make it something other than a pure block filter.
  auto block = [](const std::string& id, const std::string& from, json removed) {
    return json{
        {"id", id}, {"criteria", {{"from", from}}}, {"action", {{"removeLabelIds", removed}}}};
  };
  {
    test::FakeAccount account;
    account.google.mailbox([&](FakeMailbox& m) {
      // The first four filters each miss in one point: an extra label is added, a second criterion
      // is set, UNREAD is not removed, or the sender differs. The fifth matches in spite of its
      // capitals and the other order of its labels, and the sixth would match too but comes later.
      json labelled = block("adds", "x@y.org", {"INBOX", "UNREAD"});
      labelled["action"]["addLabelIds"] = {"Label_1"};
      json subject = block("subject", "x@y.org", {"INBOX", "UNREAD"});
      subject["criteria"]["subject"] = "hi";
      m.filters = {labelled,
                   subject,
                   block("inbox-only", "x@y.org", {"INBOX"}),
                   block("other", "z@y.org", {"INBOX", "UNREAD"}),
                   block("it", "X@Y.ORG", {"UNREAD", "INBOX"}),
                   block("later", "x@y.org", {"INBOX", "UNREAD"})};
    });
    EXPECT_THAT(run(account.gmail->block_filter_create("x@y.org")), IsOkAndHolds("it"));
    EXPECT_EQ(account.google.count("POST " + filters), 0);
    // An empty filter id counts as absent, so the filter is looked up by address and the DELETE
    // names the one the create found.
    EXPECT_THAT(run(account.gmail->block_filter_delete("x@y.org", "")), IsOk());
    EXPECT_EQ(account.google.requests_of("DELETE " + filters + "/")[0].path, filters + "/it");
  }
  struct Case {
    const char* what;
    // Pairs of an HTTP method and the fault its next request meets. Both methods use the same
    // path, so the method alone tells the lookup from the create.
    std::vector<std::pair<std::string, Fault>> faults;
    bool seeded_later;  // a block filter exists by the time of the second lookup
    std::expected<std::string, PError> want;
    int lookups;
  };
  // A list answer of nothing but white space is read as an empty list. It also hides a filter in
  // the mailbox from the first lookup.
  const Fault spaces{.status = 200, .body = " \r\n\t "};
  // In the second row the blank answer hides the filter "seen", the create is refused with a 400,
  // and the second lookup reaches the mailbox and finds it. When the second lookup finds nothing
  // either, the error is "filter refused". An unreadable list ends the call before any create.
  const std::vector<Case> cases = {
      {"space-only list, created", {{"GET", spaces}}, false, "filter-1", 1},
      {"refused, found afterwards", {{"GET", spaces}, {"POST", {.status = 400}}}, true, "seen", 2},
      {"refused, none found",
       {{"POST", {.status = 400}}},
       false,
       std::unexpected(PError::permanent("filter refused")),
       2},
      {"created without id",
       {{"POST", {.status = 200, .body = "{}"}}},
       false,
       std::unexpected(PError::permanent("filter without id")),
       1},
      {"created with an empty id",
       {{"POST", {.status = 200, .body = R"({"id":""})"}}},
       false,
       std::unexpected(PError::permanent("filter without id")),
       1},
      {"lookup unreadable",
       {{"GET", {.status = 200, .body = "[1]"}}},
       false,
       std::unexpected(PError::permanent("unexpected response shape")),
       1},
  };
  for (const auto& c : cases) {
    test::FakeAccount account;
    // The filter is in the mailbox from the start; the blank answer queued for the first GET is
    // what makes it appear only at the second lookup.
    if (c.seeded_later) {
      account.google.mailbox([&](FakeMailbox& m) {
        m.filters = {block("seen", "x@y.org", {"INBOX", "UNREAD"})};
      });
    }
    for (const auto& [method, fault] : c.faults) account.google.fail(method + " " + filters, fault);
    EXPECT_EQ(run(account.gmail->block_filter_create(" x@y.org ")), c.want) << c.what;
    EXPECT_EQ(account.google.count("GET " + filters), c.lookups) << c.what;
  }
}

// A send-as answer that is not a send-as record fails, and each write of a read-only account
// is refused before any request.
TEST(GmailWrites, UnreadableSendAsAnswerAndReadOnlyWrites) {
  test::FakeAccount account;
  account.google.mailbox([](FakeMailbox& m) {
    m.send_as.push_back({{"sendAsEmail", "me@example.com"}});
  });
  // The status says that the signature was stored, but the answer is no record that confirms it,
  // so the call fails instead of assuming success.
  account.google.fail("PATCH /gmail/v1/users/me/settings/sendAs/", {.status = 200, .body = "[]"});
  EXPECT_THAT(run(account.gmail->signature_update("me@example.com", "x")),
              ErrorIs(PError::permanent("unexpected response shape")));
  // The rows are white space alone, a space inside the address, and the two characters that would
  // end the path of a URL and start a fragment or a query.
  for (const char* bad : {"\u3000", "me\u00a0example.com", "me@example.com#x", "a?b@c"}) {
    EXPECT_THAT(run(account.gmail->signature_update(bad, "x")),
                ErrorIs(PError::permanent("bad send-as address")))
        << bad;
  }
  auto ro = std::make_shared<GmailProvider>(account.client, false);
  const auto before = account.google.requests().size();
  // One matcher for all six writes. Several arguments are wrong on purpose, such as a blank label
  // name or an empty address, and the scope error still comes back: permission is checked before
  // the arguments. Even a deletion of no ids is refused.
  const auto scope = ErrorIs(PError::insufficient_scope());
  EXPECT_THAT(run(ro->modify({{"m1"}, {}, {}}, Priority::kDelta)), scope);
  EXPECT_THAT(run(ro->create_label("  ")), scope);
  EXPECT_THAT(run(ro->block_filter_create("not an address")), scope);
  EXPECT_THAT(run(ro->block_filter_delete("", std::nullopt)), scope);
  EXPECT_THAT(run(ro->signature_update("", "x")), scope);
  EXPECT_THAT(run(ro->delete_forever({})), scope);
  EXPECT_EQ(account.google.requests().size(), before);
}

}  // namespace
}  // namespace orvel::google
