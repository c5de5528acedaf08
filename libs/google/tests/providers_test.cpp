#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <limits>
#include <thread>

#include "fixture.h"
#include "orvel/google/calendar.h"
#include "orvel/google/people.h"
#include "orvel/net/quota.h"
#include "orvel/testing/expected.h"
#include "orvel/testing/http_server.h"
#include "orvel/testing/log_capture.h"

namespace orvel::google {
namespace {

using orvel::testing::ErrorIs;
using orvel::testing::IsOk;
using test::run;

class RecordingMeter final : public UnitMeter {
 public:
  void record_units(ApiMethod method, MessageFormat, std::size_t, std::uint64_t units) override {
    this->units.emplace_back(method, units);
  }
  void record_freeze(std::uint64_t ms, std::chrono::system_clock::time_point) override {
    freezes.push_back(ms);
  }
  std::vector<std::pair<ApiMethod, std::uint64_t>> units;
  std::vector<std::uint64_t> freezes;
};

TEST(ProviderSet, TwoClientsTwoGates) {
  test::FakeAccount account;
  auto calendar_gate = std::make_shared<test::RecordingGate>();
  auto set = GoogleProviders::build({.endpoints = account.client->endpoints,
                                     .transport = account.client->transport,
                                     .tokens = account.tokens,
                                     .mail_gate = account.gate,
                                     .calendar_gate = calendar_gate,
                                     .writable = false});
  EXPECT_EQ(set.mail->capabilities()[0], 0);
  EXPECT_EQ(set.mail->client().max_attempts, 4u);
  EXPECT_EQ(set.mail->client().send_timeout_ms, 120'000u);
  ASSERT_THAT(run(set.mail->labels()), IsOk());
  ASSERT_THAT(run(set.calendar->calendars()), IsOk());
  ASSERT_THAT(run(set.contacts->list(std::nullopt, false)), IsOk());
  ASSERT_EQ(account.gate->asks.size(), 1u);
  ASSERT_EQ(calendar_gate->asks.size(), 2u);
  EXPECT_EQ(calendar_gate->asks[0].priority, Priority::kDelta);
  EXPECT_EQ(calendar_gate->asks[1].priority, Priority::kBackground);
}

using Acquired = std::expected<Permit, AcquireError>;

// A part above the background share of the burst (176 of 250 at 70 %), then a fine one.
asio::awaitable<std::pair<Acquired, Acquired>> acquire_two(std::shared_ptr<QuotaGate> gate) {
  std::vector<std::uint32_t> big(1, 176);
  std::vector<std::uint32_t> small(2, 20);
  auto too_big = co_await gate->acquire(Priority::kBackground, ApiMethod::kMessagesSend,
                                        MessageFormat::kMinimal, std::move(big));
  auto fine = co_await gate->acquire(Priority::kInteractive, ApiMethod::kMessagesGet,
                                     MessageFormat::kMetadata, std::move(small));
  co_return std::make_pair(std::move(too_big), std::move(fine));
}

TEST(ProviderSet, SchedulerAndMeteredGates) {
  asio::io_context io;
  auto scheduler = net::QuotaScheduler::spawn(io.get_executor(), {.burst = 250});
  auto meter = std::make_shared<RecordingMeter>();
  auto gate = std::make_shared<MeteredGate>(std::make_shared<SchedulerGate>(scheduler), meter);
  orvel::testing::LogCapture logs;
  std::optional<std::pair<Acquired, Acquired>> results;
  asio::co_spawn(io, acquire_two(gate),
                 [&](const std::exception_ptr&, std::pair<Acquired, Acquired> r) {
                   results = std::move(r);
                   io.stop();  // the scheduler's task runs on
                 });
  io.run();
  ASSERT_TRUE(results);
  auto& [too_big, fine] = *results;
  EXPECT_EQ(too_big, std::unexpected(AcquireError::kInvalidCost));
  EXPECT_TRUE(fine.has_value());
  EXPECT_EQ(logs.line("quota reservation refused"),
            "warning orvel_google::net quota reservation refused; request not sent "
            "endpoint=messages.send");
  EXPECT_THAT(meter->units, ::testing::ElementsAre(
                                std::pair<ApiMethod, std::uint64_t>{ApiMethod::kMessagesGet, 40}));
  gate->freeze(1500);
  EXPECT_THAT(meter->freezes, ::testing::ElementsAre(1500u));
}

// Asks `gate` once on `io`; the answer lands in `out` when it comes.
void ask_once(asio::io_context& io, std::shared_ptr<QuotaGate> gate, Priority priority,
              ApiMethod method, MessageFormat format, std::vector<std::uint32_t> costs,
              std::optional<Acquired>& out) {
  asio::co_spawn(
      io,
      [](std::shared_ptr<QuotaGate> g, Priority p, ApiMethod m, MessageFormat f,
         std::vector<std::uint32_t> c) -> asio::awaitable<Acquired> {
        co_return co_await g->acquire(p, m, f, std::move(c));
      }(std::move(gate), priority, method, format, std::move(costs)),
      [&out](const std::exception_ptr&, Acquired a) { out = std::move(a); });
}

// The gate prices each priority against its own limit: the burst, or for background work its
// integer share of the burst, never below one unit.
TEST(ProviderSet, SchedulerGateRefusesCostsOutsideThePriorityLimit) {
  const struct {
    std::uint32_t burst, background_percent;
    Priority priority;
    std::vector<std::uint32_t> costs;
    bool granted;
  } cases[] = {
      {250, 70, Priority::kBootstrapCritical, {250}, true},
      {250, 70, Priority::kDelta, {251}, false},
      {250, 70, Priority::kBackground, {175}, true},
      {250, 70, Priority::kBackground, {20, 176}, false},
      {3, 70, Priority::kBackground, {2}, true},  // 2.1 rounds down
      {3, 70, Priority::kBackground, {3}, false},
      {1, 10, Priority::kBackground, {1}, true},  // held at one unit
      {250, 70, Priority::kInteractive, {}, false},
      {250, 70, Priority::kInteractive, {5, 0}, false},
      // A share above the whole burst lies past what 32 bits hold: every cost fits under it.
      {4'294'967'295, 200, Priority::kBackground, {4'294'967'295}, true},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::chrono::nanoseconds now{1'000'000'000};
    auto scheduler = net::QuotaScheduler::spawn(
        io.get_executor(), {.burst = c.burst, .background_percent = c.background_percent},
        [&now] { return now; });
    auto gate = std::make_shared<SchedulerGate>(scheduler);
    orvel::testing::LogCapture logs;
    std::optional<Acquired> acquired;
    ask_once(io, gate, c.priority, ApiMethod::kThreadsGet, MessageFormat::kRaw, c.costs, acquired);
    for (int i = 0; i < 20; ++i) io.poll();
    ASSERT_TRUE(acquired) << c.burst << " " << c.costs.size();
    if (c.granted) {
      EXPECT_TRUE(acquired->has_value()) << c.burst << " " << c.costs.size();
      EXPECT_EQ(logs.line("quota reservation refused"), "");
    } else {
      EXPECT_EQ(*acquired, std::unexpected(AcquireError::kInvalidCost)) << c.burst;
      EXPECT_EQ(logs.line("quota reservation refused"),
                "warning orvel_google::net quota reservation refused; request not sent "
                "endpoint=threads.get");
    }
  }
}

// A request still waiting when the scheduler's task ends is refused as closed, with the
// warning.
TEST(ProviderSet, SchedulerGateRefusesAWaitingRequestWhenTheSchedulerStops) {
  asio::io_context callers;
  auto scheduler_io = std::make_unique<asio::io_context>();
  auto scheduler = net::QuotaScheduler::spawn(scheduler_io->get_executor(), {.burst = 250});
  auto gate = std::make_shared<SchedulerGate>(scheduler);
  gate->freeze(std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 20; ++i) scheduler_io->poll();
  orvel::testing::LogCapture logs;
  std::optional<Acquired> acquired;
  ask_once(callers, gate, Priority::kInteractive, ApiMethod::kMessagesGet, MessageFormat::kMetadata,
           {20}, acquired);
  for (int i = 0; i < 20; ++i) callers.poll();
  for (int i = 0; i < 20; ++i) scheduler_io->poll();
  ASSERT_FALSE(acquired);
  scheduler_io.reset();
  for (int i = 0; i < 20; ++i) callers.poll();
  ASSERT_TRUE(acquired);
  EXPECT_EQ(*acquired, std::unexpected(AcquireError::kClosed));
  EXPECT_EQ(logs.line("quota reservation refused"),
            "warning orvel_google::net quota reservation refused; request not sent "
            "endpoint=messages.get");
  // Once stopped, the scheduler refuses every later request as closed, before looking at its
  // costs, with the same warning: none is queued where no task will ever serve it.
  const struct {
    ApiMethod method;
    std::vector<std::uint32_t> costs;
    std::string_view endpoint;
  } later[] = {
      {ApiMethod::kLabelsList, {1}, "endpoint=labels.list"},
      {ApiMethod::kHistoryList, {0}, "endpoint=history.list"},
      {ApiMethod::kDraftsList, {}, "endpoint=drafts.list"},
  };
  for (const auto& c : later) {
    orvel::testing::LogCapture later_logs;
    std::optional<Acquired> refused;
    callers.restart();  // it stopped when it ran out of work
    ask_once(callers, gate, Priority::kInteractive, c.method, MessageFormat::kMetadata, c.costs,
             refused);
    for (int i = 0; i < 20; ++i) callers.poll();
    ASSERT_TRUE(refused) << c.endpoint;
    EXPECT_EQ(*refused, std::unexpected(AcquireError::kClosed)) << c.endpoint;
    EXPECT_EQ(later_logs.line("quota reservation refused"),
              "warning orvel_google::net quota reservation refused; request not sent " +
                  std::string(c.endpoint));
  }
}

// A rate limit far beyond what nanoseconds hold still freezes the gate, and a short one
// lifts when its time is up; the scheduler runs on a clock the test moves.
TEST(ProviderSet, SchedulerGateFreezesForAnyAskedWait) {
  constexpr std::uint64_t kDay = 86'400'000;
  const struct {
    std::uint64_t ms;
    bool granted_a_day_later;
  } cases[] = {
      {1500, true},
      {10'000'000'000'000, false},  // some 317 years
      {std::numeric_limits<std::uint64_t>::max(), false},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    std::chrono::nanoseconds now{1'000'000'000};
    auto scheduler =
        net::QuotaScheduler::spawn(io.get_executor(), {.burst = 250}, [&now] { return now; });
    auto gate = std::make_shared<SchedulerGate>(scheduler);
    gate->freeze(c.ms);
    std::optional<Acquired> acquired;
    asio::co_spawn(
        io,
        [](std::shared_ptr<SchedulerGate> g) -> asio::awaitable<Acquired> {
          std::vector<std::uint32_t> costs(1, 20);
          co_return co_await g->acquire(Priority::kInteractive, ApiMethod::kMessagesGet,
                                        MessageFormat::kMetadata, std::move(costs));
        }(gate),
        [&](const std::exception_ptr&, Acquired a) { acquired = std::move(a); });
    for (int i = 0; i < 20; ++i) io.poll();
    EXPECT_FALSE(acquired) << c.ms;
    now += std::chrono::milliseconds(kDay);
    scheduler.wake();
    for (int i = 0; i < 20; ++i) io.poll();
    EXPECT_EQ(acquired && acquired->has_value(), c.granted_a_day_later) << c.ms;
  }
}

TEST(ProviderSet, TransportKeepsOnlyVisibleHeaderValues) {
  test::FakeAccount account;
  account.google.fail("GET /gmail/v1/users/me/labels", {.status = 200,
                                                        .body = R"({"labels":[]})",
                                                        .headers = {{"X-Bad", "caf\xc3\xa9"},
                                                                    {"X-Good", "a\tb"},
                                                                    {"X-Del", "a\x7f"},
                                                                    {"X-Unit", "a\x1f"},
                                                                    {"X-Edges", " ~"},
                                                                    {"X-Twice", "1"},
                                                                    {"x-twice", "2"}}});
  Call call = Call::get(account.url("labels"), ApiMethod::kLabelsList, Priority::kDelta);
  auto answer = run(account.client->execute(call));
  ASSERT_THAT(answer, IsOk());
  bool bad = false;
  bool good = false;
  bool edges = false;
  for (const auto& [name, value] : answer->headers) {
    bad = bad || name == "x-bad" || name == "x-del" || name == "x-unit";
    good = good || (name == "x-good" && value == "a\tb");
    edges = edges || (name == "x-edges" && value.ends_with("~"));
  }
  EXPECT_FALSE(bad);
  EXPECT_TRUE(good);
  EXPECT_TRUE(edges);
  // A header given twice keeps both values, in the order they came, under the lower-case name.
  std::vector<std::string> twice;
  for (const auto& [name, value] : answer->headers) {
    if (name == "x-twice") twice.push_back(value);
  }
  EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));
  auto https_only = *GoogleTransport::for_endpoints(account.client->endpoints, true);
  account.client->transport = https_only;
  EXPECT_THAT(run(account.client->execute(call)), ErrorIs(PError::offline()));
}

TEST(ProviderSet, TransportAcceptsOnlyItsOwnHostsInAnyCase) {
  test::FakeAccount account;
  const std::string base = account.google.base_url();
  const std::string port = base.substr(base.rfind(':'));
  account.client->endpoints = Endpoints::at("http://localhost" + port);
  account.client->transport = *GoogleTransport::for_endpoints(account.client->endpoints, false);
  const std::string path = "/gmail/v1/users/me/labels";
  struct Case {
    std::string url;
    bool sent;
  };
  const Case cases[] = {
      {"http://localhost" + port + path, true},      {"http://LocalHost" + port + path, true},
      {"http://sub.localhost" + port + path, false}, {"http://localhost.evil" + port + path, false},
      {"http://127.0.0.1" + port + path, false},     {"not a url", false},
      {"http://localhost." + port + path, false},    {"http://a@localhost" + port + path, true},
  };
  for (const auto& c : cases) {
    orvel::testing::LogCapture logs;
    const auto before = account.google.count("GET " + path);
    Call call = Call::get(c.url, ApiMethod::kLabelsList, Priority::kDelta);
    (void)run(account.client->execute(call));
    const bool refused_log = logs.find("google transport refused a non-Google host").has_value();
    EXPECT_EQ(account.google.count("GET " + path) > before, c.sent) << c.url;
    EXPECT_EQ(refused_log, !c.sent) << c.url;
  }
}

// The host that was checked is the host the request goes to: a URL that the standard parser
// and the HTTP client would read with different hosts (a backslash before an "@") must not
// carry the account's token to the other one.
TEST(ProviderSet, TransportSendsOnlyToTheHostItChecked) {
  test::FakeAccount account;
  const std::string base = account.google.base_url();
  const std::string port = base.substr(base.rfind(':'));
  account.client->endpoints = Endpoints::at("http://localhost" + port);
  account.client->transport = *GoogleTransport::for_endpoints(account.client->endpoints, false);
  const std::string path = "/gmail/v1/users/me/labels";
  Call call = Call::get("http://localhost" + port + "\\@127.0.0.1" + port + path,
                        ApiMethod::kLabelsList, Priority::kDelta);
  (void)run(account.client->execute(call));
  EXPECT_EQ(account.google.count("GET " + path), 0);
}

// A URL that passes the host check but that the HTTP client will not send (a scheme it does
// not speak) never leaves: the caller sees the transport offline, not a connection error to
// retry.
TEST(ProviderSet, TransportTakesARequestItCannotBuildForOffline) {
  test::FakeAccount account;
  const std::string base = account.google.base_url();
  const std::string path = "/gmail/v1/users/me/labels";
  const std::string url = "ftp" + base.substr(base.find(':')) + path;
  Call call = Call::get(url, ApiMethod::kLabelsList, Priority::kDelta);
  EXPECT_THAT(run(account.client->execute(call)), ErrorIs(PError::offline())) << url;
  EXPECT_EQ(account.google.count("GET " + path), 0);
}

// POST, PUT and PATCH always carry a body, an empty one with length 0; GET and DELETE
// carry none unless they have one.
TEST(ProviderSet, TransportSendsAnEmptyBodyOnlyWhereTheVerbTakesOne) {
  test::FakeAccount account;
  const auto empty = std::make_shared<const std::string>();
  struct Case {
    HttpVerb verb;
    std::shared_ptr<const std::string> body;
    std::optional<std::string> length;
  };
  const Case cases[] = {
      {HttpVerb::kPost, nullptr, "0"},          {HttpVerb::kPost, empty, "0"},
      {HttpVerb::kPut, nullptr, "0"},           {HttpVerb::kPatch, empty, "0"},
      {HttpVerb::kGet, nullptr, std::nullopt},  {HttpVerb::kGet, empty, std::nullopt},
      {HttpVerb::kDelete, empty, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto before = account.google.requests().size();
    HttpRequest request{
        .url = account.url("labels"), .body = c.body, .timeout_ms = 5000, .verb = c.verb};
    ASSERT_THAT(run(account.client->transport->send(std::move(request))), IsOk());
    const auto requests = account.google.requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& headers = requests.back().headers;
    const auto found = headers.find("content-length");
    const std::optional<std::string> length =
        found == headers.end() ? std::nullopt : std::optional<std::string>(found->second);
    EXPECT_EQ(length, c.length) << static_cast<int>(c.verb) << (c.body ? " empty" : " none");
    EXPECT_TRUE(requests.back().body.empty());
  }
}

// A time-out past what signed milliseconds hold is a very long one, not one already over.
TEST(ProviderSet, TransportWaitsOutAFarTimeOut) {
  test::FakeAccount account;
  const std::uint64_t timeouts[] = {
      std::numeric_limits<std::int64_t>::max(),
      std::uint64_t{1} << 63,
      std::numeric_limits<std::uint64_t>::max(),
  };
  for (const std::uint64_t timeout_ms : timeouts) {
    HttpRequest request{.url = account.url("labels"), .timeout_ms = timeout_ms};
    auto answer = run(account.client->transport->send(std::move(request)));
    ASSERT_THAT(answer, IsOk()) << timeout_ms;
    EXPECT_EQ(answer->status, 200) << timeout_ms;
  }
}

// How a send that got no whole answer is classified: no connection is offline, a request
// past its time-out is a time-out, and a connection lost in the body is a connection error.
TEST(ProviderSet, TransportClassifiesFailedSends) {
  orvel::testing::LoopbackHttpServer server;
  server.routes().Get("/hang", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("{}", "application/json");
  });
  server.routes().Get("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/json",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write("{\"a\":", 5);
                               return false;  // the connection ends 95 bytes short
                             });
  });
  server.start();
  const std::string base = server.url("");
  auto transport = *GoogleTransport::for_endpoints(Endpoints::at(base), false);
  // A port that was just free: nothing listens on it.
  std::string closed;
  {
    orvel::testing::LoopbackHttpServer gone;
    gone.start();
    closed = gone.url("");
  }
  struct Case {
    std::string url;
    std::uint64_t timeout_ms;
    TransportFailureKind kind;
  };
  const Case cases[] = {
      {base + "/hang", 200, TransportFailureKind::kTimeout},
      {base + "/cut", 5000, TransportFailureKind::kConnection},
  };
  for (const Case& c : cases) {
    auto answer = run(transport->send(HttpRequest{.url = c.url, .timeout_ms = c.timeout_ms}));
    ASSERT_FALSE(answer.has_value()) << c.url;
    EXPECT_EQ(answer.error().kind, c.kind) << c.url;
  }
  auto offline_transport = *GoogleTransport::for_endpoints(Endpoints::at(closed), false);
  auto offline =
      run(offline_transport->send(HttpRequest{.url = closed + "/x", .timeout_ms = 5000}));
  ASSERT_FALSE(offline.has_value());
  EXPECT_EQ(offline.error().kind, TransportFailureKind::kOffline);
  // The port plays no part in the host check: the other port is tried, and is offline.
  orvel::testing::LogCapture logs;
  auto other_port = run(transport->send(HttpRequest{.url = closed + "/x", .timeout_ms = 5000}));
  ASSERT_FALSE(other_port.has_value());
  EXPECT_EQ(other_port.error().kind, TransportFailureKind::kOffline);
  EXPECT_FALSE(logs.find("google transport refused a non-Google host").has_value());
}

}  // namespace
}  // namespace orvel::google
