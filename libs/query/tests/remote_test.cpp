// Remote search, remote listing and older history through the Gmail client, the fake Google
// server and the real ingest service over the sync store: what Gmail is asked, the "listed"
// frame, failed ids, rows of the stored messages' conversations, and the history mark and
// back-off.
#include <asio/io_context.hpp>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orvel/kernel/dispatcher.h"
#include "orvel/kernel/stream_jobs.h"
#include "orvel/query/ops.h"
#include "orvel/query/remote.h"
#include "orvel/query/service.h"
#include "orvel/sync/on_demand.h"
#include "orvel/testing/log_capture.h"
#include "orvel/testing/sync_fixture.h"

namespace orvel::query::testing {
namespace {

using contract::error::ErrorCode;
using contract::types::query::RemoteList;
using kernel::provider::ListQuery;
using sync::AccountId;
using sync::ThreadId;

// ---- what Gmail is asked for ----------------------------------------------------------------

TEST(RemoteQueries, ListsAndSearchesBecomeGmailRequests) {
  // A case ends in one of three ways: error set means the request is refused, want set means Gmail
  // is asked exactly that, and neither set means the answer is valid but there is nothing to ask
  // Gmail.
  struct Case {
    std::string name;
    RemoteList list;
    std::optional<std::string> text;
    std::string address;
    std::optional<std::int64_t> cutoff;
    std::optional<ListQuery> want;
    std::optional<std::string> error;
  };
  // Builds the expected request. The fixed false is the spam and trash flag, which the loop below
  // checks separately for each request.
  auto ask = [](std::optional<std::string> label, std::string q, std::uint32_t size) {
    return ListQuery{std::move(label), std::move(q), false, size};
  };
  // The cutoff is in milliseconds and Gmail's before: takes seconds, so the division is rounded up
  // past the cutoff: 5500 gives 5500 / 1000 + 1 = 6, and 0 gives 1. Text passed with the "all"
  // list is ignored, and a search takes no before: term even when a cutoff is given.
  const std::vector<Case> cases = {
      {"all without window", RemoteList::kAll, std::nullopt, "me@x.example", std::nullopt,
       std::nullopt, std::nullopt},
      {"pinned without window", RemoteList::kPinned, std::nullopt, "me@x.example", std::nullopt,
       std::nullopt, std::nullopt},
      {"all", RemoteList::kAll, std::nullopt, "me@x.example", 5500,
       ask(std::nullopt, "before:6", 100), std::nullopt},
      {"all from the epoch", RemoteList::kAll, "ignored", "me@x.example", 0,
       ask(std::nullopt, "before:1", 100), std::nullopt},
      {"pinned", RemoteList::kPinned, std::nullopt, "me@x.example", 5500,
       ask("STARRED", "before:6", 200), std::nullopt},
      {"search", RemoteList::kSearch, "from:ann", "me@x.example", 5500,
       ask(std::nullopt, "from:ann", 100), std::nullopt},
      {"search of spaces", RemoteList::kSearch, "   ", "me@x.example", std::nullopt, std::nullopt,
       "empty query"},
      {"search without text", RemoteList::kSearch, std::nullopt, "me@x.example", std::nullopt,
       std::nullopt, "empty query"},
      {"search of other white space", RemoteList::kSearch, "\u3000\u00a0", "me@x.example",
       std::nullopt, std::nullopt, "empty query"},
      {"search of control and line white space", RemoteList::kSearch, "\t\f\u0085\u2028\u2007",
       "me@x.example", std::nullopt, std::nullopt, "empty query"},
      {"search with no-break space around a word", RemoteList::kSearch, "\u00a0invoice\u3000",
       "me@x.example", std::nullopt, ask(std::nullopt, "invoice", 100), std::nullopt},
      {"this mailbox named by a capital Greek value", RemoteList::kSearch, "account:ΣΟΦΙΑ invoice",
       "me@σοφια.example", std::nullopt, ask(std::nullopt, "invoice", 100), std::nullopt},
      {"local-only operator", RemoteList::kSearch, "from:ann is:vip", "me@x.example", std::nullopt,
       std::nullopt, "query cannot be searched in Gmail"},
      {"another mailbox", RemoteList::kSearch, "account:work invoice", "me@home.example",
       std::nullopt, std::nullopt, std::nullopt},
      {"this mailbox in any case", RemoteList::kSearch, "account:WORK invoice", "Me@Work.example",
       std::nullopt, ask(std::nullopt, "invoice", 100), std::nullopt},
      {"this mailbox in any case beyond ASCII", RemoteList::kSearch, "account:ÜBER invoice",
       "me@über.example", std::nullopt, ask(std::nullopt, "invoice", 100), std::nullopt},
  };
  // SCOPED_TRACE names the case in a failure message, since all cases share the same assertion
  // lines.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = remote::list_query(c.list, c.text, c.address, c.cutoff);
    // A refusal has no request to compare, so the case ends here; reading the value of a failed
    // result below would be invalid.
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ApiError(ErrorCode::kValidationFailed, *c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    // The result has two layers: the outer one tells success from refusal, the inner optional
    // tells a request from "nothing to ask". Both must be checked before the double dereference
    // below.
    ASSERT_EQ(got->has_value(), c.want.has_value());
    if (!c.want) continue;
    EXPECT_EQ((*got)->label_id, c.want->label_id);
    EXPECT_EQ((*got)->q, c.want->q);
    EXPECT_EQ((*got)->page_size, c.want->page_size);
    EXPECT_FALSE((*got)->include_spam_trash);
  }
  // No depth means the whole mailbox is kept offline, so there is no cutoff. That is the case in
  // which the lists above have nothing to ask.
  EXPECT_EQ(remote::offline_cutoff(std::nullopt, 10), std::nullopt);
  // A month counts as 30 days, 2,592,000,000 ms. Two of them taken from 6,000,000,000 leave
  // 816,000,000.
  EXPECT_EQ(remote::offline_cutoff(2, 6'000'000'000), 6'000'000'000 - 2 * 2'592'000'000);
  // Twelve months reach back before the epoch from a clock at 1,000 ms, so the cutoff stops at 0
  // and does not go negative.
  EXPECT_EQ(remote::offline_cutoff(12, 1'000), 0);
  // Depths whose span in milliseconds does not fit 64 bits.
  EXPECT_EQ(remote::offline_cutoff(4'294'967'295, 6'000'000'000), 0);
  EXPECT_EQ(remote::offline_cutoff(std::numeric_limits<std::int64_t>::max(), 6'000'000'000), 0);
  // A negative depth reaches past now; past 64 bits it stays at the latest time.
  EXPECT_EQ(remote::offline_cutoff(-1, 1'000), 1'000 + 2'592'000'000);
  EXPECT_EQ(remote::offline_cutoff(std::numeric_limits<std::int64_t>::min(), 1'000),
            std::numeric_limits<std::int64_t>::max());
  // The largest cutoff still has to become seconds without overflow. Dividing first gives
  // 9223372036854775 and adding 1 gives ...776; adding before the division would pass the 64-bit
  // limit.
  auto latest = remote::list_query(RemoteList::kAll, std::nullopt, "me@x.example",
                                   std::numeric_limits<std::int64_t>::max());
  ASSERT_TRUE(latest.has_value() && latest->has_value());
  EXPECT_EQ((*latest)->q, "before:9223372036854776");
  // Only account: terms left: nothing Gmail could search.
  EXPECT_THAT(remote::gmail_query("account:me", "me@x.example"),
              ::orvel::testing::ErrorIs(
                  ApiError(ErrorCode::kValidationFailed, "query cannot be searched in Gmail")));
  // An account: term without a value names no other mailbox, so it is dropped and the rest is
  // searched.
  EXPECT_THAT(remote::gmail_query("account: invoice", "me@x.example"),
              ::orvel::testing::IsOkAndHolds(std::optional<std::string>("invoice")));
}

// ---- through the fake Google server ---------------------------------------------------------

// Counts the ingest calls of the real service it passes them to.
class CountingIngest final : public kernel::MailIngestApi {
 public:
  // Shares ownership of the wrapped service, which does all the real work; this class keeps just
  // the record of calls.
  explicit CountingIngest(std::shared_ptr<kernel::MailIngestApi> inner)
      : inner_(std::move(inner)) {}
  asio::awaitable<std::expected<std::vector<kernel::IngestItem>, ApiError>> ensure_messages(
      kernel::Caller caller, AccountId account, std::vector<std::string> ids,
      kernel::provider::MessageFormat form, kernel::provider::Priority lane) override {
    // Passed on without being recorded, so sizes and lanes describe ensure_hydrated calls alone.
    return inner_->ensure_messages(std::move(caller), account, std::move(ids), form, lane);
  }
  asio::awaitable<std::expected<std::vector<kernel::IngestItem>, ApiError>> ensure_hydrated(
      kernel::Caller caller, AccountId account, std::vector<std::string> ids,
      kernel::provider::MessageFormat form, kernel::provider::Priority lane) override {
    // The size has to be read before ids is moved from below. This is a plain function that
    // returns the inner awaitable, so the call is recorded when it is made, whether or not the
    // work later succeeds.
    sizes.push_back(ids.size());
    lanes.push_back(lane);
    return inner_->ensure_hydrated(std::move(caller), account, std::move(ids), form, lane);
  }
  asio::awaitable<std::expected<kernel::AttachmentBytes, ApiError>> ensure_attachment(
      kernel::Caller caller, contract::ids::AttachmentId attachment, std::uint8_t p) override {
    return inner_->ensure_attachment(std::move(caller), attachment, p);
  }
  // One entry per ensure_hydrated call, in call order. Comparing the whole vector therefore checks
  // both how many calls were made and how the ids were split between them.
  std::vector<std::size_t> sizes;
  std::vector<kernel::provider::Priority> lanes;

 private:
  std::shared_ptr<kernel::MailIngestApi> inner_;
};

// Joins the base fixture's store, fake server and clock with a query service and the counting
// ingest. Messages put on the fake server by add() reach the store when a search, listing, history
// load or sync_in fetches them.
class RemoteTest : public sync::testing::BodyEngineTest {
 protected:
  // Fetches of single messages share this path, so a count of list requests has to go through
  // listings().
  static constexpr std::string_view kMessages = "GET /gmail/v1/users/me/messages";
  static constexpr std::string_view kThreads = "GET /gmail/v1/users/me/threads";

  // Each call builds a new context around the same service_ and ingest_, so history marks,
  // back-offs and recorded calls carry over from one operation to the next within a test.
  kernel::Ctx ctx(bool with_ingest = true) {
    auto builder = kernel::Ctx::builder();
    builder.clock(clock_).provide<QueryService>(service_).provide<kernel::ProviderHub>(
        std::static_pointer_cast<kernel::ProviderHub>(hub_));
    // Leaving the ingest service out is how tests reach the "service not wired" error.
    if (with_ingest) builder.provide<kernel::MailIngestApi>(ingest_);
    return builder.build();
  }

  // Adds the message to the fake Google mailbox, not to the local store. The sender and the
  // "About" subject are there to match the from:ann and subject:about queries used below; a
  // STARRED label makes the message part of the pinned list.
  void add(const std::string& id, const std::string& thread,
           std::vector<std::string> labels = {"INBOX"}) {
    google_.mailbox([&](::orvel::testing::FakeMailbox& box) {
      box.add_message({.id = id,
                       .thread_id = thread,
                       .label_ids = std::move(labels),
                       .raw = ::orvel::testing::FakeMailbox::make_raw(
                           {{"From", "ann@example.com"}, {"Subject", "About " + id}}),
                       .internal_date = 1'700'000'000'000});
    });
  }

  // The list and search requests (not the message fetches under the same path).
  std::vector<::orvel::testing::RecordedRequest> listings() {
    std::vector<::orvel::testing::RecordedRequest> out;
    for (auto& r : google_.requests_of(std::string(kMessages))) {
      if (r.path == "/gmail/v1/users/me/messages") out.push_back(std::move(r));
    }
    return out;
  }

  // Gives the local conversation id for a Gmail message id. A message that is not stored gives a
  // default ThreadId and no failure, so two missing messages would compare equal; tests also check
  // the ids against page rows or stored messages.
  ThreadId thread_of(const std::string& remote_id) {
    auto row = message(remote_id);
    return row ? row->conversation_id : ThreadId{};
  }

  // Keeps the order and any repeats of the page's rows, so comparing the result checks ordering
  // and merging as well as membership.
  static std::vector<ThreadId> threads(const RemoteThreadPage& page) {
    std::vector<ThreadId> out;
    out.reserve(page.rows.size());
    for (const auto& row : page.rows) out.push_back(row.thread_id);
    return out;
  }

  // The "listed" frames a listing sent, in order.
  struct Listing {
    ApiResult<RemoteThreadPage> page;
    std::vector<nlohmann::json> frames;
  };
  // Runs the listing directly, without the dispatcher, but with a real stream job so that its
  // frames can be read. The default caller may see kAccount alone.
  Listing list(contract::types::query::ListRemoteInput input,
               const kernel::Caller& caller = caller_of({kAccount})) {
    kernel::StreamJobs jobs(io_.get_executor());
    auto [sink, receiver] = kernel::ChannelSink::make();
    auto job = jobs.make_job(caller, "thread.listRemote", sink);
    // run() returns when the listing is finished, so the frames are already waiting in the channel
    // when it is drained below.
    Listing out{::orvel::testing::run(io_, remote::fetch_list(ctx(), caller, std::move(input),
                                                              kernel::FrameSender(job))),
                {}};
    for (auto& [id, item] : receiver.drain()) {
      if (auto* frame = std::get_if<kernel::StreamFrame>(&item)) {
        // Frame numbers start at 1 and have no gaps: the first frame is checked while out.frames
        // is still empty, so it must carry 0 + 1.
        EXPECT_EQ(frame->seq, out.frames.size() + 1);
        out.frames.push_back(*frame->value);
      }
    }
    return out;
  }

  // Passing a token asks for the page after the one that returned it; without one the search
  // starts at the first page.
  ApiResult<RemoteThreadPage> search(std::string query, std::optional<std::string> token = {},
                                     const kernel::Caller& caller = caller_of({kAccount})) {
    return ::orvel::testing::run(
        io_, remote::fetch(ctx(), caller, {std::move(query), kAccount, std::move(token)}));
  }

  // The result holds two counts, fetched and then failed, which is how the HistoryLoadResult{2, 0}
  // style values below are to be read.
  ApiResult<HistoryLoadResult> history(ThreadId thread,
                                       const kernel::Caller& caller = caller_of({kAccount})) {
    return ::orvel::testing::run(io_, remote::load_history(ctx(), caller, {thread}));
  }

  asio::io_context io_;
  // One service for the whole test: it holds the loaded marks and back-offs that repeated history
  // calls depend on. The base class is fully constructed before these initializers run, so db()
  // and engine_ can be used here.
  std::shared_ptr<QueryService> service_ = std::make_shared<QueryService>(db());
  std::shared_ptr<CountingIngest> ingest_ =
      std::make_shared<CountingIngest>(std::make_shared<sync::SyncIngest>(engine_));
};

TEST_F(RemoteTest, SearchStoresHitsAsMetadataAndShowsEachConversationOnce) {
  add("r1", "tt");
  add("r2", "tt");
  add("r3", "tu");
  add("r4", "tv");
  // The fault is repeated as often as the client tries, so its retries are used up and r3 really
  // fails. With fewer faults a retry would fetch it; with more, the second search below would fail
  // too.
  google_.fail_part("r3", {.status = 500}, static_cast<int>(client_->max_attempts));
  auto page = search("from:ann");
  ASSERT_THAT(page, ::orvel::testing::IsOk());
  const auto asked = listings();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front().query.at("q"), "from:ann");
  EXPECT_EQ(asked.front().query.at("maxResults"), "100");
  EXPECT_EQ(asked.front().query.count("labelIds"), 0u);
  // r3 failed to store: no row, counted; r1 and r2 share one conversation's row.
  EXPECT_EQ(page->failed, 1u);
  // Rows follow the order of Gmail's hits, and a conversation takes the place of its first hit: r1
  // and r2 give one row, r3 gives none, and r4 comes next.
  EXPECT_EQ(threads(*page), (std::vector<ThreadId>{thread_of("r1"), thread_of("r4")}));
  EXPECT_EQ(thread_of("r1"), thread_of("r2"));
  // Hits are stored without their full bodies; a search does not download those.
  EXPECT_EQ(message("r1")->body_state, sync::BodyState::kMetadata);
  EXPECT_EQ(page->next_page_token, std::nullopt);
  // A single entry shows that the whole page went to ingest in one call, on the lane for work a
  // user is waiting for.
  EXPECT_EQ(ingest_->lanes, std::vector{kernel::provider::Priority::kInteractive});

  // Next time r3 stores; a tombstoned hit has no row.
  exec("UPDATE message SET deleted_at = 1 WHERE remote_id = 'r4'");
  // Gmail still returns r4, but its stored row is marked deleted, so its conversation is left out.
  // r3's faults were used up by the first search.
  auto again = search("from:ann");
  ASSERT_THAT(again, ::orvel::testing::IsOk());
  EXPECT_EQ(threads(*again), (std::vector<ThreadId>{thread_of("r1"), thread_of("r3")}));

  // The page's JSON keeps its field order and writes a missing token as null.
  auto text = contract::to_text(*again);
  ASSERT_TRUE(text.has_value());
  // The start and end are compared as text because parsing the JSON would lose the field order
  // that is being checked.
  EXPECT_TRUE(text->starts_with("{\"rows\":[{")) << *text;
  EXPECT_TRUE(text->ends_with(
      "}],\"nextPageToken\":null,\"failed\":" + std::to_string(again->failed) + "}"))
      << *text;
}

TEST_F(RemoteTest, SearchPagesFollowGmailsToken) {
  // 101 messages are one more than a page holds. Each has its own thread, so rows are not merged
  // and the row count equals the message count; starting at 1000 gives all ids the same length.
  for (int i = 0; i < 101; ++i) add("p" + std::to_string(1000 + i), "t" + std::to_string(i));
  auto first = search("subject:about");
  ASSERT_THAT(first, ::orvel::testing::IsOk());
  EXPECT_EQ(first->rows.size(), 100u);
  ASSERT_TRUE(first->next_page_token);
  // The same query goes with the token, and the one message left over comes back without a further
  // token.
  auto second = search("subject:about", first->next_page_token);
  ASSERT_THAT(second, ::orvel::testing::IsOk());
  EXPECT_EQ(second->rows.size(), 1u);
  EXPECT_EQ(second->next_page_token, std::nullopt);
}

// Gmail answering with more references than were asked for: the page is cut to the page size
// before anything is stored, and the listing's frame counts only the ids kept.
TEST_F(RemoteTest, PagesLongerThanAskedAreCut) {
  // The pinned listing asks Gmail nothing while the whole mailbox is offline, so a window has to
  // be set first. The search does not need it.
  exec("UPDATE account SET sync_depth_months = 1 WHERE id = 1");
  struct Case {
    std::string name;
    bool listing;  // else a search
    int given;
    std::size_t kept;
  };
  // Each case gives one reference more than its page size, 100 for a search and 200 for the pinned
  // list, so exactly one has to be cut.
  const Case cases[] = {{"search", false, 101, 100}, {"pinned listing", true, 201, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json refs = nlohmann::json::array();
    for (int i = 0; i < c.given; ++i) {
      // The first letter of the case name keeps the two sets of ids apart in the shared mailbox:
      // s1000 onwards and p1000 onwards.
      const std::string id = c.name.substr(0, 1) + std::to_string(1000 + i);
      add(id, "t" + id, {"INBOX", "STARRED"});
      refs.push_back({{"id", id}, {"threadId", "t" + id}});
    }
    // fail() also serves for planned answers: status 200 with a written body replaces the server's
    // own list, which would have respected the page size.
    google_.fail(std::string(kMessages),
                 {.status = 200, .body = nlohmann::json{{"messages", refs}}.dump()});
    // The ingest recorder is shared by both cases, so the sizes of the previous one must be
    // cleared.
    ingest_->sizes.clear();
    ApiResult<RemoteThreadPage> page;
    if (c.listing) {
      auto listed = list({RemoteList::kPinned, std::nullopt, kAccount, std::nullopt});
      page = std::move(listed.page);
      EXPECT_EQ(listed.frames,
                (std::vector<nlohmann::json>{{{"type", "listed"}, {"ids", c.kept}}}));
    } else {
      page = search("from:ann");
    }
    ASSERT_THAT(page, ::orvel::testing::IsOk());
    EXPECT_EQ(page->rows.size(), c.kept);
    // A listed page goes to ingest in one call even at 200 ids; the split into hundreds tested
    // further down belongs to history loads.
    EXPECT_EQ(ingest_->sizes, std::vector<std::size_t>{c.kept});
    // The last reference given is the one to be cut: s1100 for the search and p1200 for the
    // listing.
    const std::string last = c.name.substr(0, 1) + std::to_string(1000 + c.given - 1);
    EXPECT_FALSE(message(last).has_value()) << "the reference past the page is not stored";
  }
}

// A Gmail page without messages: the listing still reports what it listed (none), both
// entry points pass Gmail's token on, and nothing reaches the ingest service.
TEST_F(RemoteTest, EmptyGmailPagesKeepTheTokenAndStoreNothing) {
  // Without a window the "all" list would return before asking Gmail, and the planned empty answer
  // would not be used by it.
  exec("UPDATE account SET sync_depth_months = 1 WHERE id = 1");
  const std::string empty = nlohmann::json{{"nextPageToken", "n2"}}.dump();
  // The answer is planned twice, once for the listing and once for the search below.
  google_.fail(std::string(kMessages), {.status = 200, .body = empty}, 2);
  auto listed = list({RemoteList::kAll, std::nullopt, kAccount, std::nullopt});
  ASSERT_THAT(listed.page, ::orvel::testing::IsOk());
  EXPECT_EQ(*listed.page, (RemoteThreadPage{{}, "n2", 0}));
  // The frame is sent for an empty page too, so a receiver can tell "listed nothing" from "not
  // listed yet".
  EXPECT_EQ(listed.frames, (std::vector<nlohmann::json>{{{"type", "listed"}, {"ids", 0}}}));
  auto searched = search("from:ann");
  ASSERT_THAT(searched, ::orvel::testing::IsOk());
  EXPECT_EQ(*searched, (RemoteThreadPage{{}, "n2", 0}));
  // An empty id list is not passed on: ingest is not called at all, rather than called with zero
  // ids.
  EXPECT_TRUE(ingest_->sizes.empty());
}

TEST_F(RemoteTest, SearchRefusals) {
  // Compared again further down to show that none of the refusals in between reached Google.
  const auto before = google_.requests().size();
  EXPECT_THAT(search("is:vip"),
              ::orvel::testing::ErrorIs(
                  ApiError(ErrorCode::kValidationFailed, "query cannot be searched in Gmail")));
  // A blank search gets this message here, while the same blank text in a remote listing is
  // refused as "empty query". The two entry points word it differently.
  EXPECT_THAT(search("   "),
              ::orvel::testing::ErrorIs(
                  ApiError(ErrorCode::kValidationFailed, "query cannot be searched in Gmail")));
  // An account outside the caller's list and an account that does not exist, tried next with the
  // system caller, give the same error, so the answer does not tell the two apart.
  EXPECT_THAT(search("invoice", std::nullopt, caller_of({AccountId(2)})),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
  EXPECT_THAT(::orvel::testing::run(io_, remote::fetch(ctx(), kernel::Caller::system(),
                                                       {"invoice", AccountId(9), std::nullopt})),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
  // Another mailbox named: the empty page, Gmail not asked.
  auto other = search("account:elsewhere invoice");
  ASSERT_THAT(other, ::orvel::testing::IsOk());
  // A default page has no rows, no token and no failures. Naming another mailbox is a valid search
  // with no results here, not an error.
  EXPECT_EQ(*other, RemoteThreadPage{});
  EXPECT_EQ(google_.requests().size(), before);
  // The query and account are valid here, so what stops the search is the missing ingest service.
  EXPECT_THAT(::orvel::testing::run(io_, remote::fetch(ctx(false), caller_of({kAccount}),
                                                       {"invoice", kAccount, std::nullopt})),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kInternal, "service not wired")));
}

TEST_F(RemoteTest, ListingAsksBeyondTheWindowAndReportsTheIdsItListed) {
  add("a1", "ta");
  add("a2", "tb", {"INBOX", "STARRED"});
  // Whole mailbox offline: nothing to ask, no frame.
  auto none = list({RemoteList::kAll, std::nullopt, kAccount, std::nullopt});
  ASSERT_THAT(none.page, ::orvel::testing::IsOk());
  EXPECT_EQ(*none.page, RemoteThreadPage{});
  EXPECT_TRUE(none.frames.empty());
  EXPECT_TRUE(listings().empty());

  // A depth of one month means that older mail is no longer all offline, so from here on the lists
  // have something to ask.
  exec("UPDATE account SET sync_depth_months = 1 WHERE id = 1");
  // Computed the way the listing does it, from the fixture's clock, which this test does not
  // advance; a moving clock could shift the second in the query.
  const std::int64_t cutoff = clock_->now() - 2'592'000'000;
  auto all = list({RemoteList::kAll, std::nullopt, kAccount, std::nullopt});
  ASSERT_THAT(all.page, ::orvel::testing::IsOk());
  EXPECT_EQ(all.frames, (std::vector<nlohmann::json>{{{"type", "listed"}, {"ids", 2}}}));
  EXPECT_EQ(threads(*all.page), (std::vector<ThreadId>{thread_of("a1"), thread_of("a2")}));
  auto asked = listings();
  ASSERT_EQ(asked.size(), 1u);
  // Whole seconds rounded up past the cutoff, the same rule as 5500 becoming before:6 above.
  EXPECT_EQ(asked[0].query.at("q"), "before:" + std::to_string(cutoff / 1000 + 1));
  EXPECT_EQ(asked[0].query.at("maxResults"), "100");
  EXPECT_EQ(asked[0].query.count("labelIds"), 0u);

  auto pinned = list({RemoteList::kPinned, std::nullopt, kAccount, std::nullopt});
  ASSERT_THAT(pinned.page, ::orvel::testing::IsOk());
  EXPECT_EQ(threads(*pinned.page), (std::vector<ThreadId>{thread_of("a2")}));
  // The recorded requests add up over the test, so the latest one is read with back().
  asked = listings();
  EXPECT_EQ(asked.back().query.at("labelIds"), "STARRED");
  EXPECT_EQ(asked.back().query.at("maxResults"), "200");

  // A page whose every message fails: no rows, all counted, the token kept.
  for (const char* id : {"a1", "a2"})
    exec(std::string("DELETE FROM message WHERE remote_id = '") + id + "'");
  // The rows were deleted above so that both messages have to be fetched again. Each fetch then
  // fails through all of the client's attempts.
  for (const char* id : {"a1", "a2"})
    google_.fail_part(id, {.status = 500}, static_cast<int>(client_->max_attempts));
  auto failing = list({RemoteList::kSearch, "from:ann", kAccount, std::nullopt});
  ASSERT_THAT(failing.page, ::orvel::testing::IsOk());
  EXPECT_TRUE(failing.page->rows.empty());
  EXPECT_EQ(failing.page->failed, 2u);
  // The frame is still sent although nothing could be stored: it tells what Gmail listed, not what
  // was saved.
  EXPECT_EQ(failing.frames.size(), 1u);

  // Refused before Gmail is asked, without a frame.
  const auto before = google_.requests().size();
  auto blank = list({RemoteList::kSearch, "  ", kAccount, std::nullopt});
  EXPECT_THAT(blank.page,
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kValidationFailed, "empty query")));
  // The account is checked before the listing starts, so a caller limited to another account gets
  // neither a frame nor a request to Gmail.
  auto foreign =
      list({RemoteList::kAll, std::nullopt, kAccount, std::nullopt}, caller_of({AccountId(3)}));
  EXPECT_THAT(foreign.page,
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
  EXPECT_TRUE(blank.frames.empty() && foreign.frames.empty());
  EXPECT_EQ(google_.requests().size(), before);
}

TEST_F(RemoteTest, HistoryLoadsOnceWhileTheMessageCountStands) {
  add("h1", "th");
  add("h2", "th");
  add("h3", "th");
  // Stores h1 alone; h2 and h3 stay on the server and are what the history load has to find.
  sync_in({"h1"}, kernel::provider::MessageFormat::kMetadata);
  const ThreadId thread = thread_of("h1");

  // Gmail's thread has three messages and one is stored, so two are fetched and none fail.
  EXPECT_THAT(history(thread), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{2, 0}));
  EXPECT_EQ(thread_of("h3"), thread);
  // History is fetched on the background lane, unlike search hits, which use the interactive one.
  EXPECT_EQ(ingest_->lanes, std::vector{kernel::provider::Priority::kBackground});
  EXPECT_TRUE(service_->history_loaded(thread));
  // Counting thread requests shows whether Gmail was asked. A result of {0, 0} alone cannot,
  // because it is also the answer when Gmail was asked and nothing was missing.
  const int asked = google_.count(std::string(kThreads));
  EXPECT_THAT(history(thread), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{0, 0}));
  EXPECT_EQ(google_.count(std::string(kThreads)), asked);

  // A new message changes the count: Gmail is asked again, and nothing is missing.
  add("h4", "th");
  // The stored count goes from 3 to 4, so the mark made for 3 no longer holds. Gmail lists the
  // same four messages, which leaves nothing to fetch.
  sync_in({"h4"}, kernel::provider::MessageFormat::kMetadata);
  EXPECT_THAT(history(thread), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{0, 0}));
  EXPECT_EQ(google_.count(std::string(kThreads)), asked + 1);
  EXPECT_EQ(ingest_->sizes.size(), 1u) << "nothing missing: no ingest call";

  EXPECT_THAT(history(ThreadId(9999)),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kNotFound, "thread not found")));
  // A conversation the caller may not see is answered like one that does not exist.
  EXPECT_THAT(history(thread, caller_of({AccountId(2)})),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kNotFound, "thread not found")));
}

TEST_F(RemoteTest, FailedLoadsBackOffTenMinutesUnlessGmailLostTheMessage) {
  add("g1", "tg");
  add("g2", "tg");
  add("g3", "tg");
  sync_in({"g1"}, kernel::provider::MessageFormat::kMetadata);
  const ThreadId flaky = thread_of("g1");
  google_.fail_part("g2", {.status = 500}, static_cast<int>(client_->max_attempts));
  // g3 is fetched and g2 fails, so the conversation is not complete and the back-off starts.
  EXPECT_THAT(history(flaky), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{1, 1}));
  const int asked = google_.count(std::string(kThreads));
  // One millisecond short of ten minutes: still backing off, so zeros come back and Gmail is not
  // asked.
  clock_->advance(599'999);
  EXPECT_THAT(history(flaky), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{0, 0}));
  EXPECT_EQ(google_.count(std::string(kThreads)), asked);
  // At exactly 600,000 ms the wait is over. The next load finds just g2 missing, since g3 was
  // stored the first time.
  clock_->advance(1);
  EXPECT_THAT(history(flaky), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{1, 0}));

