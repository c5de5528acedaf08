// Speed of a streamed model answer: the time from the fake provider writing a token's event
// to the caller's sink receiving that token (p99 at most 5 ms: models stream a token every
// 10-50 ms, and forwarding must never batch), event-stream decoding under random chunking
// (at least 200 MB/s: an 8 MiB event in 40 ms), and the structured check of a 2,000-token
// verdict (at most 1 ms).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "orvel/llm/anthropic.h"
#include "orvel/llm/schema.h"
#include "orvel/llm/sse.h"
#include "orvel/testing/coroutine.h"
#include "orvel/testing/fake_llm.h"
#include "orvel/testing/temp_dir.h"

namespace {

using namespace orvel::llm;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

class StreamSecrets final : public orvel::kernel::SecretStore {
 public:
  std::expected<std::optional<orvel::base::Secret>, orvel::kernel::ApiError> get(
      std::string_view) override {
    return std::optional<orvel::base::Secret>(orvel::base::Secret(std::string("bench-key")));
  }
  std::expected<void, orvel::kernel::ApiError> set(std::string_view, orvel::base::Secret) override {
    return {};
  }
  std::expected<void, orvel::kernel::ApiError> remove(std::string_view) override { return {}; }
};

constexpr std::size_t kTokens = 200;
// The fake writes message_start and content_block_start before the first text delta.
constexpr std::size_t kFirstTextEvent = 2;

struct Stamps {
  std::array<Clock::time_point, kTokens + 8> written{};
  std::array<Clock::time_point, kTokens> received{};
  std::size_t count = 0;
};

class StampingSink final : public FrameSink {
 public:
  explicit StampingSink(Stamps& stamps) : stamps_(stamps) {}
  void text_delta(std::string_view) override {
    if (stamps_.count < kTokens) stamps_.received[stamps_.count++] = Clock::now();
  }
  void tool_delta(std::string_view) override {}

 private:
  Stamps& stamps_;
};

void BM_TokenForwardingLatency(benchmark::State& state) {
  orvel::testing::TempDir dir;
  const auto tls = orvel::testing::make_self_signed_cert(dir.path());
  orvel::testing::FakeLlmServer fake(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls);
  auto settings = NetTransport::default_settings();
  settings.ca_file = tls.cert.string();
  auto transport = *NetTransport::with_config(std::make_shared<StreamSecrets>(), settings);
  auto catalog = std::make_shared<const Catalog>(Catalog::compiled_in());
  auto client = AnthropicClient::direct(
      transport, catalog, std::make_shared<RandomNonce>(),
      ProviderEndpoint{fake.base_url(), PinTable(std::vector<std::pair<std::string, std::string>>{
                                            {"llm:anthropic", "127.0.0.1"}})});
  std::vector<std::string> tokens;
  tokens.reserve(kTokens);
  for (std::size_t i = 0; i < kTokens; ++i) tokens.push_back(" tok" + std::to_string(i));
  LlmRequest request;
  request.system = "Write.";
  request.instruction = "Go.";
  request.max_output = 4000;
  request.task = orvel::kernel::Task::kDraftReply;
  request.timeout = std::chrono::seconds(60);

  std::vector<double> latencies_ms;
  for (auto _ : state) {
    Stamps stamps;
    fake.on_event_written([&stamps](std::size_t index) {
      if (index < stamps.written.size()) stamps.written[index] = Clock::now();
    });
    fake.answer({.text = tokens, .gap = std::chrono::milliseconds(1)});
    auto reply = orvel::testing::run(
        client->stream(request, "claude-haiku-5-5", std::make_shared<StampingSink>(stamps), {}));
    if (!reply.result || stamps.count != kTokens) {
      state.SkipWithError("the streamed call failed");
      return;
    }
    for (std::size_t i = 0; i < kTokens; ++i) {
      const auto sent = stamps.written[i + kFirstTextEvent];
      latencies_ms.push_back(
          std::chrono::duration<double, std::milli>(stamps.received[i] - sent).count());
    }
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms[std::min(
        latencies_ms.size() - 1,
        static_cast<std::size_t>(q * static_cast<double>(latencies_ms.size())))];
  };
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = latencies_ms.back();
}
BENCHMARK(BM_TokenForwardingLatency)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// An 8 MiB event and a stream of small events, split at random points (1 byte to 16 KiB).
void BM_SseDecodeRandomChunks(benchmark::State& state) {
  std::string stream = "event: big\ndata: " + std::string(8 * 1024 * 1024 - 64, 'x') + "\n\n";
  for (int i = 0; i < 20'000; ++i) {
    stream +=
        "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
        "\"delta\":{\"type\":\"text_delta\",\"text\":\" word" +
        std::to_string(i) + "\"}}\n\n";
  }
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> size(1, 16 * 1024);
  std::vector<std::string_view> chunks;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t n = std::min(size(rng), stream.size() - pos);
    chunks.push_back(std::string_view(stream).substr(pos, n));
    pos += n;
  }
  for (auto _ : state) {
    SseDecoder decoder;
    std::size_t events = 0;
    for (const auto chunk : chunks) {
      auto got = decoder.push(chunk);
      if (!got) {
        state.SkipWithError("decoder failed");
        return;
      }
      events += got->size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SseDecodeRandomChunks)->Unit(benchmark::kMillisecond);

// A triage verdict of about 2,000 tokens (some 8,000 characters) against its schema.
void BM_CheckStructuredVerdict(benchmark::State& state) {
  const json schema = json::parse(R"({
    "type":"object","additionalProperties":false,"required":["category","summary","todos","people"],
    "$defs":{"todo":{"type":"object","additionalProperties":false,"required":["title","due","priority"],
      "properties":{"title":{"type":"string","maxLength":200},"due":{"type":["string","null"]},
                    "priority":{"type":"string","enum":["low","normal","high"]},
                    "confidence":{"type":"number","minimum":0,"maximum":1}}}},
    "properties":{
      "category":{"type":"string","enum":["needs_reply","fyi","newsletter","receipt","spam"]},
      "summary":{"type":"string"},
      "todos":{"type":"array","items":{"$ref":"#/$defs/todo"}},
      "people":{"type":"array","items":{"type":"object","required":["name","role"],
        "properties":{"name":{"type":"string"},"role":{"type":"string"}}}}}})");
  json verdict = {{"category", "needs_reply"}, {"summary", std::string(1200, 's')}};
  verdict["todos"] = json::array();
  for (int i = 0; i < 60; ++i) {
    verdict["todos"].push_back(
        {{"title", "Follow up on item " + std::to_string(i) + " with the team"},
         {"due", i % 2 == 0 ? json("2026-12-2" + std::to_string(i % 9)) : json()},
         {"priority", i % 3 == 0 ? "high" : "normal"},
         {"confidence", 0.5 + i / 200.0}});
  }
  verdict["people"] = json::array();
  for (int i = 0; i < 40; ++i) {
    verdict["people"].push_back({{"name", "Person number " + std::to_string(i)}, {"role", "cc"}});
  }
  state.counters["answer_chars"] = static_cast<double>(verdict.dump().size());
  for (auto _ : state) {
    json value = verdict;
    auto checked = check_structured(schema, value, orvel::kernel::Task::kClassify);
    benchmark::DoNotOptimize(checked);
  }
}
BENCHMARK(BM_CheckStructuredVerdict)->Unit(benchmark::kMicrosecond);

}  // namespace
