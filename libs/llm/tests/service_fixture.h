// The fixture of the call pipeline's tests: a real encrypted store with the ledger store,
// the fake Anthropic, OpenAI and OpenRouter servers behind the real clients, a manual clock,
// and the LLM service over them, with readers of its ledger and budget rows.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>

#include "fixture.h"
#include "orvel/kernel/clock.h"
#include "orvel/llm/service.h"
#include "orvel/testing/log_capture.h"
#include "store_fixture.h"

namespace orvel::llm::test {

// Wires real clients and the service to local fake servers, so that a test sends a request through
// call() and then checks what it left behind with ledger(), spent(), reserved() and call_lines().
// The service, both clients and the transport share the objects held here, which lets a test act
// on the clock or the keys after construction. The base class is built first and supplies dir_ and
// store_, both needed by the constructor.
class ServiceFixture : public StoreFixture {
 protected:
  // Three hours past midnight UTC, so a test can move the clock forward by up to 21 hours before
  // the UTC date changes.
  static constexpr kernel::TimeMs kStart = 1'797'562'800'000;  // 2026-12-18 03:00 UTC

  // The certificate is written to dir_ first, because all three servers are built with it and the
  // transport is given its path. The keys are stored under the same names that the endpoints
  // carry; a name changed in one place must change in the other.
  ServiceFixture()
      : tls_(orvel::testing::make_self_signed_cert(dir_.path())),
        anthropic_fake_(orvel::testing::FakeLlmServer::Kind::kAnthropic, tls_),
        openai_fake_(orvel::testing::FakeLlmServer::Kind::kOpenAi, tls_),
        openrouter_fake_(orvel::testing::FakeLlmServer::Kind::kOpenRouter, tls_) {
    secrets_ = std::make_shared<orvel::testing::MemoryKeys>();
    orvel::testing::store_llm_keys(*secrets_, {"llm:anthropic", "llm:openai", "llm:openrouter"});
    transport_ = orvel::testing::fake_llm_transport(secrets_, tls_.cert.string());
    catalog_ = std::make_shared<const Catalog>(Catalog::compiled_in());
    auto nonces = std::make_shared<RandomNonce>();
    // Both clients share one transport, catalog and nonce source, and the service below receives
    // the same catalog, so all of them work from the same data.
    auto anthropic = AnthropicClient::direct(transport_, catalog_, nonces,
                                             endpoint(anthropic_fake_, "llm:anthropic"));
    auto openai =
        OpenAiClient::make(transport_, catalog_, nonces, endpoint(openai_fake_, "llm:openai"));
    clock_ = std::make_shared<kernel::ManualClock>(kStart);
    // OpenRouter has no client of its own here: the service gets just its endpoint. Passing clock_
    // is what ties the service's time to the clock that tests control.
    service_ = LlmService::make(catalog_, anthropic, openai, secrets_, store_, clock_, LlmConfig{},
                                endpoint(openrouter_fake_, "llm:openrouter"));
  }

  // Static because it needs nothing but the given server, whose base URL it reads; that server
  // must therefore already be constructed.
  static ProviderEndpoint endpoint(const orvel::testing::FakeLlmServer& fake,
                                   const std::string& key_name) {
    return orvel::testing::loopback_endpoint(fake.base_url("127.0.0.1"), key_name);
  }

  // Applies global settings (JSON object) and per-account ones.
  void settings(const nlohmann::json& global, std::map<AccountId, SettingsMap> accounts = {}) {
    SettingsMap map;
    for (const auto& [key, value] : global.items()) map[key] = value;
    service_->apply_settings(map, accounts);
  }

  // The unqualified run turns what the service returns into a plain expected, so tests stay
  // ordinary functions. Request, sink and token are moved on; a test that needs the sink
  // afterwards keeps its own shared_ptr.
  std::expected<LlmResponse, LlmError> call(LlmRequest request,
                                            std::shared_ptr<FrameSink> sink = nullptr,
                                            kernel::CancelToken cancel = {}) {
    return run(service_->run(std::move(request), std::move(sink), std::move(cancel)));
  }

  // Only the text varies, so two calls with the same text build equal requests. Since kClassify is
  // a cacheable task, a test that wants distinct requests should pass distinct texts. The
  // interactive flag keeps its default, which leaves the request in the "classify" lane.
  // Designated initializers must follow the order in which LlmRequest declares its fields.
  static LlmRequest classify(std::string text = "Please sort this message.") {
    return LlmRequest{.account = AccountId(1),
                      .untrusted = {{.id = "m11", .text = std::move(text)}},
                      .instruction = "Sort it.",
                      .system = "You sort mail.",
                      .context_group = 3,
                      .max_output = 400,
                      .task = Task::kClassify};
  }

  // "status@provider/model" of every ledger row, in order.
  std::vector<std::string> ledger() {
    // The range from 0 to the largest 64-bit value takes in rows of any time, wherever a test has
    // moved the clock.
    auto rows = run(store_->calls(0, std::numeric_limits<std::int64_t>::max(), std::nullopt));
    std::vector<std::string> out;
    // A failed read gives the same empty list as a ledger without rows.
    if (!rows) return out;
    for (const auto& r : *rows) {
      out.push_back(std::string(r.status.text()) + "@" + std::string(provider_name(r.provider)) +
                    "/" + r.model);
    }
    return out;
  }

  // Amounts are in millionths of a dollar, so 1'500'000 is $1.50. The day is asked of the service
  // on each call, so the row read is that of the service's current day, not of the day the test
  // began.
  std::uint64_t spent(const std::string& scope) {
    return row(scope, service_->today()).spent_micro_usd;
  }
  // Reads the same day's row as spent(), but through a separate lookup, so the two values are not
  // one snapshot.
  std::uint64_t reserved(const std::string& scope) {
    return row(scope, service_->today()).reserved_micro_usd;
  }

  // The "llm call" lines written so far.
  std::vector<log::Record> call_lines() const {
    // Holds copies, so a list taken earlier does not grow with later calls and can be compared
    // with a newer one.
    std::vector<log::Record> out;
    for (auto& r : logs_.records()) {
      if (r.message == "llm call") out.push_back(r);
    }
    return out;
  }

  // Members are built in declaration order and destroyed in reverse. Standing first, the capture
  // is in place before the servers start and outlives them and the service.
  orvel::testing::LogCapture logs_{log::Level::kDebug};
  // Must stay above the three servers, whose constructors take it.
  orvel::testing::TlsFiles tls_;
  orvel::testing::FakeLlmServer anthropic_fake_;
  orvel::testing::FakeLlmServer openai_fake_;
  orvel::testing::FakeLlmServer openrouter_fake_;
  std::shared_ptr<orvel::testing::MemoryKeys> secrets_;
  std::shared_ptr<NetTransport> transport_;
  std::shared_ptr<const Catalog> catalog_;
  std::shared_ptr<kernel::ManualClock> clock_;
  // Declared last so that the fixture lets go of the service before the clock, transport and
  // servers it was built over.
  std::shared_ptr<LlmService> service_;
};

}  // namespace orvel::llm::test