  // Gmail no longer has k2: counted, yet the load is complete and marked.
  add("k1", "tk");
  add("k2", "tk");
  add("k3", "tk");
  sync_in({"k1"}, kernel::provider::MessageFormat::kMetadata);
  const ThreadId lost = thread_of("k1");
  google_.fail_part("k2", {.status = 404}, static_cast<int>(client_->max_attempts));
  // k3 is fetched and k2 counts as failed, the same result as for g2 above; what differs is how
  // the next call behaves.
  EXPECT_THAT(history(lost), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{1, 1}));
  // Waiting out a full back-off first shows that the zeros below come from the loaded mark. If the
  // 404 had started a back-off, this call would ask Gmail again.
  clock_->advance(600'000);
  const int before = google_.count(std::string(kThreads));
  EXPECT_THAT(history(lost), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{0, 0}));
  EXPECT_EQ(google_.count(std::string(kThreads)), before);

  // A thread Gmail cannot list starts the back-off too.
  add("x1", "tx");
  sync_in({"x1"}, kernel::provider::MessageFormat::kMetadata);
  // This fault hits the request for the thread itself, so no message ids are known and the load
  // returns an error, not counts.
  google_.fail(std::string(kThreads) + "/tx", {.status = 404}, 1);
  EXPECT_FALSE(history(thread_of("x1")).has_value());
  EXPECT_TRUE(service_->history_backoff(thread_of("x1"), clock_->now()));
}

