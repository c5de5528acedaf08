// What goes wrong on the wire, the same for every provider client: each client against its
// own fake server with a refused status, a stream cut short or broken, bytes that are not
// UTF-8, an event too large to hold, the deadline passing and the caller cancelling.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "orvel/llm/anthropic.h"
#include "orvel/llm/openai.h"

namespace orvel::llm {
namespace {

using nlohmann::json;
using orvel::testing::FakeAnswer;
using orvel::testing::FakeLlmServer;
using test::RecordingSink;

using Stream = std::function<asio::awaitable<ProviderReply>(
    const LlmRequest&, std::shared_ptr<FrameSink>, kernel::CancelToken)>;

struct Provider {
  std::string name;
  FakeLlmServer::Kind kind;
  std::string key_name;
  std::string model;
  // The client for an endpoint, bound to a model.
  std::function<Stream(std::shared_ptr<HttpTransport>, std::shared_ptr<const Catalog>,
                       std::shared_ptr<NonceSource>, ProviderEndpoint, std::string)>
      make;
  // A rate-limit error inside the stream, in the provider's own form, with this message.
  std::function<json(const std::string&)> rate_limit_event;
};

void PrintTo(const Provider& p, std::ostream* out) { *out << p.name; }

template <typename Client>
Stream bind(std::shared_ptr<Client> client, std::string model) {
  return [client, model](const LlmRequest& request, std::shared_ptr<FrameSink> sink,
                         kernel::CancelToken cancel) {
    return client->stream(request, model, std::move(sink), std::move(cancel));
  };
}

std::vector<Provider> providers() {
  return {
      {"Anthropic", FakeLlmServer::Kind::kAnthropic, "llm:anthropic", "claude-haiku-5-5",
       [](auto transport, auto catalog, auto nonces, ProviderEndpoint at, std::string model) {
         return bind(AnthropicClient::direct(transport, catalog, nonces, std::move(at)), model);
       },
       [](const std::string& message) {
         return json{{"type", "error"},
                     {"error", {{"type", "rate_limit_error"}, {"message", message}}}};
       }},
      {"OpenAi", FakeLlmServer::Kind::kOpenAi, "llm:openai", "gpt-5-mini",
       [](auto transport, auto catalog, auto nonces, ProviderEndpoint at, std::string model) {
         return bind(OpenAiClient::make(transport, catalog, nonces, std::move(at)), model);
       },
       [](const std::string& message) {
         return json{{"type", "error"}, {"code", "rate_limit_exceeded"}, {"message", message}};
       }},
      {"OpenRouter", FakeLlmServer::Kind::kOpenRouter, "llm:openrouter",
       "anthropic/claude-haiku-5.5",
       [](auto transport, auto catalog, auto nonces, ProviderEndpoint at, std::string model) {
         return bind(OpenRouterClient::make(transport, catalog, nonces, std::move(at)), model);
       },
       [](const std::string& message) {
         return json{{"error", {{"code", 429}, {"message", message}}}};
       }},
  };
}

class ClientStreams : public test::LlmFixture, public ::testing::WithParamInterface<Provider> {
 protected:
  ClientStreams() : fake_(GetParam().kind, tls_) {
    stream_ = GetParam().make(transport_, std::make_shared<const Catalog>(Catalog::compiled_in()),
                              std::make_shared<RandomNonce>(), endpoint(fake_, GetParam().key_name),
                              GetParam().model);
  }

  ProviderReply call(const LlmRequest& request, std::shared_ptr<FrameSink> sink = nullptr,
                     kernel::CancelToken cancel = kernel::CancelToken()) {
    return run(stream_(request, std::move(sink), std::move(cancel)));
  }

  static LlmRequest text_request() {
    LlmRequest r;
    r.system = "Write.";
    r.instruction = "Reply to the mail.";
    r.untrusted = {{"m7", "Can we meet?", UntrustedKind::kEmail}};
    r.max_output = 1000;
    r.task = Task::kDraftReply;
    r.timeout = std::chrono::seconds(20);
    return r;
  }

