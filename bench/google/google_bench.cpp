// Metadata messages fetched per second from the fake Google server: with the quota
// lifted (the client and the batch format are the limit), and through the real quota
// scheduler, whose ceiling the achieved unit rate must not pass.
#include <benchmark/benchmark.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>

#include "orvel/google/calendar.h"
#include "orvel/google/gmail.h"
#include "orvel/google/providers.h"
#include "orvel/google/wire.h"
#include "orvel/testing/fake_google.h"

namespace {

using namespace orvel::google;
using orvel::testing::FakeMailbox;

// Hands out the same token at once and ignores the flag it is passed, so fetching or renewing a
// token adds nothing to the measured time.
class FixedTokens final : public TokenSource {
 public:
  asio::awaitable<std::expected<std::string, TokenError>> token(bool) override {
    co_return "bench";
  }
};

// Grants a default permit on the first resume, whatever the priority, method, format or message
// list. Nothing waits here, which leaves the client and the server as the only limits.
class OpenGate final : public QuotaGate {
 public:
  asio::awaitable<std::expected<Permit, AcquireError>> acquire(
      Priority, ApiMethod, MessageFormat, std::vector<std::uint32_t>) override {
    co_return Permit{};
  }
  // A requested freeze is dropped, so later acquires still pass at once.
  void freeze(std::uint64_t) override {}
};

// The quota benchmark's figures rest on this count: 200 messages at 20 units each make the 4000
// units per run. Change it and that arithmetic changes too.
constexpr int kMessages = 200;

// Fills the mailbox with m0 to m199, each in a thread of its own, and returns the ids in that
// order for fetch_all to request.
std::vector<std::string> seed(orvel::testing::FakeGoogle& google) {
  std::vector<std::string> ids;
  google.mailbox([&](FakeMailbox& m) {
    for (int k = 0; k < kMessages; ++k) {
      const std::string id = "m" + std::to_string(k);
      m.add_message({.id = id,
                     .thread_id = "t" + std::to_string(k),
                     .label_ids = {"INBOX", "UNREAD"},
                     .raw = FakeMailbox::make_raw({{"From", "Sender <s@example.com>"},
                                                   {"To", "me@example.com"},
                                                   {"Subject", "Message " + id},
                                                   {"Message-ID", "<" + id + "@example.com>"},
                                                   {"Date", "Mon, 1 Jan 2024 10:00:00 +0000"}})});
      ids.push_back(id);
    }
  });
  return ids;
}

// Builds a new client around the given gate. The gate is the only part that differs between the
// two fetch benchmarks.
std::shared_ptr<GmailProvider> gmail_of(orvel::testing::FakeGoogle& google,
                                        std::shared_ptr<QuotaGate> gate) {
  auto client = std::make_shared<GoogleClient>();
  // The endpoints must be set before the transport, which is built from them on the next line.
  client->endpoints = Endpoints::at(google.base_url());
  client->transport = *GoogleTransport::for_endpoints(client->endpoints, false);
  client->tokens = std::make_shared<FixedTokens>();
  client->gate = std::move(gate);
  return std::make_shared<GmailProvider>(client, true);
}

// Blocks until one get_many over all the ids completes, by running the context on the calling
// thread. The handler writes to a local by reference, which holds because run() returns only after
// the handler has stopped the context.
std::size_t fetch_all(asio::io_context& io, GmailProvider& gmail,
                      const std::vector<std::string>& ids) {
  std::size_t fetched = 0;
  // The scheduler's task never ends, so the run stops when the fetch is done.
  asio::co_spawn(io, gmail.get_many(ids, MessageFormat::kMetadata, Priority::kDelta),
                 [&](const std::exception_ptr&, auto items) {
                   // A failed fetch counts as zero messages, so it shows up as a lower rate and
                   // does not end the benchmark.
                   fetched = items ? items->size() : 0;
                   io.stop();
                 });
  // The stop() that ended the previous call leaves the context stopped, and run() would then
  // return at once with nothing fetched. The coroutine spawned above is only queued until run().
  io.restart();
  io.run();
  return fetched;
}

void BM_MetadataFetchQuotaLifted(benchmark::State& state) {
  orvel::testing::FakeGoogle google;
  const auto ids = seed(google);
  auto gmail = gmail_of(google, std::make_shared<OpenGate>());
  asio::io_context io;
  std::size_t fetched = 0;
  for (auto _ : state) fetched += fetch_all(io, *gmail, ids);
  state.SetItemsProcessed(static_cast<std::int64_t>(fetched));
  // A rate counter is divided by the elapsed time, which is wall time under UseRealTime, so
  // waiting on the network counts as well as CPU work.
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(fetched), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MetadataFetchQuotaLifted)->Unit(benchmark::kMillisecond)->UseRealTime();

// The scheduler paces one unit per 100 µs (10000 units/s) after a burst of 250 units;
// 200 metadata gets cost 4000 units, so the run cannot take less than 375 ms.
void BM_MetadataFetchQuotaOn(benchmark::State& state) {
  orvel::testing::FakeGoogle google;
  const auto ids = seed(google);
  asio::io_context io;
  constexpr auto kUnit = std::chrono::microseconds(100);
  double units = 0;
  double seconds = 0;
  for (auto _ : state) {
    // A new scheduler in each iteration starts with its burst unspent, which is why the paced
    // ratio subtracts 250 units per iteration.
    auto scheduler = orvel::net::QuotaScheduler::spawn(
        io.get_executor(),
        {.unit_interval = kUnit, .max_in_flight = 8, .burst = 250, .background_percent = 70});
    auto gmail = gmail_of(google, std::make_shared<SchedulerGate>(scheduler));
    // The clock starts after the scheduler and client are built, so seconds covers the fetch
    // alone, while the benchmark's own time includes that setup.
    const auto start = std::chrono::steady_clock::now();
    const std::size_t fetched = fetch_all(io, *gmail, ids);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    units += static_cast<double>(fetched) * 20;
  }
  const double ceiling = 1e6 / static_cast<double>(kUnit.count());
  // This figure includes the burst, so it can exceed the ceiling while the quota holds: 4000 units
  // in 375 ms is about 10667 per second against 10000. The paced ratio corrects for it: three
  // iterations give 12000 - 750 = 11250 units, and over 1.125 s that is exactly 1.
  state.counters["units_per_s"] = units / seconds;
  state.counters["ceiling_units_per_s"] = ceiling;
  // Units above the burst divided by time: at most the ceiling when the quota holds.
  state.counters["paced_ratio"] =
      (units - 250.0 * static_cast<double>(state.iterations())) / seconds / ceiling;
}
BENCHMARK(BM_MetadataFetchQuotaOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Answer bodies read into records, as sync reads them in bulk: a metadata message with
// its headers, a history page, and an events page.
std::string metadata_message(int k) {
  std::string headers;
  for (const char* name : {"From", "To", "Subject", "Message-ID", "Date", "Received"}) {
    // The comma goes before every header but the first, since JSON allows no trailing comma.
    if (!headers.empty()) headers += ',';
    headers += R"({"name":")" + std::string(name) + R"(","value":"value of the header )" +
               std::to_string(k) + R"("})";
  }
  return R"({"id":"m)" + std::to_string(k) + R"(","threadId":"t1","labelIds":["INBOX","UNREAD"],)" +
         R"("snippet":"a short preview of the body","historyId":"123456",)" +
         R"("internalDate":"1704103200000","sizeEstimate":4321,"payload":{"mimeType":"text/plain",)" +
         R"("headers":[)" + headers + "]}}";
}