TEST_F(RemoteTest, LongHistoriesArriveInChunksOfAHundred) {
  for (int i = 0; i < 250; ++i) add("c" + std::to_string(1000 + i), "tc");
  sync_in({"c1000"}, kernel::provider::MessageFormat::kMetadata);
  EXPECT_THAT(history(thread_of("c1000")),
              ::orvel::testing::IsOkAndHolds(HistoryLoadResult{249, 0}));
  // 249 ids are split as 100 + 100 + 49, each part in its own ingest call.
  EXPECT_EQ(ingest_->sizes, (std::vector<std::size_t>{100, 100, 49}));
}

// The provider and the ingest service are looked for only once the load will ask Gmail: a
// backing-off or checked conversation answers zeros without them.
TEST_F(RemoteTest, HistoryTakesItsServicesOnlyWhenItWillAskGmail) {
  add("w1", "tw");
  add("w2", "tw");
  add("w3", "tw");
  sync_in({"w1"}, kernel::provider::MessageFormat::kMetadata);
  const ThreadId thread = thread_of("w1");
  // Uses a context without ingest but the same service_, so it sees the marks and back-offs left
  // by the normal history() calls.
  auto without_ingest = [&] {
    return ::orvel::testing::run(io_,
                                 remote::load_history(ctx(false), caller_of({kAccount}), {thread}));
  };
  // Nothing is marked yet, so the load would ask Gmail and needs the service. This error starts no
  // back-off: the next load still fetches.
  EXPECT_THAT(without_ingest(),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kInternal, "service not wired")));

  // The fetch keeps failing: a real failure, so the conversation backs off.
  google_.fail_part("w2", {.status = 500}, static_cast<int>(client_->max_attempts));
  {
    ::orvel::testing::LogCapture logs;
    // w3 is fetched and w2 fails, and the log line below must report the same two counts.
    EXPECT_THAT(history(thread), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{1, 1}));
    const auto line = logs.find("thread history loaded");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, log::Level::kInfo);
    EXPECT_EQ(line->target, "orvel_query::ops");
    EXPECT_EQ(line->message, "thread history loaded");
    // The exact number of fields is checked, so a field added to this log line has to be added
    // here as well.
    ASSERT_EQ(line->fields.size(), 3u);
    EXPECT_EQ(line->field("account"), std::to_string(kAccount.value()));
    EXPECT_EQ(line->field("fetched"), "1");
    EXPECT_EQ(line->field("failed"), "1");
  }
  EXPECT_TRUE(service_->history_backoff(thread, clock_->now()));
  // The back-off is checked before the services, so the missing ingest goes unnoticed.
  EXPECT_THAT(without_ingest(), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{0, 0}));

  // Once the back-off has ended, a full load marks the conversation. The last call then gets its
  // zeros from that mark, not from a back-off.
  clock_->advance(600'000);
  EXPECT_THAT(history(thread), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{1, 0}));
  EXPECT_THAT(without_ingest(), ::orvel::testing::IsOkAndHolds(HistoryLoadResult{0, 0}));
}

