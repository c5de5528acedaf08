// The LLM service of the assist tests: the real service and its Anthropic client, over the
// fake model server on loopback with a self-signed certificate, keys from a memory store.
//
//   llm_ = assist::testing::fake_model_service(db(), clock_, tls_, model_);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../llm/tests/fixture.h"  // the LLM tests' secret store
#include "orvel/kernel/clock.h"
#include "orvel/llm/anthropic.h"
#include "orvel/llm/catalog.h"
#include "orvel/llm/envelope.h"
#include "orvel/llm/ledger.h"
#include "orvel/llm/openai.h"
#include "orvel/llm/service.h"
#include "orvel/testing/fake_llm.h"

namespace orvel::assist::testing {

inline std::shared_ptr<llm::LlmService> fake_model_service(
    store::Db& db, std::shared_ptr<kernel::Clock> clock, const orvel::testing::TlsFiles& tls,
    const orvel::testing::FakeLlmServer& model) {
  auto secrets = std::make_shared<llm::test::MemorySecrets>();
  for (const char* name : {"llm:anthropic", "llm:openai", "llm:openrouter"}) {
    (void)secrets->set(name, base::Secret(std::string("key-") + (name + 4)));
  }
  auto settings = llm::NetTransport::default_settings();
  settings.timeout = std::chrono::seconds(30);
  settings.ca_file = tls.cert.string();
  auto transport = *llm::NetTransport::with_config(secrets, settings);
  auto catalog = std::make_shared<const llm::Catalog>(llm::Catalog::compiled_in());
  auto nonces = std::make_shared<llm::RandomNonce>();
  const llm::ProviderEndpoint endpoint{
      model.base_url("127.0.0.1"), llm::PinTable(std::vector<std::pair<std::string, std::string>>{
                                       {"llm:anthropic", "127.0.0.1"}})};
  auto anthropic = llm::AnthropicClient::direct(transport, catalog, nonces, endpoint);
  auto openai = llm::OpenAiClient::make(transport, catalog, nonces, endpoint);
  return llm::LlmService::make(catalog, anthropic, openai, secrets,
                               std::make_shared<llm::SqlLlmStore>(db), std::move(clock),
                               llm::LlmConfig{}, endpoint);
}

}  // namespace orvel::assist::testing