  FakeLlmServer fake_;
  Stream stream_;
};

TEST_P(ClientStreams, FailuresOfTheCall) {
  struct Case {
    std::string name;
    FakeAnswer answer;
    LlmError want;
    bool accepted;
  };
  const Case cases[] = {
      {"rate limited with retry-after",
       {.status = 429, .error_body = R"({"error":{"message":"slow down"}})", .retry_after = "20"},
       LlmError::rate_limited(20'000),
       false},
      {"ends early",
       {.text = {"part"}, .final_event = false},
       LlmError::unavailable("stream truncated"),
       true},
      {"dropped",
       {.text = {"part"}, .final_event = false, .drop = true},
       LlmError::unavailable("connection reset"),
       true},
      {"invalid utf-8",
       {.raw = "data: {\"x\":\"\xC3\x28\"}\n\n"},
       LlmError::unavailable("invalid utf-8 in stream"),
       true},
      {"event too large",
       {.raw = "data: " + std::string(kMaxEventBytes, 'x') + "\n\n"},
       LlmError::unavailable("stream event too large"),
       true},
  };
  for (const auto& cs : cases) {
    fake_.answer(cs.answer);
    const auto reply = call(text_request());
    ASSERT_FALSE(reply.result.has_value()) << cs.name;
    EXPECT_EQ(reply.result.error(), cs.want) << cs.name;
    EXPECT_EQ(reply.accepted, cs.accepted) << cs.name;
  }
}

// An error body past 64 KiB is not read for its reason: the answer is the status alone, the
// same as with no body, although this one names a quota and a wait.
TEST_P(ClientStreams, AnErrorBodyPastTheCapCountsAsEmpty) {
  const std::string reason = R"({"error":{"type":"insufficient_quota","code":"insufficient_quota",)"
                             R"("message":"try again in 2s"}})";
  struct Case {
    int status;
    bool reason_read_when_small;  // whether the mapper answers the small body otherwise
  };
  for (const auto c : {Case{429, true}, Case{529, false}}) {
    fake_.answer({.status = c.status});
    const auto bare = call(text_request()).result;
    ASSERT_FALSE(bare.has_value()) << c.status;
    fake_.answer({.status = c.status, .error_body = reason});
    const auto small = call(text_request()).result;
    ASSERT_FALSE(small.has_value()) << c.status;
    EXPECT_EQ(small.error() != bare.error(), c.reason_read_when_small) << c.status;
    fake_.answer({.status = c.status, .error_body = reason + std::string(1'000'000, ' ')});
    const auto large = call(text_request());
    ASSERT_FALSE(large.result.has_value()) << c.status;
    EXPECT_EQ(large.result.error(), bare.error()) << c.status;
    EXPECT_FALSE(large.accepted) << c.status;
  }
}

TEST_P(ClientStreams, RateLimitInsideTheStream) {
  const auto event = GetParam().rate_limit_event("Busy, try again in 2s");
  // The response's retry-after wins over the message; without it the message gives the wait.
  fake_.answer({.retry_after = "7", .error_event = event});
  const auto with_header = call(text_request());
  EXPECT_EQ(with_header.result.error(), LlmError::rate_limited(7'000));
  EXPECT_TRUE(with_header.accepted);
  fake_.answer({.error_event = event});
  EXPECT_EQ(call(text_request()).result.error(), LlmError::rate_limited(2'000));
}

TEST_P(ClientStreams, RefusedBeforeAnythingIsSent) {
  const auto catalog = std::make_shared<const Catalog>(Catalog::compiled_in());
  const auto nonces = std::make_shared<RandomNonce>();
  // A model the catalogue lacks never reaches the provider.
  auto unknown = GetParam().make(transport_, catalog, nonces, endpoint(fake_, GetParam().key_name),
                                 "no-such-model");
  EXPECT_EQ(run(unknown(text_request(), nullptr, {})).result.error(), LlmError::not_configured());
  // The base URL names localhost while the key is pinned to 127.0.0.1.
  auto elsewhere =
      GetParam().make(transport_, catalog, nonces,
                      ProviderEndpoint{fake_.base_url("localhost"),
                                       PinTable(std::vector<std::pair<std::string, std::string>>{
                                           {GetParam().key_name, "127.0.0.1"}})},
                      GetParam().model);
  EXPECT_EQ(run(elsewhere(text_request(), nullptr, {})).result.error(),
            LlmError::unavailable("destination refused"));
  EXPECT_EQ(fake_.count(), 0u);
}

// Cancels once the first fragment has reached the caller.
class CancellingSink final : public FrameSink {
 public:
  explicit CancellingSink(kernel::CancelToken token) : token_(std::move(token)) {}
  void text_delta(std::string_view) override { token_.cancel(); }
  void tool_delta(std::string_view) override {}

 private:
  kernel::CancelToken token_;
};

TEST_P(ClientStreams, DeadlineAndCancellationMidStream) {
  fake_.answer({.text = {"a", "b", "c", "d"}, .gap = std::chrono::milliseconds(150)});
  auto request = text_request();
  request.timeout = std::chrono::milliseconds(400);
  const auto late = call(request, std::make_shared<RecordingSink>());
  EXPECT_EQ(late.result.error(), LlmError::unavailable("deadline exceeded"));
  EXPECT_TRUE(late.accepted);  // the status came: the deadline passed while reading the events

  fake_.answer({.text = {"a", "b", "c", "d"}, .gap = std::chrono::milliseconds(150)});
  kernel::CancelToken cancel;
  request.timeout = std::chrono::seconds(20);
  const auto stopped = call(request, std::make_shared<CancellingSink>(cancel), cancel);
  EXPECT_EQ(stopped.result.error(), LlmError::cancelled());
  EXPECT_TRUE(stopped.accepted);
}

// A call whose time is up before it is sent ends there; a cancellation at the same moment wins.
TEST_P(ClientStreams, ATimeUpCallEndsBeforeItsStatus) {
  auto request = text_request();
  request.timeout = std::chrono::milliseconds(0);
  const auto late = call(request);
  EXPECT_EQ(late.result.error(), LlmError::unavailable("deadline exceeded"));
  EXPECT_FALSE(late.accepted);
  kernel::CancelToken cancel;
  cancel.cancel();
  const auto both = call(request, nullptr, cancel);
  EXPECT_EQ(both.result.error(), LlmError::cancelled());
  EXPECT_FALSE(both.accepted);
}

// A far timeout is a deadline at the clock's last moment instead of ticks that overflow into
// the past, where every call would be over before it began.
TEST_P(ClientStreams, AFarTimeoutDoesNotEndTheCallAtOnce) {
  fake_.answer({.text = {"a", "b"}});
  auto request = text_request();
  request.timeout = std::chrono::nanoseconds::max();
  const auto got = call(request, std::make_shared<RecordingSink>());
  ASSERT_TRUE(got.result.has_value());
  EXPECT_TRUE(got.accepted);
}

// The events are the provider's text: a key given twice is still JSON and its last value
// counts. Each member of every object event is given first as null, then as it is.
TEST_P(ClientStreams, AnEventWithAKeyGivenTwiceReadsItsLastValue) {
  std::string body;
  for (std::string event : orvel::testing::fake_llm_events(
           GetParam().kind, FakeAnswer{.text = {"Hel", "lo"}}, GetParam().model)) {
    const auto at = event.find("data: {");
    if (at != std::string::npos) {
      const auto start = at + 6;
      const auto end = event.find('\n', start);
      const json data = json::parse(event.substr(start, end - start));
      std::string nulls;
      for (const auto& [key, value] : data.items()) nulls += json(key).dump() + ":null,";
      event.insert(start + 1, nulls);
    }
    body += event;
  }
  fake_.answer({.raw = body});
  const auto reply = call(text_request());
  ASSERT_TRUE(reply.result.has_value()) << kernel::to_text(reply.result.error());
  EXPECT_EQ(reply.result->text, std::optional<std::string>("Hello"));
}

// The provider's final event ends the call: an error event after it, in the same chunk or a
// later one, is never handed on (the same event before the end fails the call).
TEST_P(ClientStreams, NothingAfterTheFinalEventIsRead) {
  std::string events;
  for (const auto& event : orvel::testing::fake_llm_events(
           GetParam().kind, FakeAnswer{.text = {"Hi"}}, GetParam().model)) {
    events += event;
  }
  const std::string late =
      "event: error\ndata: " + GetParam().rate_limit_event("slow down").dump() + "\n\n";
  fake_.answer({.raw = late + events});
  const auto early = call(text_request());
  EXPECT_FALSE(early.result.has_value());
  fake_.answer({.raw = events + late});
  const auto reply = call(text_request());
  ASSERT_TRUE(reply.result.has_value()) << kernel::to_text(reply.result.error());
  EXPECT_EQ(reply.result->text, std::optional<std::string>("Hi"));
}

// The error body is the provider's text too: a key given twice keeps its last value.
TEST_P(ClientStreams, AnErrorBodyWithAKeyGivenTwiceReadsItsLastValue) {
  struct Case {
    int status;
    std::string body;
    LlmError want;
  };
  const Case cases[] = {
      {429, R"({"error":{"code":"rate_limit","code":"insufficient_quota"}})",
       LlmError::unavailable("provider quota exhausted")},
      {429, R"({"error":{"message":"try again in 9s","message":"try again in 3s"}})",
       LlmError::rate_limited(3'000)},
      {400, R"({"error":"plain","error":{"type":"insufficient_quota"}})",
       LlmError::unavailable("provider quota exhausted")},
  };
  for (const auto& c : cases) {
    fake_.answer({.status = c.status, .error_body = c.body});
    const auto reply = call(text_request());
    ASSERT_FALSE(reply.result.has_value()) << c.body;
    EXPECT_EQ(reply.result.error(), c.want) << c.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Providers, ClientStreams, ::testing::ValuesIn(providers()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orvel::llm