// ---- the operations through the kernel's dispatcher ---------------------------------------

class RemoteOpsTest : public RemoteTest {
 protected:
  // Every call makes a new registry and dispatcher, but the context refers to the fixture's
  // services, so state in them outlives the dispatcher.
  kernel::Dispatcher dispatcher() {
    kernel::Registry registry;
    ops::register_operations(registry);
    return kernel::Dispatcher(std::move(registry), ctx(), io_.get_executor());
  }

  // The dispatcher stays alive in this frame until run() has finished the operation.
  kernel::OpResult call(const std::string& op, const kernel::Caller& caller, nlohmann::json input) {
    auto d = dispatcher();
    return ::orvel::testing::run(io_, d.call(op, caller, std::move(input)));
  }

  // The stream's frames and its end (its value or its error).
  struct Streamed {
    std::vector<nlohmann::json> frames;
    // A finished stream sets either done or error. If both are empty, the stream had not ended
    // when it was drained.
    std::optional<nlohmann::json> done;
    std::optional<ApiError> error;
  };
  static Streamed collect(kernel::ChannelSink::Receiver& receiver) {
    Streamed out;
    // Draining empties the channel, so this is called after the io_context has run the stream to
    // its end.
    for (auto& [id, item] : receiver.drain()) {
      if (auto* frame = std::get_if<kernel::StreamFrame>(&item))
        out.frames.push_back(*frame->value);
      if (auto* done = std::get_if<kernel::StreamDone>(&item)) out.done = *done->value;
      if (auto* failed = std::get_if<kernel::StreamError>(&item)) out.error = failed->error;
    }
    return out;
  }