// One page of 100 records with ids 1000 to 1099, each adding one message, m0 to m99.
std::string history_page() {
  std::string items;
  for (int k = 0; k < 100; ++k) {
    if (!items.empty()) items += ',';
    items += R"({"id":")" + std::to_string(1000 + k) + R"(","messagesAdded":[{"message":{"id":"m)" +
             std::to_string(k) + R"(","threadId":"t","labelIds":["INBOX"]}}]})";
  }
  return R"({"history":[)" + items + R"(],"historyId":"2000"})";
}

// One page of 50 events. The raw string keeps the backslashes in the etag, so the parser also has
// escaped quotes to decode.
std::string events_page() {
  std::string items;
  for (int k = 0; k < 50; ++k) {
    if (!items.empty()) items += ',';
    items +=
        R"({"id":"e)" + std::to_string(k) +
        R"(","status":"confirmed","summary":"Meeting","start":{"dateTime":"2024-01-01T10:00:00Z"},)" +
        R"("end":{"dateTime":"2024-01-01T11:00:00Z"},"attendees":[{"email":"a@b.c",)" +
        R"("responseStatus":"accepted"},{"email":"d@e.f","self":true}],"etag":"\"x\"",)" +
        R"("reminders":{"useDefault":true}})";
  }
  return R"({"items":[)" + items + R"(],"nextSyncToken":"s"})";
}

void BM_ParseMessages(benchmark::State& state) {
  std::vector<std::string> bodies;
  bodies.reserve(kMessages);
  // The bodies are built before the timed loop, so only parsing is measured.
  for (int k = 0; k < kMessages; ++k) bodies.push_back(metadata_message(k));
  std::size_t read = 0;
  for (auto _ : state) {
    // Adds one for each body that parses, so a failure lowers the item rate. An item here is one
    // message.
    for (const auto& body : bodies) read += client::parse_json<wire::Message>(body).has_value();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_ParseMessages)->Unit(benchmark::kMicrosecond);

void BM_ParseHistoryPage(benchmark::State& state) {
  const std::string body = history_page();
  std::size_t read = 0;
  for (auto _ : state) read += client::parse_json<wire::HistoryList>(body).has_value();
  // An item here is a whole page, so multiply the rate by 100 to get history records per second.
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_ParseHistoryPage)->Unit(benchmark::kMicrosecond);

void BM_ParseEventsPage(benchmark::State& state) {
  const std::string body = events_page();
  std::size_t read = 0;
  for (auto _ : state) read += client::parse_json<calendar::EventsPage>(body).has_value();
  // Items are pages again, each holding 50 events.
  state.SetItemsProcessed(static_cast<std::int64_t>(read));
}
BENCHMARK(BM_ParseEventsPage)->Unit(benchmark::kMicrosecond);

}  // namespace