  // This caller has read scope and access to kAccount, so the refusals it meets below are about
  // the kind of caller, not about a missing account.
  static kernel::Caller mcp() { return kernel::Caller::mcp(7, {kernel::Scope::kRead}, {kAccount}); }
};

TEST_F(RemoteOpsTest, FrontEndSearchesGmailAndLoadsHistoryOutsideClientsMayNot) {
  add("s1", "ts");
  add("s2", "ts");
  sync_in({"s1"}, kernel::provider::MessageFormat::kMetadata);
  const auto main = kernel::Caller::ui("main");
  // The search also stores s2, which is why the history load below finds just the newly added s3
  // missing.
  auto found = call("search.remote", main, {{"query", "from:ann"}, {"accountId", 1}});
  ASSERT_THAT(found, ::orvel::testing::IsOk());
  // Both hits belong to one conversation and share a row.
  ASSERT_EQ((*found)["rows"].size(), 1u);
  EXPECT_EQ((*found)["rows"][0]["threadId"], thread_of("s1").value());
  EXPECT_TRUE((*found)["nextPageToken"].is_null());
  EXPECT_EQ((*found)["failed"], 0);

  add("s3", "ts");
  auto loaded = call("thread.loadHistory", main, {{"threadId", thread_of("s1").value()}});
  ASSERT_THAT(loaded, ::orvel::testing::IsOk());
  EXPECT_EQ(*loaded, (nlohmann::json{{"fetched", 1}, {"failed", 0}}));

  const auto refused = ::orvel::testing::ErrorIs(
      ApiError(ErrorCode::kPermissionDenied, "caller may not invoke this operation"));
  EXPECT_THAT(call("search.remote", mcp(), {{"query", "x"}, {"accountId", 1}}), refused);
  EXPECT_THAT(call("thread.loadHistory", mcp(), {{"threadId", 1}}), refused);
  // The system caller is refused here although remote::fetch itself accepts it; the restriction
  // belongs to the operation, not to the search code.
  EXPECT_THAT(call("search.remote", kernel::Caller::system(), {{"query", "x"}, {"accountId", 1}}),
              refused);
  const auto invalid = ::orvel::testing::ErrorIs(
      ApiError(ErrorCode::kValidationFailed, "input does not match the operation schema"));
  // A number sent as text is not converted, and a wrong field name is not ignored: both fail the
  // schema check.
  EXPECT_THAT(call("search.remote", main, {{"query", "x"}, {"accountId", "1"}}), invalid);
  EXPECT_THAT(call("thread.loadHistory", main, {{"thread", 1}}), invalid);
  // A window limited to another account is refused by the dispatcher's account check.
  auto limited = main;
  limited.accounts = std::vector{AccountId(2)};
  EXPECT_THAT(call("search.remote", limited, {{"query", "x"}, {"accountId", 1}}),
              ::orvel::testing::ErrorIs(ApiError(ErrorCode::kNotFound, "account not found")));
  EXPECT_THAT(call("search.remote", main, {{"query", "is:snoozed"}, {"accountId", 1}}),
              ::orvel::testing::ErrorIs(
                  ApiError(ErrorCode::kValidationFailed, "query cannot be searched in Gmail")));
}

TEST_F(RemoteOpsTest, ListingStreamsItsListedFrameThenThePage) {
  add("l1", "tl", {"INBOX", "STARRED"});
  add("l2", "tm");
  exec("UPDATE account SET sync_depth_months = 3 WHERE id = 1");
  auto d = dispatcher();
  auto [sink, receiver] = kernel::ChannelSink::make();
  auto started = d.start_stream(kernel::Caller::ui("main"), "thread.listRemote",
                                {{"list", "pinned"}, {"accountId", 1}}, sink);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  // start_stream only starts the work; the frames and the final page are produced while the
  // io_context runs.
  io_.run();
  auto streamed = collect(receiver);
  // l1 is the one starred message, so one id is listed, and the frame comes through before the
  // final value.
  EXPECT_EQ(streamed.frames, (std::vector<nlohmann::json>{{{"type", "listed"}, {"ids", 1}}}));
  ASSERT_TRUE(streamed.done.has_value());
  ASSERT_EQ((*streamed.done)["rows"].size(), 1u);
  EXPECT_EQ((*streamed.done)["rows"][0]["threadId"], thread_of("l1").value());

  // Refusals end the stream without a frame.
  auto [sink2, receiver2] = kernel::ChannelSink::make();
  // Starting succeeds although the search has no text: the input fits the schema, and the refusal
  // arrives later as the stream's error.
  ASSERT_TRUE(d.start_stream(kernel::Caller::ui("main"), "thread.listRemote",
                             {{"list", "search"}, {"accountId", 1}}, sink2)
                  .has_value());
  // The first run() ended because it ran out of work, which leaves the io_context stopped. Without
  // restart() the next run() would return at once and the second stream would not move.
  io_.restart();
  io_.run();
  auto refused = collect(receiver2);
  EXPECT_TRUE(refused.frames.empty());
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(*refused.error, ApiError(ErrorCode::kValidationFailed, "empty query"));
  auto [sink3, receiver3] = kernel::ChannelSink::make();
  // A caller who may not use the operation is refused when starting, so no stream exists to carry
  // an error.
  EXPECT_FALSE(
      d.start_stream(mcp(), "thread.listRemote", {{"list", "all"}, {"accountId", 1}}, sink3)
          .has_value());
}

// The stream is read like every call: its input first, then the query service.
TEST_F(RemoteOpsTest, AListingChecksItsInputBeforeItsService) {
  kernel::Registry registry;
  ops::register_operations(registry);
  auto without_service =
      kernel::Ctx::builder()
          .clock(clock_)
          .provide<kernel::ProviderHub>(std::static_pointer_cast<kernel::ProviderHub>(hub_))
          .provide<kernel::MailIngestApi>(ingest_)
          .build();
  kernel::Dispatcher d(std::move(registry), std::move(without_service), io_.get_executor());
  // The first two inputs are wrong while the query service is missing as well, so their expected
  // error shows which check comes first. The third input is valid and gets as far as the missing
  // service.
  const struct {
    nlohmann::json input;
    ApiError want;
  } cases[] = {
      {{{"list", "all"}},
       ApiError(ErrorCode::kValidationFailed, "input does not match the operation schema")},
      {{{"list", "all"}, {"accountId", "1"}},
       ApiError(ErrorCode::kValidationFailed, "input does not match the operation schema")},
      {{{"list", "all"}, {"accountId", 1}}, ApiError(ErrorCode::kInternal, "service not wired")},
  };
  for (const auto& c : cases) {
    auto [sink, receiver] = kernel::ChannelSink::make();
    auto started = d.start_stream(kernel::Caller::ui("main"), "thread.listRemote", c.input, sink);
    std::optional<ApiError> error;
    // An error may come from start_stream or as the end of the stream. The test accepts both ways
    // and checks just which error it is.
    if (started) {
      io_.restart();
      io_.run();
      auto streamed = collect(receiver);
      EXPECT_TRUE(streamed.frames.empty()) << c.input.dump();
      error = streamed.error;
    } else {
      error = started.error();
    }
    EXPECT_EQ(error, std::optional<ApiError>(c.want)) << c.input.dump();
  }
  EXPECT_EQ(google_.requests().size(), 0u);
}

TEST_F(RemoteOpsTest, StoppedBeforeGmailAnswersTheListingEndsCancelledWithoutAFrame) {
  add("c1", "tc");
  exec("UPDATE account SET sync_depth_months = 3 WHERE id = 1");
  // The list answer is held back for 700 ms, which leaves time to cancel while the listing waits
  // for it.
  google_.fail(std::string(kMessages), {.status = 200, .hang = std::chrono::milliseconds(700)});
  auto d = dispatcher();
  auto [sink, receiver] = kernel::ChannelSink::make();
  const auto main = kernel::Caller::ui("main");
  auto started =
      d.start_stream(main, "thread.listRemote", {{"list", "all"}, {"accountId", 1}}, sink);
  ASSERT_TRUE(started.has_value());
  // Runs until the listing waits for Gmail, then stops it.
  for (int i = 0; i < 50 && google_.count(std::string(kMessages)) == 0; ++i) {
    // At most 50 rounds of 10 ms, about 500 ms, so the loop gives up before the 700 ms delay is
    // over. It stops as soon as the server has seen the request, so the cancel comes during the
    // wait.
    io_.run_for(std::chrono::milliseconds(10));
  }
  // The stream is cancelled by the same caller that started it, using the id returned by
  // start_stream.
  ASSERT_TRUE(d.cancel_stream(main, *started).has_value());
  // Clears a possible stopped state, so that run() can carry the cancellation through to the end
  // of the stream.
  io_.restart();
  io_.run();
  auto streamed = collect(receiver);
  EXPECT_TRUE(streamed.frames.empty());
  ASSERT_TRUE(streamed.error.has_value());
  EXPECT_EQ(*streamed.error, ApiError(ErrorCode::kCancelled, "cancelled"));
  EXPECT_FALSE(message("c1").has_value()) << "nothing listed, nothing stored";
}

}  // namespace
}  // namespace orvel::query::testing
